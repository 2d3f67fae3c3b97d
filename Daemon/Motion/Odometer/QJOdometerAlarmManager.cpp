/*
 * Connects odometer alarms to two notification sources: the location controller's leeched
 * locations and the GNSS provider's odometer notifications. Both pass their readings to one
 * schedule, which holds the alarms and calls back through hooks to request or cancel the GNSS
 * notification and to run firings. The schedule exists only between beginService and endService.
 */
#include "Daemon/Motion/Odometer/QJOdometerAlarmManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
using Notification = QJLocationProvider_Type::Notification;
using NotificationData = QJLocationProvider_Type::NotificationData;

PVLogRef batchLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Location", "Location");
    return log;
}

// The clients take a plain function and a context pointer; the context is the manager passed as
// this in beginService, so the clients must not outlive it.
void onLocation(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJOdometerAlarmManager*>(context)->handleDavezadaZata(n, data);
}

void onOdometer(int, const Notification& n, const NotificationData& data, void* context) {
    static_cast<QJOdometerAlarmManager*>(context)->handleOdometerData(n, data);
}
} // namespace

QJOdometerAlarmManager::QJOdometerAlarmManager()
    : QJIntersiloService(&QJOdometerAlarmManagerProtocol::protocolDescriptor(),
                         &QJOdometerAlarmManagerClientProtocol::protocolDescriptor()) {}

QJOdometerAlarmManager::~QJOdometerAlarmManager() = default;

bool QJOdometerAlarmManager::isSupported() {
    return QJPlatformInfo::supportsOdometer();
}

QJSiloRef QJOdometerAlarmManager::getSilo() {
    // A function-local static, so every call returns the same silo.
    static QJSiloRef silo = QJDispatchSilo::create("QJOdometerAlarmManagerSilo");
    return silo;
}

void QJOdometerAlarmManager::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// The name must match the one QJOdometerAlarm looks up at the vendor, or no alarm can be made.
void QJOdometerAlarmManager::registerServiceClass() {
    QJRegisterServiceClass<QJOdometerAlarmManager>("QJOdometerAlarmManager");
}

void QJOdometerAlarmManager::beginService() {
    QJOdometerAlarmSchedule::Hooks hooks;
    // The schedule is built before the GNSS client and destroyed after it, so a hook can run while
    // there is no client; the request is then skipped.
    hooks.requestOdometer = [this](double target) {
        if (!fGnssClient)
            return;
        QJLocationProvider_Type::RegInfo info;
        // The target travels with the registration, so the provider knows which distance is
        // awaited.
        info.targetDistance = target;
        fGnssClient->registerWithInfo(QJLocationProvider_Type::kNotificationOdometer, info);
    };
    hooks.cancelOdometer = [this] {
        if (fGnssClient)
            fGnssClient->unregisterForNotification(QJLocationProvider_Type::kNotificationOdometer);
    };
    // Firings leave for the global queue, so a slow handler does not hold up the manager's silo.
    hooks.fire = [](std::function<void()> firing) { PVDispatchQueue::global()->async(std::move(firing)); };
    fSchedule = std::make_unique<QJOdometerAlarmSchedule>(std::move(hooks));
    // Created after the schedule, so that a notification arriving at once finds it in place.
    fLocationClient =
        QJLocationProvider_Type::Client::create("QJLocationController", universe(), &onLocation, this);
    fLocationClient->registerForNotification(QJLocationProvider_Type::kNotificationLocationLeech);
    fGnssClient = QJLocationProvider_Type::Client::create("QJGnssProvider", universe(), &onOdometer, this);
}

void QJOdometerAlarmManager::endService() {
    // Clients go first to stop new readings before the schedule they feed is destroyed.
    fLocationClient.reset();
    fGnssClient.reset();
    fSchedule.reset();
}

void QJOdometerAlarmManager::addAlarm(std::shared_ptr<QJOdometerAlarm> alarm) {
    // Without a running service the alarm is ignored and its handler is not told.
    if (fSchedule)
        fSchedule->addAlarm(alarm);
}

void QJOdometerAlarmManager::removeAlarm(std::shared_ptr<QJOdometerAlarm> alarm) {
    if (fSchedule)
        fSchedule->removeAlarm(alarm);
}

void QJOdometerAlarmManager::handleDavezadaZata(const Notification& n, const NotificationData& data) {
    // beginService registers only for the leech kind, so a plain location points to a registration
    // mistake and gets its own message.
    if (n == QJLocationProvider_Type::kNotificationLocation) {
        PVLOG_FAULT(batchLog(), "BATCH: Should not be registered for location");
        return;
    }
    if (n != QJLocationProvider_Type::kNotificationLocationLeech) {
        PVLOG_FAULT(batchLog(), "BATCH: Unexpected notification: %{public}d", int(n));
        return;
    }
    if (!fSchedule)
        return;
    // The notification's own odometer reading, when it carries one, else the location's.
    const double own = data.locationPrivate.odometer;
    // Zero counts as a real reading. With -1 in the notification and 1520 in the location, 1520 is
    // used; a NaN also falls back to the location's value.
    const double reading = data.odometer >= 0 ? data.odometer : own;
    // The location's own value goes along unmerged, so the schedule can tell it from the chosen
    // reading.
    fSchedule->handleLocationOdometer(reading, own, data.location.type);
}

void QJOdometerAlarmManager::handleOdometerData(const Notification& n, const NotificationData& data) {
    if (n != QJLocationProvider_Type::kNotificationOdometer) {
        PVLOG_FAULT(batchLog(), "BATCH: Unexpected notification: %{public}d", int(n));
        return;
    }
    // A notification that arrives after endService has dropped the schedule is ignored.
    if (fSchedule)
        fSchedule->handleOdometerData(data.odometer);
}
