#pragma once
// QJCompassCalculator: raw magnetometer samples to a compass solution on the motion thread. It smooths
// the field, has a calibrator remove the hard-iron bias (the Kalman calibrator with the gyroscope's
// attitude, else the vendor-routine one), resets on magnetic interference, asks the compass bias database
// for a known bias while uncalibrated and stores good calibrations there, and computes and smooths the
// heading with its accuracy.
#include "Daemon/Motion/Compass/QJCompassAccuracy.h"
#include "Daemon/Motion/Compass/QJCompassDatabase_Type.h"
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"
#include "Juniper/Math/QJMedianFilter.h"
#include "Shared/Motion/Notifiers/QJDeviceMotion.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstdint>
#include <functional>
#include <memory>

class QJCompassCalibrator;
class QJAttitudeDependentKFCalibrator;
class QJMotionSettings;

class QJCompassCalculator {
public:
    // How the calculator reaches the compass bias database (asynchronous sends; the answers come back
    // through feedCompassDatabaseNotificationWithData).
    struct DatabaseLink {
        std::function<void(const QJMotionTypeMagneticField&, const QJMotionTypeAcceleration&)> getBias;
        std::function<void(const QJMotionTypeVector3& bias, const QJMotionTypeMagneticField& field,
                           int32_t level, float magnitude, float inclination)>
            setBias;
    };

    // settings: null reads the motion settings of the motion core.
    QJCompassCalculator(double sampleInterval, bool useAttitude, bool coverAttached,
                        const QJMotionSettings* settings = nullptr);
    ~QJCompassCalculator();
    QJCompassCalculator(const QJCompassCalculator&) = delete;
    QJCompassCalculator& operator=(const QJCompassCalculator&) = delete;

    void setDatabaseLink(DatabaseLink link) { fDatabase = std::move(link); }

    bool feedMagnetometerData(const QJMotionTypeMagneticField& field);
    bool getCompassData(QJMotionTypeCompass& out);
    void feedCompassDatabaseNotificationWithData(int client, const QJCompassDatabase_Type::Notification& n,
                                                 const QJCompassDatabase_Type::NotificationData& data);
    void setGravity(float x, float y, float z);
    void setDeviceMotion(const QJDeviceMotion::Sample& sample);
    void setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data);
    void referenceAttitudeChanged(bool changed, const float field[3]);
    QJMotionTypeVector3 getBias() const { return {fBias[0], fBias[1], fBias[2]}; }
    bool isCoastingVectorUpdated() const;

    // The heading of the device for a field and a gravity vector, degrees (may come out as 360).
    bool computeHeading(const float field[3], const float gravity[3], float& heading) const;
    uint8_t orientation() const { return fOrientation; }
    float gamma() const { return fGamma; }
    float alpha() const { return fAlpha; }
    int32_t level() const { return fLevel; }
    uint32_t sampleCount() const { return fSampleCount; }
    // The newest rotation-rate magnitude of the last second (0 when none).
    float latestRotationMagnitude() const {
        return fRotationMagnitude.count() ? fRotationMagnitude.samples().back() : 0.0f;
    }
    const QJCompassCalibrator& calibrator() const { return *fCalibrator; }

private:
    bool isDeviceStable() const;
    void checkInterference();
    void resetForInterference(float code, bool skip);
    float inclinationOf(const float field[3]) const;
    void smoothKalman(float raw);
    void smoothVendor(float raw);

    double fSampleInterval;
    float fSampleRate;
    bool fLogCompass = false;
    bool fUseAttitude;
    bool fIgnoreDatabase = false;
    bool fManualCalibration = false;
    bool fIgnoreCalibration = false;
    double fAttitude[4] = {1, 0, 0, 0}; // w, x, y, z
    bool fAttitudeSet = false;
    float fRotationRate[3] = {};
    float fGravity[3] = {};
    bool fAttitudeValid = false;
    std::unique_ptr<QJCompassCalibrator> fCalibrator;
    QJAttitudeDependentKFCalibrator* fKalman = nullptr;
    QJCompassAccuracy fAccuracy;
    QJRunningVector3d<float> fInputFilter;
    bool fDatabaseQueryPending = false;
    bool fWasCalibrated = false;
    bool fHoldOutput = false;
    bool fBiasRestored = false;
    bool fBiasStored = false;
    uint32_t fResetSkipCount = 15;
    uint32_t fSamplesToSkip = 15;
    uint32_t fSampleCount = 0;
    struct OutputFilter {
        int size = 0;
        float scale = 0;
        float output = 0;
        float previous = -1;
        QJMedianFilter<float> cosine{0};
        QJMedianFilter<float> sine{0};
    } fOutputFilter;
    QJRunningVector3d<float> fSearchField;
    QJRunningVector3d<float> fSearchGravity;
    float fMagneticField[3] = {};
    float fCalibratedField[3] = {};
    float fHeadingField[3] = {};
    float fBias[3] = {};
    int32_t fLevel = 0;
    QJGeomagneticModelProvider_Type::NotificationData fGeomagneticModel;
    QJRunningBufferStats<float> fGravityMagnitude;
    QJRunningBufferStats<float> fGravityDeviation;
    QJRunningBufferStats<float> fRotationMagnitude;
    QJThreshold fMagnitudeThreshold;
    QJThreshold fInclinationThreshold;
    bool fFilterInitialised = false;
    QJRunningBufferStats<float> fRotationShort;
    float fFilteredHeading = -1;
    float fGamma = 1.0f;
    float fAlpha = 0.0f;
    uint8_t fOrientation = 0;
    bool fNonFiniteLogged = false;
    DatabaseLink fDatabase;
};
