/*
 * Estimates an activity level through a chain of asynchronous health-store queries in which each
 * answer starts the next step: sources, workouts, steps per workout, steps per day, then the
 * estimate. fState, fRunDate and fRun say which run is current, and the lists it collects are
 * member fields that reset() clears. Answers pass through answerPoster(), which hops to the silo
 * and drops those of an abandoned run. Workouts and their step counts are matched by position, as
 * are days and their totals, so the order of the queries matters. A failed query, an empty source
 * list or a finished estimate returns the object to idle.
 */
#include "Daemon/Motion/Calorimetry/QJCaloriePalEstimator.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModel.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "Platform/Health/PVHealthStore.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace {

// Average daily steps at which each level (index 1 to 11) begins.
constexpr std::array<double, 12> kPalThresholds = {0,    4364, 4519,  5299,  7035,  7230,
                                                   8565, 9649, 13231, 15974, 18717, 22831};

// The platform's product types carry the vendor's "VX" before the device family.
std::string_view deviceFamily(std::string_view productType) {
    // "VXWatch7" becomes "Watch7", while a type without the prefix passes through unchanged. The
    // result is a view into the caller's string, so that string must outlive it.
    if (productType.substr(0, 2) == "VX")
        productType.remove_prefix(2);
    return productType;
}

bool isPhone(const PVHealthStore::Source& s) {
    return deviceFamily(s.productType).substr(0, 7) == "Handora";
}

bool isWatch(const PVHealthStore::Source& s) {
    return deviceFamily(s.productType).substr(0, 5) == "Watch";
}

// The store's running and walking workouts: their own steps count unless they fall short.
bool isPedestrianWorkout(int32_t activityType) {
    return activityType == 37 || activityType == 52;
}

} // namespace

QJCaloriePalEstimator::QJCaloriePalEstimator(std::shared_ptr<QJIntersiloUniverse> universe, PalSink sink)
    : fUniverse(std::move(universe)), fSink(std::move(sink)) {
    // These values stand until setBodyMetrics() replaces them. The weight divides workout energy
    // in adjustDailySteps(), and pal is the level estimatePal() compares with, here the lowest
    // one.
    fBodyMetrics = QJBodyMetrics{};
    fBodyMetrics.age = 0;
    fBodyMetrics.hrmin = 0;
    fBodyMetrics.hronset = 0;
    fBodyMetrics.weightKg = 68.03f;
    fBodyMetrics.pal = 4;
    // Only a phone-class device runs the estimate by itself.
    if (fUniverse && QJPlatformInfo::isPhone()) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "Starting PAL update timer");
        fTimer = fUniverse->silo()->newTimer();
        // The handler holds a weak reference, so a firing that arrives after the estimator is gone
        // does nothing instead of using a dangling this.
        std::weak_ptr<int> alive = fLifetime;
        fTimer->setHandler([this, alive] {
            if (alive.lock())
                onTimer();
        });
        fTimer->setNextFireAfterDelay(kFirstRunDelay,
                                      QJVerbenaModel::setting(nullptr, "PalEstimationInterval", kDay));
        fTimer->updateScheduler();
    }
}

QJCaloriePalEstimator::~QJCaloriePalEstimator() {
    if (fTimer)
        fTimer->invalidate();
}

// A request made while disabled stays in kRequested and starts here once enabled. Disabling blocks
// new starts but leaves a run in progress to finish, since the answers do not check fEnabled.
void QJCaloriePalEstimator::setEnabled(bool enabled) {
    fEnabled = enabled;
    tryRun();
}

// A run still in progress is abandoned in favour of a new one. The reset also clears fRunDate, so
// tryRun() takes its plain kRequested path.
void QJCaloriePalEstimator::onTimer() {
    if (fState != kIdle)
        reset();
    fState = kRequested;
    tryRun();
}

void QJCaloriePalEstimator::tryRun() {
    if (!fEnabled || fState == kIdle || !PVHealthStore::isHealthDataAvailable())
        return;
    // fRunDate is set while a run is under way, so this branch catches one whose answers stopped
    // coming. A younger run is left alone by the next branch, which lets setEnabled() be called
    // repeatedly without starting a second one.
    if (fRunDate && PVAbsoluteTimeGetCurrent() - *fRunDate >= kRerunAge) {
        reset();
        fState = kRequested;
    } else if (fState != kRequested) {
        return;
    }
    querySources();
}

void QJCaloriePalEstimator::reset() {
    fDailySteps.clear();
    fWorkoutSteps.clear();
    fAdjustedDailySteps.clear();
    fWorkoutsLeft = 0;
    fDaysLeft = 0;
    fWorkouts.clear();
    fSources.clear();
    fRunDate.reset();
    fState = kIdle;
    // Answers still on their way carry the old number. If run 5 is reset the counter becomes 6 and
    // the next run takes 7, so a late answer from 5 cannot enter the new lists.
    ++fRun;
}

QJCaloriePalEstimator::AnswerPoster QJCaloriePalEstimator::answerPoster() {
    // Made on the silo when the question is asked: the answer comes on the store's queue, perhaps after a
    // newer run began or the estimator went, so what decides whether it still counts is taken now, by
    // value, and `this` is touched only on the silo once the estimator is known alive.
    std::weak_ptr<int> alive = fLifetime;
    const uint64_t run = fRun;
    std::shared_ptr<QJSilo> silo = fUniverse ? fUniverse->silo() : nullptr;
    return [this, alive, run, silo](std::function<void()> work) {
        // With no universe there is no silo to run the step on, so the answer is dropped.
        if (!silo)
            return;
        silo->async([this, alive, run, work = std::move(work)] {
            if (!alive.lock() || run != fRun || fState != kRunning)
                return;
            work();
        });
    };
}

// The run is not retried from here: the state becomes idle, and tryRun() ignores an idle estimator
// until onTimer() makes a new request.
void QJCaloriePalEstimator::fail(const char* what, long error) {
    if (error != PVHealthStore::kErrorDatabaseInaccessible)
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeError, 0, "PAL,%{public}s,error,%ld", what, error);
    reset();
}

void QJCaloriePalEstimator::querySources() {
    // The date, state and run number must be set before answerPoster() is called below, because
    // the poster captures the number. The date also fixes the end of the seven-day span for the
    // later queries, however long the answers take.
    fRunDate = PVAbsoluteTimeGetCurrent();
    fState = kRunning;
    ++fRun;
    const double end = *fRunDate, start = end - kDays * kDay;
    PVHealthStore::queryStepCountSources(
        start, end, [this, post = answerPoster()](const PVHealthStore::SourceQuery& answer) {
            post([this, answer] {
                std::vector<std::string> kept;
                // When both kinds are present only the watches are kept, which also drops sources
                // that are neither. With one kind or none, the whole list is kept.
                const bool phones = std::any_of(answer.sources.begin(), answer.sources.end(), isPhone);
                const bool watches = std::any_of(answer.sources.begin(), answer.sources.end(), isWatch);
                for (const PVHealthStore::Source& s : answer.sources)
                    if (!(phones && watches) || isWatch(s))
                        kept.push_back(s.bundleIdentifier);
                onSources(answer.error, std::move(kept));
            });
        });
}

void QJCaloriePalEstimator::onSources(long error, std::vector<std::string> sources) {
    if (error != 0)
        return fail("sources", error);
    if (sources.empty()) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2,
                      "PAL, No step count / workouts from first party sources.");
        return reset();
    }
    fSources = std::move(sources);
    queryWorkouts();
}

void QJCaloriePalEstimator::queryWorkouts() {
    const double end = *fRunDate, start = end - kDays * kDay;
    PVHealthStore::queryWorkouts("", start, end,
                                 [this, post = answerPoster()](const PVHealthStore::WorkoutQuery& answer) {
                                     post([this, answer] { onWorkouts(answer.error, answer.samples); });
                                 });
}

void QJCaloriePalEstimator::onWorkouts(long error, const std::vector<PVHealthStore::WorkoutSample>& samples) {
    if (error != 0)
        return fail("workouts", error);
    for (const PVHealthStore::WorkoutSample& w : samples)
        if (w.fromWatch)
            fWorkouts.push_back({w.start, w.end, w.energyBurned, w.activityType, 0});
    if (fWorkouts.empty()) {
        fDaysLeft = kDays;
        return queryNextDay();
    }
    // The count is set before the first query because onWorkoutSteps() counts it down to know when
    // the last answer is in. fWorkouts must keep its order until then, as the answers carry no
    // workout identity.
    fWorkoutsLeft = int32_t(fWorkouts.size());
    // Answers come back in the order asked (the store's queue is serial).
    for (const Workout& w : fWorkouts)
        querySteps(w.start, w.end, &QJCaloriePalEstimator::onWorkoutSteps);
}

void QJCaloriePalEstimator::querySteps(double start, double end,
                                       void (QJCaloriePalEstimator::*then)(long, double)) {
    PVHealthStore::queryCumulativeStepCount(
        fSources, start, end,
        [this, then, post = answerPoster()](const PVHealthStore::StepCountQuery& answer) {
            post([this, then, answer] { (this->*then)(answer.error, answer.steps); });
        });
}

void QJCaloriePalEstimator::onWorkoutSteps(long error, double steps) {
    if (error != 0)
        return fail("workout steps", error);
    fWorkoutSteps.push_back(steps);
    if (--fWorkoutsLeft > 0)
        return;
    fDaysLeft = kDays;
    queryNextDay();
}

// Days are asked one at a time, oldest first: 7 left gives the span starting seven days before the
// run date, 1 left the last 24 hours. Index i of fDailySteps is therefore the day
// adjustDailySteps() expects there.
void QJCaloriePalEstimator::queryNextDay() {
    if (fDaysLeft <= 0)
        return estimateDailyStepCount();
    const double start = *fRunDate - fDaysLeft * kDay;
    querySteps(start, start + kDay, &QJCaloriePalEstimator::onDaySteps);
}

void QJCaloriePalEstimator::onDaySteps(long error, double steps) {
    if (error != 0)
        return fail("daily steps", error);
    fDailySteps.push_back(steps);
    --fDaysLeft;
    queryNextDay();
}

// The line m * b + a is a rate in steps per minute, and the three pieces meet at m = 5 (about
// 121.4) and m = 8 (about 160), so the result does not jump there. For 600 s at m = 6 the rate is
// 134.2646 and the result 1342.
double QJCaloriePalEstimator::workoutStepEquivalent(double duration, double m) {
    double a, b;
    if (m < 5) {
        a = 87.98, b = 6.6833;
    } else if (m < 8) {
        a = 57.0578, b = 12.8678;
    } else {
        a = 106.6667, b = 6.6667;
    }
    return std::trunc(duration * (m * b + a) / 60);
}

std::vector<double> QJCaloriePalEstimator::adjustDailySteps(const std::vector<double>& dailySteps,
                                                            const std::vector<Workout>& workouts,
                                                            double runDate, float weight) {
    std::vector<double> adjusted;
    const size_t n = dailySteps.size();
    for (size_t i = 0; i < n; ++i) {
        // A day is a 24-hour span counted back from the run date, not a calendar day.
        const double dayStart = runDate - double(n - i) * kDay;
        double steps = dailySteps[i], added = 0;
        for (const Workout& w : workouts) {
            if (!(w.start >= dayStart && w.start < dayStart + kDay))
                continue;
            const double duration = w.end - w.start;
            // Nothing to divide by: such a workout tells nothing of its intensity.
            if (!(duration > 0) || !(weight > 0))
                continue;
            // Kilocalories per kilogram per hour: 420 kcal in 3600 s at 70 kg gives 6.
            const double m = w.energyBurned * 3600 / (double(weight) * duration);
            const double e = workoutStepEquivalent(duration, m);
            // Other workouts have their recorded steps replaced in every case. A running or
            // walking one is replaced only if it lasted over 300 s and recorded fewer steps than
            // its equivalent.
            if (!isPedestrianWorkout(w.activityType) || (w.steps < e && duration > 300)) {
                steps -= w.steps;
                added += e;
            }
            QJ_COMMON_LOG(
                QJVerbena::log(), kPVLogTypeDefault, 2,
                "PAL,Daily steps,%f,Session type,%lu,startTime,%f,duration,%f,mean mets,%f,in-system "
                "steps,%f,met-converted steps,%f",
                steps, (unsigned long)uint32_t(w.activityType), w.start, duration, m, w.steps, e);
        }
        // The floor applies to what is left after the subtraction, before the equivalents are
        // added. A day of 8000 steps with a non-pedestrian workout of 3000 recorded and 8055
        // equivalent steps leaves 5000, is raised to 5299 and ends at 13354. Without an addition,
        // 1200 becomes 5299 but 900 stays 900 and does not count as valid in estimatePal().
        if (added > 0)
            steps = std::max(steps, kDayFloorSteps) + added;
        else if (steps >= kValidDaySteps)
            steps = std::max(steps, kDayFloorSteps);
        adjusted.push_back(steps);
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "PAL,Day index,%zu,stepCount,%f", i, steps);
    }
    return adjusted;
}

int32_t QJCaloriePalEstimator::estimatePal(const std::vector<double>& days, float currentPal) {
    double sum = 0;
    size_t valid = 0;
    for (double d : days)
        if (d >= kValidDaySteps) {
            sum += d;
            ++valid;
        }
    // Too few valid days give the lowest level directly, whatever the current one is.
    if (valid < kMinimumValidDays)
        return kMinimumPal;
    const double average = sum / double(valid);
    // j is the first level from 4 up whose table entry exceeds the average. An average of 8000
    // passes 7035 and 7230 and stops at 8565, so j is 6: a current level of 5 goes to 6, one of 9
    // goes to 8. An average of 22831 or more finds no entry, leaving j at 12, which is capped at
    // 11.
    int32_t j = kMaximumPal + 1;
    for (int32_t i = kMinimumPal; i <= kMaximumPal; ++i)
        if (kPalThresholds[size_t(i)] > average) {
            j = i;
            break;
        }
    // Up at once, down one step a run.
    int32_t estimate = currentPal > float(j) ? int32_t(currentPal) - 1 : std::min(j, kMaximumPal);
    return std::max(estimate, kMinimumPal);
}

void QJCaloriePalEstimator::estimateDailyStepCount() {
    if (fWorkouts.size() != fWorkoutSteps.size()) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeError, 0, "PAL,Containers out-of-sync,aborting");
        return reset();
    }
    for (size_t i = 0; i < fWorkouts.size(); ++i)
        fWorkouts[i].steps = fWorkoutSteps[i];
    fAdjustedDailySteps = adjustDailySteps(fDailySteps, fWorkouts, *fRunDate, fBodyMetrics.weightKg);
    const float current = fBodyMetrics.pal;
    const int32_t estimate = estimatePal(fAdjustedDailySteps, current);
    double total = 0;
    int32_t valid = 0;
    for (double d : fAdjustedDailySteps)
        if (d >= kValidDaySteps) {
            total += d;
            ++valid;
        }
    // Converting a double outside the range of int32_t is undefined, so such values and non-finite
    // ones are logged as 0.
    auto whole = [](double x) { return std::isfinite(x) && std::fabs(x) < 2e9 ? int32_t(x) : 0; };
    PVLOG_DEFAULT(
        QJVerbena::log(),
        "{\"msg%{public}.0s\":\"PAL,\", \"estimated\":%{private}d, \"current\":%{private}d, \"total "
        "steps\":%{private}d, \"valid days\":%{private}d, \"avg steps\":%{private}d, "
        "\"timeToEstimate\":\"%{private}.3f\"}",
        "", estimate, whole(current), whole(total), valid, whole(valid ? total / valid : 0),
        PVAbsoluteTimeGetCurrent() - *fRunDate);
    // The sink is copied and the run cleared before the call, so the sink finds an idle estimator
    // and no member is touched after it returns.
    const PalSink sink = fSink;
    reset();
    if (sink)
        sink(estimate);
}
