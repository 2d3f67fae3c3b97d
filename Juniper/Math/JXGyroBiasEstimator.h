#pragma once
// JXGyroBiasEstimator: refines the gyro bias a linear temperature fit predicts. It keeps the last 30
// rotation-rate samples per axis and, with one scalar Kalman filter per axis, tracks the residual between
// the true zero-rate output and the fit (radians per second). It is the fit's receiver; its consumer
// feeds it samples (microsecond time stamps), resets it after gaps and hears the estimates through a
// callback. Plain value, one owner, one thread; never allocates.
#include "Juniper/Math/JXLinearTemperatureFit.h"
#include "Juniper/Math/JXQueueStats.h"

#include <cstdint>

class JXGyroBiasEstimator final : public JXTemperatureFitReceiver {
public:
    static constexpr uint32_t kWindow = 30;
    static constexpr float kSamplePeriod = 0.02f;
    static constexpr float kProcessNoise = 5e-9f;
    static constexpr float kInitialVariance = 0.004f;
    static constexpr float kStillNoise = 3.3333334e-5f;
    static constexpr float kMovingNoise = 1e-4f;
    static constexpr float kStillVariance = 2.5e-6f;
    static constexpr float kStillOffset = 0.03f;
    static constexpr float kAxisOffset = 0.06f;
    static constexpr float kAxisVariance = 1.25e-6f;
    static constexpr float kConvergedVariance = 7e-6f;
    static constexpr uint64_t kColdStartGap = 1800000000ull; // microseconds

    // The status bytes handed to the callback: active, converged, reserved (0), estimating.
    struct Status {
        uint8_t active = 0;
        uint8_t converged = 0;
        uint8_t reserved = 0;
        uint8_t estimating = 0;
    };
    using Callback = void (*)(const float bias[3], const float variance[3], const Status& status,
                              void* userData);

    JXGyroBiasEstimator();

    void setCallback(Callback callback, void* userData);
    // After a gap of elapsed microseconds: from 30 minutes on a cold start that forgets the fit.
    void reset(uint64_t elapsedMicroseconds);
    // One rotation-rate sample (radians per second); true when some axis was updated.
    bool feedGyro(const float rate[3], const uint64_t& timestamp);
    void notifyClients();

    void updateFitBias(const JXVector<float, 3>& bias, bool uncertain) override;
    void biasFitReset() override;
    void applyFitStep(const JXVector<float, 3>& step) override;

    const float* residual() const { return fResidual; }
    const float* variance() const { return fVariance; }
    bool active() const { return fActive; }
    bool converged() const { return fConverged; }
    bool estimating() const { return fEstimating; }
    bool fitAvailable() const { return fFitAvailable; }
    const float* fitBias() const { return fFitBias; }

private:
    bool updateAxis(int axis, bool still);
    void logState(bool afterReset, const char* signature) const;

    JXQueueStats<kWindow> fAxisStats[3];
    bool fActive = false;
    bool fConverged = false;
    bool fEstimating = false;
    uint64_t fLastTimestamp = 0;
    Callback fCallback = nullptr;
    void* fUserData = nullptr;
    float fResidual[3] = {0, 0, 0};
    float fVariance[3] = {kInitialVariance, kInitialVariance, kInitialVariance};
    bool fFitAvailable = false;
    bool fUncertain = false;
    float fFitBias[3] = {0, 0, 0};
};
