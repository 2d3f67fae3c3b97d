#include "Daemon/Core/StandIns/QJVehicleConnectionNotifier.h"

#include "Daemon/Core/StandIns/QJStandInLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

using Type = QJVehicleConnectionNotifier_Type;

QJVehicleConnectionNotifier::QJVehicleConnectionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJStandInNotifier(universe, {{Type::kNotificationVehicleConnection, "VehicleConnection"}}) {}

void QJVehicleConnectionNotifier::setVehicleConnection(double startTime, double endTime,
                                                       const std::string& deviceId) {
    MutexLock lock(mutex());
    fConnection = {startTime, endTime, deviceId};
    if (startTime > 0 && endTime >= startTime)
        fInVehicle = {startTime, endTime};
    notifyClientsWithData(Type::kNotificationVehicleConnection, Type::NotificationData{startTime, endTime},
                          true);
}

QJVehicleConnectionRecord QJVehicleConnectionNotifier::mostRecentVehicleConnection() {
    MutexLock lock(mutex());
    return fConnection;
}

QJVehicleInterval QJVehicleConnectionNotifier::mostRecentInVehicle() {
    MutexLock lock(mutex());
    return fInVehicle;
}

QJVehicleConnectionNotifierAdapter::QJVehicleConnectionNotifierAdapter()
    : QJStandInNotifierAdapter(&QJVehicleConnectionNotifierProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

QJVehicleConnectionRecord QJVehicleConnectionNotifierAdapter::syncgetMostRecentVehicleConnection() {
    auto* notifier = adaptee();
    return notifier ? notifier->mostRecentVehicleConnection() : QJVehicleConnectionRecord{};
}

QJVehicleInterval QJVehicleConnectionNotifierAdapter::syncgetMostRecentInVehicle() {
    auto* notifier = adaptee();
    return notifier ? notifier->mostRecentInVehicle() : QJVehicleInterval{};
}

void QJVehicleConnectionNotifierRegisterService() {
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJVehicleConnectionNotifierAdapter>("QJVehicleConnectionNotifierAdapter");
    });
}

void QJStandInLogInvalidNotification(const char* service, int notification) {
    PVLOG_ERROR(QJStandInLog(), "%{public}s: invalid notification %{public}d", service, notification);
}
