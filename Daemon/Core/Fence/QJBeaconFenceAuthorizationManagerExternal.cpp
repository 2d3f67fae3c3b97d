// The daemon's side of the beacon region authorization manager: the beacon provider, client manager and
// daemon status clients, and the authorization cache's and daemon status's proxies.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManager.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

namespace {

// Connects the manager to the daemon between attach() and detach(). Outgoing questions go through
// the two proxies; incoming notifications arrive at the static callbacks, which get this object
// back from their context pointer and reach the manager through enter().
class DaemonExternal final : public QJBeaconFenceAuthorizationManager::External {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    void attach(QJBeaconFenceAuthorizationManager& manager) override {
        // Set before any client registers, because enter() drops callbacks while this is null.
        fManager = &manager;
        fClientAuthorizationCache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
            "QJClientAuthorizationCache");
        fStatus = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        fBeaconProviderClient = QJBTLEBeaconProvider_Type::Client::create(&onBeacon, this, fUniverse);
        fBeaconProviderClient->registerForNotification(QJBTLEBeaconProvider_Type::kNotificationBluetoothPower);
        fClientManagerClient = QJClientManager_Type::Client::create(&onClient, this, fUniverse);
        // onClient passes on whatever it receives, so this list alone decides which client manager
        // notifications reach the manager.
        for (int32_t n : {1, 4, 0, 2, 7})
            fClientManagerClient->registerForNotification(n);
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationAirplaneMode);
    }
    // The clients hold this object as their callback context, so they are released here before the
    // manager pointer is cleared. Afterwards authorization questions get the fallback answers
    // below, and region activity is no longer reported.
    void detach() override {
        fClientAuthorizationCache.reset();
        fDaemonStatusClient.reset();
        fClientManagerClient.reset();
        fBeaconProviderClient.reset();
        fManager = nullptr;
    }
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) override {
        return fClientAuthorizationCache ? fClientAuthorizationCache->syncgetAuthorizationContextOfClient(key) : nullptr;
    }
    int32_t authorizationOf(const std::string& key, uint64_t mask) override {
        // 4 is the answer when there is no proxy, that is before attach() or after detach().
        return fClientAuthorizationCache ? fClientAuthorizationCache->syncgetAuthorizationOfClientForServiceMask(key, mask) : 4;
    }
    // On false the output is left untouched, so the caller must check the result before reading
    // it.
    bool airplaneMode(bool& airplane) override {
        if (!fStatus)
            return false;
        airplane = fStatus->syncgetAirplaneMode();
        return true;
    }
    void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) override {
        if (fClientManagerClient)
            fClientManagerClient->setClientsRegionOfType(client, 0, active);
    }
    // Asks a free function instead of a proxy, so it does not depend on attach().
    int locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }

private:
    // Common path of the three callbacks: names the callback for the profiler, asserts that it
    // runs on the universe's silo, logs it, then runs the body if a manager is attached. The body
    // runs before this returns, which is why the callers' lambdas may capture their arguments by
    // reference.
    template <class F> void enter(const char* name, F&& body) {
        QJCallbackProfilerSetName(name);
        fUniverse->silo()->assertInside();
        PVLOG_DEBUG(QJBeaconFenceLog(), "%{public}s", name);
        if (fManager)
            body(*fManager);
    }
    static void onBeacon(int, const QJBTLEBeaconProvider_Type::Notification& n,
                         const QJBTLEBeaconProvider_Type::NotificationData& data, void* context) {
        // Filtered before enter(), so other provider notifications are neither logged nor profiled
        // under this name.
        if (n != QJBTLEBeaconProvider_Type::kNotificationBluetoothPower)
            return;
        static_cast<DaemonExternal*>(context)->enter(
            "QJ: QJBeaconFenceAuthorizationManager::onBeaconNotification",
            [&](QJBeaconFenceAuthorizationManager& m) { m.onBeaconNotification(data.bluetoothPowered); });
    }
    static void onClient(int, const QJClientManager_Type::Notification& n,
                         const QJClientManager_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJ: QJBeaconFenceAuthorizationManager::onClientManagerNotification",
            [&](QJBeaconFenceAuthorizationManager& m) { m.onClientManagerNotification(n, data); });
    }
    // Only the notification number is passed on, not its data; the airplane state itself is read
    // separately through airplaneMode().
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData&, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJ: QJBeaconFenceAuthorizationManager::onDaemonStatusNotification",
            [&](QJBeaconFenceAuthorizationManager& m) { m.onDaemonStatusNotification(n); });
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    // Not owned; null outside attach() and detach(), which also makes enter() skip its body.
    QJBeaconFenceAuthorizationManager* fManager = nullptr;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fClientAuthorizationCache;
    std::shared_ptr<QJDaemonStatusProtocol> fStatus;
    // Declared after the proxies and the universe: members are destroyed in reverse order, so on
    // destruction the clients go first, while what they were created with is still held.
    std::unique_ptr<QJBTLEBeaconProvider_Type::Client> fBeaconProviderClient;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
};

} // namespace

std::unique_ptr<QJBeaconFenceAuthorizationManager::External>
QJBeaconFenceAuthorizationManager::makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // The object comes back unattached: it has no proxies or clients, and receives no
    // notifications, until attach() is called with a manager.
    return std::make_unique<DaemonExternal>(universe);
}
