#pragma once
// QJFitnessTrackingMTX and QJFitnessTrackingAllDayMTX (stand-ins until workout detection brings its
// metrics collectors): what the mediator hands them is kept in memory, as the collectors would before
// submitting, and tests read it back. Every call is a synchronous hand-off under the collector's lock.
#include "Daemon/Motion/StrideCalibration/QJStrideCalibrationSessionMetrics.h"
#include "Daemon/Motion/Workout/QJElevationFusionStats.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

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
    struct Summary {
        QJWorkoutSessionSummary summary;
        WorkoutEvent stopAlertEvent, startAlertEvent;
    };
    static QJFitnessTrackingMTX& instance();

    void feedWorkoutEvent(const WorkoutEvent& event);
    void feedSessionSummary(const QJWorkoutSessionSummary& summary, const WorkoutEvent& stopAlertEvent,
                            const WorkoutEvent& startAlertEvent);
    void feedCoarseLocation(int64_t latitude, int64_t longitude);
    // The session's significant-elevation totals of the phone's and the watch's barometer (the elevation
    // controller's), widened as the collector keeps them.
    void setPhoneSignificantElevation(uint32_t ascended);
    void setWatchSignificantElevation(uint32_t ascended);
    // The workout elevation fusion's normalised source cases of the ending workout (the tick count is
    // not kept).
    void setElevationFusionStats(const QJElevationFusionStats& stats);
    // The stride calibrator's session: ready for submission, the dominant calibration outcome (index 0
    // to 4) of a walking or hiking session (pedestrian kind 0: types 15 and 24) or of a running one
    // (kind 1: type 17), and the session's metrics.
    void setStrideCalReadyForSubmission();
    void setStrideCalStatus(int kind, int32_t index);
    void setStrideCalSessionMetrics(const QJStrideCalibrationSessionMetrics& metrics);

    // ---- tests: what was fed since the last reset ----
    std::vector<WorkoutEvent> workoutEvents();
    std::vector<Summary> summaries();
    std::vector<std::pair<int64_t, int64_t>> coarseLocations();
    int64_t phoneSignificantElevation();
    int64_t watchSignificantElevation();
    std::array<uint32_t, QJElevationFusionStats::kCases> elevationFusionCases();
    struct StrideCal {
        int readyCount = 0;
        int32_t status[2] = {-1, -1};
        std::vector<QJStrideCalibrationSessionMetrics> metrics;
    };
    StrideCal strideCal();
    void resetForTesting();

private:
    std::mutex fLock;
    StrideCal fStrideCal;
    std::vector<WorkoutEvent> fEvents;
    std::vector<Summary> fSummaries;
    std::vector<std::pair<int64_t, int64_t>> fLocations;
    int64_t fPhoneSignificantElevation = 0;
    int64_t fWatchSignificantElevation = 0;
    std::array<uint32_t, QJElevationFusionStats::kCases> fElevationFusionCases{};
};

class QJFitnessTrackingAllDayMTX {
public:
    static constexpr size_t kCapacity = 100;
    static QJFitnessTrackingAllDayMTX& instance();
    // Kept as 16-bit values; once full, further triples are dropped.
    void feed(int32_t a, int32_t b, int32_t c);
    std::vector<std::array<int16_t, 3>> triples();
    void resetForTesting();

private:
    std::mutex fLock;
    std::vector<std::array<int16_t, 3>> fTriples;
};
