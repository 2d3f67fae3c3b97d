#include "Daemon/Motion/Workout/QJWorkoutPredictor.h"

#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <limits>

namespace {
const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
QJMotionStateMediator_Type::WorkoutEvent noSession() {
    QJMotionStateMediator_Type::WorkoutEvent none;
    none.workoutType = QJMotionStateMediator_Type::kWorkoutNone;
    return none;
}
} // namespace

QJWorkoutPredictor::QJWorkoutPredictor(QJWorkoutPredictorSources& sources,
                                       QJWorkoutPredictor_Type::Callback callback)
    : fSources(sources), fCallback(std::move(callback)), fSession(noSession()) {}

void QJWorkoutPredictor::feedMotionStateUpdate(double startTime) {
    record("MotionState," + std::to_string(startTime));
}

void QJWorkoutPredictor::feedUserWorkoutStart(const Settings& settings) {
    record("UserWorkoutStart," + std::to_string(settings.workoutType));
    if (fRunning)
        return;
    const double now = PVAbsoluteTimeGetCurrent();
    fRunning = true;
    fSession = noSession();
    fSession.sessionId = settings.sessionId;
    fSession.workoutType = settings.workoutType;
    fSession.locationType = settings.locationType;
    fSession.startTime = now;
    fSession.eventType = QJMotionStateMediator_Type::kEventStart;
    fSession.eventTime = now;
    QJWorkoutPredictor_Type::NotificationData data;
    data.workoutEvent = fSession;
    if (fCallback)
        fCallback(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, data);
}

void QJWorkoutPredictor::feedUserWorkoutStop() {
    record("UserWorkoutStop");
    if (!fRunning) {
        PVLOG_DEFAULT(workoutLog(), "Workout, Error stopping, no active workouts");
        return;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    fRunning = false;
    QJWorkoutPredictor_Type::NotificationData data;
    data.workoutEvent = fSession;
    data.workoutEvent.endTime = now;
    data.workoutEvent.eventType = QJMotionStateMediator_Type::kEventStop;
    data.workoutEvent.eventTime = now;
    fSession = noSession();
    if (fCallback)
        fCallback(QJWorkoutPredictor_Type::kNotificationWorkoutEvent, data);
}

void QJWorkoutPredictor::userDismissedWorkoutAlert(double time, double muteSeconds) {
    record("UserDismissedWorkoutAlert," + std::to_string(time) + "," + std::to_string(muteSeconds));
}
void QJWorkoutPredictor::setWorkoutAlertsEnabled(bool start, bool stop) {
    record("WorkoutAlertsEnabled," + std::to_string(start) + "," + std::to_string(stop));
}
void QJWorkoutPredictor::feedBatteryState(bool connected) {
    record("BatteryState," + std::to_string(connected));
}
void QJWorkoutPredictor::feedWristState(int32_t state) {
    record("WristState," + std::to_string(state));
}
void QJWorkoutPredictor::feedWatchOrientationSettings(int32_t crown, int32_t wrist) {
    record("WatchOrientation," + std::to_string(crown) + "," + std::to_string(wrist));
}
void QJWorkoutPredictor::feedVehicularConfidence(int32_t confidence) {
    record("VehicularConfidence," + std::to_string(confidence));
}
void QJWorkoutPredictor::feedGeofenceExit() {
    record("GeofenceExit");
}
bool QJWorkoutPredictor::isAutoStopSupported(int32_t) const {
    return false;
}
double QJWorkoutPredictor::geofenceRadius(int32_t) const {
    return 0;
}
void QJWorkoutPredictor::feedActivePedState(uint8_t state) {
    record("ActivePedState," + std::to_string(state));
}
void QJWorkoutPredictor::feedSkiState(uint8_t state) {
    record("SkiState," + std::to_string(state));
}
void QJWorkoutPredictor::feedBodyMetrics(const QJBodyMetrics&) {
    record("BodyMetrics");
}
void QJWorkoutPredictor::feedMarigold(double first, double second) {
    record("Marigold," + std::to_string(first) + "," + std::to_string(second));
}
void QJWorkoutPredictor::setMotionCalibrationPermission(int32_t authorization) {
    record("MotionCalibrationPermission," + std::to_string(authorization));
}
void QJWorkoutPredictor::setLocationServicesEnabled(bool enabled) {
    record("LocationServicesEnabled," + std::to_string(enabled));
}
void QJWorkoutPredictor::forceLocationType(int32_t locationType) {
    record("ForceLocationType," + std::to_string(locationType));
}
void QJWorkoutPredictor::setMaxLocationTypeDisambiguationTime(double seconds) {
    record("MaxLocationTypeDisambiguationTime," + std::to_string(seconds));
}
QJMotionStateMediator_Type::WorkoutEvent QJWorkoutPredictor::currentSession() const {
    return fSession;
}
