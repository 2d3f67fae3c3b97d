#pragma once
// The Wi-Fi region logic: the regions the Wi-Fi sub-monitor watches, turned into the entry and exit
// access points of the background scan within one budget (combined regions, one calculator each, the
// group selection), with the regions that lack access points reported for a download and a flag when
// Wi-Fi alone cannot monitor them. Synchronous, on the Wi-Fi sub-monitor's silo.
#include "Daemon/Core/Fence/QJWifiFenceCalculator.h"

#include <functional>
#include <map>
#include <vector>

namespace QJFenceMonitorWifiLogic {

using AccessPoint = QJWifiService_Type::AccessPoint;

// fences: true for a region monitored for entry, false for exit. exitVUv is expected empty.
void calculateVUvForFences(QJIFenceAccessPoints& service,
                           const std::map<QJFenceManager_Type::Fence, bool>& fences,
                           const QJWifiService_Type::AssociationState& association,
                           const QJDaemonLocation& location, std::vector<AccessPoint>& entryVUv,
                           std::vector<AccessPoint>& exitVUv, const std::vector<AccessPoint>& visible,
                           int budget, bool& continuous,
                           const std::function<void(const QJFenceManager_Type::Fence&)>& requestDownload);

} // namespace QJFenceMonitorWifiLogic
