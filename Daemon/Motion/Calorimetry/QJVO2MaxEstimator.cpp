/*
 * Gathers heart-rate and METs pairs during a workout and turns them into one estimate when it
 * stops. Each calorie record passes through the workout context, the input store and the
 * preprocessor into fPairs, while heart-rate samples, body metrics and workout events set the
 * state those stages work with. A start event sets the workout type that lets records in. A stop
 * event filters the pairs, estimates, logs and then clears the session, in that order, because
 * each step reads what the one before it left. Earlier estimates from the history take part in the
 * final filter, so a result depends on more than its own session.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxEstimator.h"

#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJMarigoldData.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaModelInput.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALHeartRate.h"
#include "External/ActivityLogger/QJActivityLoggerClient.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kEpoch = 2.56; // s of workout per pair

// These types must match the branches of estimateVO2Max: a type added here alone would collect
// pairs and then end with -4.
bool hasModel(int32_t workoutType) {
    return workoutType == 15 || workoutType == 17 || workoutType == 24;
}

// The fitness-session metrics' estimation status: 1 success, 3 too few pairs, 4 refused.
int metricsStatus(VO2MaxEstimationError err) {
    switch (err) {
    case -1:
        return 3;
    case -2:
    case -3:
    case -4:
        return 4;
    default:
        return 1;
    }
}

} // namespace

QJVO2MaxEstimator::QJVO2MaxEstimator(bool historyInMemory, std::shared_ptr<QJVO2MaxInputCache> cache,
                                     bool collectAllWorkoutTypes,
                                     std::shared_ptr<QJIntersiloUniverse> universe)
    : fWorkoutContext(universe), fInputStore(std::make_unique<QJVO2MaxInputStore>(cache)),
      fHistory(std::make_unique<QJVO2MaxOutputRecorderDb>(historyInMemory)),
      fCollectAllWorkoutTypes(collectAllWorkoutTypes), fCache(std::move(cache)),
      fUniverse(std::move(universe)) {
    // Zero until the notifier gives the user's.
    fBodyMetrics.age = 0;
    fBodyMetrics.hrmin = 0;
    fBodyMetrics.hronset = 0;
    // The sink holds its own reference to the universe. Without a universe it stays empty, and
    // logSessionStats skips the activity-log entry unless a sink is set later.
    if (fUniverse)
        fActivityLogSink = [universe = fUniverse](const ALActivityLog& entry) {
            QJActivityLoggerLogData(universe, entry);
        };
}

QJVO2MaxEstimator::~QJVO2MaxEstimator() = default;

void QJVO2MaxEstimator::feedVerbenaData(const QJVerbenaData& r) {
    VO2MaxInput in;
    // The controller's record: cadence, pace, the stroller flag and the work-rate METs.
    fWorkoutContext.makeInput(in, r.metSource, r.gradeType, r.startTime, r.controllerValue4,
                              r.fractionalGrade, r.controllerValue2, r.controllerValue3, r.fGpsAvailability,
                              r.controllerFlag);
    // A start time of lowest() marks a record for which the context made no input. A pause stops
    // the collecting until another event replaces fLastEventType; heart-rate samples are still fed
    // meanwhile.
    if (in.startTime == std::numeric_limits<double>::lowest() ||
        fLastEventType == QJMotionStateMediator_Type::kEventPause)
        return;
    // Types 0 and 26 are never stored, even when all types are collected. They are also the values
    // of fWorkoutType after a finished session and before the first one, so records outside a
    // workout end here.
    if (!hasModel(fWorkoutType) && (fWorkoutType == 0 || fWorkoutType == 26 || !fCollectAllWorkoutTypes))
        return;
    // The store decides what is new: nothing while the history cannot be written, several inputs
    // after such a gap or at a session's first write, otherwise the one just added. Using its
    // answer instead of the input itself lets delayed inputs still become pairs.
    const std::vector<VO2MaxInput> inputs = fInputStore->add(in);
    if (!hasModel(fWorkoutType))
        return;
    for (const VO2MaxInput& input : inputs) {
        HRMetPair pair;
        if (fPreprocessor.addInput(input, pair))
            fPairs.push_back(pair);
    }
}

void QJVO2MaxEstimator::feedMarigoldData(const QJMarigoldData& sample) {
    fWorkoutContext.feedHeartRate(sample);
}

// Two copies are kept in step: the preprocessor works with its own, while this one serves the
// comparisons in logSessionStats.
void QJVO2MaxEstimator::setBodyMetrics(const QJBodyMetrics& metrics) {
    fBodyMetrics = metrics;
    fPreprocessor.setBodyMetrics(metrics);
}

QJVO2MaxEstimator::Result
QJVO2MaxEstimator::feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& e) {
    fLastEventType = e.eventType;
    fSessionId = e.sessionId;
    Result result;
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "workoutEvent,%ld,workoutType,%ld",
                  long(e.eventType), long(e.workoutType));
    fWorkoutContext.feedWorkoutEvent(e);
    if (e.eventType == QJMotionStateMediator_Type::kEventStop) {
        // Read before finishSession, which resets the preprocessor and with it the session's
        // start.
        const double start = fPreprocessor.sessionStartTime();
        const VO2MaxEstimationError err = finishSession(result);
        // Only a successful session of more than 600 s counts, and a repeated stop of the same
        // session does not write the cache again. The flag is set after finishSession has logged,
        // so the session that first sets it is itself still logged without it.
        if (err == 0 && fLastCalibratedSessionId != e.sessionId &&
            e.eventTime - start > kCalibrationSession) {
            if (QJDaemonCache* cache = QJDaemonCache::instance()) {
                cache->set(kActiveCalibrationKey, true);
                cache->store();
            }
            fLastCalibratedSessionId = e.sessionId;
        }
    } else if (e.eventType == QJMotionStateMediator_Type::kEventStart) {
        fWorkoutType = e.workoutType;
        fPreprocessor.setSessionStartTime(e.eventTime);
    }
    return result;
}

void QJVO2MaxEstimator::aggregateRecords() {
    fInputStore->aggregateRecords();
    fHistory->aggregateRecords({{kOutputExpiry, std::numeric_limits<double>::max()}});
}

// The resets come last because the estimate and the log both read the pairs, the preprocessor and
// the workout type. Setting the type to 0 keeps later records out until the next start event;
// fLastStatus outlives the session.
VO2MaxEstimationError QJVO2MaxEstimator::finishSession(Result& result) {
    filterPairs();
    float observed = -1, inverseCalEst = -1;
    const VO2MaxEstimationError err = estimateVO2Max(observed, inverseCalEst, result);
    logSessionStats(observed, inverseCalEst, err);
    fWorkoutType = 0;
    fLastEventType = QJMotionStateMediator_Type::kEventNone;
    fPreprocessor.reset();
    fWorkoutContext.reset();
    fStats = QJVO2MaxStats{};
    fPairs.clear();
    fLastStatus = err;
    return err;
}

void QJVO2MaxEstimator::filterPairs() {
    const float hrMin = fPreprocessor.hrMin(), hrMax = fPreprocessor.hrMax();
    uint32_t aboveMin = 0, belowMax = 0;
    std::vector<HRMetPair> kept;
    kept.reserve(fPairs.size());
    for (const HRMetPair& p : fPairs) {
        // The pair's place in the heart-rate range, 0 at hrMin and 1 at hrMax. With 60 and 180, a
        // heart rate of 120 gives 0.5, and pairs are kept between 96 and 186, both ends excluded.
        const float f = 1.0f - (hrMax - p.hr) / (hrMax - hrMin);
        aboveMin += double(f) > 0.3;
        belowMax += double(f) < 1.05;
        if (double(f) > 0.3 && double(f) < 1.05)
            kept.push_back(p);
    }
    fPairs = std::move(kept);
    // The percentages are taken of the preprocessor's total, not of the pairs collected here, so
    // inputs that never became a pair lower them. A total of 0 gives 0 rather than a division by
    // zero.
    const uint32_t n = uint32_t(fPreprocessor.pairStats().total);
    fStats.pctHRSamplesValidMin = n == 0 ? 0 : int32_t(aboveMin * 100u / n);
    fStats.pctHRSamplesValidMax = n == 0 ? 0 : int32_t(belowMax * 100u / n);
}

VO2MaxEstimationError QJVO2MaxEstimator::estimateVO2Max(float& observed, float& inverseCalEst,
                                                        Result& result) {
    result = Result{};
    observed = -1;
    inverseCalEst = -1;
    const QJVO2MaxModel::HeartRateRange range = fPreprocessor.heartRateRange();
    QJVO2MaxModel::RunResult run;
    QJVO2MaxModel::WalkResult walk;
    // Both models run whatever the workout type: a walk also needs the running model's variance
    // for the scatter gate and its inverse calibration estimate for the log.
    const int runStatus = QJVO2MaxModel::RunModel().computeVO2Max(range, fPairs, run);
    const int walkStatus = QJVO2MaxModel::WalkModel().computeVO2Max(range, fPairs, walk);
    inverseCalEst = run.inverseCalibrationEstimate;
    float spread = 0;
    VO2MaxEstimationError err;
    if (fWorkoutType == 15 || fWorkoutType == 24) {
        observed = walk.estimate;
        spread = walk.meanAbsoluteDeviation;
        err = walkStatus;
    } else if (fWorkoutType == 17) {
        observed = run.estimate;
        spread = run.meanAbsoluteDeviation;
        err = runStatus;
    } else {
        err = -4;
    }
    // Checked after the model's own status, so a high stroller share replaces whatever error or
    // success the model gave.
    if (fPreprocessor.strollerShare() > kMaxStrollerShare)
        err = -4;
    if (err == 0) {
        // The variance is the running model's for walks too. With an estimate of 40, a variance of
        // 49 gives 7 / 40 = 0.175 and passes, while 100 gives 0.25 and is refused.
        if (isTooScattered(run.variance, observed)) {
            observed = -1;
            err = -3;
        } else {
            // Set before the final filter runs, so a run that the filter refuses still returns its
            // unfiltered value.
            if (fWorkoutType == 17)
                result.observedRunVO2Max = observed;
            std::vector<VO2MaxOutput> outputs;
            fHistory->getAllRecords(outputs);
            VO2MaxOutput output;
            output.startTime = PVAbsoluteTimeGetCurrent();
            output.estimatedVo2Max = observed;
            output.workoutType = fWorkoutType;
            // The time covered by the pairs that passed the filter, not the length of the workout:
            // 100 pairs give 256 s.
            output.durationInSeconds = double(fPairs.size()) * kEpoch;
            output.hrMax = range.second;
            output.hrMin = range.first;
            output.sessionId = fSessionId;
            output.variance = spread;
            // The history comes oldest first, so the new estimate goes to the end, where the
            // filter sees it as the latest. It is stored only when the filter gives a value, which
            // is then saved with it.
            outputs.push_back(output);
            result.estimatedVO2Max = float(QJVO2MaxFinalOutFilter::update(outputs));
            QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "ObservedVO2Max %f, EstimatedVO2Max %f",
                          double(observed), double(result.estimatedVO2Max));
            if (result.estimatedVO2Max == -1) {
                err = -3;
            } else {
                output.filteredVo2Max = result.estimatedVO2Max;
                fHistory->addSuspectRecord(output);
            }
        }
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2,
                  "Vo2Max,%f,numPairs,%lu,status,%d,WalkEst,%f,RunEst,%f,hrmin,%f,hrmax,%f,InverseCalEst,%f,"
                  "Variance,%f",
                  double(observed), (unsigned long)fPairs.size(), int(err), double(walk.estimate),
                  double(run.estimate), double(range.first), double(range.second), double(inverseCalEst),
                  double(spread));
    return err;
}

void QJVO2MaxEstimator::logSessionStats(double observed, double inverseCalEst, VO2MaxEstimationError err) {
    fPreprocessor.log(fStats);
    float pctDiffFromDerived = -1;
    if (err == 0) {
        // The derived value is in METs, and 3.5 ml/kg/min make one MET. The logged number is
        // shifted by 100: derived 44 against observed 40 is 10 % more and gives 110, equal values
        // give 100, and -1 means no estimate.
        const float derived = QJVerbenaModelInput::computeDerivedVo2max(fBodyMetrics) * 3.5f;
        const float p = float((double(derived) - observed) * 100 / observed);
        pctDiffFromDerived = std::clamp(p, -100.0f, 100.0f) + 100;
    }
    bool activeCalibration = false;
    if (QJDaemonCache* cache = QJDaemonCache::instance())
        cache->get(kActiveCalibrationKey, activeCalibration);
    // The lowest integer stands for no comparison, since 0 is a real result: no change.
    fStats.longitudinalConsistency = std::numeric_limits<int32_t>::min();
    const float oldRun = fBodyMetrics.runningVo2max;
    const bool consistency = err == 0 && activeCalibration && oldRun != 0;
    const float newRun = consistency ? float(observed / 3.5) : 0;
    if (consistency) {
        // Both values are in METs. An observed 42 becomes 12, which against an old 10 gives 20
        // percent; fractions are cut towards zero.
        const double change = std::trunc(double((newRun - oldRun) * 100 / oldRun));
        // Converting a double outside the integer's range is undefined; the test also fails for
        // NaN, so the marker then stays.
        if (std::fabs(change) < 2147483647.0)
            fStats.longitudinalConsistency = int32_t(change);
    }
    fStats.numPairs = int32_t(fPairs.size());
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2,
                  "VO2Max,pctHRSamplesValidMin,%d,pctHRSamplesValidMax,%d,pctHRSamplesWithRecentHR,%d,"
                  "pctMETSamplesWithValidDelta,%d",
                  fStats.pctHRSamplesValidMin, fStats.pctHRSamplesValidMax, fStats.pctHRSamplesWithRecentHR,
                  fStats.pctMETSamplesWithValidDelta);
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2, "VO2Max,longitudinalConsistency,%d,old,%f,new,%f",
                  fStats.longitudinalConsistency, double(oldRun), double(newRun));
    if (fActivityLogSink) {
        ALActivityLog entry;
        entry.setTimestamp(PVAbsoluteTimeGetCurrent());
        const float pal = fBodyMetrics.pal;
        ALQJThistleData& thistle = entry.mutableThistleData();
        thistle.setNPairs(uint32_t(fPairs.size()));
        thistle.setLsest(float(observed));
        thistle.setSumest(float(inverseCalEst));
        // The same care for the unsigned field: a zero, negative, NaN or too large value becomes
        // 0.
        thistle.setFPal(pal > 0 && pal < 4294967295.0f ? uint32_t(pal) : 0u);
        fActivityLogSink(entry);
    }
    QJFitnessTrackingMTX& metrics = QJFitnessTrackingMTX::instance();
    metrics.setVO2MaxAvailable(activeCalibration);
    metrics.setVO2MaxStatus(metricsStatus(err));
    metrics.setVO2MaxConsistency(pctDiffFromDerived);
    // The pair statistics before the end of the report: the end may be the last word the collector waits
    // for, and it submits and clears the record then.
    metrics.setVO2MaxSampleStats(fStats);
    metrics.setVO2MaxSessionLogged();
}
