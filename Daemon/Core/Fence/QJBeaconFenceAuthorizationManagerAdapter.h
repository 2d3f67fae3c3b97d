#pragma once
// QJBeaconFenceAuthorizationManagerAdapter: the service object of the beacon region authorization manager
// ("QJBeaconFenceAuthorizationManager" on "QJBeaconFenceAuthorizationManagerSilo"). The first beginService
// creates the one working object of the process; later service objects adapt the same one (one ended with
// its vendor, a test's, is replaced). Supported where the platform offers beacon regions (provider bit
// 0x100000).
#include "Daemon/Core/Fence/QJBeaconFenceAuthorizationManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJBeaconFenceAuthorizationManager;

class QJBeaconFenceAuthorizationManagerAdapter : public QJNotifierServiceAdapter,
                                                 public virtual QJBeaconFenceAuthorizationManagerProtocol {
public:
    QJBeaconFenceAuthorizationManagerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Installs the working object the next beginService adapts (tests; null goes back to the process's).
    static void setWorkingObjectForTesting(QJBeaconFenceAuthorizationManager* manager);

    void beginService() override;
    void endService() override;
    QJBeaconFenceAuthorizationManager* adaptee() const;

    void doAsyncOnBeaconFenceAuthorizationManager(QJBeaconFenceAuthorizationManagerBlock block) override;
    void doAsyncOnBeaconFenceAuthorizationManagerWithReply(QJBeaconFenceAuthorizationManagerBlock block,
                                                           QJReply<void()> reply) override;
    bool
    syncgetDoSyncOnBeaconFenceAuthorizationManager(QJBeaconFenceAuthorizationManagerBlock block) override;
    bool syncgetAddFence(QJMonitoredBeaconRegion region) override;
    bool syncgetRemoveFence(QJMonitoredBeaconRegion region) override;
    QJBeaconRegionList syncgetFencesForBundle(std::string bundleId) override;
    QJBeaconRegionList syncgetFencesForBundleOnBehalfOf(std::string bundleId,
                                                        std::string onBehalfBundleId) override;
    int32_t syncgetCanBundlePerformFenceOperationFor(std::string bundleId,
                                                     std::string onBehalfBundleId) override;
};
