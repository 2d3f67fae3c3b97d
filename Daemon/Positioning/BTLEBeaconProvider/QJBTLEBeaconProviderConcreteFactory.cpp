// The provider the service runs: the concrete provider over the proximity framework.
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderAdapter.h"
#include "Daemon/Positioning/BTLEBeaconProvider/QJBTLEBeaconProviderConcrete.h"

QJBTLEBeaconProvider*
QJBTLEBeaconProviderCreateConcrete(const std::shared_ptr<QJIntersiloUniverse>& universe) {
    return new QJBTLEBeaconProviderConcrete(universe);
}
