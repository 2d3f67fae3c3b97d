#pragma once
// QJFitnessTrackingAllDayMTX: the process-wide collector of the all-day fitness figures. Calorimetry, the
// fall notifier and the motion-state mediator report small events from their silos; the metrics service's
// query takes the period's MotionFitnessAllDay record (getStats) and a new period starts. Nothing is
// persisted. Every operation holds the collector's recursive mutex.
#include "Daemon/Analytics/QJDaemonStatsTypes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct QJMotionActivity;

class QJFitnessTrackingAllDayMTX {
public:
    // At most this many values per list and period.
    static constexpr size_t kMaximumValues = 100;

    // The calorie classes, in the order of their shares in the record; kRest only counts in the sum.
    enum CalorieClass : size_t {
        kWheelchairWorkout,
        kPedestrianWorkout,
        kSwimmingWorkout,
        kCyclingWorkout,
        kOtherWorkout,
        kPush,
        kIntensity,
        kPushAtIntensity,
        kPosture,
        kFrozen,
        kRest,
        kCalorieClasses
    };
    // Exercise-minute kinds as the estimator reports them.
    enum ExerciseKind : int { kThreshold = 0, kBurst = 1, kCoverage = 2 };

    // What the fall notifier's statistics report carries for these metrics: three float pairs (the
    // differences second minus first are kept) and three counts.
    struct FallStatistics {
        std::array<std::array<float, 2>, 3> pairs{};
        std::array<int32_t, 3> values{};
    };

    static QJFitnessTrackingAllDayMTX& instance();

    // The period's record; a new period starts (the age group is kept). valid and timestamp stay unset.
    void getStats(QJDaemonStats_Type::MotionFitnessAllDay& out);

    void addExerciseMinutes(int kind, double minutes);
    // activity: the epoch's activity; inSession: during a workout session.
    void addCalories(bool push, const QJMotionActivity& activity, bool inSession, float calories, float intensity);
    void addPushFailure();
    void addExerciseMinuteGrade(bool onGrade);
    void addAllDayCalories(float calories, float caloriesFromGrade);
    void addFallStatistics(const FallStatistics& statistics);
    void setUserAgeGroup(uint8_t ageGroup);
    void addFallAlert();
    void addRecoveryEvent();
    void addGatedFallAlertOffWrist();
    void addGatedFallAlertOnCharger();
    void addUserResponseConfirmedActionRequested();
    void addUserResponseConfirmedNoActionRequested();
    void addUserResponseDismissed();
    void addUserResponseRejected();
    void addUserResponseAutomaticActionRequested();
    void addFallEventDuration(float seconds);
    void addTimeSinceLastAlert(float seconds);
    void addWorkoutPredictorValues(uint16_t a, uint16_t b, uint16_t c);

    // Reads the wheelchair collection permission again (the managed configuration's change notice).
    void updateWheelchairCollection();

    // ---- tests ----
    // The record as it stands, without collecting or starting a new period.
    QJDaemonStats_Type::MotionFitnessAllDay recordForTesting();
    // The totals behind the shares.
    struct Totals {
        double burst = 0, coverage = 0, threshold = 0;
        std::array<float, kCalorieClasses> calories{};
        int32_t exerciseMinutes = 0, exerciseMinutesOnGrade = 0;
        float allDayCalories = 0, caloriesFromGrade = 0;
    };
    Totals totalsForTesting();
    bool wheelchairCollectionForTesting();
    // Back to a fresh collector (age group included) and the permission read again.
    void resetForTesting();

private:
    QJFitnessTrackingAllDayMTX();
    ~QJFitnessTrackingAllDayMTX();
    struct State;
    std::unique_ptr<State> fState;
};
