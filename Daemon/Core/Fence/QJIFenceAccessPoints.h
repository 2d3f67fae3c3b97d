#pragma once
// What the Wi-Fi region calculator and the group selection ask of the stored access points: the access
// points downloaded around a region, the stored locations of scanned access points, and the demotion of a
// suspect one. The daemon passes the process-wide access-point location service (through
// QJFenceAccessPointsOverService); tests pass a store of their own. Implementations guard themselves.
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <cstdint>
#include <vector>

class QJIFenceAccessPoints {
public:
    virtual ~QJIFenceAccessPoints() = default;
    // At most 400, highest score first: scored, valid, positive channel, within radius of the centre and,
    // for a filter of 0 or more, scored above it.
    virtual std::vector<QJWifiAPLocation> getNearbyWifisForFence(int32_t fenceKey, int32_t scoreFilter,
                                                                 double latitude, double longitude,
                                                                 double radius, double accuracyLimit,
                                                                 bool flag) = 0;
    virtual QJWifiAPLocationMap
    findLocationsOfAccessPoints(const std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                const QJDaemonLocation& location, double now) = 0;
    virtual QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                            const QJDaemonLocation& location, double now) = 0;
    virtual void halveScore(const QJMacAddress& mac) = 0;
};
