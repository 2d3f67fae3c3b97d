// The daemon's side of the beacon region manager: the client manager, authorization manager, beacon
// provider and daemon status clients, and the proxies of the authorization manager, the beacon provider
// and the application lifecycle manager.
#include "Daemon/Core/AppLifecycle/QJApplicationLifecycleManagerProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Fence/QJBTLEFenceManagerConcrete.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerProtocol.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJNotificationEntry.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

using Manager = QJBTLEFenceManagerConcrete;

// Connects the beacon region manager to the daemon's other services in both directions. Outgoing
// calls go through proxies of the authorization manager and the beacon provider, fetched on first
// use and kept until detach, while the launcher proxy is looked up per call. Incoming
// notifications arrive at static handlers, which recover this object from the context pointer and
// pass through enter to the manager. attachClientManager has to run before attachSources, because
// it alone stores the manager the handlers deliver to.
class DaemonExternal final : public Manager::External {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    void attachClientManager(Manager& manager) override {
        // Set before the client exists, so that a notification arriving during registration
        // already finds a manager; enter drops the ones that find null.
        fManager = &manager;
        fClientManagerClient = QJClientManager_Type::Client::create(&onClient, this, fUniverse);
        fClientManagerClient->registerForNotification(7);
    }
    // The argument is ignored: the handlers use the pointer stored by attachClientManager, and
    // without it these subscriptions would deliver nothing.
    void attachSources(Manager&) override {
        fAuthorizationClient =
            QJBeaconFenceAuthorizationManager_Type::Client::create(&onAuthorization, this, fUniverse);
        fAuthorizationClient->registerForNotification(
            QJBeaconFenceAuthorizationManager_Type::kNotificationResumeFences);
        fAuthorizationClient->registerForNotification(
            QJBeaconFenceAuthorizationManager_Type::kNotificationSuspendFences);
        fBeaconProviderClient = QJBTLEBeaconProvider_Type::Client::create(&onBeacon, this, fUniverse);
        fBeaconProviderClient->registerForNotification(QJBTLEBeaconProvider_Type::kNotificationZoneTransition);
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationDisplay);
    }
    // Drops the subscriptions first and the manager pointer last. The universe is kept, so an
    // outgoing call made after this would fetch a proxy again.
    void detach() override {
        fAuthorizationClient.reset();
        fBeaconProviderClient.reset();
        fDaemonStatusClient.reset();
        fClientManagerClient.reset();
        fAuthorizationProxy.reset();
        fProviderProxy.reset();
        fManager = nullptr;
    }
    // False covers two cases the caller cannot tell apart: no proxy could be had, or the service
    // itself answered false. removeFence and the two proximity zone calls behave alike.
    bool addFence(const QJMonitoredBeaconRegion& region) override {
        auto p = authorization();
        return p && p->syncgetAddFence(region);
    }
    bool removeFence(const QJMonitoredBeaconRegion& region) override {
        auto p = authorization();
        return p && p->syncgetRemoveFence(region);
    }
    // An empty list can mean that the bundle has no fences or that the authorization manager could
    // not be reached.
    QJBeaconRegionList fencesForBundle(const std::string& bundleId) override {
        auto p = authorization();
        return p ? p->syncgetFencesForBundle(bundleId) : QJBeaconRegionList{};
    }
    QJBeaconRegionList fencesForBundleOnBehalfOf(const std::string& bundleId,
                                                 const std::string& onBehalfBundleId) override {
        auto p = authorization();
        return p ? p->syncgetFencesForBundleOnBehalfOf(bundleId, onBehalfBundleId) : QJBeaconRegionList{};
    }
    int32_t canBundlePerformFenceOperation(const std::string& bundleId,
                                           const std::string& onBehalfBundleId) override {
        auto p = authorization();
        // The 3 is supplied here when there is no proxy; otherwise the service's own result is
        // passed on unchanged.
        return p ? p->syncgetCanBundlePerformFenceOperationFor(bundleId, onBehalfBundleId) : 3;
    }
    bool addProximityZone(const QJBTLEBeaconRegion_Type::Region& zone) override {
        auto p = provider();
        return p && p->syncgetAddProximityZone(zone);
    }
    bool removeProximityZone(const QJBTLEBeaconRegion_Type::Region& zone) override {
        auto p = provider();
        return p && p->syncgetRemoveProximityZone(zone);
    }
    // Returns nothing, so a disabled service or a missing proxy ends the request silently and the
    // caller cannot learn that no launch was asked for.
    void launchApplication(const std::string& bundleId) override {
        auto vendor = fUniverse->vendor();
        if (!vendor->isServiceEnabled("QJApplicationLifecycleManager"))
            return;
        if (auto proxy = vendor->proxyForService<QJApplicationLifecycleManagerProtocol>(
                "QJApplicationLifecycleManager"))
            proxy->launchApplication(bundleId);
    }

private:
    // Only a proxy that was obtained is remembered. A null result leaves the field empty, so the
    // next call tries again, and callers have to check for null each time.
    std::shared_ptr<QJBeaconFenceAuthorizationManagerProtocol> authorization() {
        if (!fAuthorizationProxy)
            fAuthorizationProxy =
                fUniverse->vendor()->proxyForService<QJBeaconFenceAuthorizationManagerProtocol>(
                    QJBeaconFenceAuthorizationManager_Type::kServiceName);
        return fAuthorizationProxy;
    }
    std::shared_ptr<QJBTLEBeaconProviderProtocol> provider() {
        if (!fProviderProxy)
            fProviderProxy = fUniverse->vendor()->proxyForService<QJBTLEBeaconProviderProtocol>(
                QJBTLEBeaconProvider_Type::kServiceName);
        return fProviderProxy;
    }
    // Each handler runs inside the notifier activity named after it ("QJ: " is the entry's own prefix).
    template <class F> void enter(const char* name, F&& body) {
        // The entry is a local, so it lasts until the body has returned. The manager pointer is
        // tested after the entry is built, and a null one skips the body.
        QJNotificationEntry entry(name, *fUniverse->silo(), fManager);
        if (fManager)
            body(*fManager);
    }
    // Static because the client takes a plain function plus a context pointer, which is the this
    // given to create. The lambda may capture n by reference since enter runs it before returning.
    static void onClient(int, const QJClientManager_Type::Notification& n,
                         const QJClientManager_Type::NotificationData&, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJBTLEFenceManagerConcrete::onClientManagerNotification",
            [&](Manager& m) { m.onClientManagerNotification(n); });
    }
    static void onAuthorization(int, const QJBeaconFenceAuthorizationManager_Type::Notification& n,
                                const QJBeaconFenceAuthorizationManager_Type::NotificationData& data,
                                void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJBTLEFenceManagerConcrete::onAuthorizationNotification",
            [&](Manager& m) { m.onAuthorizationNotification(n, data.regions); });
    }
    static void onBeacon(int, const QJBTLEBeaconProvider_Type::Notification& n,
                         const QJBTLEBeaconProvider_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter("QJBTLEFenceManagerConcrete::onBeaconNotification",
                                                     [&](Manager& m) { m.onBeaconNotification(n, data); });
    }
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJBTLEFenceManagerConcrete::onDaemonStatusNotification",
            [&](Manager& m) { m.onDaemonStatusNotification(n, data.flag); });
    }

    // Declared first and therefore destroyed last, after the clients and proxies obtained through
    // it.
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Borrowed, not owned: null until attachClientManager and again after detach.
    Manager* fManager = nullptr;
    // Each of the four clients holds this object's raw address as its context, so the object must
    // stay in place while they exist.
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJBeaconFenceAuthorizationManager_Type::Client> fAuthorizationClient;
    std::unique_ptr<QJBTLEBeaconProvider_Type::Client> fBeaconProviderClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::shared_ptr<QJBeaconFenceAuthorizationManagerProtocol> fAuthorizationProxy;
    std::shared_ptr<QJBTLEBeaconProviderProtocol> fProviderProxy;
};

} // namespace

// The caller owns the result. It holds only the universe at this point; subscriptions start with
// the attach calls.
std::unique_ptr<QJBTLEFenceManagerConcrete::External>
QJBTLEFenceManagerConcrete::makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<DaemonExternal>(universe);
}
