#pragma once
// The value types of the beacon provider's protocols: the records, the location framework's beacon
// region (what the device may advertise as) and the block run with the provider on its silo.
#include "Daemon/Shared/Bluetooth/QJBTLEBeaconProvider_Type.h"
#include "Platform/LocationFramework/QJBeaconRegion.h"

#include <functional>
#include <memory>

class QJBTLEBeaconProvider;

using QJBTLEBeaconProviderBlock = std::function<void(QJBTLEBeaconProvider&)>;
