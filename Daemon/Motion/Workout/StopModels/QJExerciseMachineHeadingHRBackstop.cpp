/*
 * Keeps two windows in step, one of exertion changes and one of headings, and judges them together
 * once they are full. A stop needs a low mean change, enough known epochs and a wide heading
 * spread at the same time. The windows are not cleared by a stop.
 */
#include "Daemon/Motion/Workout/StopModels/QJExerciseMachineHeadingHRBackstop.h"

#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

#include <algorithm>

namespace {
// Marks an epoch without a usable change. It is exact in single precision and stored unchanged, so
// comparing for equality works.
constexpr float kUnknown = -999.0f;
} // namespace

QJExerciseMachineHeadingHRBackstop::QJExerciseMachineHeadingHRBackstop(uint32_t capacity)
    : fExertionChanges(capacity), fHeadings(capacity) {}

bool QJExerciseMachineHeadingHRBackstop::update(float heading,
                                                const QJWorkoutStopModelHR::Statistics& statistics) {
    float change = kUnknown;
    if (!statistics.isLowConfidence && statistics.baselineExertion != -999 &&
        statistics.currentExertion != -999)
        change = float(statistics.currentExertion - statistics.baselineExertion);
    // An unknown change is pushed too, so both windows fill together and the known fraction can be
    // measured.
    fExertionChanges.push(change);
    fHeadings.push(heading);
    if (!fExertionChanges.full())
        return false;

    const std::size_t entries = fExertionChanges.size();
    std::size_t known = 0;
    float sum = 0.0f;
    for (std::size_t i = 0; i < entries; ++i) {
        if (fExertionChanges[i] != kUnknown) {
            ++known;
            sum += fExertionChanges[i];
        }
    }
    float lowest = fHeadings[0];
    float highest = fHeadings[0];
    for (std::size_t i = 1; i < fHeadings.size(); ++i) {
        lowest = std::min(lowest, fHeadings[i]);
        highest = std::max(highest, fHeadings[i]);
    }
    const float spread = highest - lowest;
    const float fraction = float(known) / float(entries);
    float mean = 0.0f;
    bool stopped = false;
    if (known > 0) {
        mean = sum / float(known);
        // All three limits are strict. With 60 entries, 45 known ones give exactly 0.75 and are
        // not enough; 46 are needed. The mean covers the known entries alone.
        if (mean < -20.0f && fraction > 0.75f && spread > 180.0f) {
            QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeDefault, 2, "HRHBS StopDetected,%{public}f,%{public}f",
                          double(spread), double(mean));
            stopped = true;
        }
    }
    QJ_COMMON_LOG(QJStopModelLog(), kPVLogTypeInfo, 2, "HRHBS,good,%f,eDiff,%f,degree,%f", double(fraction),
                  double(mean), double(spread));
    return stopped;
}
