#pragma once
// JXSwimSensorFusion: the swim notifier's attitude filter with its own gyro-bias front end. Gyro rates
// (deg/s) are smoothed and, every second sample, fed to a bias estimator that a linear temperature fit
// primes; the attitude filter gets the unsmoothed rates (rad/s) once a bias is available, and smoothed,
// decimated accelerations. A gap of more than a second between decimated gyro samples (or one going
// back in time) restarts the filter and the estimator, and the stored fit and the last temperature
// prime the estimator again. Used on the swim notifier's silo only.
#include "Juniper/Math/JXGyroBiasEstimator.h"
#include "Juniper/Math/JXLinearTemperatureFit.h"
#include "Juniper/Math/JXSensorFusionSwimMekf.h"
#include "Juniper/Math/JXStatistics.h"

#include <cfloat>
#include <cstdint>

// Slope (deg/s per degree), intercept (deg/s) and the fit's age in whole hours (at most 255).
using JXGyroBiasFitCoefficients = JXLinearTemperatureFit::Parameters;

class JXSwimSensorFusion : public JXSensorFusionSwimMekf {
public:
    static constexpr uint64_t kRestartGapUs = 1000000;
    static constexpr float kGyroSmoothing = 0.46473855f;
    static constexpr float kAccelSmoothing = 0.4665119f;
    static constexpr int kDecimation = 2;

    JXSwimSensorFusion();
    JXSwimSensorFusion(const JXSwimSensorFusion&) = delete;
    JXSwimSensorFusion& operator=(const JXSwimSensorFusion&) = delete;

    void setBiasFit(const JXGyroBiasFitCoefficients& fit);
    // A sample with a value that is not a finite number is dropped with a counted error line.
    // True when the sample reached the attitude filter.
    bool feedGyro(const float rate[3], double time);
    void feedAccelerometer(const float acceleration[3], double time);
    void feedGyroTemperature(float temperature);

    static void onGyroBiasUpdate(const float bias[3], const float variance[3],
                                 const JXGyroBiasEstimator::Status& status, void* context);

    const JXGyroBiasEstimator& gyroBiasEstimator() const { return fGyroBiasEstimator; }
    uint64_t lastGyroTimeUs() const { return fLastGyroTimeUs; }
    // The gap of the latest restart (0 before any), for the owner's log and the tests.
    uint64_t lastRestartGapUs() const { return fLastRestartGapUs; }

    uint64_t droppedSamples() const { return fDroppedSamples; }

private:
    bool dropNonFinite(const char* what, bool finiteSample);

    JXGyroBiasEstimator fGyroBiasEstimator;
    JXLinearTemperatureFit fTemperatureFit{&fGyroBiasEstimator};
    JXVector3LowPass fGyroFilter{kGyroSmoothing};
    int fGyroCountdown = kDecimation;
    JXVector3LowPass fAccelFilter{kAccelSmoothing};
    int fAccelCountdown = kDecimation;
    JXGyroBiasFitCoefficients fBiasFit;
    uint64_t fLastGyroTimeUs = 0;
    bool fHasBiasFit = false;
    float fLastGyroTemperature = FLT_MAX;
    uint64_t fLastRestartGapUs = 0;
    uint64_t fDroppedSamples = 0;
};
