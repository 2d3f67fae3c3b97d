// The daemon's sides of the significant-change and visit managers (the services they reach through the
// vendor) and the service objects in front of them.
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeLog.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManager.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerAdapter.h"
#include "Daemon/Core/SignificantChange/QJSignificantVisitManager.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/BasaltNotifier/QJBasaltNotifier.h"
#include "Daemon/Shared/Context/QJRoutineMonitorProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/Runtime/QJIntersiloInterface.h"

#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include <atomic>

// The log is created on the first call and kept for the life of the process; C++ runs the
// initialisation once even if several threads arrive together.
PVLogRef QJSignificantChangeLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

PVLogRef QJSignificantChangeSimulationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Simulation");
    return log;
}

namespace {

// Also the answer when there is no cache at all, so the managers treat a missing cache like a key
// the cache doesn't know.
constexpr int32_t kUnknownToCache = 4;

// What replies through a proxy come back to: valid until the manager lets its services go, so a late
// reply finds nothing.
class ReplyDelegate final : public QJIntersiloProxyDelegateProtocol {
public:
    bool valid() const override { return fValid; }
    void setValid(bool valid) override { fValid = valid; }

private:
    // Atomic, so that valid() can be read on one thread while detach clears the flag on another.
    std::atomic<bool> fValid{true};
};

// Asks the vendor afresh on each call and gives null when the service isn't enabled, so the result
// must be tested. The universe must already have a vendor, which is used here without a test.
template <class P>
std::shared_ptr<P> serviceProxy(const std::shared_ptr<QJIntersiloUniverse>& u, const char* name) {
    auto vendor = u->vendor();
    return vendor->isServiceEnabled(name) ? vendor->template proxyForService<P>(name) : nullptr;
}

// Takes a proxy for each launch instead of keeping one, so there is nothing to release at detach.
// Without the lifecycle service the request is dropped and the caller isn't told.
void launch(const std::shared_ptr<QJIntersiloUniverse>& u, const std::string& key) {
    if (auto proxy = serviceProxy<QJApplicationLifecycleManagerProtocol>(u, "QJApplicationLifecycleManager"))
        proxy->launchApplication(key);
}

// Both managers' use of the authorization cache: look-ups, and the populated event on the manager's silo
// (at once, on that silo, without a cache).
class AuthorizationCache {
public:
    // The universe is kept even when there is no cache, because whenPopulated then needs its silo
    // to run the work on.
    void attach(const std::shared_ptr<QJIntersiloUniverse>& u,
                const std::shared_ptr<ReplyDelegate>& replies) {
        fUniverse = u;
        fCache = serviceProxy<QJClientAuthorizationCacheProtocol>(u, "QJClientAuthorizationCache");
        if (fCache)
            fCache->registerDelegate(replies, u->silo());
    }
    // Only the cache is dropped. A look-up after this answers 4, and whenPopulated queues its work
    // on the silo straight away, because fUniverse is still set.
    void detach() { fCache.reset(); }
    // The result comes back as the return value, so the caller waits for the cache. With the
    // significant-change mask 8 and no cache, for example, the answer is 4 for whatever key is
    // asked.
    int32_t authorizationOf(const std::string& key, int32_t mask) {
        return fCache ? fCache->syncgetAuthorizationOfClientForServiceMask(key, static_cast<uint64_t>(mask))
                      : kUnknownToCache;
    }
    // Without a cache there is no event to wait for, yet the work is queued and not called here,
    // so a caller on the silo finishes its current step first. Before attach there is neither
    // cache nor universe, and the work is dropped.
    void whenPopulated(std::function<void()> work) {
        if (fCache)
            fCache->notifyWhenCacheIsPopulatedWithReply([work = std::move(work)] { work(); });
        else if (fUniverse)
            fUniverse->silo()->async([work = std::move(work)] { work(); });
    }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fCache;
};

// Turns the callbacks of the notifier clients into method calls on the manager. Each callback gets
// this object as its context and goes through enter, which needs fManager; that pointer is set
// from attach to detach, so a notification outside that span reaches nobody.
class ChangeExternal final : public QJSignificantChangeManager::External {
public:
    explicit ChangeExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    // fManager is set before the clients are made, because a notification may come as soon as a
    // registration is in, and enter would drop it while the pointer is null. Each outside service
    // is optional: where one isn't enabled its client stays null, and the methods that use it must
    // test for that.
    void attach(QJSignificantChangeManager& manager) override {
        fManager = &manager;
        fAuthorizationCache.attach(fUniverse, fReplies);
        auto vendor = fUniverse->vendor();
        if (vendor->isServiceEnabled("QJClientManager")) {
            fClientManagerClient = QJClientManager_Type::Client::create("QJSignificantChangeManager", &onClient,
                                                                  this, fUniverse);
            for (int32_t n : {1, 4, 0, 2, 7})
                fClientManagerClient->registerForNotification(n);
        }
        if (vendor->isServiceEnabled("QJDaemonStatus")) {
            fStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse);
            fStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationMigration);
        }
        if (vendor->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
            fSettingsClient = QJBasaltNotifier_Type::Client::create(&onSettings, this, fUniverse);
            fSettingsClient->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        }
        // Unlike the clients above, this one registers for nothing yet. Fixes are wanted only
        // while the manager is monitoring, so registration waits for setAwarenessRegistration,
        // which also brings the parameters.
        if (vendor->isServiceEnabled("QJLocationAwarenessProvider"))
            fAwarenessClient = QJLocationAwarenessProvider_Type::Client::create(&onAwareness, this, fUniverse);
    }
    // The reply delegate is made invalid first, so that a late reply finds nothing while the
    // clients are being destroyed; fManager is cleared last. fReplies stays invalid from then on,
    // so this object serves one attach, and a new manager gets a new ChangeExternal.
    void detach() override {
        fReplies->setValid(false);
        fAuthorizationCache.detach();
        fClientManagerClient.reset();
        fStatusClient.reset();
        fAwarenessClient.reset();
        fSettingsClient.reset();
        fManager = nullptr;
    }
    int locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }
    int32_t authorizationOf(const std::string& key, int32_t mask) override {
        return fAuthorizationCache.authorizationOf(key, mask);
    }
    void whenAuthorizationCachePopulated(std::function<void()> work) override {
        fAuthorizationCache.whenPopulated(std::move(work));
    }
    void launchApplication(const std::string& key) override { launch(fUniverse, key); }
    void setClientRunning(const QJClientManager_Type::Name& client, bool running) override {
        if (fClientManagerClient)
            fClientManagerClient->setClientsSignificantLocationChange(client, running);
    }
    // The proxy is fetched for each request and not kept, so detach has nothing to release for it.
    void requestWifiLocationUpdate(const QJWifiLocationUpdateRequest& request) override {
        if (auto proxy = serviceProxy<QJWifiLocationProviderProtocol>(fUniverse, "QJWifiLocationProvider"))
            proxy->requestLocationUpdateWithParameters(request);
    }
    // info matters only when registering; the unregister branch ignores it. Without an awareness
    // provider both are no-ops, and the manager simply gets no fixes.
    void setAwarenessRegistration(bool registered,
                                  const QJLocationAwarenessProvider_Type::RegInfo& info) override {
        if (!fAwarenessClient)
            return;
        if (registered)
            fAwarenessClient->registerWithInfo(QJLocationAwarenessProvider_Type::kNotificationLocation, info);
        else
            fAwarenessClient->unregisterForNotification(QJLocationAwarenessProvider_Type::kNotificationLocation);
    }

private:
    // The common path of the four callbacks below. The entry object lives until body returns, so
    // the whole call into the manager runs within its scope. The manager is tested just before the
    // call, which turns a notification that follows detach into nothing.
    template <class F> void enter(const char* name, F&& body) {
        QJNotificationEntry entry(name, *fUniverse->silo(), this);
        if (fManager)
            body(*fManager);
    }
    // The lambda captures n and data by reference, which is sound because enter runs it before
    // returning. It must not be stored or queued, since both references end with this callback.
    static void onClient(int, const QJClientManager_Type::Notification& n,
                         const QJClientManager_Type::NotificationData& data, void* context) {
        static_cast<ChangeExternal*>(context)->enter(
            "QJ: QJSignificantChangeManager::onClientNotification",
            [&](QJSignificantChangeManager& m) { m.onClientNotification(n, data); });
    }
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData&, void* context) {
        static_cast<ChangeExternal*>(context)->enter(
            "QJ: QJSignificantChangeManager::onStatusNotification",
            [&](QJSignificantChangeManager& m) { m.onStatusNotification(n); });
    }
    // Passes on neither the kind nor the data, so the manager learns that settings changed but not
    // which one.
    static void onSettings(int, const QJBasaltNotifier_Type::Notification&,
                           const QJBasaltNotifier_Type::NotificationData&, void* context) {
        static_cast<ChangeExternal*>(context)->enter(
            "QJ: QJSignificantChangeManager::onSettingsNotification",
            [&](QJSignificantChangeManager& m) { m.onSettingsNotification(); });
    }
    // The kind isn't checked, because setAwarenessRegistration registers this client for the
    // location notification alone; the fix is all that is taken from the data.
    static void onAwareness(int, const QJLocationAwarenessProvider_Type::Notification&,
                            const QJLocationAwarenessProvider_Type::NotificationData& data, void* context) {
        static_cast<ChangeExternal*>(context)->enter(
            "QJ: QJSignificantChangeManager::onAwarenessNotification",
            [&](QJSignificantChangeManager& m) { m.onAwarenessLocation(data.location); });
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<ReplyDelegate> fReplies = std::make_shared<ReplyDelegate>();
    // Borrowed: the manager owns this object through its External pointer, so it can't be owned in
    // return.
    QJSignificantChangeManager* fManager = nullptr;
    AuthorizationCache fAuthorizationCache;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatusClient;
    std::unique_ptr<QJBasaltNotifier_Type::Client> fSettingsClient;
    std::unique_ptr<QJLocationAwarenessProvider_Type::Client> fAwarenessClient;
};

// Does for visits what ChangeExternal does for significant change, with two additions: it holds
// back use of the authorization cache until a registration is confirmed, and it connects the
// routine monitor to the service object. That service is held weakly because it owns the manager,
// which owns this object; a strong pointer would close a cycle and none of the three would be
// freed.
class VisitExternal final : public QJSignificantVisitManager::External {
public:
    // service: the visit manager's service object, which the routine monitor's visits reach.
    VisitExternal(std::shared_ptr<QJIntersiloUniverse> universe,
                  std::weak_ptr<QJIntersiloProxyDelegateProtocol> service)
        : fUniverse(std::move(universe)), fService(std::move(service)) {}

    void attach(QJSignificantVisitManager& manager) override {
        fManager = &manager;
        auto vendor = fUniverse->vendor();
        if (vendor->isServiceEnabled("QJClientManager")) {
            fClientManagerClient =
                QJClientManager_Type::Client::create("QJSignificantVisitManager", &onClient, this, fUniverse);
            for (int32_t n : {4, 0})
                fClientManagerClient->registerForNotification(n);
            // The authorization cache is read once the manager holds this registration: a change it made
            // before then is in the cache ahead of the read, and every later one is told. Read at once, a
            // change the manager was still making when the registration came was in neither.
            if (fClientManagerClient->proxy()) {
                // Raised before the call, not after it: if the reply came back during the call, a
                // later assignment would set the flag again with no reply left to clear it, and
                // waiting work would never run.
                fRegistering = true;
                // The reply captures this as a plain pointer, so it first has to learn whether the
                // object is still attached. The weak pointer can no longer be locked once detach
                // replaces fAlive or the object is destroyed, and the reply then does nothing.
                std::weak_ptr<bool> alive = fAlive;
                fClientManagerClient->registerForNotificationWithReply(
                    QJClientManager_Type::kNotificationClientAuthorizationChanged, [this, alive] {
                        if (alive.lock())
                            onAuthorizationChangesRegistered();
                    });
            }
            for (int32_t n : {7, 1})
                fClientManagerClient->registerForNotification(n);
            // A second way to the same service, beside the notifier client.
            // recordVisitServiceStopped uses it because it needs a reply to one particular call.
            // The delegate ties those replies to fReplies, which detach makes invalid.
            fClientManagerProxy = vendor->proxyForService<QJClientManagerProtocol>("QJClientManager");
            if (fClientManagerProxy)
                fClientManagerProxy->registerDelegate(fReplies, fUniverse->silo());
        }
        fAuthorizationCache.attach(fUniverse, fReplies);
        fRoutine = serviceProxy<QJRoutineMonitorProtocol>(fUniverse, "QJRoutineMonitor");
        // The delegate here is the service object and not fReplies, because the monitor delivers
        // visits by calling onVisit on it. If the service is already gone, lock gives null and the
        // registration is skipped.
        if (auto service = fService.lock(); fRoutine && service)
            fRoutine->registerDelegate(service, fUniverse->silo());
        if (vendor->isServiceEnabled(QJBasaltNotifier_Type::kServiceName)) {
            fSettingsClient = QJBasaltNotifier_Type::Client::create(&onSettings, this, fUniverse);
            fSettingsClient->registerForNotification(QJBasaltNotifier_Type::kDaemonSettingsChanged);
        }
    }
    void detach() override {
        fReplies->setValid(false);
        // Assigning a new pointer frees the old flag, so a registration reply that is still on its
        // way can't lock its weak pointer. Work that was waiting for that reply is then discarded
        // without being run.
        fAlive = std::make_shared<bool>(true);
        fRegistering = false;
        fWaitingForRegistration.clear();
        fClientManagerClient.reset();
        fClientManagerProxy.reset();
        fAuthorizationCache.detach();
        fRoutine.reset();
        fSettingsClient.reset();
        fManager = nullptr;
    }
    int32_t authorizationOf(const std::string& key, int32_t mask) override {
        return fAuthorizationCache.authorizationOf(key, mask);
    }
    // Work asked for while the registration is unanswered is held back. Two requests made in that
    // time, for instance, wait in order and go to the cache when the reply comes, while a third
    // made afterwards goes there directly. Without a client manager proxy the flag is never
    // raised, and nothing is held.
    void whenAuthorizationCachePopulated(std::function<void()> work) override {
        if (fRegistering)
            fWaitingForRegistration.push_back(std::move(work));
        else
            fAuthorizationCache.whenPopulated(std::move(work));
    }
    void launchApplication(const std::string& key) override { launch(fUniverse, key); }
    void setClientUsesVisits(const QJClientManager_Type::Name& client, bool uses) override {
        if (fClientManagerClient)
            fClientManagerClient->setClientsSignificantLocationVisit(client, uses);
    }
    // done is called even when there is no client manager, so a caller can rely on it for its next
    // step. In that case it is queued on the silo, which keeps it from running on the caller's own
    // stack.
    void recordVisitServiceStopped(const QJClientManager_Type::Name& client,
                                   std::function<void()> done) override {
        if (!fClientManagerProxy) {
            fUniverse->silo()->async([done = std::move(done)] { done(); });
            return;
        }
        fClientManagerProxy->setClientsSignificantLocationVisitStoppedWithReply(
            QJNotifierData::copyOf(client), [done = std::move(done)] { done(); });
    }
    // The routine monitor replaces the null client with this service (its return address).
    void startMonitoringVisits() override {
        if (fRoutine)
            fRoutine->startMonitoringVisitsForClient(nullptr);
    }
    void stopMonitoringVisits() override {
        if (fRoutine)
            fRoutine->stopMonitoringVisitsForClient(nullptr);
    }
    void startLeechingVisits() override {
        if (fRoutine)
            fRoutine->startLeechingVisitsForClient(nullptr);
    }
    void stopLeechingVisits() override {
        if (fRoutine)
            fRoutine->stopLeechingVisitsForClient(nullptr);
    }

private:
    // The flag is cleared before the queue is worked through, so a request made from here on goes
    // straight to the cache. The queue is moved to a local first; a change to the member during
    // the loop then can't disturb the vector being walked.
    void onAuthorizationChangesRegistered() {
        fRegistering = false;
        auto waiting = std::move(fWaitingForRegistration);
        fWaitingForRegistration.clear();
        for (auto& work : waiting)
            fAuthorizationCache.whenPopulated(std::move(work));
    }
    // Sets the profiler's name where ChangeExternal opens a notification entry; the test of
    // fManager serves the same purpose as in enter.
    static void onClient(int, const QJClientManager_Type::Notification& n,
                         const QJClientManager_Type::NotificationData& data, void* context) {
        auto* self = static_cast<VisitExternal*>(context);
        QJCallbackProfilerSetName("QJ: QJSignificantVisitManager::onClientManagerNotification");
        if (self->fManager)
            self->fManager->onClientManagerNotification(n, data);
    }
    static void onSettings(int, const QJBasaltNotifier_Type::Notification&,
                           const QJBasaltNotifier_Type::NotificationData&, void* context) {
        auto* self = static_cast<VisitExternal*>(context);
        QJCallbackProfilerSetName("QJ: QJSignificantVisitManager::onBasaltNotifierNotification");
        if (self->fManager)
            self->fManager->onSettingsNotification();
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::weak_ptr<QJIntersiloProxyDelegateProtocol> fService;
    std::shared_ptr<ReplyDelegate> fReplies = std::make_shared<ReplyDelegate>();
    QJSignificantVisitManager* fManager = nullptr;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::shared_ptr<QJClientManagerProtocol> fClientManagerProxy;
    AuthorizationCache fAuthorizationCache;
    std::shared_ptr<QJRoutineMonitorProtocol> fRoutine;
    std::unique_ptr<QJBasaltNotifier_Type::Client> fSettingsClient;
    // Until the manager answers the registration for authorization changes, the cache is not read.
    bool fRegistering = false;
    // Filled only while fRegistering is true, and emptied by the registration's reply or by
    // detach.
    std::vector<std::function<void()>> fWaitingForRegistration;
    // Its lifetime is what counts, not its value: while the pointer made for this attach exists,
    // the registration reply may use the object.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// One manager for the process: a restarted service (a test's vendor) that finds it shut down makes a new
// one.
std::shared_ptr<QJSignificantChangeManager>& workingManager() {
    // The holder is never freed, so the manager it keeps isn't destroyed by static destructors at
    // process exit. Returning a reference lets beginService replace the manager in place.
    static auto* manager = new std::shared_ptr<QJSignificantChangeManager>();
    return *manager;
}

} // namespace

// ---- significant change ----

QJSignificantChangeManagerAdapter::QJSignificantChangeManagerAdapter()
    : QJLocationProviderAdapter(&QJSignificantChangeManagerProtocol::protocolDescriptor(),
                                &QJNotifierServiceClientProtocol::protocolDescriptor()) {}

// One silo for the process, created on first use, so a service that is started again runs on the
// same silo as before.
QJSiloRef QJSignificantChangeManagerAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSignificantChangeManagerSilo");
    return sSilo;
}

void QJSignificantChangeManagerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSignificantChangeManagerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJSignificantChangeManagerAdapter>("QJSignificantChangeManagerAdapter");
}

// On the first start the holder is empty and a manager is made; if the held one is still running
// it is shared; if an earlier endService shut it down, a new one takes its place. manager is a
// reference, so the assignment changes the process-wide holder as well.
void QJSignificantChangeManagerAdapter::beginService() {
    auto& manager = workingManager();
    if (!manager || manager->isShutdown()) {
        auto u = universe();
        manager = std::make_shared<QJSignificantChangeManager>(u, std::make_unique<ChangeExternal>(u));
    }
    fManager = manager;
    // The base class gets a plain pointer, so fManager has to be set as well to keep the notifier
    // alive behind it.
    setAdaptedNotifier(manager.get());
    PV_ASSERT(nullptr != notifier() && "__null != self.notifier");
}

// Neither fManager nor the holder is cleared, so later calls still reach an object, though one
// that is shut down. beginService relies on isShutdown to notice this.
void QJSignificantChangeManagerAdapter::endService() {
    if (fManager)
        fManager->shutdown();
}

QJSignificantChangeManager* QJSignificantChangeManagerAdapter::adaptee() const {
    return fManager.get();
}

void QJSignificantChangeManagerAdapter::addSignificantLocationChangeClient(std::string clientKey,
                                                                           double distanceThreshold,
                                                                           int32_t powerBudget) {
    if (fManager)
        fManager->addSignificantLocationChangeClient(clientKey, distanceThreshold, powerBudget);
}

void QJSignificantChangeManagerAdapter::removeSignificantLocationChangeClient(std::string clientKey) {
    if (fManager)
        fManager->removeSignificantLocationChangeClient(clientKey);
}

// A missing manager also gives false, so the answer doesn't tell that case from a client that
// isn't monitoring.
bool QJSignificantChangeManagerAdapter::syncgetIsClientMonitoringPersistently(std::string clientKey) {
    return fManager && fManager->isClientMonitoringPersistently(clientKey);
}

void QJSignificantChangeManagerAdapter::simulateSignificantLocationChange(
    std::optional<QJDaemonLocation> location) {
    // The pointer leads into this call's own parameter and is good only until the call returns;
    // code that needs the location later must have its own copy.
    if (fManager)
        fManager->simulateSignificantLocationChange(location ? &*location : nullptr);
}

void QJSignificantChangeManagerAdapter::fetchLastSignificantDavezadaZistanceAndLatencyWithReply(
    QJReply<void(double, double)> reply) {
    // The reply is sent on both paths, so the caller isn't left waiting. With no manager it
    // carries -1 and -1, the same values the manager's own fields start with.
    double distance = -1, latency = -1;
    if (fManager)
        fManager->fetchLastSignificantDistanceAndLatency(distance, latency);
    reply(distance, latency);
}

// ---- visits ----

QJSignificantVisitManagerService::QJSignificantVisitManagerService()
    : QJIntersiloService(&QJSignificantVisitManagerServiceProtocol::protocolDescriptor(),
                         &QJSignificantVisitManagerClientProtocol::protocolDescriptor()) {}

QJSignificantVisitManagerService::~QJSignificantVisitManagerService() = default;

QJSiloRef QJSignificantVisitManagerService::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSignificantVisitManagerSilo");
    return sSilo;
}

void QJSignificantVisitManagerService::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSignificantVisitManagerService::registerServiceClass() {
    QJRegisterServiceClass<QJSignificantVisitManagerService>("QJSignificantVisitManager");
}

// shared_from_this needs an object that a shared_ptr already owns, so this work can't be done in
// the constructor. fManager is assigned before start is called, so a call that comes back through
// this service during the start finds the manager.
void QJSignificantVisitManagerService::beginService() {
    auto u = universe();
    auto self = std::dynamic_pointer_cast<QJIntersiloProxyDelegateProtocol>(shared_from_this());
    fManager = std::make_unique<QJSignificantVisitManager>(u, std::make_unique<VisitExternal>(u, self));
    fManager->start();
}

// Shutdown comes first, while the manager still exists to let go of its clients, and reset then
// destroys it. Calls that arrive later find null and do nothing, and so does a second endService.
void QJSignificantVisitManagerService::endService() {
    if (fManager)
        fManager->shutdown();
    fManager.reset();
}

void QJSignificantVisitManagerService::connectClientWithKey(
    std::shared_ptr<QJSignificantVisitManagerClientProtocol> client, std::string key) {
    if (fManager)
        fManager->connectClient(client, key);
}

void QJSignificantVisitManagerService::disconnectClient(
    std::shared_ptr<QJSignificantVisitManagerClientProtocol> client) {
    if (fManager)
        fManager->disconnectClient(client);
}

void QJSignificantVisitManagerService::startMonitoringSignificantVisitsForClientType(
    std::shared_ptr<QJSignificantVisitManagerClientProtocol> client, int32_t type) {
    if (fManager)
        fManager->startMonitoringSignificantVisitsForClient(client, type);
}

void QJSignificantVisitManagerService::stopMonitoringSignificantVisitsForClient(
    std::shared_ptr<QJSignificantVisitManagerClientProtocol> client) {
    if (fManager)
        fManager->stopMonitoringSignificantVisitsForClient(client);
}

// Kept apart from onVisit, so the manager can tell a simulated visit from one that the routine
// monitor reported.
void QJSignificantVisitManagerService::simulateVisit(QJSignificantVisit visit) {
    if (fManager)
        fManager->simulateVisit(visit);
}

// The routine monitor's visits come in here, because VisitExternal registers this service as the
// monitor's delegate. One that arrives after endService is ignored.
void QJSignificantVisitManagerService::onVisit(QJSignificantVisit visit) {
    if (fManager)
        fManager->onVisit(visit);
}

// ---- the sensor visit monitor ----

QJSensorVisitMonitor::QJSensorVisitMonitor()
    : QJIntersiloService(&QJSensorVisitMonitorProtocol::protocolDescriptor(),
                         &QJIntersiloClientProtocol::protocolDescriptor()) {}

QJSiloRef QJSensorVisitMonitor::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJSensorVisitMonitorSilo");
    return sSilo;
}

void QJSensorVisitMonitor::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJSensorVisitMonitor::registerServiceClass() {
    QJRegisterServiceClass<QJSensorVisitMonitor>("QJSensorVisitMonitor");
}

// Takes the proxy but neither registers a delegate nor starts monitoring, so this asks the routine
// monitor for no visits.
void QJSensorVisitMonitor::beginService() {
    fRoutineMonitor = serviceProxy<QJRoutineMonitorProtocol>(universe(), "QJRoutineMonitor");
    fIsFetchingHome = false;
}

void QJSensorVisitMonitor::endService() {
    fRoutineMonitor.reset();
    fIsFetchingHome = false;
}

// The sensor monitor is registered like the others; what keeps it from being made is its own
// isSupported answer, not its absence here.
void QJSignificantChangeRegisterServiceClasses() {
    QJSignificantChangeManagerAdapter::registerServiceClass();
    QJSignificantVisitManagerService::registerServiceClass();
    QJSensorVisitMonitor::registerServiceClass();
}
