/*
 * Sets up the predictor's buffers with their time limits and writes the log lines for all of them.
 * A buffer's store calls the QJWorkoutPredictorLogItem overload for its entry type before it
 * checks the entry's time, so an entry that steps back is logged first and its rollback after it.
 * Item and switching lines go to the Workout category at debug level, rollbacks to Motion at info
 * level.
 */
#include "Daemon/Motion/Activity/QJWorkoutPredictorSourcesImpl.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <cinttypes>

namespace {

PVLogRef workoutLog() {
    // The handle is created on first use and kept, so every later line shares it.
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
PVLogRef motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// __VA_OPT__ adds the comma only when arguments follow, so a format without arguments also
// compiles.
#define QJ_WORKOUT_SOURCE_DEBUG(format, ...)                                                                 \
    QJ_COMMON_LOG(workoutLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

// Seconds. A lookup at t = 100 with window 10 takes entries after 90 up to 100, so one at exactly
// 90 is too old. Retention is longer than the window so that lookups behind the latest update
// still work: after an update at 1000, entries from 700 on remain, and a lookup at 710 still has
// its full window.
constexpr double kSourcesWindow = 10, kTurnWindow = 15, kRetention = 300;
// With these, a lookup at 1000 accepts entries after 790, and an update at 1000 drops those before
// 220.
constexpr double kExerciseMinuteWindow = 210, kExerciseMinuteRetention = 780;

} // namespace

// Called before the buffer is cleared, while the last entry's time can still be read. Adding 50
// after 60 logs both times and leaves only the entry at 50; equal times are no rollback.
void QJWorkoutPredictorSourceLog::rollbackOnAdd(double newItemTime, double lastItemTime) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeInfo, 2, "time rollback on add, newItemTime, %f, lastItemTime, %f",
                  newItemTime, lastItemTime);
}

// The buffer is already empty here and has taken over the new time, so the earlier time comes from
// the copy update saved.
void QJWorkoutPredictorSourceLog::rollbackOnUpdate(double currentTime, double lastUpdateTime) {
    QJ_COMMON_LOG(motionLog(), kPVLogTypeInfo, 2,
                  "time rollback on update, currentTime, %f, lastUpdateTime, %f", currentTime,
                  lastUpdateTime);
}

// Written before the registrations are made or withdrawn, so a line marks the start of a switch,
// not its completion.
void QJWorkoutPredictorSourceLog::line(Registration what, const char* logName) {
    switch (what) {
    case Registration::kEnableMessage:
        QJ_WORKOUT_SOURCE_DEBUG("enable message src %s", logName);
        break;
    case Registration::kActivate:
        QJ_WORKOUT_SOURCE_DEBUG("activate src %s", logName);
        break;
    case Registration::kDisableMessage:
        QJ_WORKOUT_SOURCE_DEBUG("disable message src %s", logName);
        break;
    case Registration::kDeactivate:
        QJ_WORKOUT_SOURCE_DEBUG("deactivate src %s", logName);
        break;
    }
}

// Only entries the grade estimator accepted get here, so a refused one leaves no line.
void QJWorkoutPredictorLogItem(const QJElevationChangeEntry& e) {
    QJ_WORKOUT_SOURCE_DEBUG(
        "Elevation,%f,ascended,%d,descended,%d,gradeType,%d,verticalSpeed,%f,startTime,%f,source,%d",
        e.startTime, int(e.elevationAscended), int(e.elevationDescended), int(e.gradeType), e.verticalSpeed,
        e.startTime, int(e.source));
}
void QJWorkoutPredictorLogItem(const QJMarigoldData& e) {
    QJ_WORKOUT_SOURCE_DEBUG("HeartRate,%f,hr,%f,conf,%f", e.startTime, e.heartRate, e.confidence);
}
// The field named speed is the GPS speed; rawSpeed is separate.
void QJWorkoutPredictorLogItem(const QJOdometerEntry& e) {
    QJ_WORKOUT_SOURCE_DEBUG("Odometer,%f,rawSpeed,%f,speed,%f,speedAccuracy,%f,startTime,%f", e.startTime,
                            e.rawSpeed, e.gpsSpeed, e.gpsSpeedAccuracy, e.startTime);
}
void QJWorkoutPredictorLogItem(const QJStepCountEntry& e) {
    QJ_WORKOUT_SOURCE_DEBUG("Steps,%f,pace,%f,cadence,%f,count,%d", e.startTime, e.currentPace,
                            e.currentCadence, int(e.count));
}
void QJWorkoutPredictorLogItem(const QJExtendedStepCountEntry& e) {
    QJ_WORKOUT_SOURCE_DEBUG(
        "ExtendedSteps,%f,firstStepTime,%f,lastStepTime,%f,rawPace,%f,incrementalSteps,%u,"
        "odometerSpeed,%f",
        e.startTime, e.firstStepTime, e.lastStepTime, e.rawPace, unsigned(e.incrementalSteps),
        e.odometerSpeed);
}
// Both tier 2 buffers use this overload, so the line does not tell raw from smoothed results. The
// step through uint32_t stops a negative value from being sign-extended where long has 64 bits: -1
// would print as 4294967295.
void QJWorkoutPredictorLogItem(const QJWorkoutClassifier_Type::QJWorkoutClassifierResult& e) {
    QJ_WORKOUT_SOURCE_DEBUG("Activity2,%f,result,%lu,startTime,%f", e.startTime,
                            static_cast<unsigned long>(static_cast<uint32_t>(e.workoutType)), e.startTime);
}
// The values carry no names in the line: time, heading deviation, heading, net change.
void QJWorkoutPredictorLogItem(const QJWorkoutPredictorTurnDetector::Turn& e) {
    QJ_WORKOUT_SOURCE_DEBUG("Turn,%f,%f,%f,%f", e.time, double(e.crownHeadingStdDev), double(e.crownHeading),
                            double(e.crownHeadingNetChange));
}
void QJWorkoutPredictorLogItem(const QJSwimEntry& e) {
    QJ_WORKOUT_SOURCE_DEBUG("Swim,startTime,%f,strokes,%d,style,%d\n", e.startTime, int(e.numberOfStrokes),
                            int(e.style));
}
void QJWorkoutPredictorLogItem(const QJWorkoutPredictorWatchPressure& e) {
    QJ_WORKOUT_SOURCE_DEBUG("WatchPressure,startTime,%f,averagePressure,%f,failureState,%d", e.startTime,
                            double(e.averagePressure), int(e.failureState()));
}
void QJWorkoutPredictorLogItem(const QJExerciseMinuteData& e) {
    QJ_WORKOUT_SOURCE_DEBUG("ExerciseMinute,%.3f", e.startTime);
}

// The universe must not be null, as each notifier-fed buffer takes its silo from it. An empty
// factory selects the real notifier clients. The {} arguments are empty switch functions: until
// setActivationFunction installs one, refreshActive on those two buffers returns false, though
// entries can still be added.
QJWorkoutPredictorSourcesImpl::QJWorkoutPredictorSourcesImpl(
    const std::shared_ptr<QJIntersiloUniverse>& universe,
    const QJWorkoutPredictorSourceClientFactory& factory)
    : fElevation(universe, kSourcesWindow, kRetention, factory),
      fHeartRate(universe, kSourcesWindow, kRetention, factory),
      fOdometer(universe, kSourcesWindow, kRetention, factory),
      fStepCount(universe, kSourcesWindow, kRetention, factory),
      fExtendedStepCount(universe, kSourcesWindow, kRetention, factory),
      fTier2Classification({}, kSourcesWindow, kRetention),
      fTier2SmoothedClassification(kSourcesWindow, kRetention), fTurns({}, kTurnWindow, kRetention),
      fSwim(universe, kSourcesWindow, kRetention, factory), fWatchPressure(kSourcesWindow, kRetention),
      fExerciseMinutes(kExerciseMinuteWindow, kExerciseMinuteRetention) {}
