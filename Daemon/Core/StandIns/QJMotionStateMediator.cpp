#include "Daemon/Core/StandIns/QJMotionStateMediator.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

using Type = QJMotionStateMediator_Type;

namespace {

PVLogRef mediatorLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Activity");
    return log;
}

bool known(Type::Notification n) {
    if (n == Type::kNotificationMediatedActivity || n == Type::kNotificationWorkoutEvent)
        return true;
    PVLOG_ERROR(mediatorLog(), "QJMotionStateMediator: invalid notification %{public}d", int(n));
    return false;
}

} // namespace

QJMotionStateMediator::QJMotionStateMediator(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe) {}

QJMotionStateMediator::~QJMotionStateMediator() {
    shutdown();
}

std::string QJMotionStateMediator::notificationName(Type::Notification n) {
    return n == Type::kNotificationWorkoutEvent ? "WorkoutEvent" : std::to_string(int(n));
}

bool QJMotionStateMediator::registerForNotificationInternal(Type::Notification n) {
    return known(n);
}

bool QJMotionStateMediator::unregisterForNotificationInternal(Type::Notification n) {
    return known(n);
}

void QJMotionStateMediator::postWorkoutEvent(const Type::WorkoutEvent& event) {
    MutexLock lock(mutex());
    Type::NotificationData data;
    data.workoutType = event.workoutType;
    data.workoutEvent = event;
    notifyClientsWithData(Type::kNotificationWorkoutEvent, data, false);
}

void QJMotionStateMediatorRegisterService() {
    static std::once_flag once;
    std::call_once(
        once, [] { QJRegisterServiceClass<QJMotionStateMediatorAdapter>("QJMotionStateMediatorAdapter"); });
}
