#pragma once
// Where access points are, as the Wi-Fi positioning logic asks it: the interface of the process-wide
// access-point location service (QJIWifiAccessPointLocationService), the interface the logic holds
// (QJICachedLookupWifiAccessPointLocationService) and the adapter between them that keeps no cache.
// Implementations are called on the caller's silo and guard themselves.
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

// The tile search's answer; defined by the access-point location service.
struct QJWifiTileSearchResult;

using QJWifiAPLocationMap = std::map<QJMacAddress, QJWifiAPLocation>;

class QJIWifiAccessPointLocationService {
public:
    virtual ~QJIWifiAccessPointLocationService() = default;
    // Only the addresses found are in the answer.
    virtual QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                            const QJDaemonLocation& hint, double now) = 0;
    virtual double lastPxrSaveTime() = 0;
    // The store of location-server answers only.
    virtual QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                               double now) = 0;
    virtual QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                        const QJDaemonLocation& location,
                                                        uint32_t knownInTiles, double now) = 0;
};

class QJICachedLookupWifiAccessPointLocationService {
public:
    virtual ~QJICachedLookupWifiAccessPointLocationService() = default;
    virtual QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                            const QJDaemonLocation& hint, double now) = 0;
    virtual QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                               double now) = 0;
    // Forgets whatever the implementation keeps between lookups.
    virtual void clearCache() = 0;
};

class QJNoCacheLookupWifiAccessPointLocationService final
    : public QJICachedLookupWifiAccessPointLocationService {
public:
    explicit QJNoCacheLookupWifiAccessPointLocationService(
        std::shared_ptr<QJIWifiAccessPointLocationService> service)
        : fService(std::move(service)) {}

    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation& hint, double now) override {
        return fService->findLocationsOfMacAddresses(macs, hint, now);
    }
    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double now) override {
        return fService->findPxrLocationsOfMacAddresses(macs, now);
    }
    void clearCache() override {}

private:
    std::shared_ptr<QJIWifiAccessPointLocationService> fService;
};
