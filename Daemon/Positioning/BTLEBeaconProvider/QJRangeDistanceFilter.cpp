/*
 * Smooths successive distances with a one-value Kalman filter that adapts more slowly once the
 * device has been still for a while. Estimate, variance and times carry over between updates, so
 * calls must come in time order; the class takes no lock itself.
 */
#include "Daemon/Positioning/BTLEBeaconProvider/QJRangeDistanceFilter.h"

#include "Platform/MotionFramework/QJMotionActivity.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kStillGracePeriod = 3.0;
constexpr double kMinStillFactor = 0.1;
constexpr double kMaxUpdateGap = 10.0;
constexpr double kResetVariance = 10.0;
constexpr double kProcessNoise = 0.35;
constexpr double kOutlierDistance = 25.0;
constexpr int32_t kOutlierLimit = 3;

bool isStillActivity(const QJMotionActivity& activity) {
    return activity.type == QJMotionActivity::kTypeFrozen || activity.type == QJMotionActivity::kTypeStatic ||
           (activity.type == QJMotionActivity::kTypeMoving && activity.confidence == QJMotionActivity::kConfidenceLow);
}
} // namespace

void QJRangeDistanceFilter::reset(double distance, double now) {
    // The large variance makes the next reading count heavily: at 10 m its gain is 0.5.
    fVariance = kResetVariance;
    fLastMovingTime = now;
    fEstimate = distance;
}

double QJRangeDistanceFilter::update(double distance, const QJMotionActivity& activity, double now) {
    if (fLastMovingTime < 0)
        fLastMovingTime = now;
    double stillFactor = 1.0;
    if (isStillActivity(activity)) {
        double stillFor = now - fLastMovingTime;
        // Still for 5 s gives exp(-1), about 0.37.
        if (stillFor > kStillGracePeriod)
            stillFactor = std::max(kMinStillFactor, std::exp(-0.5 * (stillFor - kStillGracePeriod)));
    } else {
        fLastMovingTime = now;
    }

    // The first update restarts the filter whatever the clock's origin.
    bool first = fLastUpdateTime < 0;
    double gap = now - fLastUpdateTime;
    fLastUpdateTime = now;
    double output;
    if (first || gap > kMaxUpdateGap) {
        reset(distance, now);
        output = distance;
    } else {
        // The distance serves as its own noise, so far readings move the estimate less. With
        // variance 10 and estimate 4, a reading of 10 gives 7.
        fMeasurementNoise = distance;
        double denominator = fVariance + fMeasurementNoise;
        double gain = denominator > 0 ? fVariance / denominator : 0.0;
        output = fEstimate + gain * (distance - fEstimate);
        fEstimate = output;
        fVariance = fVariance - gain * fVariance + gap * gap * kProcessNoise * 0.5 * stillFactor;
    }

    // Only an estimate far above the reading counts as an outlier. The reading is then returned as
    // it is, and the fourth such update in a row restarts the filter from it.
    if (output - distance > kOutlierDistance) {
        if (fOutlierCount++ >= kOutlierLimit)
            reset(distance, now);
        return distance;
    }
    fOutlierCount = 0;
    return output;
}
