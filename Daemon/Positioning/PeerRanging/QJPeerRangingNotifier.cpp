/*
 * Connects the ranging manager to the Wi-Fi service on one side and to the registered clients on
 * the other. Requests leave through synchronous service calls; a refused call goes straight back
 * into the manager as an error, which returns here as a client notification before the original
 * call has ended. Measurements and power changes arrive later through onWifiNotification. The
 * timeout timer holds a plain pointer to this object, so shutdown has to stop it.
 */
#include "Daemon/Positioning/PeerRanging/QJPeerRangingNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// Looked up for every call rather than stored; callers check for null.
std::shared_ptr<QJWifiServiceProtocol> wifiService(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return universe->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
}

} // namespace

// The manager and the Wi-Fi client receive this object while it is still being constructed. The
// manager's constructor only stores the reference, and must not call the delegate from there. The
// manager is declared first, so it exists before the client that feeds it. The timer starts with
// no fire date and no interval.
QJPeerRangingNotifier::QJPeerRangingNotifier(const std::shared_ptr<QJIntersiloUniverse>& universe)
    : QJPeerRangingNotifier_Type::Notifier(QJPeerRangingNotifier_Type::kServiceName, universe),
      // The device classes of the thresholds; none of them is a watch, and no hardware here has the
      // extended threshold.
      fManager(*this, QJPlatformInfo::isPhone(), QJPlatformInfo::isTablet(), QJPlatformInfo::isMediaPlayer(),
               false),
      fWifiClient(std::make_unique<QJWifiServiceClient>(universe, static_cast<QJWifiServiceClient::IReceiver*>(this))),
      fTimeoutTimer(std::make_unique<QJPersistentTimer>("PeerRangeRequestTimeout", &timerTrampoline, this,
                                                        kQJPersistentTimerNever, kQJPersistentTimerNever, 0.9,
                                                        universe->silo(), true)) {}

// Defined here because the header only forward-declares QJPersistentTimer, and unique_ptr needs
// the complete type to delete it.
QJPeerRangingNotifier::~QJPeerRangingNotifier() = default;

void QJPeerRangingNotifier::shutdown() {
    if (fTimeoutTimer) {
        // Stopped before the base class shuts down, as its callback uses this object. After the
        // reset a second shutdown skips this block and setTimeoutTimer does nothing.
        fTimeoutTimer->invalidate();
        fTimeoutTimer.reset();
    }
    QJPeerRangingNotifier_Type::Notifier::shutdown();
}

std::string QJPeerRangingNotifier::notificationName(Notification n) {
    return n == QJPeerRangingNotifier_Type::kNotificationPeerRanging ? "NotificationPeerRanging" : "";
}

// The first step that makes measurements flow: it subscribes to the Wi-Fi service's ranging
// notification. Other notifications are accepted too, with no effect on Wi-Fi.
bool QJPeerRangingNotifier::registerForNotificationInternal(Notification n) {
    if (n == QJPeerRangingNotifier_Type::kNotificationPeerRanging)
        registerForWifiRanging();
    return true;
}

bool QJPeerRangingNotifier::unregisterForNotificationInternal(Notification n) {
    if (n == QJPeerRangingNotifier_Type::kNotificationPeerRanging)
        unregisterForWifiRanging();
    return true;
}

void QJPeerRangingNotifier::onPeerRangingResults(const std::vector<QJPeerRangingResult>& results,
                                                 const std::vector<QJPeerRangingError>& errors) {
    QJPeerRangingNotifier_Type::NotificationData data;
    data.results = results;
    data.errors = errors;
    // Taken after the copies are made, so only the notifying itself runs under the mutex.
    MutexLock lock(mutex());
    notifyClientsWithData(QJPeerRangingNotifier_Type::kNotificationPeerRanging, data, false);
}

// A non-zero return from the service is a failure. The error path re-enters the manager while its
// requestRanging is still running, so the manager's state must already be consistent when it calls
// this.
void QJPeerRangingNotifier::startRanging(const std::vector<QJRangingPeerInternal>& peers, double timeout) {
    auto wifi = wifiService(universe());
    // No Wi-Fi service is a refusal like the Wi-Fi manager's: the peers hear of it.
    if (!wifi || wifi->syncgetStartRangingWithPeersAndTimeout(peers, timeout))
        fManager.onWifiError(kQJErrorDomainPrivate, kQJErrorPrivateRangingLowLevelError, peers);
}

// Failures are reported for withdrawals as well, so peers of a request that is being replaced or
// cancelled can still receive an error.
void QJPeerRangingNotifier::allowBeingRanged(const std::vector<QJRangingPeerInternal>& peers, bool enable) {
    auto wifi = wifiService(universe());
    if (!wifi || wifi->syncgetSetAllowBeingRangedEnable(peers, enable))
        fManager.onWifiError(kQJErrorDomainPrivate, kQJErrorPrivateRangingLowLevelError, peers);
}

void QJPeerRangingNotifier::setTimeoutTimer(double fireDate) {
    if (fTimeoutTimer)
        fTimeoutTimer->setNextFireDate(fireDate);
}

void QJPeerRangingNotifier::registerForWifiRanging() {
    fWifiClient->registerForNotification(QJWifiService_Type::kNotificationPeerRanging);
}

void QJPeerRangingNotifier::unregisterForWifiRanging() {
    fWifiClient->unregisterForNotification(QJWifiService_Type::kNotificationPeerRanging);
}

void QJPeerRangingNotifier::onWifiNotification(int, const QJWifiService_Type::Notification& n,
                                               const QJWifiService_Type::NotificationData& data) {
    switch (n) {
    case QJWifiService_Type::kNotificationPower:
        fManager.onWifiPower(data.power);
        break;
    case QJWifiService_Type::kNotificationPeerRanging:
        // With the error flag set, the results serve only to name the peers; their statuses and
        // measurements are not read. If there are none, the manager reports the error for every
        // peer of its current request.
        if (data.rangingError)
            fManager.onWifiError(kQJErrorDomainPrivate, kQJErrorPrivateRangingLowLevelError, data.rangeResults);
        else
            fManager.onWifiRangeMeasurements(data.rangeResults);
        break;
    default:
        break;
    }
}

// The context must be the exact QJPeerRangingNotifier pointer given to the timer in the
// constructor. The class has several bases, so a pointer to one of them passed as void* could cast
// back to a wrong address.
void QJPeerRangingNotifier::timerTrampoline(QJPersistentTimer*, void* context) {
    static_cast<QJPeerRangingNotifier*>(context)->onTimer();
}

void QJPeerRangingNotifier::onTimer() {
    // The manager has no lock of its own and relies on being called on this silo.
    universe()->silo()->assertInside();
    QJCallbackProfilerSetName("QJPeerRangingNotifier::onTimer");
    PVTraceActivity activity("QJ: QJPeerRangingNotifier::onTimer");
    PVLOG_DEBUG(QJPeerRangingLog(),
                "{\"msg%{public}.0s\":\"QJPeerRangingNotifier::onTimer\", \"event\":%{public, "
                "location:escape_only}s, \"this\":\"%{public}p\"}",
                "", "activity", static_cast<void*>(this));
    fManager.onTimerFired();
}
