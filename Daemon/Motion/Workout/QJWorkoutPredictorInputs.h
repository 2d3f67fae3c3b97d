#pragma once
// QJWorkoutPredictorInputs: the time-aligned view of recent measurements that every part of workout
// detection reads. It owns the motion-state buffer, brings the eleven source buffers to the time of every
// motion state (one epoch), carries the epoch time, the resting heart rate and the user's body metrics,
// and answers gatherInputs with one entry per requested input.
//
// gatherInputs takes as reference time t the newest last-entry time among the motion states and the
// requested inputs, and returns for each requested input the newest entry in (t - window, t] (window 10 s,
// 15 s for turns); it fails when any requested input has none, and keeps every requested buffer's
// producer switched on for another 30 s either way.
//
// Plain object of the motion-state mediator's silo; no locks.
#include "Daemon/Motion/Activity/QJWorkoutPredictorSources.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"

#include <cstdint>
#include <string>
#include <vector>

// "Activity,%f,type,%u,standing,%d,angeX,%f,vectorMag,%f,strokeAmp,%f,strokePwr,%f,strokeFreq,%f,
// machineFreq,%f" (category "Workout", debug; legacy log priority 2).
void QJWorkoutPredictorLogItem(const QJMotionCoprocessorInterface::MotionState& entry);

class QJWorkoutPredictorInputs {
public:
    // The inputs a consumer can ask for; the comment is the name of the input in log lines.
    enum Type : int32_t {
        kActivity = 0,        // "Activity": motion states, owned here
        kElevation = 1,       // "Elevation"
        kGPS = 2,             // "GPS": odometer entries
        kHR = 3,              // "HR": heart rate
        kSteps = 4,           // "Steps"
        kActivity2 = 5,       // "Activity2": tier-2 classifier results
        kActivity2Smooth = 6, // "Activity2Smooth": the labeler's labels
        kTurns = 7,           // "Turns"
        kExtendedSteps = 8,   // "ExtendedSteps"
        kSwim = 9,            // "Swim"
        kWatchPressure = 10,  // "WatchPressure"
    };
    static constexpr int32_t kTypeCount = 11;
    using Types = std::vector<Type>;

    using MotionState = QJMotionCoprocessorInterface::MotionState;
    using ClassifierResult = QJWorkoutClassifier_Type::QJWorkoutClassifierResult;
    using Turn = QJWorkoutPredictorTurnDetector::Turn;

    // One entry per input type. A member not requested, or requested without a matching entry, keeps its
    // cleared value: its time at the lowest finite double, a turn's vector fields at the lowest finite
    // float, everything else 0. A default Items is cleared.
    struct Items {
        MotionState activity;                          // 0
        QJElevationChangeEntry elevation;              // 1
        QJMarigoldData heartRate;                      // 3
        QJOdometerEntry odometer;                      // 2
        QJStepCountEntry stepCount;                    // 4
        QJExtendedStepCountEntry extendedStepCount;    // 8
        ClassifierResult tier2Classification;          // 5
        ClassifierResult tier2SmoothedClassification;  // 6
        Turn turn;                                     // 7
        QJSwimEntry swim;                              // 9
        QJWorkoutPredictorWatchPressure watchPressure; // 10

        Items() { clear(); }
        void clear();
    };

    static constexpr double kActivityWindow = 10, kActivityRetention = 300;
    static constexpr double kDefaultRestingHeartRate = 65;

    explicit QJWorkoutPredictorInputs(QJWorkoutPredictorSources& sources);
    QJWorkoutPredictorInputs(const QJWorkoutPredictorInputs&) = delete;
    QJWorkoutPredictorInputs& operator=(const QJWorkoutPredictorInputs&) = delete;

    // One epoch: adds the motion state, brings every buffer to its time (switching off the producers
    // nobody read for 30 s), sets fCurrentTime and fEpochDuration.
    void update(const MotionState& motionState);

    // True when every requested input has a matching entry. Types outside 0 to 10 are skipped.
    bool gatherInputs(const Types& types, Items& out) const;

    // "logLatestTime for %s", then "<log name>,lastTime,%f" per type: what a consumer logs when
    // gatherInputs fails.
    void logLatestTimes(const std::string& who, const Types& types) const;

    // Read directly by the consumers; the owner (the motion-state mediator) writes the resting heart rate
    // and the body metrics.
    QJWorkoutPredictorSources& fSources;
    mutable QJWorkoutPredictorSourceBuffer<MotionState> fActivity;
    double fCurrentTime = -1; // time of the last motion state: the epoch time of workout detection
    double fRestingHeartRate = kDefaultRestingHeartRate; // beats per minute
    double fRestingHeartRateTime; // end time of that statistic; construction time at first
    double fEpochDuration = 0;    // between the last two motion states; 0 after the first or a rollback
    QJBodyMetrics fBodyMetrics;   // gender 0, 1.7 m, 68.03 kg, age 30, hr 65 to 180, onset 65, PAL 4

private:
    // The latest-entry time of a type's buffer (-1 when empty), and its match at t.
    double lastItemTime(int32_t type) const;
    bool itemAt(int32_t type, double t, Items& out) const;
};
