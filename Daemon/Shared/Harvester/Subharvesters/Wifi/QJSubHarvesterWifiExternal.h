#pragma once
// The Wi-Fi collector's External over the daemon: the daemon settings, the Wi-Fi service's scan request
// and the client manager's non-system location client, each a synchronous call on a service proxy. A
// service this daemon does not run refuses the scan and names no client. Runs on the harvester's silo.
#include "Daemon/Shared/Harvester/Subharvesters/Wifi/QJSubHarvesterWifi.h"

class QJSubHarvesterWifiExternal : public QJWifiHarvestInterface::External {
public:
    explicit QJSubHarvesterWifiExternal(std::shared_ptr<QJIntersiloUniverse> universe);
    bool getScanTypeSetting(int& out) override;
    bool getMaxHarvestWifis(int& out) override;
    bool startScan(QJWifiService_Type::ScanType type, bool lowPriority, bool passive) override;
    std::string scanTypeToString(QJWifiService_Type::ScanType type) override;
    bool isBadRssi(int rssi) override;
    void getNonSystemLocationClientKey(std::string& out) override;

private:
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
};
