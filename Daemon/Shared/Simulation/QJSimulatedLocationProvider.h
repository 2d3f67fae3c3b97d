#pragma once
// QJSimulatedLocationProvider ("simulated"): a location provider whose only fixes are the simulation's
// (the provider base's sendSimulatedLocation). While simulation is off it tells a first Location client
// at once that no location is available, and every client when simulation is switched off.
//
// Lives on "QJSimulatedLocationProviderSilo"; the service "QJSimulatedLocationProvider" is supported
// where the platform has the simulated provider (bit 0x2000, the simulated device's default).
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

class QJSimulatedLocationProvider : public QJLocationProvider {
public:
    explicit QJSimulatedLocationProvider(std::shared_ptr<QJIntersiloUniverse> universe);

    bool registerForNotificationInternal(Notification n) override;
    void setSimulationEnabled(bool enabled) override;
};

class QJSimulatedLocationProviderAdapter : public QJLocationProviderAdapter {
public:
    ~QJSimulatedLocationProviderAdapter() override;
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;
    QJSimulatedLocationProvider* adaptee() const { return fProvider.get(); }

    static void registerServiceClass();

private:
    std::shared_ptr<QJSimulatedLocationProvider> fProvider;
};
