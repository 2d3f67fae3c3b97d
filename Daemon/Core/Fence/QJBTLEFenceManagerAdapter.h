#pragma once
// QJBTLEFenceManagerAdapter: the service object of the beacon region manager ("QJBTLEFenceManager" on
// "QJBTLEFenceManagerSilo"). The first beginService creates the one manager of the process; later service
// objects adapt the same one (one ended with its vendor, a test's, is replaced). Supported where the
// platform offers beacon regions (provider bit 0x100000).
#include "Daemon/Core/Fence/QJBTLEFenceManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJBTLEFenceManager;
class QJBTLEFenceManagerConcrete;

class QJBTLEFenceManagerAdapter : public QJNotifierServiceAdapter, public virtual QJBTLEFenceManagerProtocol {
public:
    QJBTLEFenceManagerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Installs the manager the next beginService adapts (tests; null goes back to the process's).
    static void setWorkingObjectForTesting(QJBTLEFenceManagerConcrete* manager);

    void beginService() override;
    void endService() override;
    QJBTLEFenceManager* adaptee() const;

    void doAsyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) override;
    void doAsyncOnBTLEFenceManagerWithReply(QJBTLEFenceManagerBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnBTLEFenceManager(QJBTLEFenceManagerBlock block) override;
    void addBeaconRegion(QJMonitoredBeaconRegion region) override;
    void removeBeaconRegion(QJMonitoredBeaconRegion region) override;
    void requestBeaconRegionState(QJMonitoredBeaconRegion region) override;
    bool syncgetHasMonitoredRegions(std::string bundleId) override;
    QJBeaconRegionList syncgetMonitoredRegionsForClient(std::string bundleId) override;
    void
    queryBundleIdentifiersWithEnteredRegionsWithReply(QJReply<void(QJBundleIdentifierSet)> reply) override;
};
