#include "Daemon/Motion/Swimming/QJEventRateEstimator.h"

namespace {
constexpr double kNoEvent = 2.2250738585072014e-308;
}

void QJEventRateEstimator::update(double time) {
    // After a pause the intervals start afresh; the rate stays what it was until three new intervals
    // give a new one (getRate answers 0 only while the pause lasts).
    if (time - fLastEventTime >= kResetInterval) {
        fIntervals.reset();
        fLastEventTime = time;
        return;
    }
    if (fLastEventTime == kNoEvent) {
        fLastEventTime = time;
        return;
    }
    fIntervals.addSample(time - fLastEventTime);
    fLastEventTime = time;
    if (fIntervals.size() >= 3) {
        double median = 0;
        QJCommonGetOrderStatistic(fIntervals, kQJOrderStatisticMedian, median);
        fRate = median > 0 ? 1.0 / median : 0.0;
    }
}

double QJEventRateEstimator::getRate(double time) const {
    return time - fLastEventTime >= kResetInterval ? 0.0 : fRate;
}
