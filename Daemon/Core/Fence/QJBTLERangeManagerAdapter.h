#pragma once
// QJBTLERangeManagerAdapter: the service object of the beacon range manager ("QJBTLERangeManager" on
// "QJBTLERangeManagerSilo"). The first beginService creates the process's one manager; later service
// objects adapt the same one (one shut down with its vendor, a test's, is replaced). Supported where the
// platform ranges beacons (provider bit 0x400000).
#include "Daemon/Core/Fence/QJBTLERangeManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJBTLERangeManager;
class QJBTLERangeManagerConcrete;

class QJBTLERangeManagerAdapter : public QJNotifierServiceAdapter, public virtual QJBTLERangeManagerProtocol {
public:
    QJBTLERangeManagerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // The manager the running service adapts (tests); null when none.
    static QJBTLERangeManagerConcrete* workingObjectForTesting();

    void beginService() override;
    void endService() override;
    QJBTLERangeManager* adaptee() const;
};
