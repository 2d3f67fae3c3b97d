#pragma once
// QJVO2MaxPreprocessor: judges, input by input, whether a VO2max input of a walking or running workout
// becomes a pair of heart rate and oxygen cost. An input passes when its heart rate is confident and not
// locked to the step rate, the user has warmed up (120 s), the ground is known and flat, the work rate is
// steady, above 4 METs and within the bounds the heart rate allows, GPS is there, the pace is a running
// one for running workouts, a stroller is not pushed, a run is under an hour old and fewer than 492
// pairs were accepted. It keeps the session's heart-rate range and its counters and logs one line per
// input. Owned by the VO2max estimator, on the calorimetry notifier's silo; no locks.
//
// A reset keeps the body metrics and the height (and the range they give): the estimator passes body
// metrics only when they change, so a reset to the built-in ones would put every later session on the
// defaults (age 30) until the user's metrics change again.
#include "Daemon/Motion/Calorimetry/QJVO2MaxModel.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxRecords.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxStats.h"

#include <cstdint>

struct VO2MaxInput;

class QJVO2MaxPreprocessor {
public:
    static constexpr int32_t kPairLimit = 492;
    static constexpr double kWarmup = 120;              // s after the session start
    static constexpr double kRunningLengthLimit = 3600; // s of a running session (type 17)
    static constexpr float kMinimumMets = 4;
    static constexpr float kMinimumConfidence = 0.35f;

    // Inputs seen and how many passed each gate; totalGood counts the accepted pairs.
    struct PairStats {
        int32_t total = 0, warmup = 0, grade = 0, flat = 0, delta = 0, metsAboveMin = 0, pairInBounds = 0,
                gps = 0, stride = 0, distance = 0, source = 0, totalGood = 0, hrOK = 0, totalHRSRSyncOK = 0,
                totalWorkoutLengthOK = 0, totalPairLimitOK = 0, totalPaceOK = 0, totalStrollerOK = 0;
    };

    QJVO2MaxPreprocessor();

    // True (and out filled) when the input is accepted.
    bool addInput(const VO2MaxInput& in, HRMetPair& out);
    void setBodyMetrics(const QJBodyMetrics& metrics);
    // A new session: times, counters, the METs smoothing and the observed heart rates start afresh.
    void reset();
    // Percent of the inputs seen that had a stroller and a pace; NaN before any input.
    float strollerShare() const;
    // Logs the counters, fills pctHRSamplesWithRecentHR and pctMETSamplesWithValidDelta and reports the
    // grade and stride availability to the fitness-session metrics.
    void log(QJVO2MaxStats& stats) const;

    // The range every gate and both models use.
    float hrMin() const { return fHeartRateRange.minimum(); }
    float hrMax() const { return fHeartRateRange.maximum(); }
    QJVO2MaxModel::HeartRateRange heartRateRange() const { return {hrMin(), hrMax()}; }
    const QJVO2MaxHeartRateRange& range() const { return fHeartRateRange; }
    double sessionStartTime() const { return fSessionStartTime; }
    void setSessionStartTime(double t) { fSessionStartTime = t; }
    const PairStats& pairStats() const { return fPairStats; }
    float lastMets() const { return fLastMets; }
    float firstInputTime() const { return fFirstInputTime; }
    double height() const { return fHeight; }
    float filteredMets() const { return fFilteredMets; }
    double lastMetsTime() const { return fLastMetsTime; }
    float tau() const { return fTau; }
    int32_t metsUnstable() const { return fMetsUnstable; }

    // Whether an optical heart rate at this cadence (steps per second) and confidence follows the arm
    // swing rather than the heart.
    static bool isLockedToStepRate(double hr, double cadence, double confidence);

private:
    bool metsStable(const VO2MaxInput& in);
    void logSinglePairStats(const PairStats& before, const PairStats& after, const VO2MaxInput& in,
                            float hrsrSync) const;

    QJVO2MaxHeartRateRange fHeartRateRange;
    float fLastMets = 0;
    float fFirstInputTime;    // -infinity
    double fSessionStartTime; // the lowest finite double
    double fHeight = 1.7f;    // m, single precision widened
    PairStats fPairStats;
    float fFilteredMets = 0;
    double fLastMetsTime = -1;
    float fTau = 30; // s
    int32_t fMetsUnstable = 0;
};
