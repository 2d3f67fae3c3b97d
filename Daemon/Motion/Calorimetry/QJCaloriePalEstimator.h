#pragma once
// QJCaloriePalEstimator: the user's physical activity level (PAL, 4 to 11) from the last seven days of
// step counts and workouts in the health-data store. A run asks the store for the step-count sources
// (keeping the watch's when a phone's are there too), the workouts and the steps during each, and the
// daily totals; each workout replaces the steps it recorded by a step equivalent of its energy on the
// day that holds its start, days with steps are raised to a floor, and the level follows the average of
// the valid days: up at once, down one step per run. The estimate goes to the sink (the calorimetry
// notifier's updatePAL:).
//
// Runs on its universe's silo (the calorimetry notifier's); every store answer is moved back there. On a
// phone-class device a timer starts a run 120 s after construction and then every
// "PalEstimationInterval" seconds; elsewhere nothing starts a run. A run older than 12 h is abandoned.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QJIntersiloUniverse;
class QJTimer;
namespace PVHealthStore {
struct WorkoutSample;
}

class QJCaloriePalEstimator {
public:
    enum State : int32_t { kIdle = 0, kRequested = 1, kRunning = 2 };
    static constexpr double kDay = 86400;
    static constexpr int kDays = 7;
    static constexpr double kRerunAge = 43200;
    static constexpr double kFirstRunDelay = 120;
    static constexpr double kValidDaySteps = 1000;
    static constexpr double kDayFloorSteps = 5299;
    static constexpr int32_t kMinimumPal = 4;
    static constexpr int32_t kMaximumPal = 11;
    static constexpr size_t kMinimumValidDays = 5;

    // A workout of the run with the steps recorded during it.
    struct Workout {
        double start = 0, end = 0; // absolute time
        double energyBurned = 0;   // kcal
        int32_t activityType = 0;
        double steps = 0;
    };
    using PalSink = std::function<void(int32_t pal)>;

    QJCaloriePalEstimator(std::shared_ptr<QJIntersiloUniverse> universe, PalSink sink);
    ~QJCaloriePalEstimator();

    void setEnabled(bool enabled);
    void setBodyMetrics(const QJBodyMetrics& metrics) { fBodyMetrics = metrics; }
    // The timer's work: a fresh run is requested.
    void onTimer();
    void tryRun();
    void reset();

    // The days after the workouts' correction, oldest first: day i spans [runDate - (7 - i) days, one day
    // later). A workout belongs to the day holding its start; one of no duration, or with no weight to
    // divide by, is skipped.
    static std::vector<double> adjustDailySteps(const std::vector<double>& dailySteps,
                                                const std::vector<Workout>& workouts, double runDate,
                                                float weight);
    // The step equivalent of a workout's energy (integer part).
    static double workoutStepEquivalent(double durationSeconds, double meanMets);
    static int32_t estimatePal(const std::vector<double>& adjustedDailySteps, float currentPal);

    State state() const { return fState; }
    bool isEnabled() const { return fEnabled; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    bool hasTimer() const { return fTimer != nullptr; }

private:
    void querySources();
    void onSources(long error, std::vector<std::string> sources);
    void queryWorkouts();
    void onWorkouts(long error, const std::vector<PVHealthStore::WorkoutSample>& workouts);
    // The kept sources' steps over [start, end], answered to then on the silo.
    void querySteps(double start, double end, void (QJCaloriePalEstimator::*then)(long, double));
    void onWorkoutSteps(long error, double steps);
    void queryNextDay();
    void onDaySteps(long error, double steps);
    void estimateDailyStepCount();
    // Logs an error that is not the store's "locked" code and resets.
    void fail(const char* what, long error);
    // Moves a store answer's step to the silo, for the run that asked and while the estimator lives.
    using AnswerPoster = std::function<void(std::function<void()>)>;
    AnswerPoster answerPoster();

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJTimer> fTimer;
    PalSink fSink;
    QJBodyMetrics fBodyMetrics;
    bool fEnabled = false;
    State fState = kIdle;
    std::optional<double> fRunDate;
    std::vector<std::string> fSources; // bundle identifiers of the sources kept
    std::vector<Workout> fWorkouts;
    int32_t fWorkoutsLeft = 0;
    int32_t fDaysLeft = 0;
    std::vector<double> fDailySteps;
    std::vector<double> fWorkoutSteps;
    std::vector<double> fAdjustedDailySteps;
    uint64_t fRun = 0; // counts runs, so answers of an abandoned run are dropped
    std::shared_ptr<int> fLifetime = std::make_shared<int>(0);
};
