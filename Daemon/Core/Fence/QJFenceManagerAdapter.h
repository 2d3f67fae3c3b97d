#pragma once
// QJFenceManagerAdapter: the service object of the region manager ("QJFenceManager" on
// "QJFenceManagerSilo"). The first beginService creates the one region manager of the process; later
// service objects adapt the same one (a manager ended with its vendor, a test's, is replaced). Supported
// when the platform offers region monitoring (provider bit 0x100).
#include "Daemon/Core/Fence/QJFenceManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJFenceManager;
class QJNameValuePair;

class QJFenceManagerAdapter : public QJNotifierServiceAdapter, public virtual QJFenceManagerProtocol {
public:
    QJFenceManagerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Forgets the process's manager (tests that build it with parts of their own).
    static void forgetWorkingObjectForTesting();
    // Installs the manager the next beginService adapts (tests).
    static void setWorkingObjectForTesting(QJFenceManager* manager);

    void beginService() override;
    void endService() override;
    QJFenceManager* adaptee() const;

    void doAsyncOnFenceManager(QJFenceManagerBlock block) override;
    void doAsyncOnFenceManagerWithReply(QJFenceManagerBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnFenceManager(QJFenceManagerBlock block) override;
    void addFence(QJFenceManager_Type::Fence fence) override;
    void removeFence(QJFenceManager_Type::Fence fence) override;
    void requestRegionState(QJFenceManager_Type::Fence fence) override;
    bool syncgetHasMonitoredFences(std::string bundleId) override;
    QJFenceList syncgetFencesForKey(std::string key) override;
    void getFencesForBundleIDWithReply(std::string bundleId, QJReply<void(QJFenceList)> reply) override;
    void simulateFenceWithBundleIDAndFenceIDEventTypeAtLocation(std::string bundleId, std::string fenceId,
                                                                uint32_t eventType,
                                                                QJOptionalDaemonLocation location) override;
};
