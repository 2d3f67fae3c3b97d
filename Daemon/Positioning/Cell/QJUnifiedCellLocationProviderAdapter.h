#pragma once
// The service "QJUnifiedCellLocationProvider" on "QJUnifiedCellLocationProviderSilo": the location
// provider protocol in front of the process-wide unified cell location provider, made by the first
// beginService. The provider follows the telephony service for its cells; positions come from the network
// location provider's caches and queries, from the local cell location databases in the daemon's cache
// database while that service is not vended.
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

class QJUnifiedCellLocationProvider;

class QJUnifiedCellLocationProviderAdapter : public QJLocationProviderAdapter {
public:
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;
    QJUnifiedCellLocationProvider* adaptee() const;

    // Registers the class under "QJUnifiedCellLocationProviderAdapter".
    static void registerServiceClass();
};
