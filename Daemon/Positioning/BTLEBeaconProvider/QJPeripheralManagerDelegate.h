#pragma once
// The peripheral manager's delegate of the beacon provider: when Bluetooth LE reports the powered-on state
// it (re)starts advertising the remembered beacon; errors after a start are only logged. Called on the
// provider's silo queue; the provider owns it and outlives it.
#include "Platform/Bluetooth/PVPeripheralManager.h"

#include <memory>

class QJBTLEBeaconProviderConcrete;
class QJSilo;

class QJPeripheralManagerDelegate final : public PVPeripheralManagerDelegate {
public:
    QJPeripheralManagerDelegate(std::shared_ptr<QJSilo> silo, QJBTLEBeaconProviderConcrete* provider)
        : fSilo(std::move(silo)), fProvider(provider) {}

    const std::shared_ptr<QJSilo>& silo() const { return fSilo; }
    void setSilo(std::shared_ptr<QJSilo> silo) { fSilo = std::move(silo); }
    QJBTLEBeaconProviderConcrete* provider() const { return fProvider; }
    void setProvider(QJBTLEBeaconProviderConcrete* provider) { fProvider = provider; }

    void peripheralManagerDidUpdateState(PVPeripheralManager& manager) override;
    void peripheralManagerDidStartAdvertising(PVPeripheralManager& manager,
                                              const std::optional<std::string>& error) override;

private:
    std::shared_ptr<QJSilo> fSilo;
    QJBTLEBeaconProviderConcrete* fProvider; // not owned
};
