/*
 * Adds up the time between successive smoothed tier-2 labels while they stay undetermined, and
 * turns either that sum or a no-workout label into a stop.
 */
#include "Daemon/Motion/Workout/StopModels/QJUndeterminedWorkoutStopModel.h"

#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"
#include "Platform/Time/PVTime.h"

namespace {
const QJWorkoutPredictorInputs::Types kUndeterminedInputs = {QJWorkoutPredictorInputs::kActivity2Smooth};
constexpr int32_t kNoWorkout = 0;
constexpr int32_t kUndetermined = 25;
constexpr double kLongestWithoutLabel = 180; // s
} // namespace

QJWorkoutStopModel::Event QJUndeterminedWorkoutStopModel::update(const QJWorkoutPredictorInputs& inputs) {
    QJWorkoutPredictorInputs::Items items;
    if (!inputs.gatherInputs(kUndeterminedInputs, items))
        return Event::none();
    const auto& label = items.tier2SmoothedClassification;
    if (fLastTier2UpdateTime == kUnknown) {
        fLastTier2UpdateTime = label.startTime;
        return Event::none();
    }
    // Measured between label start times, so a label gathered twice adds nothing. With labels 2.56
    // s apart, 70 additions give 179.2 s and the 71st, at 181.76 s, passes the limit.
    if (label.workoutType == kUndetermined)
        fTimeWithoutLabel += label.startTime - fLastTier2UpdateTime;
    else
        fTimeWithoutLabel = 0;
    QJ_COMMON_LOG(
        QJStopModelLog(), kPVLogTypeInfo, 2,
        "UndeterminedStopModel,tier2,%lu,timeWithoutLabel,%f,fLastTier2UpdateTime,%f,currentTime,%f",
        (unsigned long)label.workoutType, fTimeWithoutLabel, fLastTier2UpdateTime,
        PVAbsoluteTimeGetCurrent());
    fLastTier2UpdateTime = label.startTime;
    // A no-workout label has just zeroed the sum above, so its stop is dated at the current time.
    if (label.workoutType == kNoWorkout || fTimeWithoutLabel > kLongestWithoutLabel)
        return Event::stop(7, inputs.fCurrentTime -
                                  (fTimeWithoutLabel > kLongestWithoutLabel ? fTimeWithoutLabel : 0.0));
    return Event::none();
}
