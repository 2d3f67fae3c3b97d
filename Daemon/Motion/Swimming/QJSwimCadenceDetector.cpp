/*
 * Feeds stroke times through a latch: addStroke keeps up to five intervals, turns their median
 * into a rate and, once the decision holds, ignores further strokes until reset is called.
 */
#include "Daemon/Motion/Swimming/QJSwimCadenceDetector.h"

#include <iterator>

namespace {
// 2/15 strokes per second, as the single-precision constant it is.
constexpr double kMinimumRate = double(2.0f / 15.0f);
constexpr double kGapSeconds = 10.0;
constexpr double kMinimumSpanSeconds = 1.5;
} // namespace

QJSwimCadenceDetector::QJSwimCadenceDetector() {
    reset();
}

void QJSwimCadenceDetector::reset() {
    fIntervals.reset();
    fLastStrokeTime = kNoStroke;
    fFirstStrokeTime = kNoStroke;
    fRate = 0;
    fSwimming = false;
    fStrokeCount = 0;
}

void QJSwimCadenceDetector::addStroke(double t, int32_t style) {
    if (fSwimming)
        return;
    if (t - fLastStrokeTime >= kGapSeconds)
        reset();
    if (style != 0)
        ++fStrokeCount;
    if (fLastStrokeTime == kNoStroke) {
        fFirstStrokeTime = fLastStrokeTime = t;
        return;
    }
    fIntervals.addSample(t - fLastStrokeTime);
    fLastStrokeTime = t;
    // Three intervals take four strokes; intervals of 2, 2.5 and 3 s put the median at 2.5 s, a
    // rate of 0.4 per second.
    if (fIntervals.size() >= 3) {
        auto median = fIntervals.sortedSamples().begin();
        std::advance(median, fIntervals.size() / 2);
        fRate = *median > 0 ? 1.0 / *median : 0.0;
    }
    fSwimming = fRate > kMinimumRate && t - fFirstStrokeTime > kMinimumSpanSeconds && fStrokeCount > 2;
}
