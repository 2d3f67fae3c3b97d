#include "Daemon/Core/StandIns/QJVehicleConnectionNotifier.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <mutex>

using Type = QJVehicleConnectionNotifier_Type;

namespace {

PVLogRef contextLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Context");
    return log;
}

bool known(Type::Notification n) {
    if (n == Type::kNotificationVehicleConnection)
        return true;
    PVLOG_ERROR(contextLog(), "QJVehicleConnectionNotifier: invalid notification %{public}d", int(n));
    return false;
}

} // namespace

QJVehicleConnectionNotifier::QJVehicleConnectionNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : Type::Notifier(Type::kServiceName, universe) {}

QJVehicleConnectionNotifier::~QJVehicleConnectionNotifier() {
    shutdown();
}

std::string QJVehicleConnectionNotifier::notificationName(Notification n) {
    return n == Type::kNotificationVehicleConnection ? "VehicleConnection" : std::to_string(int(n));
}

bool QJVehicleConnectionNotifier::registerForNotificationInternal(Notification n) {
    return known(n);
}

bool QJVehicleConnectionNotifier::unregisterForNotificationInternal(Notification n) {
    return known(n);
}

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
