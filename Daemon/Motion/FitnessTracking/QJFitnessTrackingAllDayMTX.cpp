/*
 * Gathers fitness figures between two requests for statistics. Counters and value lists go
 * straight into the record, while minutes and calories add up as raw sums beside it; each add
 * method takes the State mutex. getStats turns the sums into percentages, hands the record out and
 * starts a new period. Whether the wheelchair shares are worked out depends on a flag that follows
 * the managed configuration and a setting.
 */
#include "Daemon/Motion/FitnessTracking/QJFitnessTrackingAllDayMTX.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Prefs/PVManagedConfiguration.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <cmath>
#include <numeric>

namespace {
using Record = QJDaemonStats_Type::MotionFitnessAllDay;

Record initialRecord() {
    Record r;
    r.timestamp = -1.0;
    r.userAgeGroup = 1;
    return r;
}

// The activity types the classification names beyond the type predicates.
constexpr int32_t kTypeSevenPosture = 7;
constexpr int32_t kTypePedestrianWorkoutA = 61;
constexpr int32_t kTypePedestrianWorkoutB = 62;
constexpr int32_t kTypePush = 11805;
constexpr int32_t kTypeWheelchairWorkout = 90603;
constexpr float kIntensityThreshold = 1.6f;
} // namespace

struct QJFitnessTrackingAllDayMTX::State {
    BasicMutex mutex{"QJFitnessTrackingAllDayMTX", true, true};
    bool wheelchairCollection = false;
    Record record = initialRecord();
    double burst = 0, coverage = 0, threshold = 0;
    std::array<float, kCalorieClasses> calories{};
    int32_t exerciseMinutes = 0, exerciseMinutesOnGrade = 0;
    float allDayCalories = 0, caloriesFromGrade = 0;
    std::shared_ptr<PVDispatchQueue> queue = PVDispatchQueue::createSerial("QJFitnessTrackingAllDayMTX");

    void collectStats();
    void resetStats();
};

void QJFitnessTrackingAllDayMTX::State::collectStats() {
    // The caller holds the mutex through both collectStats and resetStats, which do not take it
    // themselves.
    PV_ASSERT((mutex).__assertOwned());
    auto& table = JXPedometerTableRawSpeedToKValue::sharedInstance();
    record.walkCalibrationAvailable = table.isWalkCalibrationAvailable();
    record.runCalibrationAvailable = table.isRunCalibrationAvailable();
    // The sums grow whatever the flag says; its value at collection decides whether they are
    // reported, also for what was added before it changed.
    if (wheelchairCollection) {
        const double minutes = burst + coverage + threshold;
        if (minutes > 0) {
            // Each share is rounded on its own, so the three need not make 100: one minute of each
            // kind gives 33, 33 and 33. With no minutes the fields keep their initial values.
            record.pctEMBurst = int32_t(std::lround(burst * 100 / minutes));
            record.pctEMCoverage = int32_t(std::lround(coverage * 100 / minutes));
            record.pctEMThreshold = int32_t(std::lround(threshold * 100 / minutes));
        }
        // The sum takes in the kRest class, which has no field of its own. With 30 calories in
        // kPush and 70 in kRest, kPush reports 30 and the other 70 show up nowhere.
        const float sum = std::accumulate(calories.begin(), calories.end(), 0.0f);
        if (sum > 0) {
            // The order must follow the CalorieClass values, because position i is filled from
            // calories[i].
            int32_t* shares[kRest] = {&record.pctCaloriesSessionWheelchair,
                                      &record.pctCaloriesSessionPedWorkouts,
                                      &record.pctCaloriesSessionSwimWorkouts,
                                      &record.pctCaloriesSessionCyclingWorkouts,
                                      &record.pctCaloriesSessionOtherWorkouts,
                                      &record.pctCaloriesPush,
                                      &record.pctCaloriesSSIntensity,
                                      &record.pctCaloriesSSPush,
                                      &record.pctCaloriesSSPosture,
                                      &record.pctCaloriesFrozen};
            for (size_t i = 0; i < kRest; ++i)
                *shares[i] = int32_t(std::lroundf(calories[i] * 100 / sum));
        }
    }
    // 3 of 8 minutes is 37.5 and rounds to 38; integer division would give 37. With no minutes the
    // share is 0, which avoids dividing by zero.
    record.pctAllDayEMOnGrade =
        exerciseMinutes < 1 ? 0 : int32_t(std::lroundf(float(exerciseMinutesOnGrade) * 100 / float(exerciseMinutes)));
    record.pctAllDayCaloriesFromGrade =
        allDayCalories > 0 ? int32_t(std::lroundf(caloriesFromGrade * 100 / allDayCalories)) : 0;
}

void QJFitnessTrackingAllDayMTX::State::resetStats() {
    PV_ASSERT((mutex).__assertOwned());
    // The age group describes the user, not the period: without this carry-over, later records
    // would lose it until setUserAgeGroup is called again.
    const bool ageGroupSet = record.userAgeGroupSet;
    const uint8_t ageGroup = record.userAgeGroup;
    record = initialRecord();
    record.userAgeGroupSet = ageGroupSet;
    record.userAgeGroup = ageGroup;
    burst = coverage = threshold = 0;
    calories = {};
    exerciseMinutes = exerciseMinutesOnGrade = 0;
    allDayCalories = caloriesFromGrade = 0;
}

QJFitnessTrackingAllDayMTX& QJFitnessTrackingAllDayMTX::instance() {
    // Created on first use and not destroyed at exit, so late callers still find it.
    static QJFitnessTrackingAllDayMTX* collector = new QJFitnessTrackingAllDayMTX;
    return *collector;
}

QJFitnessTrackingAllDayMTX::QJFitnessTrackingAllDayMTX() : fState(std::make_unique<State>()) {
    // Sets the flag from the current configuration; later changes arrive on the State queue. The
    // handler holds a raw this, so the destructor cancels the observation by that same key.
    updateWheelchairCollection();
    PVNotify::observe(
        PVManagedConfiguration::kEffectiveSettingsChangedNotification, fState->queue,
        [this](PVNotifyToken) { updateWheelchairCollection(); }, this);
}

QJFitnessTrackingAllDayMTX::~QJFitnessTrackingAllDayMTX() {
    PVNotify::cancelAll(this);
}

void QJFitnessTrackingAllDayMTX::updateWheelchairCollection() {
    // The setting is consulted only if the configuration does not allow collection: it can switch
    // collection on, not off. Both are read before the mutex is taken.
    bool allowed = PVManagedConfiguration::isWheelchairDataSubmissionAllowed();
    if (!allowed)
        if (auto settings = QJMotionCore::getSettings())
            settings->getBool("EnableWheelchairMTXCollection", allowed);
    MutexLock lock(fState->mutex);
    fState->wheelchairCollection = allowed;
}

void QJFitnessTrackingAllDayMTX::getStats(Record& out) {
    MutexLock lock(fState->mutex);
    // One lock spans all three steps, so a value added meanwhile lands in the next period instead
    // of being lost. The percentages must be in the record before it is copied.
    fState->collectStats();
    out = fState->record;
    fState->resetStats();
}

void QJFitnessTrackingAllDayMTX::addExerciseMinutes(int kind, double minutes) {
    MutexLock lock(fState->mutex);
    if (kind == kBurst)
        fState->burst += minutes;
    else if (kind == kCoverage)
        fState->coverage += minutes;
    else if (kind == kThreshold)
        fState->threshold += minutes;
}

void QJFitnessTrackingAllDayMTX::addCalories(bool push, const QJMotionActivity& activity, bool inSession,
                                             float calories, float intensity) {
    const int32_t type = activity.type;
    // What matches no test below stays in kRest and still weighs in the total. The order matters:
    // the wheelchair workout type wins in or out of a session, and within a session the posture
    // and push types are not looked at. Outside one, type 7 at intensity 1.7 is kPushAtIntensity
    // with push set and kIntensity without; at exactly 1.6 it is kPosture.
    CalorieClass c = kRest;
    if (type == kTypeWheelchairWorkout)
        c = kWheelchairWorkout;
    else if (inSession) {
        if (QJMotionActivity::isTypePedestrian(type) || type == kTypePedestrianWorkoutA ||
            type == kTypePedestrianWorkoutB)
            c = kPedestrianWorkout;
        else if (QJMotionActivity::isTypeSwimming(type))
            c = kSwimmingWorkout;
        else if (QJMotionActivity::isTypeCycling(type))
            c = kCyclingWorkout;
        else
            c = kOtherWorkout;
    } else if (type == kTypeSevenPosture)
        c = intensity > kIntensityThreshold ? (push ? kPushAtIntensity : kIntensity) : kPosture;
    else if (type == kTypePush)
        c = kPush;
    else if (QJMotionActivity::isTypeStatic(type))
        c = kFrozen;
    MutexLock lock(fState->mutex);
    fState->calories[c] += calories;
}

void QJFitnessTrackingAllDayMTX::addPushFailure() {
    MutexLock lock(fState->mutex);
    ++fState->record.numPushFailures;
}

void QJFitnessTrackingAllDayMTX::addExerciseMinuteGrade(bool onGrade) {
    MutexLock lock(fState->mutex);
    // Each call is one minute. An on-grade minute is counted in both totals, which keeps the share
    // at 100 or less.
    ++fState->exerciseMinutes;
    if (onGrade)
        ++fState->exerciseMinutesOnGrade;
}

void QJFitnessTrackingAllDayMTX::addAllDayCalories(float calories, float caloriesFromGrade) {
    MutexLock lock(fState->mutex);
    fState->allDayCalories += calories;
    fState->caloriesFromGrade += caloriesFromGrade;
}

void QJFitnessTrackingAllDayMTX::addFallStatistics(const FallStatistics& statistics) {
    MutexLock lock(fState->mutex);
    auto& r = fState->record;
    ++r.numFallEvents;
    // The six lists grow together and index i is one event throughout, so the first one's size
    // speaks for all. The event itself is counted even when they are full.
    if (r.fallStatistics[0].size() >= kMaximumValues)
        return;
    for (size_t i = 0; i < 3; ++i) {
        // Second value minus first, in double, so the range can be checked before the cast:
        // casting a value outside int32_t is undefined. 2.9 becomes 2 and -2.9 becomes -2.
        const double difference = double(statistics.pairs[i][1]) - double(statistics.pairs[i][0]);
        // The record's lists hold whole values; a difference beyond them (or NaN) is clamped.
        int32_t value = 0;
        // NaN fails all three tests, as it is not equal to itself, and leaves 0.
        if (difference >= 2147483647.0)
            value = 2147483647;
        else if (difference <= -2147483648.0)
            value = -2147483647 - 1;
        else if (difference == difference)
            value = int32_t(difference);
        r.fallStatistics[i].push_back(value);
        r.fallStatistics[3 + i].push_back(statistics.values[i]);
    }
}

void QJFitnessTrackingAllDayMTX::setUserAgeGroup(uint8_t ageGroup) {
    MutexLock lock(fState->mutex);
    fState->record.userAgeGroupSet = true;
    fState->record.userAgeGroup = ageGroup;
}

// Each use makes a method without arguments that adds one to a counter of the record under the
// lock.
#define QJ_ALLDAY_COUNTER(operation, field)                                                                  \
    void QJFitnessTrackingAllDayMTX::operation() {                                                           \
        MutexLock lock(fState->mutex);                                                                       \
        ++fState->record.field;                                                                              \
    }
QJ_ALLDAY_COUNTER(addFallAlert, NumFallAlerts)
QJ_ALLDAY_COUNTER(addRecoveryEvent, NumRecoveryEvents)
QJ_ALLDAY_COUNTER(addGatedFallAlertOffWrist, NumGatedFallAlertsOffWrist)
QJ_ALLDAY_COUNTER(addGatedFallAlertOnCharger, NumGatedFallAlertsOnCharger)
QJ_ALLDAY_COUNTER(addUserResponseConfirmedActionRequested, NumUserResponseConfirmedActionRequested)
QJ_ALLDAY_COUNTER(addUserResponseConfirmedNoActionRequested, NumUserResponseConfirmedNoActionRequested)
QJ_ALLDAY_COUNTER(addUserResponseDismissed, NumUserResponseDismissed)
QJ_ALLDAY_COUNTER(addUserResponseRejected, NumUserResponseRejected)
QJ_ALLDAY_COUNTER(addUserResponseAutomaticActionRequested, NumUserResponseAutomaticActionRequested)
#undef QJ_ALLDAY_COUNTER

// Both lists are capped like the others: the metrics service may not ask for days.
void QJFitnessTrackingAllDayMTX::addFallEventDuration(float seconds) {
    MutexLock lock(fState->mutex);
    if (fState->record.fallEventDurations.size() < kMaximumValues)
        fState->record.fallEventDurations.push_back(seconds);
}

void QJFitnessTrackingAllDayMTX::addTimeSinceLastAlert(float seconds) {
    MutexLock lock(fState->mutex);
    if (fState->record.timesSinceLastAlert.size() < kMaximumValues)
        fState->record.timesSinceLastAlert.push_back(seconds);
}

void QJFitnessTrackingAllDayMTX::addWorkoutPredictorValues(uint16_t a, uint16_t b, uint16_t c) {
    MutexLock lock(fState->mutex);
    auto& lists = fState->record.workoutPredictorValues;
    // The three lists stay the same length, so index i is one call's triple in each.
    if (lists[0].size() >= kMaximumValues)
        return;
    lists[0].push_back(a);
    lists[1].push_back(b);
    lists[2].push_back(c);
}

QJDaemonStats_Type::MotionFitnessAllDay QJFitnessTrackingAllDayMTX::recordForTesting() {
    MutexLock lock(fState->mutex);
    // The percentages are not worked out here: only getStats does that, and it resets the record
    // afterwards.
    return fState->record;
}

QJFitnessTrackingAllDayMTX::Totals QJFitnessTrackingAllDayMTX::totalsForTesting() {
    MutexLock lock(fState->mutex);
    const State& s = *fState;
    Totals t;
    t.burst = s.burst;
    t.coverage = s.coverage;
    t.threshold = s.threshold;
    t.calories = s.calories;
    t.exerciseMinutes = s.exerciseMinutes;
    t.exerciseMinutesOnGrade = s.exerciseMinutesOnGrade;
    t.allDayCalories = s.allDayCalories;
    t.caloriesFromGrade = s.caloriesFromGrade;
    return t;
}

bool QJFitnessTrackingAllDayMTX::wheelchairCollectionForTesting() {
    MutexLock lock(fState->mutex);
    return fState->wheelchairCollection;
}

void QJFitnessTrackingAllDayMTX::resetForTesting() {
    {
        // The lock ends with this block, because updateWheelchairCollection takes the mutex
        // itself.
        MutexLock lock(fState->mutex);
        fState->resetStats();
        // resetStats keeps the age group, so it is cleared by hand.
        fState->record.userAgeGroupSet = false;
        fState->record.userAgeGroup = 1;
    }
    updateWheelchairCollection();
}
