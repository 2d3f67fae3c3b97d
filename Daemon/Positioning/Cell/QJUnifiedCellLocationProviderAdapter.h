#pragma once
// The service "QJUnifiedCellLocationProvider" on "QJUnifiedCellLocationProviderSilo": the location
// provider protocol in front of the process-wide unified cell location provider, made by the first
// beginService. The provider follows the telephony service for its cells; positions come from the local
// cell location databases in the daemon's cache database.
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
