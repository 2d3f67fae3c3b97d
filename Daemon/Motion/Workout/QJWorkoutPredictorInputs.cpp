/*
 * Keeps the predictor's time-stamped inputs in step and hands out one matched set of them at a
 * common instant. Motion states go into a buffer held here, while the other inputs live in buffers
 * reached through the sources object. Each update adds a motion state and moves the buffers to its
 * start time, which becomes the current time. A gather then picks the newest time among the
 * activity and the requested inputs and asks each requested buffer for its item at that time. An
 * entry time of -1 means an empty buffer, whereas a cleared item carries -DBL_MAX.
 */
#include "Daemon/Motion/Workout/QJWorkoutPredictorInputs.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Activity/QJMotionStateUtils.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Platform/Time/PVTime.h"

#include <cfloat>

namespace {

#define QJ_WORKOUT_INPUTS_DEBUG(format, ...)                                                                 \
    QJ_COMMON_LOG(QJWorkoutLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The entry time is set apart from the value reset because a default item's own time need not sort
// before real samples; -DBL_MAX does.
template <class T> void clearItem(T& item) {
    item = T{};
    QJWorkoutPredictorEntryTime<T>::set(item, -DBL_MAX);
}

// Calls f with the buffer of a type (1 to 10) and the matching member of Items; false for other types.
template <class F> bool withBuffer(QJWorkoutPredictorSources& s, int32_t type, F&& f) {
    using I = QJWorkoutPredictorInputs::Items;
    using T = QJWorkoutPredictorInputs::Type;
    // The activity type has no case, since its buffer is not in the sources; callers handle it
    // before coming here. The buffers differ in type, so f has to be a generic callable.
    switch (type) {
    case T::kElevation:
        f(s.elevation(), &I::elevation);
        return true;
    case T::kGPS:
        f(s.odometer(), &I::odometer);
        return true;
    case T::kHR:
        f(s.heartRate(), &I::heartRate);
        return true;
    case T::kSteps:
        f(s.stepCount(), &I::stepCount);
        return true;
    case T::kActivity2:
        f(s.tier2Classification(), &I::tier2Classification);
        return true;
    case T::kActivity2Smooth:
        f(s.tier2SmoothedClassification(), &I::tier2SmoothedClassification);
        return true;
    case T::kTurns:
        f(s.turns(), &I::turn);
        return true;
    case T::kExtendedSteps:
        f(s.extendedStepCount(), &I::extendedStepCount);
        return true;
    case T::kSwim:
        f(s.swim(), &I::swim);
        return true;
    case T::kWatchPressure:
        f(s.watchPressure(), &I::watchPressure);
        return true;
    default:
        return false;
    }
}

} // namespace

// Only the activity type comes from the converted record; the other values are logged straight
// from the motion state.
void QJWorkoutPredictorLogItem(const QJMotionCoprocessorInterface::MotionState& e) {
    QJMotionActivity activity;
    QJMotionStateUtils::toMotionActivity(activity, e);
    QJ_WORKOUT_INPUTS_DEBUG("Activity,%f,type,%u,standing,%d,angeX,%f,vectorMag,%f,strokeAmp,%f,strokePwr,%f,"
                            "strokeFreq,%f,machineFreq,%f",
                            e.startTime, unsigned(activity.type), int(e.standing), double(e.meanAngleX),
                            double(e.vectorMagnitude), double(e.strokeAmplitude), double(e.strokePower),
                            double(e.strokeFrequency), double(e.machineFrequency));
}

void QJWorkoutPredictorInputs::Items::clear() {
    clearItem(activity);
    clearItem(elevation);
    clearItem(heartRate);
    clearItem(odometer);
    clearItem(stepCount);
    clearItem(extendedStepCount);
    clearItem(tier2Classification);
    clearItem(tier2SmoothedClassification);
    turn = Turn{}; // the cleared turn: its vector fields too are at the lowest finite float
    clearItem(swim);
    clearItem(watchPressure);
}

QJWorkoutPredictorInputs::QJWorkoutPredictorInputs(QJWorkoutPredictorSources& sources)
    : fSources(sources), fActivity(kActivityWindow, kActivityRetention),
      fRestingHeartRateTime(PVAbsoluteTimeGetCurrent()), fBodyMetrics(QJBodyMetricsMotionDefaults()) {}

void QJWorkoutPredictorInputs::update(const MotionState& motionState) {
    // Saved before fCurrentTime is overwritten below, as the epoch duration is the difference of
    // the two.
    const double previous = fCurrentTime;
    const double now = motionState.startTime;
    fActivity.add(motionState);
    fActivity.update(now);
    QJWorkoutPredictorSources& s = fSources;
    s.elevation().update(now);
    s.heartRate().update(now);
    s.odometer().update(now);
    s.stepCount().update(now);
    s.extendedStepCount().update(now);
    s.tier2Classification().update(now);
    s.tier2SmoothedClassification().update(now);
    s.turns().update(now);
    s.swim().update(now);
    s.watchPressure().update(now);
    s.exerciseMinutes().update(now);
    fCurrentTime = now;
    // Gives 0 when the earlier time is -1 or the clock did not advance. For example, 100 followed
    // by 102.5 gives 2.5, but 100 followed by 99 gives 0 rather than a negative duration.
    fEpochDuration = previous != -1 && previous < now ? now - previous : 0;
}

double QJWorkoutPredictorInputs::lastItemTime(int32_t type) const {
    if (type == kActivity)
        return fActivity.lastItemTime();
    // Stays -1 for a type without a buffer, because the lambda is then not run; such a type reads
    // like an empty buffer.
    double time = -1;
    withBuffer(fSources, type, [&](auto& buffer, auto) { time = buffer.lastItemTime(); });
    return time;
}

// Returns true only if the activity buffer and all requested buffers have entries and each
// requested fetch succeeds. On false, out may still be partly filled.
bool QJWorkoutPredictorInputs::gatherInputs(const Types& types, Items& out) const {
    const double activityTime = fActivity.lastItemTime();
    // Activity counts here even when it is not among the requested types, so an empty activity
    // buffer makes the result false.
    bool present = activityTime != -1;
    double t = present ? activityTime : -DBL_MAX;
    for (Type type : types) {
        if (type < kElevation || type > kWatchPressure)
            continue;
        const double l = lastItemTime(type);
        // A missing input does not stop the search for the newest time. With activity at 100,
        // heart rate at 103 and steps empty, t becomes 103 and the result is false.
        if (l == -1)
            present = false;
        else if (l > t)
            t = l;
    }

    // Members that were not requested thus keep their cleared state instead of values from an
    // earlier gather.
    out.clear();
    for (Type type : types) {
        if (type == kActivity) {
            // The fetch stands left of && so that it runs even when present is already false;
            // swapped, short-circuiting would skip it.
            present = fActivity.getItemAt(t, out.activity) && present;
            fActivity.refreshActive();
            continue;
        }
        withBuffer(fSources, type, [&](auto& buffer, auto member) {
            present = buffer.getItemAt(t, out.*member) && present;
            buffer.refreshActive();
        });
    }
    return present;
}

void QJWorkoutPredictorInputs::logLatestTimes(const std::string& who, const Types& types) const {
    QJ_WORKOUT_INPUTS_DEBUG("logLatestTime for %{public}s", who.c_str());
    for (Type type : types) {
        const double l = lastItemTime(type);
        switch (type) {
// The name must be a string literal, as it is joined to the format text at compile time; l is
// taken from the enclosing loop.
#define QJ_LATEST_TIME_CASE(type, name)                                                                      \
    case type:                                                                                               \
        QJ_WORKOUT_INPUTS_DEBUG(name ",lastTime,%f", l);                                                     \
        break;
            QJ_LATEST_TIME_CASE(kActivity, "Activity")
            QJ_LATEST_TIME_CASE(kElevation, "Elevation")
            QJ_LATEST_TIME_CASE(kGPS, "GPS")
            QJ_LATEST_TIME_CASE(kHR, "HR")
            QJ_LATEST_TIME_CASE(kSteps, "Steps")
            QJ_LATEST_TIME_CASE(kActivity2, "Activity2")
            QJ_LATEST_TIME_CASE(kActivity2Smooth, "Activity2Smooth")
            QJ_LATEST_TIME_CASE(kTurns, "Turns")
            QJ_LATEST_TIME_CASE(kExtendedSteps, "ExtendedSteps")
            QJ_LATEST_TIME_CASE(kSwim, "Swim")
            QJ_LATEST_TIME_CASE(kWatchPressure, "WatchPressure")
#undef QJ_LATEST_TIME_CASE
        default:
            break; // not an input type
        }
    }
}
