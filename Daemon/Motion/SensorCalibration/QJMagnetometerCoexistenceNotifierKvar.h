#pragma once
// The camera variants of the magnetometer-coexistence notifier. While notification 0 or 1 has a
// spectator they watch the camera's named notifications "com.veltrix.isp.backcamerapower",
// "com.veltrix.isp.focusing" and "com.veltrix.isp.backcamerasensorconfig" (64-bit states) and publish
// offset = camera on ? intercept + slope x focus position : 0 (unchanged while no position is known).
// Slope and intercept come from a 12-byte record of the calibration data (six little-endian int16 in
// hundredths: VCM delta x, y, z, rear-camera offset x, y, z; slope = delta x 0.01 / 255):
//   V5  (version 5, 76 bytes): unit-specific at 7, generic Mitsumi (VCM 3) at 25, generic Alps (4) at 43
//   V6  (version 6, 76 bytes): unit-specific at 10, Mitsumi at 28, Alps at 46
//   V10 (version 10, 76 bytes): by sensor mode: 1 at 26, 2 at 62, any other at 2
//   V11 (version 11, 28 bytes): at 14 whatever the mode
#include "Daemon/Motion/SensorCalibration/QJMagnetometerCoexistenceNotifier.h"
#include "Platform/Notify/PVNotify.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The variants' table: which one takes a block of this version and length (0 = none), and the record
// offsets of its row.
struct QJCoexistenceLayout {
    int variant = 0; // 5, 6, 10, 11
    size_t records[3] = {0, 0, 0};
};
QJCoexistenceLayout QJCoexistenceLayoutFor(uint8_t version, size_t length);
// Six int16 from offset; false when the block is too short.
bool QJCoexistenceReadRecord(const std::vector<uint8_t>& data, size_t offset, std::array<int16_t, 6>& out);

class QJMagnetometerCoexistenceNotifierKvarCamera : public QJMagnetometerCoexistenceNotifier {
public:
    static constexpr const char* kPowerNotification = "com.veltrix.isp.backcamerapower";
    static constexpr const char* kFocusingNotification = "com.veltrix.isp.focusing";
    static constexpr const char* kSensorConfigNotification = "com.veltrix.isp.backcamerasensorconfig";
    static constexpr int kNoFocusPosition = 65535;

    ~QJMagnetometerCoexistenceNotifierKvarCamera() override;

    // The observer's work for one of the three names; motion thread.
    void onCameraNotification(const std::string& name);

    QJMotionTypeVector3 offset() const { return fOffset; }
    int focusPosition() const { return fFocusPosition; }
    bool cameraOn() const { return fCameraOn; }
    int cameraMode() const { return fCameraMode; }
    bool isWatching() const { return fPowerToken != kPVNotifyTokenNone; }
    QJMotionTypeVector3 slope() const { return fSlope; }
    QJMotionTypeVector3 intercept() const { return fIntercept; }

protected:
    QJMagnetometerCoexistenceNotifierKvarCamera() = default;
    void numberOfSpectatorsChanged(int notification, size_t count) override;
    virtual void onCameraStateUpdated() {}
    virtual void chooseOffsetData() {}
    virtual void onOffsetUpdated() {}
    void setParameters(const std::array<int16_t, 6>& record);
    void updateCameraPower();
    void updateFocusPosition();
    void updateCameraMode();
    void updateOffset();

private:
    void startWatching();
    void stopWatching();

    QJMotionTypeVector3 fOffset;
    PVNotifyToken fFocusingToken = kPVNotifyTokenNone;
    int fFocusPosition = -1;
    PVNotifyToken fPowerToken = kPVNotifyTokenNone;
    bool fCameraOn = false;
    PVNotifyToken fSensorConfigToken = kPVNotifyTokenNone;

protected:
    int fCameraMode = -1;

private:
    size_t fSpectators[2] = {0, 0};
    QJMotionTypeVector3 fSlope;
    QJMotionTypeVector3 fIntercept;
};

// V5 and V6: the record is chosen once, by whether the rear camera is the original one.
class QJMagnetometerCoexistenceNotifierKvarUnit : public QJMagnetometerCoexistenceNotifierKvarCamera {
public:
    const char* variant() const override { return fVariant; }

protected:
    QJMagnetometerCoexistenceNotifierKvarUnit(const std::vector<uint8_t>& data,
                                              const Environment& environment);

private:
    void initializeCalibrationParamaters(const std::vector<uint8_t>& data, const Environment& environment);

    const char* fVariant;
};

class QJMagnetometerCoexistenceNotifierKvarV5 : public QJMagnetometerCoexistenceNotifierKvarUnit {
public:
    QJMagnetometerCoexistenceNotifierKvarV5(const std::vector<uint8_t>& data, const Environment& environment)
        : QJMagnetometerCoexistenceNotifierKvarUnit(data, environment) {}
};

class QJMagnetometerCoexistenceNotifierKvarV6 : public QJMagnetometerCoexistenceNotifierKvarUnit {
public:
    QJMagnetometerCoexistenceNotifierKvarV6(const std::vector<uint8_t>& data, const Environment& environment)
        : QJMagnetometerCoexistenceNotifierKvarUnit(data, environment) {}
};

// V10 and V11: the record follows the sensor mode.
class QJMagnetometerCoexistenceNotifierKvarMode : public QJMagnetometerCoexistenceNotifierKvarCamera {
public:
    const char* variant() const override { return fLayout.variant == 10 ? "V10" : "V11"; }

protected:
    explicit QJMagnetometerCoexistenceNotifierKvarMode(const std::vector<uint8_t>& data);
    void chooseOffsetData() override;

private:
    std::vector<uint8_t> fData; // 74 bytes for V10, 26 for V11
    QJCoexistenceLayout fLayout;
};

class QJMagnetometerCoexistenceNotifierKvarV10 : public QJMagnetometerCoexistenceNotifierKvarMode {
public:
    explicit QJMagnetometerCoexistenceNotifierKvarV10(const std::vector<uint8_t>& data)
        : QJMagnetometerCoexistenceNotifierKvarMode(data) {}
};

class QJMagnetometerCoexistenceNotifierKvarV11 : public QJMagnetometerCoexistenceNotifierKvarMode {
public:
    explicit QJMagnetometerCoexistenceNotifierKvarV11(const std::vector<uint8_t>& data)
        : QJMagnetometerCoexistenceNotifierKvarMode(data) {}
};
