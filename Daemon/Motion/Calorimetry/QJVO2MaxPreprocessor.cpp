/*
 * Screens a workout's inputs one at a time and turns those that pass every gate into heart rate
 * and oxygen cost pairs for the models. Body metrics seed the height and heart-rate range the
 * gates depend on, so they belong before the first input. Inputs should arrive in time order,
 * because the warm-up, the length limit and the METs smoothing carry state from one to the next.
 * Each gate has its own counter, raised even when another gate fails, and the logging methods
 * report from these counters.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxPreprocessor.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaPedestrianModels.h"
#include "Daemon/Motion/Workout/QJFitnessTrackingMTX.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"

#include <cmath>
#include <limits>

namespace {

const PVLogRef& calorimetryLog() {
    return QJVerbena::log();
}

// The jump is in METs, the time constants in seconds: the smoothed METs follow a rise faster than
// a fall.
constexpr float kMetsJump = 1.1f;
constexpr float kRiseTau = 30;
constexpr float kFallTau = 120;

// min(D, |0.5 - D|), D the distance of the heart rate to step rate ratio from the nearest integer: near 0
// when the heart rate sits on a harmonic (or half harmonic) of the step rate.
double stepRateSync(double hr, double cadence) {
    const double r = hr / (cadence * 60);
    const double d = std::fabs(r - std::round(r));
    return std::min(d, std::fabs(0.5 - d));
}

bool isRunningWorkout(int32_t type) {
    return type == 2 || type == 17 || type == 18;
}

} // namespace

// Both start times begin below zero, which addInput reads as "no input yet".
QJVO2MaxPreprocessor::QJVO2MaxPreprocessor()
    : fFirstInputTime(-std::numeric_limits<float>::infinity()),
      fSessionStartTime(std::numeric_limits<double>::lowest()) {}

void QJVO2MaxPreprocessor::setBodyMetrics(const QJBodyMetrics& metrics) {
    fHeight = metrics.heightM;
    fHeartRateRange.updateWithBodyMetrics(metrics);
}

// Assigning a fresh object clears the counters, the smoothing and whatever addInput taught the
// heart-rate range; only height and body metrics are carried over.
void QJVO2MaxPreprocessor::reset() {
    const QJBodyMetrics metrics = fHeartRateRange.bodyMetrics();
    const double height = fHeight;
    *this = QJVO2MaxPreprocessor();
    fHeight = height;
    fHeartRateRange.updateWithBodyMetrics(metrics);
}

// Percentage of inputs that were moving with a stroller, 3 of 12 giving 25. The total is the
// divisor, so it needs at least one input.
float QJVO2MaxPreprocessor::strollerShare() const {
    return float(fPairStats.total - fPairStats.totalStrollerOK) * 100.0f / float(fPairStats.total);
}

bool QJVO2MaxPreprocessor::isLockedToStepRate(double hr, double cadence, double confidence) {
    if (hr <= 0 || cadence <= 0)
        return false;
    // Lies between 0 and 0.25. A heart rate of 160 at 2.7 steps per second (162 a minute) gives
    // about 0.012, so the reading counts as locked unless its confidence reaches 0.95.
    const double m = stepRateSync(hr, cadence);
    const float c = float(confidence);
    if (c < kMinimumConfidence)
        return false;
    if (m < 0.05)
        return c < 0.95f;
    if (m < 0.075)
        return c < 0.75f;
    return c < kMinimumConfidence;
}

bool QJVO2MaxPreprocessor::metsStable(const VO2MaxInput& in) {
    // The first input has nothing to be compared with, so it only starts the clock and is never
    // stable.
    if (fLastMetsTime < 0) {
        fLastMets = 0;
        fFilteredMets = 0;
        fLastMetsTime = in.startTime;
        return false;
    }
    // Measured before the smoothing below takes in the new value. Within the jump limit the
    // previous time constant stays in force.
    const float d = in.mets - fFilteredMets;
    const float e = in.mets - fLastMets;
    if (d > kMetsJump)
        fTau = kRiseTau;
    else if (d < -kMetsJump)
        fTau = kFallTau;
    // The weight of the old value: after 30 s at tau 30 it is about 0.37. The absolute difference
    // keeps it from exceeding 1.
    const float w = float(std::exp(-std::fabs(in.startTime - fLastMetsTime) / double(fTau)));
    fFilteredMets = fFilteredMets * w + in.mets * (1 - w);
    bool result;
    // A jump latches the unstable state until the smoothed METs catch up. Going from a settled 3
    // to a steady 8 takes about 45 s at tau 30; the same step down takes about 3 minutes at tau
    // 120.
    if (std::fabs(e) >= kMetsJump) {
        fMetsUnstable = 1;
    } else if (fMetsUnstable != 1) {
        fLastMetsTime = in.startTime;
        fLastMets = in.mets;
        return true;
    }
    // Settling after a jump: stable again once the METs are back near the smoothed ones.
    if (std::fabs(in.mets - fFilteredMets) < kMetsJump) {
        fMetsUnstable = 0;
        // The input that makes the jump is refused even if the smoothed value is already close to
        // it.
        result = std::fabs(e) < kMetsJump;
    } else {
        result = false;
    }
    fLastMetsTime = in.startTime;
    fLastMets = in.mets;
    return result;
}

bool QJVO2MaxPreprocessor::addInput(const VO2MaxInput& in, HRMetPair& out) {
    // Read before updateWithPair, so an input is judged by the range as it stood before that
    // input.
    const float hrMin = this->hrMin(), hrMax = this->hrMax();
    const PairStats before = fPairStats;
    PairStats& s = fPairStats;

    if (fFirstInputTime < 0)
        fFirstInputTime = float(in.startTime);
    // The session start from the first input is taken unnarrowed: in single precision an absolute time
    // is off by up to a minute, which would move the warm-up and the running-length gates.
    if (fSessionStartTime < 0)
        fSessionStartTime = in.startTime;
    ++s.total;

    // An input without a grade stays false here and so can never become a pair.
    bool flatOK = false;
    if (in.gradeType != 0) {
        ++s.grade;
        flatOK = std::fabs(in.grade) < 0.02;
        s.flat += flatOK;
    }

    const bool deltaOK = metsStable(in);
    s.delta += deltaOK;
    // Matters for the first input, where metsStable stores 0: without this the second input would
    // be compared with 0 and look like a jump.
    fLastMets = in.mets;

    bool paceOK = false;
    if (in.pace > 0)
        paceOK = !isRunningWorkout(in.workoutType) || in.cadence * 60 > 140 ||
                 QJVerbenaPedestrianModel::isRunningPace(in.pace, float(fHeight));
    s.totalPaceOK += paceOK;

    // A stroller counts only while moving; without a pace the input already fails paceOK.
    const bool strollerOK = !in.stroller || !(in.pace > 0);
    s.totalStrollerOK += strollerOK;

    const double elapsed = in.startTime - fSessionStartTime;
    s.warmup += elapsed > kWarmup;
    // Only type 17 has a length limit, although isRunningWorkout also covers 2 and 18.
    const bool lengthOK = elapsed < kRunningLengthLimit || in.workoutType != 17;
    s.totalWorkoutLengthOK += lengthOK;

    const bool hrOK = in.hrConfidence > kMinimumConfidence;
    s.metsAboveMin += in.mets > kMinimumMets;
    s.gps += in.gps;
    s.stride += in.strideCal;
    s.distance += in.gps;
    s.source += in.metSource == 0;
    s.hrOK += hrOK;

    bool good = flatOK && deltaOK && paceOK && strollerOK && elapsed > kWarmup && lengthOK &&
                in.mets > kMinimumMets && in.gps && in.metSource == 0 && hrOK;

    // Used only for the log; 1 means there was no ratio to compute, as real values end at 0.25.
    const float hrsrSync = in.hr > 0 && in.cadence > 0 ? float(stepRateSync(in.hr, in.cadence)) : 1.0f;
    const bool locked = isLockedToStepRate(in.hr, in.cadence, in.hrConfidence);
    s.totalHRSRSyncOK += !locked;
    good = good && !locked;

    // The share of the heart-rate reserve in use. At 0.5 the METs must lie between about 2.86 and
    // 12.57.
    const float f = 1.0f - (hrMax - in.hr) / (hrMax - hrMin);
    const float upper = f * 20.571428f + 2.2857144f;
    const float lower = f * 4.5714283f + 0.5714286f;
    const bool inBounds = in.mets <= upper && lower <= in.mets;
    s.pairInBounds += inBounds;
    good = good && inBounds;

    // Also learns from inputs that fail other gates, such as those in the warm-up, as long as the
    // heart rate itself is plausible.
    if (hrOK && !locked && inBounds)
        fHeartRateRange.updateWithPair(in.hr, in.hrConfidence);

    // Tested before this input is counted, so exactly kPairLimit pairs can be released per
    // session.
    if (s.totalGood < kPairLimit)
        ++s.totalPairLimitOK;
    else
        good = false;
    s.totalGood += good;

    // Left untouched for a refused input, so callers must check the result first. 10 METs become
    // 35 ml/kg/min.
    if (good)
        out = HRMetPair{in.hr, in.mets * 3.5f, in.startTime};
    logSinglePairStats(before, s, in, hrsrSync);
    return good;
}

void QJVO2MaxPreprocessor::log(QJVO2MaxStats& stats) const {
    const PairStats& s = fPairStats;
    QJ_COMMON_LOG(calorimetryLog(), kPVLogTypeDefault, 2,
                  "PreProcessor,PairStats,total,%d,warmup,%d,grade,%d,flat,%d,delta,%d,metsAboveMin,%d,"
                  "pairInBounds,%d,gps,%d,stride,%d,distance,%d,source,%d,hrOK,%d,totalGood,%d,"
                  "totalHRSRSyncOK,%d,totalWorkoutLengthOK,%d,totalPairLimitOK,%d,totalPaceOK,%d,"
                  "totalStrollerOK,%d",
                  s.total, s.warmup, s.grade, s.flat, s.delta, s.metsAboveMin, s.pairInBounds, s.gps,
                  s.stride, s.distance, s.source, s.hrOK, s.totalGood, s.totalHRSRSyncOK,
                  s.totalWorkoutLengthOK, s.totalPairLimitOK, s.totalPaceOK, s.totalStrollerOK);
    // Whole percentages, rounded down: 2 of 3 gives 66.
    stats.pctHRSamplesWithRecentHR = s.total == 0 ? 0 : s.hrOK * 100 / s.total;
    stats.pctMETSamplesWithValidDelta = s.total == 0 ? 0 : s.delta * 100 / s.total;
    QJFitnessTrackingMTX& metrics = QJFitnessTrackingMTX::instance();
    metrics.setVO2MaxGradeAvailability(unsigned(s.total), s.flat);
    metrics.setStrideAvailability(unsigned(s.total), s.stride);
}

// Takes the counters before (b) and after (a) one input; each rises by at most 1 per input, so the
// differences are that input's gate results as 0 or 1.
void QJVO2MaxPreprocessor::logSinglePairStats(const PairStats& b, const PairStats& a, const VO2MaxInput& in,
                                              float hrsrSync) const {
    QJ_COMMON_LOG(
        calorimetryLog(), kPVLogTypeDebug, 2,
        "pairNumber,%d,startTime,%f,mets,%f,hr,%f,hrConfidence,%f,gradeType,%d,grade,%f,hasGPS,%d,"
        "hasStrideCal,%d,metSource,%d,workoutType,%d,warmupOK,%d,gradeOK,%d,metDeltaOK,%d,"
        "metsAboveMin,%d,pairInBounds,%d,metSourceOK,%d,hrOK,%d,pairOK,%d,hrsrSync,%f,hrsrSyncOK,%d,"
        "cadence,%f,workoutLengthOK,%d,lessThanPairLimit,%d,pace,%f,paceOK,%d,strollerOK,%d,"
        "filteredMets,%f,tau,%f",
        a.total, in.startTime, double(in.mets), double(in.hr), double(in.hrConfidence), in.gradeType,
        in.grade, int(in.gps), int(in.strideCal), in.metSource, in.workoutType, a.warmup - b.warmup,
        a.flat - b.flat, a.delta - b.delta, a.metsAboveMin - b.metsAboveMin, a.pairInBounds - b.pairInBounds,
        a.source - b.source, a.hrOK - b.hrOK, a.totalGood - b.totalGood, double(hrsrSync),
        a.totalHRSRSyncOK - b.totalHRSRSyncOK, in.cadence, a.totalWorkoutLengthOK - b.totalWorkoutLengthOK,
        a.totalPairLimitOK - b.totalPairLimitOK, in.pace, a.totalPaceOK - b.totalPaceOK,
        a.totalStrollerOK - b.totalStrollerOK, double(fFilteredMets), double(fTau));
}
