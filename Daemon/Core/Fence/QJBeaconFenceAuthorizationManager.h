#pragma once
// QJBeaconFenceAuthorizationManager: keeps every client's monitored beacon regions (it owns the beacon
// region store) and decides which may be monitored: none while an exception is active (location services
// off, Bluetooth LE off, airplane mode), and only those whose bundle (and on-behalf bundle) are
// authorized. It tells its clients (the beacon region manager) to resume or suspend listed regions, and
// the client manager which bundles have beacon regions in use. A service of its own
// ("QJBeaconFenceAuthorizationManager" on "QJBeaconFenceAuthorizationManagerSilo"); every operation holds
// the notifier's mutex.
//
// What it asks of other services goes through External (the daemon's proxies by default), so that tests
// stand in for the authorization cache, the client manager and the daemon status.
#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>

class QJBeaconFenceDatabase;

namespace QJBeaconFenceAuthorizationManager_Type {
enum Notification : int32_t {
    kNotificationResumeFences = 0,
    kNotificationSuspendFences = 1,
};
struct NotificationData {
    QJBTLEBeaconRegion_Type::MonitoredRegions regions;
    int32_t reserved = 0;
};
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
constexpr const char* kServiceName = "QJBeaconFenceAuthorizationManager";

class Client : public Notifier::Client {
public:
    using Notifier::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>(kServiceName, nullptr, callback, context, universe);
    }
};
} // namespace QJBeaconFenceAuthorizationManager_Type

class QJBeaconFenceAuthorizationManager : public QJBeaconFenceAuthorizationManager_Type::Notifier {
public:
    using MonitoredRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;
    using MonitoredRegions = QJBTLEBeaconRegion_Type::MonitoredRegions;
    using Notifier = QJBeaconFenceAuthorizationManager_Type::Notifier;
    using Kind = QJBeaconFenceAuthorizationManager_Type::Notification;

    enum MonitoringException : uint32_t {
        kMonitoringExceptionLocationServices = 1,
        kMonitoringExceptionBluetoothPower = 2,
        kMonitoringExceptionAirplaneMode = 4,
    };
    // The active exceptions, a set of the bits above.
    using MonitoringExceptions = uint32_t;
    static constexpr int kFenceLimit = 20;

    class External {
    public:
        virtual ~External() = default;
        // Subscribes the manager to the beacon provider, the client manager and the daemon status.
        virtual void attach(QJBeaconFenceAuthorizationManager& manager) = 0;
        virtual void detach() = 0;
        virtual QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) = 0;
        virtual int32_t authorizationOf(const std::string& key, uint64_t mask) = 0;
        // False when the state is not known.
        virtual bool airplaneMode(bool& airplane) = 0;
        virtual void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) = 0;
        virtual int locationServicesState() = 0;
    };
    static std::unique_ptr<External> makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJBeaconFenceAuthorizationManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                               std::unique_ptr<External> external = nullptr);
    ~QJBeaconFenceAuthorizationManager() override;

    void shutdown() override;

    bool addFence(const MonitoredRegion& region);
    bool removeFence(const MonitoredRegion& region);
    void getFencesForBundle(const std::string& bundleId, MonitoredRegions& out);
    void getFencesForBundleAndOnBehalf(const std::string& bundleId, const std::string& onBehalfBundleId,
                                       MonitoredRegions& out);
    // 0 allowed, 1 the pair is not authorized, 2 location services or Bluetooth LE are off.
    int32_t canBundlePerformFenceOperation(const std::string& bundleId, const std::string& onBehalfBundleId);

    // The beacon provider's Bluetooth LE power report.
    void onBeaconNotification(bool powered);
    void onClientManagerNotification(int32_t notification,
                                     const QJClientManager_Type::NotificationData& data);
    void onDaemonStatusNotification(int32_t notification);

    using Notifier::registerForNotification;
    // The registering client hears at once the regions it may monitor (resume) or may not (suspend).
    bool registerForNotification(int client, Kind n) override;
    std::string notificationName(Kind n) override;
    bool registerForNotificationInternal(Kind) override { return true; }
    bool unregisterForNotificationInternal(Kind) override { return true; }

    MonitoringExceptions exceptions() const { return fExceptions; }
    QJBeaconFenceDatabase* database() { return fBeaconFenceDatabase.get(); }

private:
    using Pair = std::pair<std::string, std::string>;
    static const std::string& effectiveBundle(const MonitoredRegion& region);

    void unlockedNotifyResumeFence(const std::string& bundleId, const std::string& onBehalf,
                                   const std::string& identifier);
    void unlockedResumeForException(uint32_t bit);
    void unlockedSuspendForException(uint32_t bit);
    void unlockedRemoveAllFencesForBundle(const std::string& bundleId);
    void unlockedNotifyBundleAppropriatelyWithFences(const std::string& bundleId);
    void unlockedNotifyAllWithSuspendFences();
    void unlockedNotifyAllWithResumeFences();
    void unlockedSetFenceIconStateForBundle(const std::string& bundleId, bool on);
    void unlockedUpdateFenceIconStateForBundle(const std::string& bundleId);
    bool unlockedIsOnBehalfBundleAuthorized(const std::string& bundleId);
    bool unlockedIsAuthorized(const std::string& bundleId, const std::string& onBehalf);
    bool isBundleAuthorized(const std::string& bundleId);
    void notify(Kind n, MonitoredRegions regions, int client = -1);

    std::unique_ptr<External> fExternal;
    std::unique_ptr<QJBeaconFenceDatabase> fBeaconFenceDatabase;
    MonitoringExceptions fExceptions = 0;
    bool fAttached = false;
};
