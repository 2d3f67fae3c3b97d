#pragma once
// The service "QJUnifiedCellLocationProvider" on "QJUnifiedCellLocationProviderSilo": the location
// provider protocol in front of the process-wide unified cell location provider, made by the first
// beginService. Until the telephony service is vended the adapter feeds the provider itself: it follows
// the platform's cell monitor (each SIM slot's serving and neighbour cells) and answers a cell-monitor
// refresh with the cells last reported. Positions come from the local cell location databases in the
// daemon's cache database.
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

class QJUnifiedCellLocationProvider;
class PVTelephonyCellMonitor;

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
