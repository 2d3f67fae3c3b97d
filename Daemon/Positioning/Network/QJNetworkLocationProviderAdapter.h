#pragma once
// The network location provider's service object ("QJNetworkLocationProvider", on
// "QJNetworkLocationProviderSilo"): creates the provider once per process at beginService, with the
// daemon's facilities (the daemon status service's reachability and its changes, the location-services
// switch), and forwards the protocol to it on the silo.
#include "Daemon/Positioning/Network/QJNetworkLocationProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJNetworkLocationProvider;

class QJNetworkLocationProviderAdapter : public QJIntersiloService,
                                         public virtual QJNetworkLocationProviderProtocol {
public:
    QJNetworkLocationProviderAdapter();
    ~QJNetworkLocationProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void setPrivateMode(bool privateMode) override;
    bool syncgetPrivateMode() override;

    // The process's provider once a service began (null before); used on the silo only.
    static QJNetworkLocationProvider* provider();

    static void registerServiceClass();
};
