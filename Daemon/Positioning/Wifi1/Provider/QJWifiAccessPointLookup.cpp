#include "Daemon/Positioning/Wifi1/Provider/QJWifiAccessPointLookup.h"

#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

QJWifiAccessPointLookup::QJWifiAccessPointLookup(std::shared_ptr<QJWifiAccessPointLocationService> service)
    : fService(std::move(service)) {}

QJWifiAPLocationMap
QJWifiAccessPointLookup::findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                     const QJDaemonLocation&, double now) {
    return fService->findLocationsOfMacAddresses(macs, now);
}

double QJWifiAccessPointLookup::lastPxrSaveTime() {
    return fService->lastPxrSaveTime();
}

QJWifiAPLocationMap
QJWifiAccessPointLookup::findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs, double now) {
    return fService->findPxrLocationsOfMacAddresses(macs, now);
}

QJWifiTileSearchResult QJWifiAccessPointLookup::findCentroidsInTiles(const std::vector<QJMacAddress>&,
                                                                     const QJDaemonLocation&, uint32_t,
                                                                     double) {
    return {};
}
