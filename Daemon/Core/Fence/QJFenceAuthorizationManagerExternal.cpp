// The daemon's side of the region authorization manager: the client manager, daemon status and
// data-protection clients, the authorization cache's and daemon status's proxies, and the process-wide
// access-point location service.
#include "Daemon/Core/ClientManagement/QJClientAuthorizationCacheProtocol.h"
#include "Daemon/Core/ClientManagement/QJClientManagerClient.h"
#include "Daemon/Core/DataProtection/QJDataProtectionManagerTypes.h"
#include "Daemon/Core/Fence/QJFenceAuthorizationManager.h"
#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusProtocol.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJCallbackProfiler.h"

#include <string>

namespace {

class DaemonExternal final : public QJFenceAuthorizationManager::External {
public:
    explicit DaemonExternal(std::shared_ptr<QJIntersiloUniverse> universe) : fUniverse(std::move(universe)) {}

    void attach(QJFenceAuthorizationManager& manager) override {
        fManager = &manager;
        fAuthorizationCache = fUniverse->vendor()->proxyForService<QJClientAuthorizationCacheProtocol>(
            "QJClientAuthorizationCache");
        fStatus = fUniverse->vendor()->proxyForService<QJDaemonStatusProtocol>("QJDaemonStatus");
        fClientManagerClient = QJClientManager_Type::Client::create(&onClient, this, fUniverse);
        for (int32_t n : {1, 4, 0, 2, 7})
            fClientManagerClient->registerForNotification(n);
        fDaemonStatusClient = QJDaemonStatus_Type::Client::create(&onStatus, this, fUniverse);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationAirplaneMode);
        fDaemonStatusClient->registerForNotification(QJDaemonStatus_Type::kNotificationMigration);
        fDataProtectionClient = QJDataProtectionManager_Type::Client::create(&onDataProtection, this, fUniverse);
        fDataProtectionClient->registerForNotification(
            QJDataProtectionManager_Type::kNotificationEncryptedDataAvailability);
        fAccessPointLocationService = QJWifiAccessPointLocationService::instance(fUniverse);
    }
    void detach() override {
        fAuthorizationCache.reset();
        fDataProtectionClient.reset();
        fDaemonStatusClient.reset();
        fClientManagerClient.reset();
        fAccessPointLocationService.reset();
        fManager = nullptr;
    }
    QJClientManagerAuthorizationContextRef authorizationContextOf(const std::string& key) override {
        return fAuthorizationCache ? fAuthorizationCache->syncgetAuthorizationContextOfClient(key) : nullptr;
    }
    int32_t authorizationOf(const std::string& key, uint64_t mask) override {
        return fAuthorizationCache ? fAuthorizationCache->syncgetAuthorizationOfClientForServiceMask(key, mask) : 4;
    }
    bool airplaneMode(bool& airplane) override {
        if (!fStatus)
            return false;
        airplane = fStatus->syncgetAirplaneMode();
        return true;
    }
    void setClientRegionActive(const QJClientManager_Type::Name& client, bool active) override {
        if (fClientManagerClient)
            fClientManagerClient->setClientsRegionOfType(client, 1, active);
    }
    int locationServicesState() override { return QJCommonGetLocationServicesEnabled(); }
    bool deleteAccessPointsOfFence(int32_t fenceKey) override {
        return fAccessPointLocationService && fAccessPointLocationService->deleteByFenceForeignKeyFromPXRDatabase(fenceKey);
    }
    bool cleanOutOldFences(const std::vector<int32_t>& keys) override {
        return fAccessPointLocationService && fAccessPointLocationService->cleanOutOldFencesFromPXRDatabase(keys);
    }

private:
    // The trampolines: on the manager's silo, named to the profiling hook, each callback inside an
    // activity of its own name with its debug line (mirrored to the legacy log like every line here).
    template <class F> void enter(const char* name, F&& body) {
        QJCallbackProfilerSetName(name);
        fUniverse->silo()->assertInside();
        const PVTraceActivity activity(std::string("QJ: ") + name);
        QJ_FENCE_DEBUG("%{public}s", name);
        if (fManager)
            body(*fManager);
    }
    static void onClient(int, const QJClientManager_Type::Notification& n,
                         const QJClientManager_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJFenceAuthorizationManager::onClientNotification",
            [&](QJFenceAuthorizationManager& m) { m.onClientNotification(n, data); });
    }
    static void onStatus(int, const QJDaemonStatus_Type::Notification& n,
                         const QJDaemonStatus_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJFenceAuthorizationManager::onStatusNotification",
            [&](QJFenceAuthorizationManager& m) { m.onStatusNotification(n, data.flag); });
    }
    static void onDataProtection(int, const QJDataProtectionManager_Type::Notification& n,
                                 const QJDataProtectionManager_Type::NotificationData& data, void* context) {
        static_cast<DaemonExternal*>(context)->enter(
            "QJFenceAuthorizationManager::onDataProtectionNotification",
            [&](QJFenceAuthorizationManager& m) { m.onDataProtectionNotification(n, data.availability); });
    }

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJFenceAuthorizationManager* fManager = nullptr;
    std::shared_ptr<QJClientAuthorizationCacheProtocol> fAuthorizationCache;
    std::shared_ptr<QJDaemonStatusProtocol> fStatus;
    std::unique_ptr<QJClientManager_Type::Client> fClientManagerClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fDaemonStatusClient;
    std::unique_ptr<QJDataProtectionManager_Type::Client> fDataProtectionClient;
    std::shared_ptr<QJWifiAccessPointLocationService> fAccessPointLocationService;
};

} // namespace

std::unique_ptr<QJFenceAuthorizationManager::External>
QJFenceAuthorizationManager::makeDaemonExternal(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return std::make_unique<DaemonExternal>(universe);
}
