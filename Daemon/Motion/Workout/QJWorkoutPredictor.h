#pragma once
// QJWorkoutPredictor (stand-in until workout detection brings its predictor): the mediator's workout
// detection core as far as the mediator uses it. It records every feed by name, reports the start and
// stop events of user-started workouts (notification 0, synchronously from the feed) and nothing else,
// and knows no geofence (radius 0) and no automatic stop. It is built on the mediator's input sources
// and reads none of them yet; tests reach them through sources(). Used on the mediator's silo.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutClassifier_Type.h"
#include "Daemon/Motion/Workout/QJWorkoutStopDetectionEvent.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct QJBodyMetrics;
class QJWorkoutPredictorSources;

struct QJWorkoutPredictor_Type {
    enum Notification : int32_t {
        kNotificationWorkoutEvent = 0,
        kNotificationStopDetected = 1, // the stop detector's report to the predictor
        kNotificationPredictorState = 2,
        kNotificationWorkoutDetected = 3,
        kNotificationDeviceMotion = 4,
        kNotificationWifiScans = 5,
        kNotificationLabelerUpdate = 6, // the labeler's smoothed label to the predictor
        kNotificationEscalation = 7,
        kNotificationAllDayMetrics = 8,
    };
    struct NotificationData {
        QJMotionStateMediator_Type::WorkoutEvent workoutEvent; // 0
        QJWorkoutStopDetectionEvent stopEvent;                 // 1
        int32_t words[5] = {}; // 2: a leading word, then four values; 8: three
        bool flag = false;     // 3, 4, 5, 7
        int32_t type = 0;      // 3: workout type; 7: escalation type
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult label; // 6
    };
    using Callback = std::function<void(Notification, const NotificationData&)>;
    // The answer of a stop model and the payload of a stop report.
    using WorkoutStopDetectionEvent = QJWorkoutStopDetectionEvent;
};

class QJWorkoutPredictor {
public:
    using Settings = QJMotionStateMediator_Type::WorkoutSettings;
    QJWorkoutPredictor(QJWorkoutPredictorSources& sources, QJWorkoutPredictor_Type::Callback callback);

    void feedMotionStateUpdate(double startTime);
    void feedUserWorkoutStart(const Settings& settings);
    void feedUserWorkoutStop();
    void userDismissedWorkoutAlert(double time, double muteSeconds);
    void setWorkoutAlertsEnabled(bool start, bool stop);
    void feedBatteryState(bool connected);
    void feedWristState(int32_t state); // the on-wrist state as published (0, 1, 2)
    void feedWatchOrientationSettings(int32_t crown, int32_t wrist);
    void feedVehicularConfidence(int32_t confidence);
    void feedGeofenceExit();
    bool isAutoStopSupported(int32_t workoutType) const;
    double geofenceRadius(int32_t workoutType) const;
    void feedActivePedState(uint8_t state);
    void feedSkiState(uint8_t state);
    void feedBodyMetrics(const QJBodyMetrics& metrics);
    void feedMarigold(double first, double second);
    void setMotionCalibrationPermission(int32_t authorization);
    void setLocationServicesEnabled(bool enabled);
    void forceLocationType(int32_t locationType);
    void setMaxLocationTypeDisambiguationTime(double seconds);
    // The running session (workout type 26 without one).
    QJMotionStateMediator_Type::WorkoutEvent currentSession() const;

    // What it was fed, by name ("UserWorkoutStart,<type>", "BatteryState,<connected>", ...), in order.
    const std::vector<std::string>& feeds() const { return fFeeds; }
    QJWorkoutPredictorSources& sources() const { return fSources; }

private:
    void record(std::string feed) { fFeeds.push_back(std::move(feed)); }

    QJWorkoutPredictorSources& fSources;
    QJWorkoutPredictor_Type::Callback fCallback;
    std::vector<std::string> fFeeds;
    bool fRunning = false;
    QJMotionStateMediator_Type::WorkoutEvent fSession;
};
