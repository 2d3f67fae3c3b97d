#pragma once
// The access-point lookup the Wi-Fi location provider's logic uses: the process-wide access-point
// location service, whose lookup reads the stored location-server answers and then the stored Wi-Fi
// tiles around the hint.
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJIWifiTileSearchDelegate.h"

#include <memory>

class QJWifiAccessPointLocationService;

class QJWifiAccessPointLookup final : public QJIWifiAccessPointLocationService {
public:
    explicit QJWifiAccessPointLookup(std::shared_ptr<QJWifiAccessPointLocationService> service);

    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation& hint, double now) override;
    double lastPxrSaveTime() override;
    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double now) override;
    QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                const QJDaemonLocation& location, uint32_t knownInTiles,
                                                double now) override;

private:
    std::shared_ptr<QJWifiAccessPointLocationService> fService;
};
