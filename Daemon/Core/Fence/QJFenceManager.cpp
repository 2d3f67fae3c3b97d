/*
 * Coordinates the authorization manager, which holds the fences, the monitor, which reports status
 * changes, and the download manager, which fetches their data. The constructor prepares settings
 * and timers; start() connects to the three and begins monitoring, after a delay or earlier when a
 * client manager notification forces it. addFence and removeFence only change the stored set:
 * monitoring follows from the notifications that the authorization manager sends back. Status
 * changes are filtered, sent to clients and kept for a while for clients that register late. One
 * mutex guards the state, and helpers ending in _nl expect it to be held.
 */
#include "Daemon/Core/Fence/QJFenceManager.h"

#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Fence/QJFenceMonitor.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVStringFormat.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <array>
#include <cmath>
#include <ctime>

using namespace QJFenceManager_Type;
using FMT = QJFenceManager_Type::Fence;

namespace {

// Cache entry that carries the last activity time from one run to the next: init() reads it as the
// stop time, and status changes and shutdown() write it.
constexpr const char* kLastActivityKey = "LastFenceActivityTimestamp";
constexpr const char* kPendingTransaction = "Pending geofence notification";
// Shared by the whole process and set in init(), so the most recently created manager decides.
bool gShowTriggerDialog = false;

// The exempt clients: applications by bundle identifier, the platform's own bundles by platform path
// (their keys are made below the root).
const std::array<const char*, 2> kExemptBundleIdentifiers = {"com.veltrix.taskminder",
                                                             "com.veltrix.friendmap"};
// The array size has to equal the number of entries. A larger one would leave null pointers at the
// end, which isExemptClientKey would then pass on.
const std::array<const char*, 5> kExemptPlatformBundles = {
    "/System/Library/PrivateFrameworks/Noticeboard.framework",
    "/System/Library/PrivateFrameworks/Pallink.framework",
    "/System/Library/LocationBundles/TaskminderAlerts.bundle",
    "/VeltrixInternal/Library/Frameworks/Robotix.framework",
    "/VeltrixInternal/Library/LocationBundles/Geoprobe.bundle",
};

// The bundle a fence is charged to: with bundleId A and on-behalf bundle B the key is B, with no
// on-behalf bundle it is A. Both the fence limit and the fine-fence buckets use it, so a service
// acting for several applications does not use up one shared allowance.
std::string clientKeyOf(const FMT& f) {
    return f.onBehalfBundleId.empty() ? f.bundleId : f.onBehalfBundleId;
}
// For log lines only. It leaves out the on-behalf bundle, so two different fences can give the
// same text.
std::string nameOf(const FMT& f) {
    return f.bundleId + "/" + f.identifier;
}

// The entry object lives until the body has returned, so the whole handler runs within its scope
// on the manager's silo.
template <class F> void enterManager(QJFenceManager* m, const char* name, F&& body) {
    QJNotificationEntry entry(name, *m->universe()->silo(), m);
    body();
}

// This and the functions below adapt plain callbacks to member calls. The context is the manager
// that created the client, so the clients must be gone before the manager is; shutdown() sees to
// that.
void onClient(int, const QJClientManager_Type::Notification& n,
              const QJClientManager_Type::NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceManager*>(context);
    enterManager(m, "QJFenceManager::onClientNotification", [&] { m->onClientNotification(n, d); });
}
void onMonitor(int, const QJFenceMonitor_Type::Notification& n,
               const QJFenceMonitor_Type::NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceManager*>(context);
    enterManager(m, "QJFenceManager::onMonitorNotification", [&] { m->onMonitorNotification(n, d); });
}
void onDownload(int, const QJFenceDataDownloadManager_Type::Notification& n,
                const QJFenceDataDownloadManager_Type::NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceManager*>(context);
    enterManager(m, "QJFenceManager::onDataDownloadNotification",
                 [&] { m->onDataDownloadNotification(n, d); });
}
void onAuthorization(int, const QJFenceAuthorizationManager_Type::Notification& n,
                     const QJFenceAuthorizationManager_Type::NotificationData& d, void* context) {
    auto* m = static_cast<QJFenceManager*>(context);
    enterManager(m, "QJFenceManager::onAuthorizationNotification",
                 [&] { m->onAuthorizationNotification(n, d); });
}
// The timer is created with the manager as its context, and shutdown() drops it for the same
// reason as the clients.
void onStart(QJPersistentTimer*, void* context) {
    auto* m = static_cast<QJFenceManager*>(context);
    enterManager(m, "QJFenceManager::onStartTimer", [&] { m->onStartTimer(); });
}

} // namespace

// Connections through which the other managers call back. clientManager exists from init() on,
// because its notification can force an early start; the other three stay null until start().
struct QJFenceManager::Clients {
    std::unique_ptr<QJClientManager_Type::Client> clientManager;
    std::unique_ptr<QJFenceMonitor_Type::Client> monitor;
    std::unique_ptr<QJFenceDataDownloadManager_Type::Client> download;
    std::unique_ptr<QJFenceAuthorizationManager_Type::Client> authorization;
};

// Adds the tokens earned since lastRefill, in whole intervals. The absolute difference means that
// a clock set back by a long way fills the bucket instead of blocking it until the old time comes
// round again.
void QJFenceManager::Bucket::refill(double now) {
    const double elapsed = std::fabs(now - lastRefill);
    if (elapsed < interval)
        return;
    // After capacity intervals the bucket is simply full. Handling this first also keeps the
    // multiplication below small after a long pause.
    if (elapsed >= interval * capacity) {
        tokens = capacity;
        lastRefill = now;
        return;
    }
    const auto n = static_cast<int64_t>(std::floor(elapsed / interval));
    tokens = static_cast<int32_t>(std::min<int64_t>(capacity, tokens + n * tokensPerRefill));
    // Advances by the intervals used, not to now, so a started interval is not lost. With an
    // interval of 60 and 150 seconds elapsed, two refills are credited, lastRefill moves by 120,
    // and the remaining 30 seconds count towards the next one.
    lastRefill += static_cast<double>(n) * interval;
}

// Each part can be supplied by the caller; what is missing is created here. The parts use
// this->universe() because the parameter has already been moved into the base class by then.
QJFenceManager::QJFenceManager(std::shared_ptr<QJIntersiloUniverse> universe, Parts parts)
    : QJFenceManager_Type::Notifier("FenceManager", std::move(universe)),
      fAuthorization(parts.authorization ? std::move(parts.authorization)
                                         : std::make_unique<QJFenceAuthorizationManager>(this->universe())),
      fMonitor(parts.monitor ? std::move(parts.monitor) : std::make_unique<QJFenceMonitor>(this->universe())),
      fDownload(parts.download ? std::move(parts.download)
                               : std::make_unique<QJFenceDataDownloadManager>(this->universe())),
      fLaunchApplication(std::move(parts.launchApplication)), fClients(std::make_unique<Clients>()) {
    if (!fLaunchApplication) {
        // The lambda holds the universe and not the manager. The service is looked up at each
        // launch, and when it is not enabled the request is dropped without a message.
        auto u = this->universe();
        fLaunchApplication = [u](const std::string& bundleId) {
            auto vendor = u->vendor();
            if (!vendor->isServiceEnabled("QJApplicationLifecycleManager"))
                return;
            if (auto proxy = vendor->proxyForService<QJApplicationLifecycleManagerProtocol>(
                    "QJApplicationLifecycleManager"))
                proxy->launchApplication(bundleId);
        };
    }
    // Held throughout init(), so a callback from the client or timers created there waits until
    // setup is complete.
    MutexLock lock(mutex());
    init();
}

QJFenceManager::~QJFenceManager() {
    // Does nothing if the owner has already called shutdown(). The pending entries are cleared
    // afterwards, which releases the transactions they hold.
    shutdown();
    MutexLock lock(mutex());
    fPendingNotifications.clear();
}

// Runs once, from the constructor, with the mutex held. Nothing is monitored yet when it returns.
void QJFenceManager::init() {
    auto settings = QJDaemonSettings::instance();
    if (settings->getExact("FenceStartDelay", fStartDelay))
        QJ_FENCE_DEFAULT("Overriding fence start delay to %{private}.2f", fStartDelay);
    bool show = false;
    settings->getExact("FenceShowTriggerDialog", show);
    gShowTriggerDialog = show;
    QJ_FENCE_DEFAULT("setting FenceStartShowDialog to %{private}d", show);
    const double now = PVAbsoluteTimeGetCurrent();
    auto* cache = QJDaemonCache::instance();
    // A cached value tells when the previous run was last active, so fStartTime - fStopTime
    // approximates how long monitoring was interrupted. Without one both times are now, the gap is
    // 0, and fenceStatusChanged treats the run as having no interruption.
    if (!cache->get(kLastActivityKey, fStopTime)) {
        fStopTime = now;
        cache->set(kLastActivityKey, now);
    }
    cache->store();
    fStartTime = now;
    fClients->clientManager = QJClientManager_Type::Client::create(&onClient, this, universe());
    // Registered here and not in start(), because this notification is itself a way to trigger
    // start() before the timer fires.
    fClients->clientManager->registerForNotification(
        QJClientManager_Type::kNotificationKeepAppsUpToDateChanged);
    // A single shot, fStartDelay after construction. If start() has run by then, the timer's call
    // finds fStarted set and returns.
    fStartTimer = std::make_unique<QJPersistentTimer>("FenceManagerStart", &onStart, this, now + fStartDelay,
                                                      kQJPersistentTimerNever, 0.9, universe()->silo(), true);
    // The code copes without this timer: expired entries then go only when a client registers for
    // entries or exits.
    fPendingTimer = universe()->silo()->newTimer();
    if (fPendingTimer)
        fPendingTimer->setHandler([this] {
            // The sweep erases what has expired and then arms the timer for the oldest entry left,
            // so one timer serves all entries.
            MutexLock l(mutex());
            erasePendingOlderThan(PVAbsoluteTimeGetCurrent());
            schedulePendingSweep();
        });
}

// Logs the fault before asserting, so the log has a line even where the assertion ends the
// process.
void QJFenceManager::assertOwned() {
    if (!mutex().__assertOwned()) {
        QJ_FENCE_FAULT("ZIV assertion failed");
        PV_ASSERT((mutex()).__assertOwned());
    }
}

std::string QJFenceManager::notificationName(QJFenceManager_Type::Notification n) {
    return std::to_string(static_cast<int>(n));
}

void QJFenceManager::start() {
    // onClientNotification calls this with the mutex already held, so the mutex has to allow the
    // same thread to lock it again.
    MutexLock lock(mutex());
    if (fStarted) {
        QJ_FENCE_DEFAULT("Fence: Already started fence monitoring");
        return;
    }
    // A start timer callback that was waiting for the mutex during shutdown() must not bring the
    // connections back.
    if (fShutdown)
        return;
    QJ_FENCE_DEFAULT("Fence: Starting fence monitoring");
    // Set before the work below, so a start() triggered along the way returns at once.
    fStarted = true;
    fClients->clientManager->registerForNotification(
        QJClientManager_Type::kNotificationLocationServicesEnabledStatus);
    fClients->monitor = QJFenceMonitor_Type::Client::create(*fMonitor, &onMonitor, this, universe());
    fClients->monitor->registerForNotification(QJFenceMonitor_Type::kNotificationFenceStatusChanged);
    fClients->monitor->registerForNotification(QJFenceMonitor_Type::kNotificationFenceDownloadRequest);
    fClients->download =
        QJFenceDataDownloadManager_Type::Client::create(*fDownload, &onDownload, this, universe());
    for (auto n : {QJFenceDataDownloadManager_Type::kNotificationDataDownloaded,
                   QJFenceDataDownloadManager_Type::kNotificationDataDownloadFailure,
                   QJFenceDataDownloadManager_Type::kNotificationDataDownloadInvalidated})
        fClients->download->registerForNotification(n);
    fClients->authorization =
        QJFenceAuthorizationManager_Type::Client::create(*fAuthorization, &onAuthorization, this, universe());
    for (auto n : {QJFenceAuthorizationManager_Type::kNotificationFencesAdded,
                   QJFenceAuthorizationManager_Type::kNotificationFencesRemoved,
                   QJFenceAuthorizationManager_Type::kNotificationFenceReset})
        fClients->authorization->registerForNotification(n);
    // Comes last, so that status changes and downloads caused by the first fences already find
    // their callbacks registered.
    startMonitoringAllFences_nl();
}

// Can be called more than once; later calls return at the flag. There is no way back, since
// start() refuses once fShutdown is set.
void QJFenceManager::shutdown() {
    MutexLock lock(mutex());
    if (fShutdown)
        return;
    fShutdown = true;
    QJDaemonCache::instance()->set(kLastActivityKey, PVAbsoluteTimeGetCurrent());
    QJ_FENCE_DEFAULT("Fence: QJFenceManager, shutdown");
    // The connections go before the managers they belong to are shut down, so nothing those
    // managers send while closing reaches this object.
    fClients->clientManager.reset();
    fClients->monitor.reset();
    fClients->download.reset();
    fClients->authorization.reset();
    fMonitor->shutdown();
    fDownload->shutdown();
    fAuthorization->shutdown();
    fStartTimer.reset();
    if (fPendingTimer) {
        // The handler captures this object, so the timer is invalidated and its scheduler told
        // before the pointer is dropped.
        fPendingTimer->invalidate();
        fPendingTimer->updateScheduler();
        fPendingTimer.reset();
    }
    QJFenceManager_Type::Notifier::shutdown();
}

void QJFenceManager::onStartTimer() {
    start();
}

// ---------------------------------------------------------------- monitoring sets

void QJFenceManager::startMonitoringAllFences_nl() {
    // The list contains only fences whose clients are authorized at this moment. Others are picked
    // up by a later reset or added notification.
    assertOwned();
    QJ_FENCE_DEFAULT("Fence: startMonitoringAllFences_nl");
    std::vector<FMT> fences;
    fAuthorization->getAuthorizedFences(fences);
    fAuthorization->updateAuthorizedClients();
    QJ_FENCE_DEFAULT("Starting to monitor all %{public}ld authorized fences",
                     static_cast<long>(fences.size()));
    startMonitoringFences_nl(fences);
}

void QJFenceManager::resetFenceMonitoring_nl() {
    // Stops everything in both managers and begins again from the current authorized list, so a
    // fence that has lost its authorization is not restarted. The fences go back as a list
    // straight from the store, without passing through the fine-fence buckets.
    assertOwned();
    QJ_FENCE_DEFAULT("Fence: resetFenceMonitoring_nl");
    fMonitor->stopMonitoringAllFences();
    fDownload->removeAllFencesForDataDownload();
    startMonitoringAllFences_nl();
}

// The monitor and the download manager are given the same list here and in
// stopMonitoringFences_nl. Changing one without the other would leave data fetched for unmonitored
// fences, or fences monitored without their data.
void QJFenceManager::startMonitoringFences_nl(const std::vector<FMT>& fences) {
    assertOwned();
    QJ_FENCE_DEFAULT("Fence: startMonitoringFences_nl");
    fMonitor->startMonitoringFences(fences);
    fDownload->addFencesForDataDownload(fences);
}

// Counterpart of startMonitoringFences_nl. Fences that were removed or are no longer wanted leave
// both managers together.
void QJFenceManager::stopMonitoringFences_nl(const std::vector<FMT>& fences) {
    assertOwned();
    QJ_FENCE_DEFAULT("Fence: stopMonitoringFences_nl");
    fMonitor->stopMonitoringFences(fences);
    fDownload->removeFencesForDataDownload(fences);
}

// ---------------------------------------------------------------- adding, removing, state

bool QJFenceManager::isExemptClientKey(const std::string& key) {
    // Identifiers must match in full, letter for letter. Platform bundles are compared by a
    // helper, since their keys are not simply the listed paths.
    for (const char* exempt : kExemptBundleIdentifiers)
        if (key == exempt)
            return true;
    for (const char* exempt : kExemptPlatformBundles)
        if (QJClientKeyIsPlatformBundle(key, exempt))
            return true;
    return false;
}

void QJFenceManager::sendToAll(QJFenceManager_Type::Notification n,
                               const QJFenceManager_Type::NotificationData& data) {
    notifyClientsWithData(n, data, false);
}

// Checks a client's fence and stores it, then sends exactly one outcome to clients: completed when
// it returns true, failure when it returns false. Checks run from the radius over the client limit
// and platform support to the coordinate and the monitor's own test, and the first that fails
// decides. Monitoring is not started here.
bool QJFenceManager::addFence(const FMT& fence) {
    MutexLock lock(mutex());
    QJFenceManager_Type::NotificationData data;
    data.fence = fence;
    data.alternateFence = fence;
    // The same fence with the fine radius, which canPerformMonitoringForFence receives beside the
    // original. It travels in the notification data as well.
    data.alternateFence.distance = kFineFenceRadius;
    FMT stored;
    const bool exists =
        fAuthorization->getFence(fence.identifier, fence.bundleId, fence.onBehalfBundleId, stored);
    // An unchanged fence counts as success without touching the store, so its key, status and
    // monitoring carry on undisturbed. The numbers are compared exactly: the slightest difference
    // in a coordinate makes it a replacement. NaN never equals itself, so such a fence goes on to
    // the radius check.
    if (exists && stored.latitude == fence.latitude && stored.longitude == fence.longitude &&
        stored.distance == fence.distance && stored.effectiveDistance == fence.effectiveDistance &&
        stored.monitorFlags == fence.monitorFlags && stored.referenceFrame == fence.referenceFrame) {
        QJ_FENCE_DEFAULT("Fence:Add sending kNotificationFenceSetupCompleted - existed, fence, %{private}s",
                         data.fence.description().c_str());
        sendToAll(kNotificationFenceSetupCompleted, data);
        return true;
    }
    // The radius and accuracy come from a client: NaN passes every comparison below (and the store
    // would keep it as NULL), so anything but a finite radius of 0 or more is refused here.
    const bool radiusValid = std::isfinite(fence.distance) && fence.distance >= 0 &&
                             std::isfinite(fence.effectiveDistance) && fence.effectiveDistance >= 0;
    const std::string key = clientKeyOf(fence);
    bool ok = false;
    // Tells whether the general message after the chain is still needed. Branches that have logged
    // a precise reason of their own for bad input clear it.
    bool logCannot = true;
    if (!radiusValid) {
        QJ_FENCE_DEFAULT("Not adding fence %{private}s/%{private}s because radius is invalid",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        logCannot = false;
    } else if (!isExemptClientKey(key) && [&] {
                   std::vector<FMT> all;
                   // Counts against the client key, so fences set up on behalf of a bundle use up
                   // that bundle's limit and not that of the requester.
                   fAuthorization->getAllFencesForBundle(key, all);
                   // A replacement is counted without the fence it replaces.
                   size_t count = all.size() - (exists ? 1 : 0);
                   // A client that already holds kMaxFencesPerClient fences can still move or
                   // resize one, since its count is then one below the limit, but it cannot add
                   // another. Returning true selects the empty branch below, which leaves ok
                   // false.
                   if (count >= static_cast<size_t>(kMaxFencesPerClient)) {
                       QJ_FENCE_DEFAULT("Fence: fence not added, too many fences, %{private}s, %{private}lu, "
                                        "%{private}u",
                                        nameOf(fence).c_str(), static_cast<unsigned long>(count),
                                        static_cast<unsigned>(kMaxFencesPerClient));
                       return true;
                   }
                   return false;
               }()) {
    } else if (!(QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderFence)) {
        QJ_FENCE_DEFAULT(
            "Fence: monitoring is not supported on this platform; not adding fence %{private}s/%{private}s",
            fence.bundleId.c_str(), fence.identifier.c_str());
    } else if (!QJCommonIsValidLatLon(fence.latitude, fence.longitude)) {
        QJ_FENCE_DEFAULT("Not adding fence %{private}s/%{private}s because coordinate is invalid",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        logCannot = false;
    } else if (QJFenceMonitor::canPerformMonitoringForFence(fence, data.alternateFence)) {
        QJ_FENCE_DEFAULT("Fence: canPerformMonitoringForFence is true, fence, %{private}s",
                         nameOf(fence).c_str());
        QJ_FENCE_DEFAULT("Fence: Adding fence %{private}s/%{private}s <%{private}+.8f,%{private}+.8f>",
                         fence.bundleId.c_str(), fence.identifier.c_str(), fence.latitude, fence.longitude);
        // The stored fence of the same identity goes only now that its replacement is accepted.
        if (exists)
            fAuthorization->removeFence(stored);
        // The removal has to come first, because the primary key of the store refuses a second row
        // with the same bundle, name and on-behalf bundle.
        ok = fAuthorization->addFence(fence);
        logCannot = false;
    }
    if (!ok && logCannot)
        QJ_FENCE_DEFAULT("Fence: canPerformMonitoringForFence is false, fence, %{private}s",
                         nameOf(fence).c_str());
    if (ok) {
        QJ_FENCE_DEFAULT("Fence:Add sending kNotificationFenceSetupCompleted, fence, %{private}s",
                         data.fence.description().c_str());
        sendToAll(kNotificationFenceSetupCompleted, data);
    } else {
        QJ_FENCE_DEFAULT("Fence:Fail sending kNotificationFenceFailure, fence, %{private}s",
                         data.fence.description().c_str());
        sendToAll(kNotificationFenceFailure, data);
    }
    return ok;
}

bool QJFenceManager::removeFence(const FMT& fence) {
    MutexLock lock(mutex());
    QJ_FENCE_DEFAULT("Fence:Remove fence %{public}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    // Only the stored fence goes here; monitoring stops when the removed notification arrives in
    // onAuthorizationNotification.
    return fAuthorization->removeFence(fence);
}

// Answers through one notification instead of a return value: the state, not authorized, or
// failure. Failure covers both an unregistered fence and one for which the monitor has no valid
// status; only the log tells the two apart.
void QJFenceManager::requestRegionState(const FMT& fence) {
    MutexLock lock(mutex());
    bool registered = false, authorized = false;
    fAuthorization->isFenceAuthorized(fence, registered, authorized);
    QJ_FENCE_DEFAULT(
        "Fence: requestRegionState, %{private}s/%{private}s, registered, %{public}d, authorized, "
        "%{public}d",
        fence.bundleId.c_str(), fence.identifier.c_str(), registered, authorized);
    QJFenceManager_Type::NotificationData data;
    data.fence = fence;
    // The monitor is asked only about a fence that is registered and authorized. Otherwise Invalid
    // is filled in, and the branches below choose the reply from the two flags.
    data.status = registered && authorized ? fMonitor->requestRegionState(fence) : Invalid;
    if (registered && authorized && data.status != Invalid) {
        QJ_FENCE_DEFAULT(
            "Fence: requestRegionState, fence, %{private}s/%{private}s, status, %{private}d, %{private}s",
            fence.bundleId.c_str(), fence.identifier.c_str(), data.status, fenceStatusToString(data.status));
        sendToAll(kNotificationRegionStateRequest, data);
    } else if (registered && !authorized) {
        QJ_FENCE_DEFAULT("Fence: requestRegionState, fence, %{private}s/%{private}s, not authorized",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        sendToAll(kNotificationFenceNotAuthorized, data);
    } else if (registered) {
        QJ_FENCE_DEFAULT("Fence: requestRegionState, fence, %{private}s/%{private}s, error.",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        sendToAll(kNotificationFenceFailure, data);
    } else {
        QJ_FENCE_DEFAULT("Fence: requestRegionState, fence, %{private}s/%{private}s, not registered",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        sendToAll(kNotificationFenceFailure, data);
    }
}

bool QJFenceManager::hasMonitoredFences(const std::string& bundleId) {
    MutexLock lock(mutex());
    return fAuthorization->hasMonitoredFences(bundleId);
}

void QJFenceManager::getFencesForBundle(const std::string& key, std::vector<FMT>& out) {
    MutexLock lock(mutex());
    fAuthorization->getFencesForBundle(key, out);
}

void QJFenceManager::getAllFencesForBundle(const std::string& bundleId, std::vector<FMT>& out) {
    MutexLock lock(mutex());
    fAuthorization->getAllFencesForBundle(bundleId, out);
}

bool QJFenceManager::isAuthorized(const std::string& bundleId, const std::string& onBehalfBundleId) {
    MutexLock lock(mutex());
    return fAuthorization->isAuthorized(bundleId, onBehalfBundleId);
}

// ---------------------------------------------------------------- notifications of the members

void QJFenceManager::onAuthorizationNotification(
    int32_t n, const QJFenceAuthorizationManager_Type::NotificationData& d) {
    // The authorization manager decides which fences exist; this handler carries its decisions
    // over to the monitor and the download manager. Unknown notifications are ignored.
    MutexLock lock(mutex());
    switch (n) {
    case QJFenceAuthorizationManager_Type::kNotificationFenceReset:
        QJ_FENCE_DEFAULT("Got fence reset notification");
        resetFenceMonitoring_nl();
        break;
    case QJFenceAuthorizationManager_Type::kNotificationFencesRemoved:
        QJ_FENCE_DEFAULT("Got fence removal notification for %{public}ld fences",
                         static_cast<long>(d.fences.size()));
        stopMonitoringFences_nl(d.fences);
        break;
    case QJFenceAuthorizationManager_Type::kNotificationFencesAdded: {
        QJ_FENCE_DEFAULT("Got fence addition notification for %{public}ld fences",
                         static_cast<long>(d.fences.size()));
        const double now = PVAbsoluteTimeGetCurrent();
        std::vector<FMT> list;
        for (const auto& fence : d.fences) {
            // Authorization is asked again per fence, so one list may mix clients that are allowed
            // and clients that are not. A refused fence is only skipped: it stays stored.
            if (!fAuthorization->isAuthorized(fence.bundleId, fence.onBehalfBundleId)) {
                QJ_FENCE_DEFAULT("Fence [%{public}s]/%{public}s/%{private}s is not authorized",
                                 fence.onBehalfBundleId.c_str(), fence.bundleId.c_str(),
                                 fence.identifier.c_str());
                continue;
            }
            QJ_FENCE_DEFAULT("Fence [%{public}s]/%{public}s/%{private}s is authorized",
                             fence.onBehalfBundleId.c_str(), fence.bundleId.c_str(),
                             fence.identifier.c_str());
            // From here on fences must carry a key, and a missing one is a programming error, not
            // bad input: it is logged and then asserted.
            if (!fence.hasFenceKey()) {
                QJ_FENCE_FAULT("onAuthorizationNotification fence without key");
                PV_ASSERT(fence.hasFenceKey());
            }
            // Ordinary fences pass freely; only fine ones use up tokens.
            if (!fence.isFine()) {
                list.push_back(fence);
                continue;
            }
            // The first fine fence of a client creates its bucket through operator[], and refill
            // then brings it up to date before it is read.
            Bucket& bucket = fBuckets[clientKeyOf(fence)];
            bucket.refill(now);
            // A full bucket earns nothing, so its interval starts when a token is taken. With an
            // interval of 60, lastRefill at 100 and use at 150, the spent token returns at 210;
            // without this line it would return at 160, after only 10 seconds.
            if (bucket.tokens == bucket.capacity)
                bucket.lastRefill = now;
            // Being over the rate does not reject the fence. It is still monitored, but as a copy
            // marked throttled, and the caller's list stays unchanged.
            if (bucket.tokens < 1) {
                FMT copy = fence;
                copy.throttled = true;
                QJ_FENCE_DEFAULT(
                    "#Warning throttle fine fence usage by client [%{public}s]/%{public}s, %{private}s",
                    fence.onBehalfBundleId.c_str(), fence.bundleId.c_str(), copy.description().c_str());
                list.push_back(copy);
            } else {
                --bucket.tokens;
                list.push_back(fence);
            }
        }
        // All accepted fences go over in one call, throttled and unthrottled together, in the
        // order of the notification.
        startMonitoringFences_nl(list);
        break;
    }
    default:
        break;
    }
}

// Drops buckets unused for longer than it takes to fill them, which keeps the map from growing
// with each client ever seen. With an interval of 60 and a capacity of 4 that is more than 240
// seconds, after which refill would have reset the bucket to full anyway.
void QJFenceManager::maintenanceActiveRateLimiters() {
    const double now = PVAbsoluteTimeGetCurrent();
    const size_t before = fBuckets.size();
    for (auto it = fBuckets.begin(); it != fBuckets.end();) {
        if (std::fabs(now - it->second.lastRefill) > it->second.interval * it->second.capacity) {
            QJ_FENCE_DEFAULT("Fence: erasing dormant bucket %{private}s", it->first.c_str());
            // erase returns the next element, so the loop advances only in the other branch.
            it = fBuckets.erase(it);
        } else {
            ++it;
        }
    }
    QJ_FENCE_DEFAULT("Fence: Number of buckets,%{public}lu,%{public}lu", static_cast<unsigned long>(before),
                     static_cast<unsigned long>(fBuckets.size()));
}

void QJFenceManager::onDataDownloadNotification(int32_t n,
                                                const QJFenceDataDownloadManager_Type::NotificationData& d) {
    // Keeps the stored download times in step with the download manager: all are cleared on
    // invalidation, one is cleared on failure, and one is set to now on success.
    MutexLock lock(mutex());
    const FMT& f = d.fence;
    switch (n) {
    case QJFenceDataDownloadManager_Type::kNotificationDataDownloadInvalidated:
        QJ_FENCE_DEFAULT("Fence: Got data download invalidated notification");
        fAuthorization->markDataDownloadInvalid();
        break;
    case QJFenceDataDownloadManager_Type::kNotificationDataDownloadFailure:
        QJ_FENCE_DEFAULT(
            "#Warning Fence: Got data download failure notification for [%{public}s]/%{private}s/%{private}s",
            f.onBehalfBundleId.c_str(), f.bundleId.c_str(), f.identifier.c_str());
        // A time of 0 is the same mark that invalidation leaves, so a failed download is not
        // recorded as a recent one.
        fAuthorization->lastDownloadTimeChanged(f.bundleId, f.onBehalfBundleId, f.identifier, 0);
        break;
    case QJFenceDataDownloadManager_Type::kNotificationDataDownloaded:
        QJ_FENCE_DEFAULT("Fence: Got data downloaded notification for [%{public}s]/%{public}s/%{private}s",
                         f.onBehalfBundleId.c_str(), f.bundleId.c_str(), f.identifier.c_str());
        fAuthorization->lastDownloadTimeChanged(f.bundleId, f.onBehalfBundleId, f.identifier,
                                                PVAbsoluteTimeGetCurrent());
        // Later downloads serve as a recurring moment for tidying the buckets, which have no timer
        // of their own.
        if (!d.isFirstDownload)
            maintenanceActiveRateLimiters();
        // The monitor is told after the new download time has been recorded, so it does not act on
        // the data while the store still holds the old time.
        fMonitor->handleMonitoringDataChanged(f);
        break;
    default:
        break;
    }
}

void QJFenceManager::onMonitorNotification(int32_t n, const QJFenceMonitor_Type::NotificationData& d) {
    // Status changes go through the filter in fenceStatusChanged. Download requests are handed
    // straight on, which lets the monitor obtain fresh data without knowing the download manager.
    MutexLock lock(mutex());
    if (n == QJFenceMonitor_Type::kNotificationFenceStatusChanged)
        fenceStatusChanged(d.fence, d.status, d.location);
    else if (n == QJFenceMonitor_Type::kNotificationFenceDownloadRequest)
        fDownload->refreshDataForFence(d.fence);
}

void QJFenceManager::onClientNotification(int32_t n, const QJClientManager_Type::NotificationData& d) {
    MutexLock lock(mutex());
    // Locks the mutex a second time inside start(). When monitoring already runs, the call only
    // logs a line.
    if (n == QJClientManager_Type::kNotificationKeepAppsUpToDateChanged) {
        QJ_FENCE_DEFAULT("Fence: Reauthorization requested, forcing start.");
        start();
    } else if (n == QJClientManager_Type::kNotificationLocationServicesEnabledStatus) {
        // These two times feed the gap test in fenceStatusChanged. Services switched off at 1000
        // and on again at 4000 leave a gap of 3000 seconds.
        if (d.second != 0)
            fStartTime = PVAbsoluteTimeGetCurrent();
        else
            fStopTime = PVAbsoluteTimeGetCurrent();
        fDownload->checkDownloadState();
        fDownload->rescheduleDownloadTimer();
        QJ_FENCE_DEFAULT(
            "Got kNotificationLocationServicesStatus, enabled, %{public}d, StopTime, %{public}.1lf, "
            "StartTime, %{public}.1lf",
            d.second, fStopTime, fStartTime);
    } else {
        QJ_FENCE_DEFAULT("#Warning Got unknown client notification %{public}d", n);
    }
}

// ---------------------------------------------------------------- entries and exits

void QJFenceManager::fenceStatusChanged(const FMT& fence, int32_t status, const QJDaemonLocation& location) {
    assertOwned();
    const double now = PVAbsoluteTimeGetCurrent();
    // Recorded before the authorization test, so a change for an unauthorized fence also counts as
    // activity when the next run works out its stop time.
    QJDaemonCache::instance()->set(kLastActivityKey, now);
    if (!fAuthorization->isAuthorized(fence.bundleId, fence.onBehalfBundleId)) {
        QJ_FENCE_DEFAULT(
            "Fence: fence, %{private}s, new status, %{private}s, bundleId, %{private}s, not authorized, "
            "avoiding notification",
            fence.identifier.c_str(), fenceStatusToString(status), fence.bundleId.c_str());
        return;
    }
    const double age = now - fence.timestamp;
    // A fence whose status was known before is always reported. A first status is reported only if
    // it is Inside, the gap was at least 1800 seconds, services have run for 600 and the fence is
    // at least 300 old. With stop 1000, start 4000, now 4700 and a fence from 4300 the values are
    // 3000, 700 and 400, so the entry is sent. A newly added fence around the current position
    // stays quiet.
    const bool issue =
        fence.lastStatus != Unknown || (std::fabs(fStartTime - fStopTime) >= 1800 &&
                                        std::fabs(now - fStartTime) >= 600 && age >= 300 && status == Inside);
    QJ_FENCE_DEFAULT(
        "Fence:Status fence, %{private}s, status, %{private}s, isIssueNotification, %{public}d, fenceAge, "
        "%{public}.1lf, StopTime, %{private}.1lf, StartTime, %{private}.1lf",
        fence.identifier.c_str(), fenceStatusToString(status), issue, age, fStopTime, fStartTime);
    if (issue)
        notifyFenceStatusChanged(fence, status, location);
}

void QJFenceManager::notifyFenceStatusChanged(const FMT& fence, int32_t status,
                                              const QJDaemonLocation& location) {
    // Only Inside and Outside lead to a notification. Unknown is dropped silently, and any other
    // value is logged.
    assertOwned();
    if (status == Inside || status == Outside) {
        // The application is launched only after the event has been queued and sent, so a client
        // that registers once it is running can still be given the event. The launched bundle is
        // the one that asked for the fence, not the on-behalf bundle.
        if (sendFenceStatusNotification(fence, status, location, -1) && fLaunchApplication)
            fLaunchApplication(fence.bundleId);
        if (gShowTriggerDialog && QJCommonLogShowUIEnabled())
            showTriggerNotice(fence, status, location);
    } else if (status != Unknown) {
        QJ_FENCE_DEFAULT("#Warning Unknown fence status");
    }
}

void QJFenceManager::showTriggerNotice(const FMT& fence, int32_t status, const QJDaemonLocation& location) {
    const double now = PVAbsoluteTimeGetCurrent();
    // Absolute time starts 978307200 seconds after the Unix epoch, so that offset is added before
    // the C library is used.
    const time_t unix = static_cast<time_t>(now + 978307200.0);
    struct tm local {};
    localtime_r(&unix, &local);
    const double dist = fDistanceCalc.calculateDistanceBetweenCoordinates(
        location.coordinate.latitude, location.coordinate.longitude, fence.latitude, fence.longitude, 0);
    // tm_mon counts from 0, hence the + 1 in the date. The last figure, printed as lat, is the
    // number of seconds since the fence's changeTime and not a latitude.
    const std::string text = PVStringWithFormat(
        "Fence %s detected\n name: \"%s\"\n bundle: %s\n rad: %.1lf\n location: %s %+.8lf,%+.8lf\n "
        "acc:±%.2lfm "
        "dist: %.1lf \n date: %ld/%ld, %ld:%ld:%ld\n time: %.2lf lat: %.1lf",
        status == Inside ? "ENTER" : "EXIT", fence.identifier.c_str(), fence.bundleId.c_str(),
        fence.effectiveDistance, QJLocationTypeToString(location.type), location.coordinate.latitude,
        location.coordinate.longitude, location.horizontalAccuracy, dist, long(local.tm_mon + 1),
        long(local.tm_mday), long(local.tm_hour), long(local.tm_min), long(local.tm_sec), now,
        now - fence.changeTime);
    QJCommonDisplayUserNotice("Fence Trigger", text.c_str());
}

// A negative client means a new event: it is queued and sent to everyone. A client number means a
// replay to that one client, which must leave the queue alone, because registerForNotification
// passes references into the map while iterating over it.
bool QJFenceManager::sendFenceStatusNotification(const FMT& fence, int32_t status,
                                                 const QJDaemonLocation& location, int client) {
    if (status == Unknown) {
        QJ_FENCE_DEFAULT("#Warning Fence: avoid sending an unknown notification, fence, %s",
                         fence.description().c_str());
        return false;
    }
    const double now = PVAbsoluteTimeGetCurrent();
    if (client < 0) {
        Pending pending;
        pending.status = status;
        pending.time = now;
        pending.location = location;
        // The transaction belongs to the entry and ends with it, so replacing, expiring or
        // clearing an entry also releases it.
        pending.transaction = PVTransactionCreate(kPendingTransaction);
        // The newer event replaces the whole entry, its fence copy too: the map would keep the first key.
        fPendingNotifications.erase(fence);
        fPendingNotifications.emplace(fence, std::move(pending));
        QJ_FENCE_DEFAULT("Fence: pending, status, %{private}s, fence, %{private}s, timestamp, %{private}.1lf",
                         fenceStatusToString(status), nameOf(fence).c_str(), now);
        schedulePendingSweep();
    }
    // Anything other than Inside is sent as an exit, so callers must pass only Inside or Outside;
    // Unknown is turned away above.
    const QJFenceManager_Type::Notification n =
        status == Inside ? kNotificationFenceEntered : kNotificationFenceExited;
    QJFenceManager_Type::NotificationData data;
    data.fence = fence;
    data.location = location;
    QJ_FENCE_DEFAULT(
        "Sending %{private}s notification for %{public}s/%{private}s to client %{public}d%{private}s",
        status == Inside ? "entered" : "exited", fence.bundleId.c_str(), fence.identifier.c_str(), client,
        client < 0 ? " (all)" : "");
    notifyClientsWithData(n, data, false, client);
    return true;
}

void QJFenceManager::erasePendingOlderThan(double now) {
    for (auto it = fPendingNotifications.begin(); it != fPendingNotifications.end();) {
        // The comparison is strict: an entry is kept up to and including time + kPendingLifetime
        // and goes only after it. registerForNotification uses the same rule.
        if (now > it->second.time + kPendingLifetime) {
            QJ_FENCE_DEFAULT(
                "#Warning Fence: avoid sendFenceStatusNotification, fence, %s, status, %s, timestamp,%.1lf",
                it->first.description().c_str(), fenceStatusToString(it->second.status), it->second.time);
            it = fPendingNotifications.erase(it);
        } else {
            ++it;
        }
    }
}

// A pending event nobody registers for is dropped (and its transaction ended) once it can no longer be
// replayed, rather than keeping the daemon busy for good.
void QJFenceManager::schedulePendingSweep() {
    if (!fPendingTimer)
        return;
    // Any negative value means that no entry has been seen, which works because event times are
    // positive.
    double earliest = -1;
    for (const auto& [fence, pending] : fPendingNotifications)
        if (earliest < 0 || pending.time < earliest)
            earliest = pending.time;
    if (earliest < 0) {
        // With nothing pending the timer is parked instead of waking the silo for an empty sweep.
        fPendingTimer->setNextFireTime(kQJTimerNever);
    } else {
        // The extra millisecond takes the sweep past the strict comparison in
        // erasePendingOlderThan. Firing exactly at the limit would erase nothing and only set the
        // timer again.
        const double delay = earliest + kPendingLifetime + 0.001 - PVAbsoluteTimeGetCurrent();
        fPendingTimer->setNextFireTime(PVAbsoluteTimeGetCurrent() + delay); // overdue: at once
    }
    fPendingTimer->updateScheduler();
}

// Registers the client and then replays recent events it missed. For entries and exits, info is
// the bundle identifier; with empty info, or for other notifications, there is no replay.
bool QJFenceManager::registerForNotification(int client, QJFenceManager_Type::Notification n,
                                             const std::string& info) {
    MutexLock lock(mutex());
    // The base class registers first, since the replay below is sent through the normal
    // notification path to this client number.
    const bool ok = QJFenceManager_Type::Notifier::registerForNotification(client, n, info);
    if (!ok || info.empty() || (n != kNotificationFenceEntered && n != kNotificationFenceExited))
        return ok;
    const double now = PVAbsoluteTimeGetCurrent();
    // Each fence has at most one pending event, its latest. A client that registers for entries
    // therefore gets nothing for a fence that has since been left.
    const int32_t wanted = n == kNotificationFenceEntered ? Inside : Outside;
    for (auto it = fPendingNotifications.begin(); it != fPendingNotifications.end();) {
        if (now > it->second.time + kPendingLifetime) {
            QJ_FENCE_DEFAULT(
                "#Warning Fence: avoid sendFenceStatusNotification, fence, %s, status, %s, searchStatus, "
                "%s, client, %d, timestamp,%.1lf",
                it->first.description().c_str(), fenceStatusToString(it->second.status),
                fenceStatusToString(wanted), client, it->second.time);
            it = fPendingNotifications.erase(it);
            continue;
        }
        // A matching entry is sent but not removed, so another client of the same bundle, or the
        // same one registering again, still receives it until it expires.
        if (it->first.bundleId == info && it->second.status == wanted) {
            QJ_FENCE_DEFAULT("Fence: sendFenceStatusNotification,fence,%{private}s,fenceStatus,%{private}s,"
                             "searchStatus %{private}s,client,%{public}d",
                             it->first.description().c_str(), fenceStatusToString(it->second.status),
                             fenceStatusToString(wanted), client);
            sendFenceStatusNotification(it->first, it->second.status, it->second.location, client);
        }
        ++it;
    }
    // Entries may have been erased above, so the timer is set again for the oldest that remains.
    schedulePendingSweep();
    return ok;
}

bool QJFenceManager::shouldNotifyClient(int, QJFenceManager_Type::Notification n,
                                        const QJFenceManager_Type::NotificationData& data, char&,
                                        std::string& registration) {
    // Entries, exits and state replies go only to clients registered for the fence's own bundle,
    // or to those registered without a bundle, who receive them for all. The on-behalf bundle is
    // not considered. Other notifications, such as setup completed or failure, are not filtered by
    // bundle.
    if (n == kNotificationFenceEntered || n == kNotificationFenceExited ||
        n == kNotificationRegionStateRequest)
        return registration.empty() || registration == data.fence.bundleId;
    return true;
}

void QJFenceManager::fenceToSimulationNvp(QJNameValuePair& out, const FMT& fence) {
    out.set("kQJConnectionMessageNameKey", PVString::create(fence.identifier));
    out.set("kQJConnectionMessageOnBehalfOfKey", PVString::create(fence.onBehalfBundleId));
    out.set("kQJConnectionMessageRegionTypeKey", PVNumber::createSInt64(1));
    out.set("kQJConnectionMessageLatitudeKey", fence.latitude);
    out.set("kQJConnectionMessageLongitudeKey", fence.longitude);
    out.set("kQJConnectionMessageRadiusKey", fence.distance);
    out.set("kQJConnectionMessageReferenceFrameKey", PVNumber::createSInt64(fence.referenceFrame));
    // The flags are separate bits: 3 asks for entry and exit, 5 for entry with the conservative
    // mark and no exit.
    out.set("kQJConnectionMessageNotifyOnEntryKey", (fence.monitorFlags & 1) != 0);
    out.set("kQJConnectionMessageNotifyOnExitKey", (fence.monitorFlags & 2) != 0);
    out.set("kQJConnectionMessageConservativeEntry", (fence.monitorFlags & 4) != 0);
}

// ---------------------------------------------------------------- diagnostics

bool QJFenceManager::isStarted() {
    MutexLock lock(mutex());
    return fStarted;
}
size_t QJFenceManager::pendingNotificationCount() {
    MutexLock lock(mutex());
    // Expired entries are counted as well until a sweep or a registration removes them.
    return fPendingNotifications.size();
}
bool QJFenceManager::bucketFor(const std::string& key, Bucket& out) {
    MutexLock lock(mutex());
    // Uses find, since operator[] would create a bucket for each key asked about. The copy is not
    // refilled, so its tokens are those of the last use; out is left alone when there is no
    // bucket.
    auto it = fBuckets.find(key);
    if (it == fBuckets.end())
        return false;
    out = it->second;
    return true;
}
double QJFenceManager::startTime() {
    MutexLock lock(mutex());
    // The later of the manager's creation and the last time location services were reported as
    // enabled.
    return fStartTime;
}
double QJFenceManager::stopTime() {
    MutexLock lock(mutex());
    // Comes from the cache at first, so it can lie in a previous run, and is replaced when
    // location services are reported as disabled.
    return fStopTime;
}
