/*
 * Feeds gyro, accelerometer and temperature samples into a swim attitude filter and a gyro-bias
 * estimator. Gyro samples drive both: a smoothed, decimated stream goes to the estimator, whose
 * callback sets the bias in the attitude filter, while the unsmoothed rates pass on once the
 * estimator is active. The gyro path alone detects time gaps and restarts the two.
 */
#include "Daemon/Motion/Swimming/JXSwimSensorFusion.h"

#include "Juniper/Math/JXAssert.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {
bool finite(const float v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Whole microseconds, truncated; negative and non-finite times count as 0.
uint64_t microseconds(double time) {
    const double us = time * 1000000.0;
    // The upper bound lies just below 2^64, beyond which the conversion to uint64_t would be
    // undefined. NaN fails both comparisons.
    return us > 0 && us < 1.8e19 ? uint64_t(us) : 0;
}
} // namespace

// The smoothing filters keep a value that is not a number for good (a restart leaves them, and the last
// temperature, as they are), so such a sample would end the fusion's output until its teardown.
bool JXSwimSensorFusion::dropNonFinite(const char* what, bool finiteSample) {
    if (finiteSample)
        return false;
    ++fDroppedSamples;
    PVLOG_ERROR(JXMathLog(), "Dropped a non-finite swim fusion %{public}s sample (%llu dropped so far)", what,
                static_cast<unsigned long long>(fDroppedSamples));
    return true;
}

JXSwimSensorFusion::JXSwimSensorFusion() {
    // The estimator is given this object's address, so the object must stay in place while the
    // estimator can call back.
    fGyroBiasEstimator.setCallback(&JXSwimSensorFusion::onGyroBiasUpdate, this);
}

void JXSwimSensorFusion::setBiasFit(const JXGyroBiasFitCoefficients& fit) {
    fHasBiasFit = true;
    fBiasFit = fit;
    fTemperatureFit.feedFitCoefficients(fit);
}

bool JXSwimSensorFusion::feedGyro(const float rate[3], double time) {
    // Checked before anything changes, so a dropped sample does not shift the decimation count.
    if (dropNonFinite("gyro", finite(rate)))
        return false;
    const uint64_t t = microseconds(time);
    const float kDegreesToRadians = 0.017453292f;
    const JXVector3f w(rate[0] * kDegreesToRadians, rate[1] * kDegreesToRadians, rate[2] * kDegreesToRadians);
    fGyroFilter.update(w);
    // Starting from 2, samples 2, 4, 6 and so on get through; smoothing still sees each accepted
    // one.
    if (--fGyroCountdown == 0) {
        fGyroCountdown = kDecimation;
        // With the last time at 1500000 and t at 1000000, the unsigned difference wraps to 2^64 -
        // 500000, well over kRestartGapUs.
        const uint64_t gap = t - fLastGyroTimeUs; // earlier than the last: a huge gap
        if (gap > kRestartGapUs) {
            fLastRestartGapUs = gap;
            JXSensorFusionSwimMekf::reset();
            fGyroBiasEstimator.reset(gap);
            if (fHasBiasFit)
                fTemperatureFit.feedFitCoefficients(fBiasFit);
            // FLT_MAX means no temperature has been accepted yet.
            if (fLastGyroTemperature != FLT_MAX)
                fTemperatureFit.feedGyroTemperature(fLastGyroTemperature);
        }
        fLastGyroTimeUs = t;
        const JXVector3f smoothed = fGyroFilter.value();
        const float sample[3] = {smoothed[0], smoothed[1], smoothed[2]};
        fGyroBiasEstimator.feedGyro(sample, t);
    }
    // False here does not mean the sample was lost: it has already updated the smoothing and
    // perhaps the estimator.
    if (!fGyroBiasEstimator.active())
        return false;
    JXSensorFusionSwimMekf::feedGyro(w, t);
    return true;
}

void JXSwimSensorFusion::feedAccelerometer(const float acceleration[3], double time) {
    if (dropNonFinite("accelerometer", finite(acceleration)))
        return;
    // Smoothing takes each accepted sample, so those skipped below still shape the value passed
    // on.
    fAccelFilter.update(JXVector3f(acceleration[0], acceleration[1], acceleration[2]));
    if (--fAccelCountdown != 0)
        return;
    fAccelCountdown = kDecimation;
    JXSensorFusionSwimMekf::feedAccelerometer(fAccelFilter.value(), microseconds(time));
}

void JXSwimSensorFusion::feedGyroTemperature(float temperature) {
    if (dropNonFinite("gyro temperature", std::isfinite(temperature)))
        return;
    fTemperatureFit.feedGyroTemperature(temperature);
    fLastGyroTemperature = temperature;
}

void JXSwimSensorFusion::onGyroBiasUpdate(const float bias[3], const float variance[3],
                                          const JXGyroBiasEstimator::Status&, void* context) {
    static_cast<JXSwimSensorFusion*>(context)->setGyroBias(JXVector3f(bias[0], bias[1], bias[2]),
                                                           JXVector3f(variance[0], variance[1], variance[2]));
}
