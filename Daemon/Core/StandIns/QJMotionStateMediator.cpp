/*
 * Passes workout events on to registered clients and keeps no state of its own. Both notifications
 * are declared to the base, but only the workout event is posted here.
 */
#include "Daemon/Core/StandIns/QJMotionStateMediator.h"

#include "Daemon/Core/StandIns/QJStandInLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

using Type = QJMotionStateMediator_Type;

QJMotionStateMediator::QJMotionStateMediator(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJStandInNotifier(universe, {{Type::kNotificationMediatedActivity, "MediatedActivity"},
                                   {Type::kNotificationWorkoutEvent, "WorkoutEvent"}}) {}

void QJMotionStateMediator::postWorkoutEvent(const Type::WorkoutEvent& event) {
    MutexLock lock(mutex());
    Type::NotificationData data;
    // The type is copied to the top level as well as inside the event; the remaining fields of the
    // record keep their defaults.
    data.workoutType = event.workoutType;
    data.workoutEvent = event;
    notifyClientsWithData(Type::kNotificationWorkoutEvent, data, false);
}

void QJMotionStateMediatorRegisterService() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJMotionStateMediatorAdapter>("QJMotionStateMediatorAdapter"); });
}

// Only logs; refusing the notification is left to the caller.
void QJStandInLogInvalidNotification(const char* service, int notification) {
    PVLOG_ERROR(QJStandInLog(), "%{public}s: invalid notification %{public}d", service, notification);
}
