#pragma once
// The access-point lookup the Wi-Fi location provider's logic uses: the stored location-server answers
// of the process-wide access-point location service. No Wi-Fi tiles exist yet, so a tile search finds
// nothing and every lookup is a lookup of stored answers.
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"

#include <memory>

class QJWifiAccessPointLocationService;

struct QJWifiTileSearchResult {
    QJWifiAPLocationMap found;
};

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
