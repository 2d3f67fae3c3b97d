#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifiExternal.h"

#include "Daemon/Core/ClientManagement/QJClientManagerProtocol.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/WifiService/QJWifiService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceProtocol.h"
#include "Platform/Core/PVString.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

QJSubHarvesterWifiExternal::QJSubHarvesterWifiExternal(std::shared_ptr<QJIntersiloUniverse> universe)
    : fUniverse(std::move(universe)) {}

bool QJSubHarvesterWifiExternal::getScanTypeSetting(int& out) {
    return QJDaemonSettings::instance()->getExact("HarvesterScanType", out);
}

bool QJSubHarvesterWifiExternal::getMaxHarvestWifis(int& out) {
    return QJDaemonSettings::instance()->getExact("MaxHarvestWifis", out);
}

bool QJSubHarvesterWifiExternal::startScan(QJWifiService_Type::ScanType type, bool lowPriority, bool passive) {
    auto wifi = fUniverse->vendor()->proxyForService<QJWifiServiceProtocol>("QJWifiService");
    return wifi && wifi->syncgetStartScanWithTypeLowPriorityPassive(type, lowPriority, passive);
}

std::string QJSubHarvesterWifiExternal::scanTypeToString(QJWifiService_Type::ScanType type) {
    return QJWifiService_Type::scanTypeToString(type);
}

// The Wi-Fi service's own rule, so that harvested and scanned records are judged alike.
bool QJSubHarvesterWifiExternal::isBadRssi(int rssi) {
    return QJWifiService::isBadRssi(rssi);
}

void QJSubHarvesterWifiExternal::getNonSystemLocationClientKey(std::string& out) {
    auto manager = fUniverse->vendor()->proxyForService<QJClientManagerProtocol>("QJClientManager");
    if (!manager)
        return;
    if (PVStringRef key = manager->syncgetNonSystemLocationClientKey(); key && !key->str().empty())
        out = key->str();
}
