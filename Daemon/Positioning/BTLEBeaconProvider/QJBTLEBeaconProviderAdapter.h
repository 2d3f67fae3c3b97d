#pragma once
// QJBTLEBeaconProviderAdapter: the service object of the beacon provider ("QJBTLEBeaconProvider" on
// "QJBTLEBeaconProviderSilo"). The first beginService makes the process's one provider with
// QJBTLEBeaconProviderCreateConcrete; later service objects adapt the same one (one shut down with its
// vendor, a test's, is replaced). Each method forwards to the provider on the silo.
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJBTLEBeaconProvider;
class QJIntersiloUniverse;

// Makes the provider the service runs (QJBTLEBeaconProviderConcreteFactory.cpp), on the provider's silo.
QJBTLEBeaconProvider* QJBTLEBeaconProviderCreateConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe);

class QJBTLEBeaconProviderAdapter : public QJNotifierServiceAdapter,
                                    public virtual QJBTLEBeaconProviderProtocol {
public:
    QJBTLEBeaconProviderAdapter();

    static QJSiloRef getSilo();
    static bool isSupported();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Installs the provider the next beginService adapts (tests; null goes back to the process's).
    static void setProviderForTesting(QJBTLEBeaconProvider* provider);

    void beginService() override;
    void endService() override;
    QJBTLEBeaconProvider* adaptee() const;

    void doAsyncOnBTLEBeaconProvider(QJBTLEBeaconProviderBlock block) override;
    void doAsyncOnBTLEBeaconProviderWithReply(QJBTLEBeaconProviderBlock block, QJReply<void()> reply) override;
    void startScan() override;
    void stopScan() override;
    bool syncgetAddProximityZone(QJBTLEBeaconProvider_Type::ProximityZone zone) override;
    bool syncgetRemoveProximityZone(QJBTLEBeaconProvider_Type::ProximityZone zone) override;
    bool syncgetadvertiseSelfAsBeaconForRegion(std::shared_ptr<QJBeaconRegion> region, int32_t power) override;

protected:
    // For the mock's service object, whose protocols adopt these.
    QJBTLEBeaconProviderAdapter(const QJIntersiloProtocolDescriptor* inbound,
                                const QJIntersiloProtocolDescriptor* outbound);
};
