#pragma once
// QJVO2MaxEstimator: one VO2max estimate (ml/kg/min) per walking or running workout. While a workout of
// type 15, 17 or 24 runs, every calorie record with a heart rate within 5 s becomes a VO2max input,
// stored in the input history; the preprocessor turns the good ones into pairs. At the workout's end the
// walking (15, 24) or running (17) model estimates VO2max from the pairs, too scattered or unsuitable
// sessions are refused, the estimate is smoothed against the stored ones by the final output filter and
// stored; session statistics go to the activity log and the fitness-session metrics.
//
// Owned by the calorimetry notifier and called on its silo only; no locks. The notifier saves a returned
// estimatedVO2Max above 0 in the health-data store and takes a returned observedRunVO2Max above 0 for the
// user's running VO2max.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxModel.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxPreprocessor.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxWorkoutContext.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJIntersiloUniverse;
class QJVO2MaxInputCache;
class QJVO2MaxInputStore;
class QJVO2MaxOutputRecorderDb;
class ALActivityLog;
struct QJMarigoldData;
struct QJVerbenaData;

// 0 success; -1 fewer than 50 pairs; -2 the running regression failed; -3 too scattered, or the final
// filter gave none; -4 no model for the workout type, or more than 20 % of the inputs pushed a stroller.
using VO2MaxEstimationError = int32_t;

class QJVO2MaxEstimator {
public:
    static constexpr double kInputExpiry = 604800;     // s (7 days)
    static constexpr double kOutputExpiry = 31536000;  // s (365 days)
    static constexpr double kCalibrationSession = 600; // s a session must last to count as a calibration
    static constexpr float kMaxScatter = 0.2f;
    static constexpr float kMaxStrollerShare = 20; // percent
    static constexpr const char* kActiveCalibrationKey = "ActiveThistleCalibration";

    struct Result {
        float estimatedVO2Max = -1;   // ml/kg/min, filtered; -1: none
        float observedRunVO2Max = -1; // ml/kg/min, unfiltered, running sessions only; -1: none
    };
    using ActivityLogSink = std::function<void(const ALActivityLog&)>;

    // historyInMemory: the estimates' history only in memory (tests). cache: the inputs' history, shared
    // with the notifier's client queries. collectAllWorkoutTypes: store inputs of every workout type (the
    // motion setting "FallStatsEnabled"). universe: the step-count service for the stride verdict and
    // the activity logger (none: neither).
    QJVO2MaxEstimator(bool historyInMemory, std::shared_ptr<QJVO2MaxInputCache> cache,
                      bool collectAllWorkoutTypes, std::shared_ptr<QJIntersiloUniverse> universe = nullptr);
    ~QJVO2MaxEstimator();

    void feedVerbenaData(const QJVerbenaData& record);
    void feedMarigoldData(const QJMarigoldData& sample);
    void setBodyMetrics(const QJBodyMetrics& metrics);
    // A session end (event type 1) evaluates the session; the result is {-1, -1} otherwise.
    Result feedWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    // Inputs older than 7 days and estimates older than a year go.
    void aggregateRecords();

    // The scatter gate: the running model's deviation above a fifth of the estimate (single precision).
    static bool isTooScattered(float runVariance, float observed) {
        return std::sqrt(runVariance) / observed > kMaxScatter;
    }
    // Where the session's activity-log record goes (default: the universe's activity logger).
    void setActivityLogSink(ActivityLogSink sink) { fActivityLogSink = std::move(sink); }

    int32_t workoutType() const { return fWorkoutType; }
    int32_t lastEventType() const { return fLastEventType; }
    const std::vector<HRMetPair>& pairs() const { return fPairs; }
    const QJVO2MaxPreprocessor& preprocessor() const { return fPreprocessor; }
    QJVO2MaxWorkoutContext& workoutContext() { return fWorkoutContext; }
    const QJVO2MaxStats& stats() const { return fStats; }
    QJVO2MaxOutputRecorderDb& history() { return *fHistory; }
    // The status of the last finished session (0 before one).
    VO2MaxEstimationError lastStatus() const { return fLastStatus; }

private:
    VO2MaxEstimationError finishSession(Result& result);
    void filterPairs();
    VO2MaxEstimationError estimateVO2Max(float& observed, float& inverseCalEst, Result& result);
    void logSessionStats(double observed, double inverseCalEst, VO2MaxEstimationError err);

    int32_t fWorkoutType = 26;
    int32_t fLastEventType = 7;
    std::array<uint8_t, 16> fLastCalibratedSessionId{};
    std::array<uint8_t, 16> fSessionId{};
    QJVO2MaxWorkoutContext fWorkoutContext;
    QJVO2MaxPreprocessor fPreprocessor;
    std::unique_ptr<QJVO2MaxInputStore> fInputStore;
    std::unique_ptr<QJVO2MaxOutputRecorderDb> fHistory;
    std::vector<HRMetPair> fPairs;
    QJBodyMetrics fBodyMetrics;
    QJVO2MaxStats fStats;
    bool fCollectAllWorkoutTypes = false;
    std::shared_ptr<QJVO2MaxInputCache> fCache;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    ActivityLogSink fActivityLogSink;
    VO2MaxEstimationError fLastStatus = 0;
};
