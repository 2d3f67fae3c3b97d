#pragma once
// The value types of the beacon region services' protocols: region lists and the blocks run with the
// working objects on their silos.
#include "Daemon/Core/Fence/QJBTLEBeaconRegion.h"

#include <functional>
#include <set>
#include <string>

class QJBeaconFenceAuthorizationManager;
class QJBTLEFenceManager;

using QJMonitoredBeaconRegion = QJBTLEBeaconRegion_Type::MonitoredRegion;
using QJBeaconRegionList = QJBTLEBeaconRegion_Type::MonitoredRegions;
using QJBeaconFenceAuthorizationManagerBlock = std::function<void(QJBeaconFenceAuthorizationManager&)>;
using QJBundleIdentifierSet = std::set<std::string>;
using QJBTLEFenceManagerBlock = std::function<void(QJBTLEFenceManager&)>;
