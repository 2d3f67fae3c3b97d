/*
 * Creates the daemon status notifier when the service begins, feeds it network reachability and
 * values set by hand, and answers client queries from what it holds. The adapter keeps the
 * notifier in fStatus, while the network callback holds only a weak pointer to it. A change
 * travels from platform flags through reachabilityFromFlags into setReachability, which posts to
 * clients only when the value differs. Until beginService has run, queries fall back to false,
 * zero or no reachability, and the setters do nothing.
 */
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

// Sleep, wake and airplane mode have no case of their own, so they come out as "Notification"
// followed by their number.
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

// Accepts every notification; only a linger registration has a side effect, and that in turn posts
// LingerChanged to the clients.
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
    // The hooks arrive with this mutex already held, so taking it again relies on it being
    // recursive.
    MutexLock lock(mutex());
    fLingering = lingering;
    PVLOG_DEBUG(statusLog(), "{\"msg%{public}.0s\":\"linger state changed\", \"lingering\":%{public}hhd}", "",
                static_cast<char>(lingering));
    notifyClients(QJDaemonStatus_Type::kNotificationLingerChanged, false);
}

void QJDaemonStatus::setReachability(QJDaemonStatus_Type::Reachability reachability) {
    MutexLock lock(mutex());
    // Comparing and storing under one lock means two callers reporting the same new value post it
    // once, not twice.
    if (reachability == fReachability)
        return;
    fReachability = reachability;
    QJDaemonStatus_Type::NotificationData data;
    data.reachability = reachability;
    notifyClientsWithData(QJDaemonStatus_Type::kNotificationReachabilityChanged, data, true);
}

void QJDaemonStatus::setSleeping(bool sleeping) {
    MutexLock lock(mutex());
    if (sleeping == fSleeping)
        return;
    fSleeping = sleeping;
    // Calls with true, true, false post one sleep and then one wake: the repeated true has already
    // returned above.
    notifyClients(sleeping ? QJDaemonStatus_Type::kNotificationSleep : QJDaemonStatus_Type::kNotificationWake,
                  false);
}

QJDaemonStatusAdapter::QJDaemonStatusAdapter()
    : QJNotifierServiceAdapter(&QJDaemonStatusProtocol::protocolDescriptor(),
                               &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// The working object is torn down on its silo, wherever the adapter's last owner lets go.
QJDaemonStatusAdapter::~QJDaemonStatusAdapter() {
    // The move empties the member here, so nothing is left to release on this thread. The block
    // has no body because its only job is to carry the reference to the silo.
    if (fStatus)
        getSilo()->async([status = std::move(fStatus)] {});
}

QJSiloRef QJDaemonStatusAdapter::getSilo() {
    // One silo for the whole process, created on the first call and shared by every adapter.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJDaemonStatusSilo");
    return sSilo;
}

void QJDaemonStatusAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJDaemonStatusAdapter::beginService() {
    // Order matters: the base class is given a raw pointer, which fStatus must keep alive, and
    // following reachability uses fStatus without a null check.
    fStatus = std::make_shared<QJDaemonStatus>(universe());
    setAdaptedNotifier(fStatus.get());
    startFollowingReachability();
}

void QJDaemonStatusAdapter::endService() {
    // The network feed stops before the shutdown, so it is detached by the time the notifier
    // closes. fStatus stays set, and later queries still go to the same object.
    stopFollowingReachability();
    if (fStatus)
        fStatus->shutdown();
}

QJDaemonStatus_Type::Reachability
QJDaemonStatusAdapter::reachabilityFromFlags(PVNetworkReachabilityFlags flags) {
    // Reachability is tested first, so cellular-only flags on an unreachable route still give
    // none. Whatever is reachable and not cellular-only counts as Wi-Fi.
    if (!PVNetworkReachabilityIsReachable(flags))
        return QJDaemonStatus_Type::kReachabilityNone;
    return PVNetworkReachabilityIsCellularOnly(flags) ? QJDaemonStatus_Type::kReachabilityCellular
                                                      : QJDaemonStatus_Type::kReachabilityWifi;
}

// Runs on the service's silo. Changes are scheduled before the first read, so one that lands in between
// is not lost: it is delivered afterwards and, being the value already read, posts nothing.
void QJDaemonStatusAdapter::startFollowingReachability() {
    // Callbacks need a dispatch queue to run on, which only this kind of silo provides. With
    // another kind the service still runs, but reachability keeps its starting value unless it is
    // set by hand.
    auto dispatchSilo = std::dynamic_pointer_cast<QJDispatchSilo>(silo());
    if (!dispatchSilo) {
        PVLOG_ERROR(statusLog(), "{\"msg%{public}.0s\":\"no dispatch silo, reachability is not followed\"}",
                    "");
        return;
    }
    fNetworkReachability = PVNetworkReachability::createForDefaultRoute();
    // A weak pointer, so a late callback finds nothing and returns once the notifier is gone, and
    // the callback does not keep it alive.
    std::weak_ptr<QJDaemonStatus> weakStatus = fStatus;
    fNetworkReachability->setCallback([weakStatus](PVNetworkReachabilityFlags flags) {
        if (auto status = weakStatus.lock())
            status->setReachability(reachabilityFromFlags(flags));
    });
    fNetworkReachability->setDispatchQueue(dispatchSilo->queue());
    PVNetworkReachabilityFlags flags = 0;
    // If the flags can't be read, the stored value stays as it is until a callback brings one.
    if (fNetworkReachability->getFlags(flags))
        fStatus->setReachability(reachabilityFromFlags(flags));
}

void QJDaemonStatusAdapter::stopFollowingReachability() {
    // Null when following never started or has already stopped, which makes a repeated call
    // harmless.
    if (!fNetworkReachability)
        return;
    // Undoes the setup in reverse: queue, callback, then the object itself.
    fNetworkReachability->setDispatchQueue(nullptr);
    fNetworkReachability->setCallback(nullptr);
    fNetworkReachability.reset();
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

bool QJDaemonStatusAdapter::syncgetIsSleeping() {
    return fStatus && fStatus->isSleeping();
}

void QJDaemonStatusAdapter::fetchIsAirplaneModeEnabledWithReply(QJReply<void(bool)> reply) {
    QJDaemonStatus_Type::NotificationData last;
    // False covers both "off" and "nothing posted yet". The record is read only when the lookup
    // succeeded.
    const bool known =
        fStatus && fStatus->getLastNotificationData(QJDaemonStatus_Type::kNotificationAirplaneMode, last);
    reply(known && last.airplaneMode);
}

void QJDaemonStatusAdapter::fetchReachabilityWithReply(QJReply<void(int32_t)> reply) {
    reply(syncgetReachability());
}

void QJDaemonStatusAdapter::fetchIsBatteryConnectedWithReply(QJReply<void(bool)> reply) {
    reply(false);
}

void QJDaemonStatusAdapter::fetchWirelessModemClientCountWithReply(QJReply<void(int32_t)> reply) {
    reply(0);
}

void QJDaemonStatusAdapter::setSleeping(bool sleeping) {
    if (fStatus)
        fStatus->setSleeping(sleeping);
}
