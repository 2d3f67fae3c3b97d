#pragma once
// QJFenceAuthorizationManager: between the region manager and the region store. It owns the store, gives
// every stored fence a key, decides which fences belong to clients that may use regions, and tells its
// one client (the region manager) which fences to start and stop monitoring and when to re-read them all.
// It follows the client manager's authorization, uninstall, location-services and reset events, airplane
// mode and data availability, and reports which clients count as region clients. Not a service: a member
// of the region manager on its silo ("QJFenceManagerSilo"); every operation holds the notifier's mutex.
//
// What it asks of other services goes through External (the daemon's proxies by default), so that tests
// stand in for the authorization cache, the client manager and the access-point store.
#include "Daemon/Core/ClientManagement/QJClientManagerAuthorizationContext.h"
#include "Daemon/Core/ClientManagement/QJClientManager_Type.h"
#include "Daemon/Core/Fence/QJFence.h"
#include "Daemon/Core/Fence/QJObjectNotifierClient.h"
#include "Shared/Intersilo/Runtime/QJNotifier.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QJFenceDatabase;
struct QJDaemonStatus_Type;
struct QJDataProtectionManager_Type;

namespace QJFenceAuthorizationManager_Type {
enum Notification : int32_t {
    kNotificationFencesAdded = 0,
    kNotificationFencesRemoved = 1,
    kNotificationFenceReset = 2,
};
struct NotificationData {
    std::vector<QJFenceManager_Type::Fence> fences;
};
using Notifier = QJNotifier<Notification, NotificationData, char, std::string>;
using Client = QJObjectNotifierClient<Notifier>;
} // namespace QJFenceAuthorizationManager_Type

class QJFenceAuthorizationManager : public QJFenceAuthorizationManager_Type::Notifier {
public:
    using Fence = QJFenceManager_Type::Fence;

    class External {
    public:
        virtual ~External() = default;
        // Subscribes the manager to the client manager, the daemon status and data protection.
        virtual void attach(QJFenceAuthorizationManager& manager) = 0;
        virtual void detach() = 0;
        virtual QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) = 0;
        virtual int32_t authorizationOf(const std::string& key, uint64_t mask) = 0;
        // False when the state is not known.
        virtual bool airplaneMode(bool& airplane) = 0;
        virtual void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) = 0;
        virtual int locationServicesState() = 0;
        virtual bool deleteAccessPointsOfFence(int32_t fenceKey) = 0;
        virtual bool cleanOutOldFences(const std::vector<int32_t>& fenceKeysInUse) = 0;
    };
    // The daemon's: the vendor's proxies of the universe and the process-wide access-point store.
    static std::unique_ptr<External> makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe);

    explicit QJFenceAuthorizationManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                         std::unique_ptr<External> external = nullptr);
    ~QJFenceAuthorizationManager() override;

    bool addFence(const Fence& fence);
    bool removeFence(const Fence& fence);
    bool removeFences(const std::string& bundleId);
    bool getFence(const std::string& identifier, const std::string& bundleId,
                  const std::string& onBehalfBundleId, Fence& out);
    int32_t numFences(const std::string& bundleId, bool ignored = false);
    void getAuthorizedFences(std::vector<Fence>& out);
    void getFencesForBundle(const std::string& bundleId, std::vector<Fence>& out);
    void getAllFencesForBundle(const std::string& bundleId, std::vector<Fence>& out);
    void isFenceAuthorized(const Fence& fence, bool& isRegistered, bool& isAuthorized);
    bool hasMonitoredFences(const std::string& bundleId);
    bool isAuthorized(const std::string& bundleId, const std::string& onBehalfBundleId);
    void lastDownloadTimeChanged(const std::string& bundleId, const std::string& onBehalfBundleId,
                                 const std::string& identifier, double time);
    void markDataDownloadInvalid();
    void updateAuthorizedClients();

    void onClientNotification(int32_t notification, const QJClientManager_Type::NotificationData& data);
    void onStatusNotification(int32_t notification, bool airplaneFlag);
    void onDataProtectionNotification(int32_t notification, int32_t availability);

    std::string notificationName(QJFenceAuthorizationManager_Type::Notification n) override;
    bool registerForNotificationInternal(QJFenceAuthorizationManager_Type::Notification) override {
        return true;
    }
    bool unregisterForNotificationInternal(QJFenceAuthorizationManager_Type::Notification) override {
        return true;
    }

    bool airplaneMode() const { return fAirplaneMode; }
    QJFenceDatabase* database() { return fFenceDatabase.get(); }

private:
    void createFenceDatabase(const char* reason);
    // The fault naming what needed the database, then the assertion, when there is none.
    void requireDatabase(const char* what);
    bool isClientAuthorized(const std::string& bundleId);
    bool isOnBehalfBundleAuthorized(const std::string& bundleId);
    void checkClientStatus(const std::string& key, bool flag);
    void checkClientStatusInternal(const std::string& key, bool flag);
    void notify(QJFenceAuthorizationManager_Type::Notification n, std::vector<Fence> fences);

    std::unique_ptr<QJFenceDatabase> fFenceDatabase;
    std::unique_ptr<External> fExternal;
    bool fWasUnlockedSinceBoot = false;
    bool fAirplaneMode = false;
    // Queued status checks run only while the manager lives.
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
