#pragma once
// JXSensorFusionSwimMekf: the attitude filter of the swimming features, a multiplicative extended Kalman
// filter with three attitude-error states. The gyro bias and its variance come from outside (the variance
// grows with time); gravity is measured with the mean of the 8 newest accelerometer samples, weighted by
// the magnitude error and admitted only through a chi-square test on the innovation. The accelerometer
// interval statistics are what the swim notifier reads when a swimming workout ends. Times in
// microseconds; one owner, not locked. The fields without a role in the operations below (the second
// window, the five floats, the flags, the scalar window) keep the values construction gives them.
#include "Juniper/Math/JXFactoredMatrix.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXVectorBufferBase.h"

#include <array>
#include <cstdint>

// The mean interval of a run of time-stamped samples (microsecond stamps, the mean in milliseconds).
struct JXSampleIntervalTracker {
    uint64_t firstTimestampUs = 0; // both meaningful once the first sample was counted
    uint64_t lastTimestampUs = 0;
    uint64_t sampleCount = 0;
    uint64_t intervalSumUs = 0;
    float meanIntervalMs = 0;
    void update(uint64_t timestampUs);
};

class JXSensorFusionSwimMekf {
public:
    static constexpr uint32_t kWindowCapacity = 8;
    // The owner resets the filter when more than this has passed since its previous gyro update.
    static constexpr uint64_t kResetGapUs = 1000000;

    struct AuxiliaryRecord {
        std::array<float, 4> first{0, 0, -1, 3.4028234663852886e38f};
        std::array<float, 2> second{0, 0};
        float third = 3.4028234663852886e38f;
        uint16_t count = 0;
        std::array<uint32_t, 3> words{0, 0, 0};
        std::array<float, 12> frame{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}; // 3x3 identity, zero 3-vector
    };

    JXSensorFusionSwimMekf();
    // Every field back to its initial value but the true flag and the 0.0625 float, which keep theirs.
    void reset();

    void setGyroBias(const JXVector3f& bias, const JXVector3f& variance);
    // rad/s; propagates only once the bias is set and the attitude initialised.
    void feedGyro(const JXVector3f& rate, uint64_t timestampUs);
    // g. Returns whether a measurement was applied.
    bool feedAccelerometer(const JXVector3f& sample, uint64_t timestampUs);
    // The newest buffered sample less the gravity of the attitude; zero when the buffer is empty.
    JXVector3f userAcceleration() const;
    bool initializeAttitude(const JXVector3f& north, const JXVector3f& third, float sigma);
    JXOQuaternion quaternion() const;

    bool gyroBiasKnown = false;
    bool attitudeInitialised = false;
    bool thirdFlag = false;
    std::array<float, 3> gyroBias{0, 0, 0};
    std::array<float, 4> attitude{0, 0, 0, 1}; // x, y, z, w: identity
    JXFactoredMatrix<float, 3> attitudeErrorCovariance;
    std::array<float, 3> gyroBiasVariance{0.0005f, 0.0005f, 0.0005f};
    uint64_t lastGyroPropagationUs = 0; // none yet
    std::array<float, 3> previousGyro{0, 0, 0};
    std::array<float, 3> previousCorrectedRate{0, 0, 0};
    JXVectorBufferBase<float, 3, kWindowCapacity> accelerometerWindow{kWindowCapacity};
    JXVectorBufferBase<float, 3, kWindowCapacity> secondWindow{kWindowCapacity};
    AuxiliaryRecord auxiliary;
    std::array<float, 5> fiveFloats{0, 0, 0, 0, 1};
    uint64_t wideValue = 0;
    bool flagFalse = false;
    bool flagTrue = true;
    float sixteenth = 0.0625f;
    JXQueue<uint32_t, kWindowCapacity> scalarWindow{kWindowCapacity};
    JXSampleIntervalTracker accelIntervalStats; // the counted accelerometer samples

private:
    void factorInitialCovariance();
    void propagate(uint64_t timestampUs);
    bool doMeasurementUpdate(const JXVector3f& z, float noise);
    void setQuaternion(const JXOQuaternion& q);
};
