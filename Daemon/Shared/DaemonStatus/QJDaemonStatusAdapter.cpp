#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"

#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

namespace {
PVLogRef statusLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "DaemonStatus");
    return log;
}
} // namespace

QJDaemonStatus::QJDaemonStatus(std::shared_ptr<QJIntersiloUniverse> universe)
    : QJNotifier("QJDaemonStatus", std::move(universe)) {}

std::string QJDaemonStatus::notificationName(QJDaemonStatus_Type::Notification n) {
    switch (n) {
    case QJDaemonStatus_Type::kNotificationLingerChanged:
        return "LingerChanged";
    case QJDaemonStatus_Type::kNotificationReachabilityChanged:
        return "ReachabilityChanged";
    case QJDaemonStatus_Type::kNotificationLinger:
        return "Linger";
    default:
        return "Notification" + std::to_string(n);
    }
}

bool QJDaemonStatus::registerForNotificationInternal(QJDaemonStatus_Type::Notification n) {
    if (n == QJDaemonStatus_Type::kNotificationLinger)
        setLingering(true);
    return true;
}

bool QJDaemonStatus::unregisterForNotificationInternal(QJDaemonStatus_Type::Notification n) {
    if (n == QJDaemonStatus_Type::kNotificationLinger)
        setLingering(false);
    return true;
}

// The notifier calls the hooks above holding its mutex, on its first registration and its last
// unregistration for 17, which is exactly when the linger state flips.
void QJDaemonStatus::setLingering(bool lingering) {
    MutexLock lock(mutex());
    fLingering = lingering;
    PVLOG_DEBUG(statusLog(), "{\"msg%{public}.0s\":\"linger state changed\", \"lingering\":%{public}hhd}", "",
                static_cast<char>(lingering));
    notifyClients(QJDaemonStatus_Type::kNotificationLingerChanged, false);
}

void QJDaemonStatus::setReachability(QJDaemonStatus_Type::Reachability reachability) {
    MutexLock lock(mutex());
    if (reachability == fReachability)
        return;
    fReachability = reachability;
    QJDaemonStatus_Type::NotificationData data;
    data.reachability = reachability;
    notifyClientsWithData(QJDaemonStatus_Type::kNotificationReachabilityChanged, data, true);
}

QJDaemonStatusAdapter::QJDaemonStatusAdapter()
    : QJNotifierServiceAdapter(&QJDaemonStatusProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The working object is torn down on its silo, wherever the adapter's last owner lets go.
QJDaemonStatusAdapter::~QJDaemonStatusAdapter() {
    if (fStatus)
        getSilo()->async([status = std::move(fStatus)] {});
}

QJSiloRef QJDaemonStatusAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJDaemonStatusSilo");
    return sSilo;
}

void QJDaemonStatusAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJDaemonStatusAdapter::beginService() {
    fStatus = std::make_shared<QJDaemonStatus>(universe());
    setAdaptedNotifier(fStatus.get());
}

void QJDaemonStatusAdapter::endService() {
    if (fStatus)
        fStatus->shutdown();
}

bool QJDaemonStatusAdapter::syncgetHasLingerClients() {
    return fStatus && fStatus->hasLingerClients();
}

int32_t QJDaemonStatusAdapter::syncgetReachability() {
    return fStatus ? fStatus->reachability() : QJDaemonStatus_Type::kReachabilityNone;
}

void QJDaemonStatusAdapter::setReachability(int32_t reachability) {
    if (fStatus)
        fStatus->setReachability(reachability);
}

void QJDaemonStatusAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJDaemonStatusAdapter>("QJDaemonStatusAdapter");
}
