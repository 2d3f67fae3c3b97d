#pragma once
// JXStrideCalibrationStats: the stride calibrator's metrics (a watch only). Per workout session it credits
// the session's distance to the outcome of the calibration attempts made during it and hands the summary
// to the fitness-tracking collector at the session's end; per accepted track it submits one metrics
// record and, one draw in ten and at most twice a rolling day, a detailed one; it writes every stored
// record to the activity logger. Used on the calibrator's silo.
#include "Daemon/Motion/StrideCalibration/QJStrideCalEntry.h"
#include "Daemon/Motion/StrideCalibration/QJStrideCalibrationSessionMetrics.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ALActivityLog;
class QJIntersiloUniverse;

class JXStrideCalibrationStats {
public:
    enum Status : int32_t {
        kSuccess = 0,
        kOther = 1,
        kGps = 2,
        kPedometer = 3,
        kGradient = 4,
        kGain = 5,
        kSpeed = 6,
        kLength = 7,
    };
    // The step-count history's answer over [start, end] (query time type 0).
    using DistanceQuery = std::function<QJStepDistance(double start, double end)>;
    // Two integers from 0 to 9.
    using Draw = std::function<uint32_t()>;

    // Without a query a step-count history is opened for each session end; without a draw, a uniform one.
    // Entries go to the activity logger of the universe (none without one).
    explicit JXStrideCalibrationStats(DistanceQuery query = {}, Draw draw = {},
                                      std::shared_ptr<QJIntersiloUniverse> universe = {});

    void startSessionMetricsWithTime(double startTime, int32_t session);
    void endSessionMetrics(double endTime);
    void setReadyForSubmission();
    void mtxLogDistance(double distance, int32_t status, const std::string& description);
    void mtxMotionFitnessStrideCalibration(const QJStrideCalEntry& entry);
    void activityLoggerLogStrideCalEntry(const QJStrideCalEntry& entry);
    // The activity-log entry of a stored record: every field but its own time stamp, regularEntry true.
    static ALActivityLog activityLogEntry(const QJStrideCalEntry& entry);
    void loadLastMTXTimestamps();
    void storeLastMTXTimestamps();
    void updateUserHeight(int32_t heightCM) { fHeightCM = heightCM; }

    const QJStrideCalibrationSessionMetrics& sessionMetrics() const { return fSessionMetrics; }
    int32_t heightCM() const { return fHeightCM; }
    // The first largest of Success, Other, GPS, Pedometer and Gradient, as an index 0 to 4.
    static int32_t dominantIndex(const QJStrideCalibrationSessionMetrics& m);

private:
    QJStrideCalibrationSessionMetrics fSessionMetrics;
    double fLastMTXTimestamps[2] = {0, 0}; // older first
    int32_t fHeightCM = 0;
    // A session's metrics end once: the mediator publishes an override's end for a stop and for an
    // update that clears the workout type alike, so a second end of the same metrics comes, and would
    // fold the speed and length credits into the pedometer's again and mark another session's metrics
    // ready in the collector.
    // Before the first session starts there is nothing to end or report: the override's end for an update
    // without a workout type comes long before any workout, and marking it ready would let the first
    // workout go out without waiting for its own figures.
    enum class Phase { Open, Ended, Reported };
    Phase fPhase = Phase::Reported;
    DistanceQuery fQuery;
    Draw fDraw;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
