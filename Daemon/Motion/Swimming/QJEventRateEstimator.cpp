#include "Daemon/Motion/Swimming/QJEventRateEstimator.h"

namespace {
constexpr double kNoEvent = 2.2250738585072014e-308;
}

void QJEventRateEstimator::update(double time) {
    if (time - fLastEventTime >= kResetInterval) {
        fIntervals.reset();
        fRate = 0;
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
