#pragma once
// QJFitnessTrackingMTX: the process-wide fitness-session metrics collector. Components of many silos
// report into it while a workout runs; the mediator's workout events open and close the session, and one
// motion fitness-session record goes to QJDaemonStats::submitMetric once the VO2max estimator, the
// stride statistics and the session's end have all reported. Every operation runs on the collector's own
// serial queue (sync ones wait); calling one from that queue is a broken invariant.
//
// The all-day figures go to QJFitnessTrackingAllDayMTX (Daemon/Motion/FitnessTracking).
#include "Daemon/Analytics/QJDaemonStatsFitnessSession.h"
#include "Daemon/Motion/StrideCalibration/QJStrideCalibrationSessionMetrics.h"
#include "Daemon/Motion/Workout/QJElevationFusionStats.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class PVDispatchQueue;
class PVDispatchTimerSource;
class QJMotionNotifier;
struct QJVO2MaxStats;
struct QJSwimSessionStats;

// The session summary a stop hands to the metrics.
struct QJWorkoutSessionSummary {
    uint8_t stopAlertsEnabled = 1;
    uint8_t startAlertsEnabled = 1;
    uint8_t reserved[6] = {};
    double secondsSinceSuggestedStop = 0;
    int32_t suggestedStopCount = 0;
    int32_t updatesAfterSuggestedStop = 0;
    int32_t predictorState = 0;
    double lastSuggestedStopTime = 0;
};

class QJFitnessTrackingMTX {
public:
    using WorkoutEvent = QJMotionStateMediator_Type::WorkoutEvent;
    using Record = QJDaemonStats_Type::MotionFitnessSession;
    static constexpr size_t kHistogramBins = 20;

    static QJFitnessTrackingMTX& instance();
    ~QJFitnessTrackingMTX();

    // ---- sync ----
    // The companion notifier's every connection update: the paired phone's model text ("Unknown" when
    // none is known or it is not connected) and whether it is one of the listed models.
    void updateCompanionConnection(bool connected, const char* modelId, bool qualifies);
    // Heart-rate and work-rate kilocalories, the record count and the eleven counts behind GPS,
    // PedGPSAvailable, HRUtil, loadUtil, defaultUtil, PedCalibrated, PaceFail, SeshUp, SeshDown,
    // SeshGPSSourceWatch and SeshGPSSourcePhone, in this order.
    void addCalorimetryCounts(float hrKcal, float wrKcal, int32_t records,
                              const std::array<int32_t, 11>& counts);
    void addCalorieSampleCount(int64_t n);
    void addCaloriesFromGradeCount(int64_t n);
    void addPedometerMETSourceDiff(float diff);
    void setHRSource(int source);
    void setHRAvailability(int total, int valid);
    void setHRBoundsFailed();
    void setHROnset(int seconds);
    void setVO2MaxAvailable(bool available);
    void setVO2MaxStatus(int status);
    void setVO2MaxConsistency(float consistency);
    void setVO2MaxSessionLogged();
    // The session's pair statistics (HRSamplesValidMin to HRMetPairs).
    void setVO2MaxSampleStats(const QJVO2MaxStats& stats);
    void setStrideAvailability(unsigned total, int count);
    void setVO2MaxGradeAvailability(unsigned total, int count);
    void setPALStatus(int status);
    void setWalkCalibrationStatus(int status);
    void setRunCalibrationStatus(int status);
    void setDistanceFusionSummary(const QJStrideCalibrationSessionMetrics& summary);
    void setStrideStatsReady();
    void addSwimStroke(int style);
    void addNonSwimmingEpoch();
    // A swim session's statistics: every field but its start, end and lap count.
    void setSwimSessionStats(const QJSwimSessionStats& stats);
    void setElevationFusionStats(const QJElevationFusionStats& stats);
    void setPhoneElevation(uint32_t figure);
    void setWatchElevation(uint32_t figure);
    void setWorkoutAlertStats(const QJWorkoutSessionSummary& stats, const WorkoutEvent& whenStopDisabled,
                              const WorkoutEvent& whenStartDisabled);
    void setCoarseLocation(int64_t latitude, int64_t longitude);
    void feedWorkoutEvent(const WorkoutEvent& event);

    // ---- async ----
    void updateLocation(double latitude, double longitude, double altitude, double verticalAccuracy);
    void updateWeatherPressure(float pressure);
    void onPressureSample(float pressure);

    // The stride calibrator's dominant outcome of a walking/hiking (kind 0) or running (kind 1) session.
    void setStrideCalStatus(int kind, int32_t index);

    // The workout type of the record for a workout and location type (Resources/Motion/
    // FitnessSessionWorkoutTypes.plist).
    static int32_t mappedWorkoutType(int32_t workoutType, int32_t locationType);

    // ---- tests ----
    struct Snapshot {
        Record record;
        bool vo2MaxReady = false, strideStatsReady = false, sessionEnded = false, inSession = false;
        bool hasFusionSummary = false;
        QJStrideCalibrationSessionMetrics fusionSummary;
        int64_t phoneElevation = 0, watchElevation = 0;
        bool wheelchairDataAllowed = false;
        double minSessionLength = 0;
    };
    Snapshot snapshotForTesting();
    // In place of the MinSessionLengthMTX setting, until the next resetForTesting.
    void setMinSessionLengthForTesting(double seconds);
    // Back to a fresh collector (settings and the wheelchair permission read again), no session.
    void resetForTesting();
    // In place of the filtered-pressure notifier (null: back to it); a session's samples come from its
    // notification 0. Set with no session running.
    void setPressureSourceForTesting(QJMotionNotifier* source);

private:
    QJFitnessTrackingMTX();
    struct State;
    void onQueue(std::function<void(State&)> work);
    void onQueueAsync(std::function<void(State&)> work);

    // Registers or removes the pressure dispatcher on the motion thread, in call order.
    void followPressure(bool on);

    std::shared_ptr<PVDispatchQueue> fQueue;
    std::unique_ptr<State> fState; // only touched on fQueue
    // The pressure dispatcher, only touched on the motion thread.
    struct PressureLink;
    std::unique_ptr<PressureLink> fPressure;
};
