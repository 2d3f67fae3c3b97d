/*
 * Corrects a temperature-predicted gyro bias with residuals measured while the device hardly
 * turns. Each sample enters the three axis windows and widens the variances; once a fit is known,
 * an axis with a full window that passes a stillness test takes a Kalman step, and the client
 * receives fit plus residual. The fit side changes the same residuals and variances through the
 * receiver methods.
 */
#include "Juniper/Math/JXGyroBiasEstimator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef estimatorLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Gyro");
    return log;
}

// The estimator's lines: unified log and, when it is on, the legacy log.
#define ESTIMATOR_LOG(format, ...)                                                                           \
    QJ_COMMON_LOG(estimatorLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

} // namespace

JXGyroBiasEstimator::JXGyroBiasEstimator() {
    ESTIMATOR_LOG("JXGyroBiasEstimator::JXGyroBiasEstimator: cold start");
    logState(false, __PRETTY_FUNCTION__);
}

// Signed with the caller's signature in the legacy log: the line is the constructor's or the reset's.
void JXGyroBiasEstimator::logState(bool afterReset, const char* signature) const {
    const double r0 = fResidual[0], r1 = fResidual[1], r2 = fResidual[2];
    const double p0 = fVariance[0], p1 = fVariance[1], p2 = fVariance[2];
    if (afterReset)
        QJ_COMMON_LOG_SIGNED(
            signature, estimatorLog(), kPVLogTypeDefault, 2,
            "JXGyroBiasEstimator::reset: dbias.x,%.2e,.y,%.2e,.z,%.2e,P.x,%.2e,.y,%.2e,.z,%.2e", r0, r1, r2,
            p0, p1, p2);
    else
        QJ_COMMON_LOG_SIGNED(
            signature, estimatorLog(), kPVLogTypeDefault, 2,
            "JXGyroBiasEstimator::JXGyroBiasEstimator: dbias.x,%.2e,.y,%.2e,.z,%.2e,P.x,%.2e,.y,%.2e,.z,%.2e",
            r0, r1, r2, p0, p1, p2);
}

void JXGyroBiasEstimator::setCallback(Callback callback, void* userData) {
    fCallback = callback;
    fUserData = userData;
}

// A warm start keeps residual, variance and fit. Both kinds keep the callback and empty the
// windows, so 30 new samples must arrive before an axis can update. The zero time stamp makes the
// next sample count as one period.
void JXGyroBiasEstimator::reset(uint64_t elapsed) {
    fActive = fConverged = fEstimating = false;
    fLastTimestamp = 0;
    for (auto& stats : fAxisStats) {
        stats.fWindow.clear();
        stats.fDirty = true;
    }
    if (elapsed >= kColdStartGap) {
        ESTIMATOR_LOG("JXGyroBiasEstimator::reset: cold start");
        std::fill(std::begin(fResidual), std::end(fResidual), 0.0f);
        std::fill(std::begin(fVariance), std::end(fVariance), kInitialVariance);
        fFitAvailable = fUncertain = false;
    } else {
        ESTIMATOR_LOG("JXGyroBiasEstimator::reset: warm start [%f < %f]", double(elapsed) * 1e-6, 1800.0);
    }
    logState(true, __PRETTY_FUNCTION__);
}

bool JXGyroBiasEstimator::feedGyro(const float rate[3], const uint64_t& timestamp) {
    for (int i = 0; i < 3; ++i) {
        fAxisStats[i].fWindow.push(rate[i]);
        fAxisStats[i].fDirty = true;
    }
    // One period of noise is the default, also for a time stamp that repeats or runs backwards,
    // where the unsigned difference would be zero or wrap.
    float q = kProcessNoise;
    if (fLastTimestamp != 0 && fLastTimestamp < timestamp) {
        // Single precision, as the filter's own arithmetic: 0.05 s is 2.5 periods and rounds up.
        const float periods = float(timestamp - fLastTimestamp) * 1e-6f / kSamplePeriod + 0.5f;
        // Truncating after the added half rounds to whole periods: 20 ms gives 1.5 and so 1, while
        // 5 ms gives 0.75 and adds no noise.
        q = float(uint64_t(periods)) * kProcessNoise;
    }
    fLastTimestamp = timestamp;
    for (float& v : fVariance)
        v += q;
    if (!fFitAvailable)
        return false;
    fActive = true;
    float largestVariance = 0, largestOffset = 0;
    for (int i = 0; i < 3; ++i) {
        if (fAxisStats[i].fDirty)
            fAxisStats[i].update();
        largestVariance = std::max(largestVariance, fAxisStats[i].fVariance);
        largestOffset = std::max(largestOffset, std::fabs(fAxisStats[i].fMean - fFitBias[i]));
    }
    const bool still = largestVariance < kStillVariance && largestOffset < kStillOffset;
    bool updated = false;
    // updateAxis stands first in the or, so an axis is not skipped because an earlier one was
    // updated.
    for (int i = 0; i < 3; ++i)
        updated = updateAxis(i, still) || updated;
    if (updated)
        notifyClients();
    return updated;
}

bool JXGyroBiasEstimator::updateAxis(int axis, bool still) {
    JXQueueStats<kWindow>& stats = fAxisStats[axis];
    if (stats.fWindow.size() < kWindow)
        return false;
    if (stats.fDirty)
        stats.update();
    const float m = stats.fMean - fFitBias[axis];
    // When the three axes together are not still, one can pass alone: its offset limit is wider,
    // but its variance limit is tighter and its measurement gets the larger noise.
    if (!still && !(std::fabs(m) < kAxisOffset && stats.fVariance < kAxisVariance))
        return false;
    const float r = still ? kStillNoise : kMovingNoise;
    // From the initial variance 0.004 a still sample gives k = 0.004 / 0.0040333, about 0.992: the
    // first update takes nearly the whole measurement and leaves a variance near 3.3e-5.
    const float k = fVariance[axis] / (fVariance[axis] + r);
    fResidual[axis] += k * (m - fResidual[axis]);
    fVariance[axis] = (1.0f - k) * fVariance[axis];
    return true;
}

void JXGyroBiasEstimator::notifyClients() {
    if (!fConverged) {
        float largest = 0;
        for (float v : fVariance)
            largest = std::max(largest, std::fabs(v));
        // Latches until reset or biasFitReset. The worst axis must fall below 7e-6, which takes
        // about five still updates from the initial variance (3.33e-5 / 5 = 6.7e-6).
        fConverged = largest < kConvergedVariance;
        if (fConverged)
            ESTIMATOR_LOG("JXGyroBiasEstimator::feedGyro: converged!");
    }
    fEstimating = fUncertain && !fConverged;
    if (!fCallback)
        return;
    const float bias[3] = {fResidual[0] + fFitBias[0], fResidual[1] + fFitBias[1],
                           fResidual[2] + fFitBias[2]};
    Status status;
    status.active = fActive;
    status.converged = fConverged;
    status.estimating = fEstimating;
    fCallback(bias, fVariance, status, fUserData);
}

void JXGyroBiasEstimator::updateFitBias(const JXVector<float, 3>& bias, bool uncertain) {
    fUncertain = uncertain;
    fFitAvailable = true;
    for (int i = 0; i < 3; ++i)
        fFitBias[i] = bias[size_t(i)];
    notifyClients();
}

void JXGyroBiasEstimator::biasFitReset() {
    ESTIMATOR_LOG("JXGyroBiasEstimator::JXGyroBiasEstimator: biasFitReset");
    std::fill(std::begin(fVariance), std::end(fVariance), kInitialVariance);
    fConverged = false;
    std::fill(std::begin(fResidual), std::end(fResidual), 0.0f);
}

// Taking the step out of the residual keeps the reported sum steady: a fit going from 0.010 to
// 0.012 turns residual 0.003 into 0.001, and both sums are 0.013. It must run before
// updateFitBias, which notifies the client.
void JXGyroBiasEstimator::applyFitStep(const JXVector<float, 3>& step) {
    for (int i = 0; i < 3; ++i)
        fResidual[i] -= step[size_t(i)];
}
