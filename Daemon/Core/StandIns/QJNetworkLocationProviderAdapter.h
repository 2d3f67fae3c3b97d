#pragma once
// Stand-in for the network location provider service ("QJNetworkLocationProvider") until the server
// location queries exist: it keeps the private-mode switch that the daemon core forwards at launch.
// Lives on "QJNetworkLocationProviderSilo".
#include "Daemon/Core/StandIns/QJNetworkLocationProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

class QJNetworkLocationProviderAdapter : public QJIntersiloService,
                                         public virtual QJNetworkLocationProviderProtocol {
public:
    QJNetworkLocationProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void setPrivateMode(bool privateMode) override;
    bool syncgetPrivateMode() override;

    static void registerServiceClass();

private:
    bool fPrivateMode = false;
};
