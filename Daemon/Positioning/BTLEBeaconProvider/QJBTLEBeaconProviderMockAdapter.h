#pragma once
// QJBTLEBeaconProviderMockAdapter: the service object of the mock beacon provider
// ("QJBTLEBeaconProviderMock" on "QJBTLEBeaconProviderMockSilo"). The vendor hands it out only through its
// replacement map, typically in the place of "QJBTLEBeaconProvider"; it keeps the provider's methods and
// adds the injection of zone events, scan results and scan requests. The first beginService makes the
// process's one mock; later service objects adapt the same one (one shut down is replaced).
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderMockProtocol.h"

class QJBTLEBeaconProviderMock;

class QJBTLEBeaconProviderMockAdapter : public QJBTLEBeaconProviderAdapter,
                                        public virtual QJBTLEBeaconProviderMockProtocol {
public:
    QJBTLEBeaconProviderMockAdapter();

    static QJSiloRef getSilo();
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJBTLEBeaconProviderMock* adaptee() const;

    void addProximityZoneEvent(QJBTLEBeaconProvider_Type::ZoneEvent event) override;
    void addProximityScanEvent(QJBTLEBeaconProvider_Type::ProximityDevices devices) override;
    void requestScan(double seconds) override;
};
