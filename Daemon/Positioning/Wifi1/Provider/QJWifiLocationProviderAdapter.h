#pragma once
// The service "QJWifiLocationProvider" on "QJWifiLocationProviderSilo": the location-provider protocol in
// front of the process-wide Wi-Fi location provider, made by the first beginService. Supported where the
// platform's provider set has the Wi-Fi bit (2); the location controller finds it by name. While it runs
// it observes the emergency controller's state ("QJEmergencyController", where the daemon has one).
#include "Daemon/Positioning/Wifi1/Provider/QJWifiLocationProviderProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

class QJWifiLocationProvider;
class QJEmergencyControllerProtocol;

class QJWifiLocationProviderAdapter : public QJLocationProviderAdapter,
                                      public virtual QJWifiLocationProviderProtocol {
public:
    QJWifiLocationProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static bool isSupported();

    void beginService() override;
    void endService() override;
    QJWifiLocationProvider* adaptee() const;
    void emergencyStateChange(int32_t state) override;
    // A client's request (source 1).
    void requestLocationUpdateWithParameters(QJWifiLocationUpdateRequest request) override;

    // Registers the class under "QJWifiLocationProviderAdapter".
    static void registerServiceClass();

private:
    std::shared_ptr<QJEmergencyControllerProtocol> fEmergencyController;
};
