#pragma once
// The coprocessor compass variants: the motion coprocessor computes heading and sends compass reports
// (device-motion form 2) over its device-motion HID service {0xFF0C, 4}; each report of a started compass
// becomes a sample of notification 0. QJCompass7FastPath reads them over the fast-path channel with a
// client identifier of its own; QJCompass7 over an ordinary device. Motion thread.
#include "Daemon/Motion/Compass/QJCompass.h"
#include "Shared/Motion/IO/QJIoHidFastPathInterface.h"

#include <atomic>
#include <cstdint>
#include <memory>

// The fields of a compass report the compass reads.
struct QJCompassReport {
    int8_t level = 0;
    uint16_t flags = 0;
    uint64_t clientId = 0;
    float coprocessorValue = 0;
    float field[3] = {};
    float quaternion[4] = {0, 0, 0, 1}; // x, y, z, w
    float rotationRate[3] = {};
    float userAcceleration[3] = {};
    float heading = 0;
    float accuracy = -1;
    float bias[3] = {};

    static constexpr uint16_t kInitialized = 1u << 8;
    // From the 88 bytes of a form 2 report.
    static QJCompassReport fromBytes(const uint8_t* bytes);
};

class QJCompass7Base : public QJCompass {
public:
    ~QJCompass7Base() override;

    void start(bool coverAttached) override;
    bool correctsHeadingAccuracy() const override { return fCoverAttached; }
    void stop() override;
    void setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) override;
    virtual bool setDeviceMotionServiceUpdateInterval(const PVTimeInterval& interval);

    float computeAccuracy(float reportedAccuracy, float horizontalField) const;
    QJMotionTypeCompass populateMotionType(const QJCompassReport& report, double timestamp);
    static void onDeviceMotionServiceIohidEvent(void* target, void* refcon, const HIDServiceClientRef& sender,
                                                const HIDEventRef& event);
    void handleEvent(const HIDEventRef& event);

    uint32_t clientId() const { return fClientId; }
    bool coverAttached() const { return fCoverAttached; }
    const QJGeomagneticModelProvider_Type::NotificationData& geomagneticModel() const {
        return fGeomagneticModel;
    }

protected:
    QJCompass7Base();
    PVTimeInterval minimumUpdateIntervalChanged(int notification, const PVTimeInterval& interval) override;

    uint32_t fClientId = 0;
    QJGeomagneticModelProvider_Type::NotificationData fGeomagneticModel;
    // Written by start on the motion thread; the fused reports may be decoded elsewhere.
    std::atomic<bool> fCoverAttached{false};
};

class QJCompass7FastPath final : public QJCompass7Base {
public:
    QJCompass7FastPath();
    ~QJCompass7FastPath() override;

    void start(bool coverAttached) override;
    void stop() override;
    bool setDeviceMotionServiceUpdateInterval(const PVTimeInterval& interval) override;
    bool isOpen() const { return fDevice != nullptr; }

private:
    std::unique_ptr<QJIoHidFastPathInterface> fInterface;
    std::shared_ptr<QJIoHidFastPathInterface::FastPathDevice> fDevice; // null while closed
};

class QJCompass7 final : public QJCompass7Base {
public:
    QJCompass7();
    ~QJCompass7() override;

    bool setDeviceMotionServiceUpdateInterval(const PVTimeInterval& interval) override;

    bool hasDevice() const { return fDevice != nullptr; }

private:
    std::shared_ptr<QJIoHidInterface::Device> fDevice;
};
