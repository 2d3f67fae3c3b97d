/*
 * Adapts the shared access-point location service to the interface used for look-ups: each method
 * passes its arguments on unchanged and returns the service's result, with no caching or state of
 * its own.
 */
#include "Daemon/Positioning/Wifi1/Provider/QJWifiAccessPointLookup.h"

#include "Daemon/Positioning/Wifi1/AccessPoints/QJWifiAccessPointLocationService.h"

// Shared ownership keeps the service alive as long as this object exists. The pointer must not be
// null, because every method dereferences it without a test.
QJWifiAccessPointLookup::QJWifiAccessPointLookup(std::shared_ptr<QJWifiAccessPointLocationService> service)
    : fService(std::move(service)) {}

QJWifiAPLocationMap
QJWifiAccessPointLookup::findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                     const QJDaemonLocation& hint, double now) {
    return fService->findLocationsOfMacAddresses(macs, hint, now);
}

double QJWifiAccessPointLookup::lastPxrSaveTime() {
    return fService->lastPxrSaveTime();
}

QJWifiAPLocationMap
QJWifiAccessPointLookup::findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs, double now) {
    return fService->findPxrLocationsOfMacAddresses(macs, now);
}

QJWifiTileSearchResult QJWifiAccessPointLookup::findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                                     const QJDaemonLocation& location,
                                                                     uint32_t knownInTiles, double now) {
    return fService->findCentroidsInTiles(macs, location, knownInTiles, now);
}
