#pragma once
// The values the Wi-Fi service's protocol carries besides its value types: work run with the working
// object on the service's silo, the access-point lists of the background networks and the peers of a
// ranging request. All travel by copy.
#include "Daemon/Shared/Bluetooth/QJRangingPeerInternal.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <functional>
#include <vector>

class QJWifiService;

using QJWifiServiceBlock = std::function<void(QJWifiService&)>;
using QJWifiServiceAccessPointList = std::vector<QJWifiService_Type::AccessPoint>;
using QJRangingPeerList = std::vector<QJRangingPeerInternal>;
