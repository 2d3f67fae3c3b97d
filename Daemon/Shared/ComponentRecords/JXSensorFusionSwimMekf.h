#pragma once
// The swim sensor-fusion filter's state as construction sets it (a multiplicative extended Kalman filter
// of the wrist attitude), its reset, and the accelerometer interval statistics that the swim notifier
// reads when a swimming workout ends. The roles of the fields named here only by type belong to the
// filter's owner (the sensor access and fusion subsystem); one owner, not locked.
#include "Juniper/Math/JXFactoredMatrix.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXVectorBufferBase.h"

#include <array>
#include <cstdint>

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

    // Counted accelerometer samples: the last time stamp is written by the first counted sample.
    struct AccelIntervalStats {
        uint64_t lastTimestampUs = 0; // meaningful once the first sample was counted
        uint64_t sampleCount = 0;
        uint64_t intervalSumUs = 0;
        float meanIntervalMs = 0;
        void count(uint64_t timestampUs);
    };

    JXSensorFusionSwimMekf();
    // Every field back to its initial value but the true flag and the 0.0625 float, which keep theirs.
    void reset();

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
    AccelIntervalStats accelIntervalStats;

private:
    void factorInitialCovariance();
};
