// The download manager's daemon side: the network location provider's nearby queries and notifications,
// and the daemon status's reachability and migration. The companion link tells whether the phone
// is near. The tile around a group's centre is asked of the Wi-Fi tiles manager. While the manager
// monitors download conditions it is a client of the background download conditions ("QJBTA"), whose
// realtime and large flags it hears.
#include "Daemon/Core/Fence/QJFenceDataDownloadManager.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProvider.h"
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Daemon/Positioning/Tiles/Wifi/QJWifiTilesManagerProtocol.h"
#include "Daemon/Shared/BTA/QJBTA_Type.h"
#include "Daemon/Shared/Companion/QJCompanionNotifier_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

namespace {

// Common start of the callbacks whose context is the manager itself. The cast from void* checks
// nothing, so a client registered with another context, such as the companion's, must not come
// through here.
QJFenceDataDownloadManager& enter(void* context, const char* name) {
    auto* m = static_cast<QJFenceDataDownloadManager*>(context);
    QJCallbackProfilerSetName(name);
    m->universe()->silo()->assertInside();
    return *m;
}
void onNetwork(int, const QJNetworkLocationProvider_Type::Notification& n,
               const QJNetworkLocationProvider_Type::NotificationData& d, void* context) {
    enter(context, "QJ: QJFenceDataDownloadManager::onNetworkLocationNotification")
        .onNetworkLocationNotification(n, d.tag, d.wifisStored, d.cellsStored);
}
void onStatus(int, const QJDaemonStatus_Type::Notification& n, const QJDaemonStatus_Type::NotificationData& d,
              void* context) {
    auto& m = enter(context, "QJ: QJFenceDataDownloadManager::onStatusNotification");
    // The reachability values are read for this notification alone; the manager makes no use of
    // the two levels on a migration, so zeros are passed.
    if (n == QJDaemonStatus_Type::kNotificationReachability)
        m.onStatusNotification(n, static_cast<int32_t>(d.reachability.from),
                               static_cast<int32_t>(d.reachability.to));
    else
        m.onStatusNotification(n, 0, 0);
}

class DaemonExternal;
// What the conditions' client reaches: a client let go of later may still hear a publication after the
// manager's end, and then finds no owner.
struct ConditionsListener {
    DaemonExternal* owner = nullptr;
};
// Declared ahead because the class takes the addresses of both callbacks, while their bodies need
// the complete class.
void onBTA(int, const QJBTA_Type::Notification& n, const QJBTA_Type::NotificationData& d, void* context);
void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                 const QJCompanionNotifier_Type::NotificationData& d, void* context);

class DaemonExternal : public QJFenceDataDownloadManager::External {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {
        fConditions->owner = this;
    }
    ~DaemonExternal() override { fConditions->owner = nullptr; }
    // The network and status clients carry the manager as their context. The companion client
    // carries this object instead, because the previous nearby state is kept here, and fManager is
    // set before that client exists.
    void attach(QJFenceDataDownloadManager& manager) override {
        fNetworkLocationProviderClient = QJNetworkLocationProvider_Type::Client::create(&onNetwork, &manager, fUniverse);
        fNetworkLocationProviderClient->registerForNotification(QJNetworkLocationProvider_Type::kNotificationQueryFinished);
        fNetworkLocationProviderClient->registerForNotification(QJNetworkLocationProvider_Type::kNotificationQueryFailed);
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, &manager, fUniverse);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationReachability);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationMigration);
        fManager = &manager;
        fCompanionClient = QJCompanionNotifier_Type::Client::create(&onCompanion, this, fUniverse);
        fCompanionClient->registerForNotification(QJCompanionNotifier_Type::kNotificationCompanionConnectionUpdate);
        fStatus = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        // With the provider disabled fNetwork stays null and queryNearbys answers -1, so the
        // manager still requests tiles for tile-only groups but starts no query.
        if (fUniverse->vendor()->isServiceEnabled("QJNetworkLocationProvider"))
            fNetwork = fUniverse->vendor()->proxyForService<QJNetworkLocationProviderProtocol>(
                "QJNetworkLocationProvider");
    }
    void detach() override {
        // Cleared first, so a conditions client waiting for its deferred release finds no owner
        // from here on. Only the constructor sets the owner, so an external can't be attached a
        // second time and still hear the conditions.
        fConditions->owner = nullptr;
        fBTAClient.reset();
        fNetworkLocationProviderClient.reset();
        fDaemonStatusClient.reset();
        fCompanionClient.reset();
        fStatus.reset();
        fNetwork.reset();
    }
    int locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }
    // Without the status proxy the answer is 0, which the manager takes as no reachability.
    int32_t reachability() override { return fStatus ? fStatus->syncgetReachability() : 0; }
    int32_t queryNearbys(const QJDaemonLocation& location, const std::vector<int32_t>& keys) override {
        return fNetwork ? fNetwork->syncgetQueryNearbysForFenceKeys(location, keys) : -1;
    }
    void requestTile(double latitude, double longitude) override {
        // The proxy is fetched for each request and not kept. If there is none the request is
        // dropped silently, and the manager is not told.
        auto manager = fUniverse->vendor()->proxyForService<QJWifiTilesManagerProtocol>("QJWifiTilesManager");
        if (!manager)
            return;
        QJTileFileDownloadDetails details;
        details.cellIfCurrent = details.cellIfNotCurrent = details.redownload = false;
        details.timeout = -1;
        details.numNeighbors = 0;
        details.timestamp = PVAbsoluteTimeGetCurrent();
        details.decompress = true;
        details.updateMTimestamp = true;
        manager->requestTileDownloadForLat(latitude, longitude, details);
    }
    // Called on every download check: the client is made once and kept while conditions are monitored.
    void setConditionMonitoring(bool on) override {
        // Moving the client out empties fBTAClient at once, so monitoring can start again with a
        // new client while the old one waits in the silo's queue. The task's body is empty:
        // destroying its captures is what releases the client. The captured listener keeps the
        // client's raw context valid until then.
        if (!on) {
            // The check that stops monitoring may run inside this client's own callback: it goes later.
            if (fBTAClient)
                fUniverse->silo()->async([client = std::shared_ptr<QJBTA_Type::Client>(std::move(fBTAClient)),
                                          listener = fConditions] {});
            return;
        }
        // Repeated calls with a client in place change nothing. If the service is disabled no
        // client is made, the realtime and large flags stay false, and only an urgent refresh or a
        // nearby phone lets a query start.
        if (fBTAClient || !fManager || !fUniverse->vendor()->isServiceEnabled(QJBTA_Type::kServiceName))
            return;
        fBTAClient = QJBTA_Type::Client::create(&onBTA, fConditions.get(), fUniverse);
        fBTAClient->registerForNotification(QJBTA_Type::kNotificationConnectionState);
    }
    bool isWatch() override { return QJPlatformInfo::isWatch(); }

    // The download conditions, only while they are monitored: a delivery queued before the stop is dropped.
    void conditionsChanged(int32_t n, const QJBTA_Type::NotificationData& d) {
        fUniverse->silo()->assertInside();
        if (fBTAClient && fManager)
            fManager->onBTANotification(n, d.wasOkToDownloadRealtime, d.isOkToDownloadRealtime,
                                        d.wasOkToDownloadLarge, d.isOkToDownloadLarge);
    }

    // The paired phone's connection update, with the state it replaces.
    void companionChanged(int32_t n, bool nearby) {
        // The notification carries just the new state, so the old one is remembered here; before
        // the first update it counts as not nearby.
        const bool was = fNearby;
        fNearby = nearby;
        if (fManager)
            fManager->onCompanionNotification(n, was, nearby);
    }

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Not owned: the manager owns this object and so outlives it. Null until attach.
    QJFenceDataDownloadManager* fManager = nullptr;
    bool fNearby = false;
    std::unique_ptr<QJCompanionNotifier_Type::Client> fCompanionClient;
    // Shared with the deferred release in setConditionMonitoring, so it can outlive this object.
    // It is declared before fBTAClient and therefore destroyed after it, which keeps the client's
    // context pointer valid to the end.
    std::shared_ptr<ConditionsListener> fConditions = std::make_shared<ConditionsListener>();
    std::unique_ptr<QJBTA_Type::Client> fBTAClient;
    std::unique_ptr<QJNetworkLocationProvider_Type::Client> fNetworkLocationProviderClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::shared_ptr<QJDaemonStatusProtocol> fStatus;
    std::shared_ptr<QJNetworkLocationProviderProtocol> fNetwork;
};

void onCompanion(int, const QJCompanionNotifier_Type::Notification& n,
                 const QJCompanionNotifier_Type::NotificationData& d, void* context) {
    QJCallbackProfilerSetName("QJ: QJFenceDataDownloadManager::onCompanionNotification");
    static_cast<DaemonExternal*>(context)->companionChanged(static_cast<int32_t>(n), d.connected != 0);
}

void onBTA(int, const QJBTA_Type::Notification& n, const QJBTA_Type::NotificationData& d, void* context) {
    QJCallbackProfilerSetName("QJ: QJFenceDataDownloadManager::onBTANotification");
    // The context is the listener, not the external, because a late delivery may come when the
    // external is already gone. A null owner drops it.
    if (auto* owner = static_cast<ConditionsListener*>(context)->owner)
        owner->conditionsChanged(static_cast<int32_t>(n), d);
}

} // namespace

std::unique_ptr<QJFenceDataDownloadManager::External>
QJFenceDataDownloadManager::makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Only constructs; the manager's constructor calls attach afterwards, once its base and
    // fExternal are in place.
    return std::make_unique<DaemonExternal>(universe);
}
