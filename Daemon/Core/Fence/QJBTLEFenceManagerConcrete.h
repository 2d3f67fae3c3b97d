#pragma once
// QJBTLEFenceManagerConcrete: the beacon region manager. The regions the authorization manager resumes are
// filed under their beacon zone and the zone is watched by the beacon provider; each zone keeps the last
// state the provider reported. A move between inside and outside gives the regions that asked for it a
// region event (the application is launched, and the event is replayed for 10 s to a late registration
// of that bundle); every other region of the zone gets a state notice. Display on re-announces the
// inside regions that asked for it. Notifications reach only the clients registered for the region's
// bundle (or for every bundle). Runs on "QJBTLEFenceManagerSilo"; every operation holds the notifier's
// mutex.
//
// Other services are reached through External (the daemon's proxies by default), so that tests stand in
// for the authorization manager, the beacon provider and the application launcher.
#include "Daemon/Core/Fence/QJBTLEFenceManager.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManager.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"

#include <list>
#include <map>
#include <memory>
#include <set>

class PVTransaction;
class QJTimer;

class QJBTLEFenceManagerConcrete : public QJBTLEFenceManager {
public:
    using Region = QJBTLEBeaconRegion_Type::Region;
    static constexpr double kPendingLifetime = 10;
    static constexpr double kDefaultStartDelay = 180;
    static constexpr const char* kPendingTransaction = "Pending Lumabeam notification";

    class External {
    public:
        virtual ~External() = default;
        // Subscribes the manager to the client manager (at construction).
        virtual void attachClientManager(QJBTLEFenceManagerConcrete& manager) = 0;
        // Subscribes it to the authorization manager, the beacon provider and the daemon status.
        virtual void attachSources(QJBTLEFenceManagerConcrete& manager) = 0;
        virtual void detach() = 0;
        virtual bool addFence(const MonitoredRegion& region) = 0;
        virtual bool removeFence(const MonitoredRegion& region) = 0;
        virtual MonitoredRegions fencesForBundle(const std::string& bundleId) = 0;
        virtual MonitoredRegions fencesForBundleOnBehalfOf(const std::string& bundleId,
                                                           const std::string& onBehalfBundleId) = 0;
        virtual int32_t canBundlePerformFenceOperation(const std::string& bundleId,
                                                       const std::string& onBehalfBundleId) = 0;
        virtual bool addProximityZone(const Region& zone) = 0;
        virtual bool removeProximityZone(const Region& zone) = 0;
        virtual void launchApplication(const std::string& bundleId) = 0;
    };
    static std::unique_ptr<External> makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJBTLEFenceManagerConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                        std::unique_ptr<External> external = nullptr);
    ~QJBTLEFenceManagerConcrete() override;

    void shutdown() override;

    void addMonitoredRegion(const MonitoredRegion& region) override;
    void getMonitoredRegions(const std::string& bundleId, MonitoredRegions& out) override;
    bool hasMonitoredRegions(const std::string& bundleId) override;
    void removeMonitoredRegion(const MonitoredRegion& region) override;
    void requestRegionState(const MonitoredRegion& region) override;
    void queryBundleIdentifiersWithEnteredRegions(const BundleSetReply& reply) override;

    void onClientManagerNotification(int32_t notification);
    void onAuthorizationNotification(QJBeaconFenceAuthorizationManager_Type::Notification notification,
                                     const MonitoredRegions& regions);
    void onBeaconNotification(int32_t notification, const QJBTLEBeaconProvider_Type::NotificationData& data);
    void onDaemonStatusNotification(int32_t notification, bool flag);

    using QJBTLEFenceManager::registerForNotification;
    bool registerForNotification(int client, Kind n, const std::string& info) override;
    bool registerForNotificationInternal(Kind) override { return true; }
    bool unregisterForNotificationInternal(Kind) override { return true; }
    bool shouldNotifyClient(int client, Kind n, const QJBTLEFenceManager_Type::NotificationData& data,
                            char& info, std::string& registration) override;

    // Runs the initialization now (what the start delay or a reauthorization request does).
    void initialize();
    bool isInitialized() const { return fIsInitialized; }
    // Tests: the zone's state (0 without an entry) and the regions filed under it, and pending records.
    int32_t zoneState(const Region& zone);
    size_t zoneRegionCount(const Region& zone);
    size_t zoneCount();
    size_t pendingRecordCount();

private:
    struct Zone {
        std::set<MonitoredRegion> regions;
        int32_t state = QJBTLEFenceManager_Type::kRegionStateUnknown;
    };
    struct Pending {
        int32_t state = QJBTLEFenceManager_Type::kRegionStateUnknown;
        int32_t monitoredRegionsClient = 0;
        int32_t monitoredZonesDevice = 0;
        double timestamp = 0;
        int32_t type = 0; // 0 region event, 1 display-on state notice
        std::shared_ptr<PVTransaction> transaction;
    };

    void unlockedInitialize();
    void send(Kind n, const QJBTLEFenceManager_Type::NotificationData& data, int client = -1);
    void addPending(const MonitoredRegion& region, const Pending& record);
    void erasePendingOlderThan(double now);
    void schedulePendingSweep();

    std::unique_ptr<External> fExternal;
    std::map<Region, Zone> fZones;
    bool fIsInitialized = false;
    bool fAttached = false;
    std::map<MonitoredRegion, std::list<Pending>> fPendingNotifications;
    std::shared_ptr<QJTimer> fStartTimer;
    std::shared_ptr<QJTimer> fPendingTimer;
};
