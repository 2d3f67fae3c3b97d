/*
 * Wakes clients by name and, when a client has a bundle identifier, also opens its application in
 * the background. A launch passes through stages: it may wait for the device's unlock state, is
 * then opened, becomes pending once a process id comes back, and ends when a state notice for that
 * process arrives in time and an assertion is taken. The queues and flags carry no lock, so this
 * work belongs on one silo, and the open service's completion, which arrives on a platform thread,
 * is sent there first. The adapter below creates the manager when the service begins and drops it
 * when the service ends.
 */
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManager.h"

#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/AppState/PVAppState.h"
#include "Platform/Apps/PVOpenApplicationService.h"
#include "Platform/Apps/PVProcessAssertion.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <mutex>

namespace {

using AppMonitor = QJAppMonitor_Type;
using DataProtection = QJDataProtectionManager_Type;

// Flag and reason of the assertion that keeps a freshly launched application running.
constexpr uint32_t kAssertionFlags = 1;
constexpr int32_t kAssertionReason = 2;

// Shared by the two places that refuse a launch: directly when it is asked for, and later when a
// waiting launch learns that the device is still locked.
void logLaunchBeforeUnlock(const std::string& clientKey) {
    QJ_LEGACY_DEFAULT(
        "{\"msg%{public}.0s\":\"ALM: failed attempt to launch before device unlocked since boot\", "
        "\"clientKey\":%{public, location:escape_only}s}",
        "", clientKey.c_str());
}

} // namespace

QJApplicationLifecycleManager::QJApplicationLifecycleManager(
    const std::shared_ptr<QJIntersiloUniverse>& universe)
    : fUniverse(universe), fDropManager(std::make_unique<QJCallbackDropManager>()),
      fOpenApplicationService(PVOpenApplicationService::create()) {
    // The callbacks capture nothing and get the manager back through the raw context pointer. The
    // clients must therefore be gone before the manager's state is.
    fAppMonitorClient = AppMonitor::Client::create(
        [](int, const AppMonitor::Notification& n, const AppMonitor::NotificationData& data, void* context) {
            static_cast<QJApplicationLifecycleManager*>(context)->onAppMonitorNotification(n, data);
        },
        this, universe);
    // Terminated processes (1) are not heard: an application gone at once leaves its launch to expire.
    for (AppMonitor::Notification n :
         {AppMonitor::kNotificationBackgroundRunning, AppMonitor::kNotificationForegroundRunning,
          AppMonitor::kNotificationForegroundRunningObscured, AppMonitor::kNotificationProcessServer,
          AppMonitor::kNotificationBackgroundTaskSuspended})
        fAppMonitorClient->registerForNotification(n);
    // The manager keeps the unlock's last data, so the current state arrives right after this.
    fDataProtectionClient = DataProtection::Client::create(
        [](int, const DataProtection::Notification& n, const DataProtection::NotificationData& data,
           void* context) {
            static_cast<QJApplicationLifecycleManager*>(context)->onDataProtectionManagerNotification(n,
                                                                                                      data);
        },
        this, universe);
    // Until the answer to this registration arrives, fUnlockStateKnown is false and launches queue
    // up.
    fDataProtectionClient->registerForNotification(DataProtection::kNotificationDeviceUnlockedSinceFirstBoot);
}

// The notification clients go first, so that no callback can enter a manager whose other members
// are already released.
QJApplicationLifecycleManager::~QJApplicationLifecycleManager() {
    fAppMonitorClient.reset();
    fDataProtectionClient.reset();
    fOpenApplicationService.reset();
    // Open requests still in flight find their token gone and are dropped.
    fDropManager.reset();
    fPendingLaunches.clear();
    fAwaitingUnlockState.clear();
}

void QJApplicationLifecycleManager::wakeLaunchManagedClient(const std::string& name) {
    const auto& vendor = fUniverse->vendor();
    // Without a vendor or with the client manager disabled the wake is dropped silently, and the
    // caller learns nothing of it.
    if (!vendor || !vendor->isServiceEnabled("QJClientManager"))
        return;
    if (auto clientManager = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager"))
        clientManager->wakeUpIgnitorManagedClient(name);
}

// Sends a wake for each name the key yields, then decides whether an application can be opened.
// The wakes don't depend on the unlock state: a client whose launch waits or is refused has still
// been woken.
void QJApplicationLifecycleManager::launchApplication(const std::string& clientKey) {
    QJClientManager_Type::Name name = QJClientManager_Type::Name::fromKey(clientKey);
    if (!name.bundlePath.empty())
        wakeLaunchManagedClient(name.bundlePath);
    if (!name.executablePath.empty())
        wakeLaunchManagedClient(name.executablePath);
    // Resolving comes after the path wakes, which need only what the key already holds, and before
    // the bundle identifier is tested, since it may supply one.
    if (name.needsResolution)
        name.resolve();
    // A client without a bundle identifier, such as one known by its executable path alone, ends
    // here with its wakes sent.
    if (name.bundleIdentifier.empty()) {
        QJ_LEGACY_DEFAULT("%s doesn't have a bundle ID; not going to bug Homeshell.", clientKey.c_str());
        return;
    }
    const std::string bundleId = name.bundleIdentifier;
    wakeLaunchManagedClient(bundleId);
    // With 32 launches already waiting, the next one skips this branch. fUnlockedSinceBoot is
    // still false while the state is unknown, so the check below logs and drops that launch.
    if (!fUnlockStateKnown && fAwaitingUnlockState.size() < kMaxAwaitingLaunches) {
        QJ_LEGACY_DEFAULT("ALM: launch of %s waits for the device's unlock state", bundleId.c_str());
        // Both strings are kept: the bundle identifier to open the application without resolving
        // again, the client key for the log line if the launch is refused.
        fAwaitingUnlockState.push_back({clientKey, bundleId});
        return;
    }
    if (!fUnlockedSinceBoot) {
        logLaunchBeforeUnlock(clientKey);
        return;
    }
    openInBackground(bundleId);
}

void QJApplicationLifecycleManager::openInBackground(const std::string& bundleId) {
    QJ_LEGACY_DEFAULT("%s isn't running; launching...", bundleId.c_str());

    PVDictionaryRef payload = PVDictionary::create({{kLaunchOptionLocation, PVBoolean::trueValue()}});
    PVDictionaryRef options =
        PVDictionary::create({{kPVOpenApplicationOptionPayloadOptions, payload},
                              {kPVOpenApplicationOptionActivateSuspended, PVBoolean::trueValue()}});
    // Copied out so that the completion can reach the silo without touching the manager, which may
    // be gone by the time the platform calls back.
    QJSiloRef silo = fUniverse->silo();
    fOpenApplicationService->openApplication(
        bundleId, options,
        [token = fDropManager->weakToken(), silo, this, bundleId](int32_t pid, const std::string& error) {
            // On a platform thread: the rest belongs on the silo, and only while the manager lives.
            silo->async([token, this, bundleId, pid, error] {
                // The token is tested on the silo, right before the call. Tested on the platform
                // thread, it could still be live there and the manager be destroyed before the
                // block had its turn.
                if (!QJCallbackDropManager::isLive(token))
                    return;
                onLaunchCompleted(bundleId, pid, error);
            });
        });
}

// A positive process id alone counts as success, whatever the error text says. Without one,
// nothing becomes pending, and an empty error passes without a log line.
void QJApplicationLifecycleManager::onLaunchCompleted(const std::string& bundleId, int32_t pid,
                                                      const std::string& error) {
    QJNotificationEntry entry("QJApplicationLifecycleManager::onLaunchCompleted", *fUniverse->silo(), this);
    if (pid > 0) {
        // The clock starts when the open completes, not when it was requested, so a slow open
        // doesn't use up the 5 seconds. Repeated launches of one application each add an entry.
        fPendingLaunches.push_back({bundleId, PVAbsoluteTimeGetCurrent()});
        return;
    }
    if (!error.empty())
        QJ_LEGACY_DEFAULT("#Warning Couldn't launch application %s (%s)", bundleId.c_str(), error.c_str());
}

void QJApplicationLifecycleManager::onAppMonitorNotification(AppMonitor::Notification n,
                                                             const AppMonitor::NotificationData& data) {
    QJNotificationEntry entry("QJApplicationLifecycleManager::onAppMonitorNotification", *fUniverse->silo(),
                              this);
    // A range test that relies on the numeric order of the notification values: the suspended
    // state is the lowest accepted and the obscured foreground state the highest.
    if (n < AppMonitor::kNotificationBackgroundTaskSuspended ||
        n > AppMonitor::kNotificationForegroundRunningObscured) {
        QJ_LEGACY_DEFAULT("#Warning unhandled app monitor notification, %d, %s", n,
                          AppMonitor::notificationName(n));
        return;
    }
    // With no launch outstanding a notice has nothing to answer, which spares the process lookup
    // below.
    if (fPendingLaunches.empty())
        return;
    QJ_LEGACY_DEFAULT("notification, %d, %s, pid, %d, bundleId, %s", n, AppMonitor::notificationName(n),
                      data.pid, data.bundleId.c_str());
    std::string identifier;
    // The match uses the display identifier looked up by process id, not the bundle id in the
    // notice, which is only logged. If the lookup fails, the pending launches stay for a later
    // notice.
    if (!PVAppState::displayIdentifierForPid(data.pid, identifier) || identifier.empty())
        return;
    bool asserted = false;
    for (auto it = fPendingLaunches.begin(); it != fPendingLaunches.end();) {
        const double now = PVAbsoluteTimeGetCurrent();
        // Expiry is tested before the match, so a late notice takes no assertion. For a launch
        // recorded at 100.0, a notice at 105.0 still counts and one at 105.1 only removes the
        // entry. No timer clears old entries; they stay until a notice gets this far.
        if (now > it->launchTime + kPendingLaunchSeconds) {
            it = fPendingLaunches.erase(it);
        } else if (it->bundleId == identifier) {
            // Every launch of the application is answered by this one process: one assertion holds it.
            if (!asserted)
                takeProcessAssertion(data.pid);
            // Set even if no assertion could be created, so a failure isn't retried for further
            // entries of the same application. With two entries for one bundle, both are erased
            // after a single attempt.
            asserted = true;
            it = fPendingLaunches.erase(it);
        } else {
            ++it;
        }
    }
}

void QJApplicationLifecycleManager::takeProcessAssertion(int32_t pid) {
    QJ_LEGACY_DEFAULT(
        "{\"msg%{public}.0s\":\"@ALM: Taking process assertion for process\", \"processId\":%{public}d}", "",
        pid);
    std::shared_ptr<PVProcessAssertion> assertion =
        PVProcessAssertion::createForProcess(pid, kAssertionFlags, kAssertionReason, kProcessAssertionName);
    // Creation can fail, and then the launch goes on without being held.
    if (!assertion) {
        QJ_LEGACY_DEFAULT("#Warning ALM: Couldn't create assertion for process ID %{public}u", unsigned(pid));
        return;
    }
    assertion->acquire();
    // The timer outlives the manager: an assertion taken is released in any case.
    fUniverse->silo()->afterInterval(kProcessAssertionSeconds, [assertion, pid] {
        QJ_LEGACY_DEFAULT("{\"msg%{public}.0s\":\"@ALM: Releasing process assertion for process\", "
                          "\"processId\":%{public}d}",
                          "", pid);
        assertion->invalidate();
    });
}

void QJApplicationLifecycleManager::onDataProtectionManagerNotification(
    DataProtection::Notification n, const DataProtection::NotificationData& data) {
    QJNotificationEntry entry("QJApplicationLifecycleManager::onDataProtectionManagerNotification",
                              *fUniverse->silo(), this);
    if (n != DataProtection::kNotificationDeviceUnlockedSinceFirstBoot)
        return;
    fUnlockedSinceBoot = data.deviceUnlockedSinceBoot;
    // Within one boot the answer can change from no to yes but not back, so after a yes there is
    // nothing left to hear. After a no the registration stays, and a later unlock arrives here
    // again.
    if (fUnlockedSinceBoot && fDataProtectionClient)
        fDataProtectionClient->unregisterForNotification(
            DataProtection::kNotificationDeviceUnlockedSinceFirstBoot);
    QJ_LEGACY_DEFAULT(
        "ALM: device unlocked since boot, %{private}s, application launch capability, %{private}sabled",
        fUnlockedSinceBoot ? "YES" : "NO", fUnlockedSinceBoot ? "en" : "dis");
    // Set for a no as well: from then on a launch is refused at once instead of being queued.
    fUnlockStateKnown = true;
    std::vector<AwaitingLaunch> awaiting;
    // Emptying the member before the loop means a second notification cannot replay the same
    // launches. They are handled in the order they were asked for.
    awaiting.swap(fAwaitingUnlockState);
    for (const AwaitingLaunch& launch : awaiting) {
        if (fUnlockedSinceBoot)
            openInBackground(launch.bundleId);
        else
            logLaunchBeforeUnlock(launch.clientKey);
    }
}

QJApplicationLifecycleManagerAdapter::QJApplicationLifecycleManagerAdapter()
    : QJIntersiloService(&QJApplicationLifecycleManagerProtocol::protocolDescriptor(),
                         &QJIntersiloClientProtocol::protocolDescriptor()) {}

// The body of the block is empty on purpose: the manager moves into the closure, and its
// destructor runs when the silo lets go of the block.
QJApplicationLifecycleManagerAdapter::~QJApplicationLifecycleManagerAdapter() {
    // The manager's clients belong to its silo: they are released there.
    if (fManager)
        getSilo()->async([manager = std::shared_ptr<QJApplicationLifecycleManager>(std::move(fManager))] {});
}

// A function-local static, so every caller gets the same silo and its first creation is
// thread-safe.
QJSiloRef QJApplicationLifecycleManagerAdapter::getSilo() {
    static QJSiloRef silo = QJDispatchSilo::create("QJApplicationLifecycleManagerSilo");
    return silo;
}

void QJApplicationLifecycleManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJApplicationLifecycleManagerAdapter::beginService() {
    setManager(std::make_unique<QJApplicationLifecycleManager>(universe()));
}

void QJApplicationLifecycleManagerAdapter::endService() {
    setManager(nullptr);
}

// Passing null destroys the current manager on the calling thread. Passing a new one destroys the
// old only after the new has been constructed, so the two overlap briefly.
void QJApplicationLifecycleManagerAdapter::setManager(
    std::unique_ptr<QJApplicationLifecycleManager> manager) {
    fManager = std::move(manager);
}

// Before beginService and after endService there is no manager, and a request is dropped without a
// log line.
void QJApplicationLifecycleManagerAdapter::launchApplication(std::string clientKey) {
    if (fManager)
        fManager->launchApplication(clientKey);
}

// Sends only the wake message, with the key passed on as the name just as it came. It parses
// nothing, opens no application and ignores the unlock state.
void QJApplicationLifecycleManagerAdapter::ruraveVaemon(std::string clientKey) {
    if (fManager)
        fManager->wakeLaunchManagedClient(clientKey);
}

void QJApplicationLifecycleManagerRegisterService() {
    // The flag makes repeated and concurrent calls register the class a single time.
    static std::once_flag once;
    std::call_once(once, [] {
        QJRegisterServiceClass<QJApplicationLifecycleManagerAdapter>("QJApplicationLifecycleManagerAdapter");
    });
}
