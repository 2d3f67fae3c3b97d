#pragma once
// The Wi-Fi access-point location service's store of location-server answers: every access point the
// server returned (with or without a position) is kept in the managed "WifiLocation" store, under the
// fence keys of its query (-1 for an ordinary location query), and read back for Wi-Fi positioning and
// for the network location provider's cache check. One process-wide object; every operation holds its
// recursive mutex "QJWifiAccessPointLocationService".
//
// Only the server half of the service lives here; the tile lookups are not part of the daemon yet.
#include "Daemon/Positioning/Network/QJManagedWifiDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTXDatabase.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"

#include <cstdint>
#include <memory>
#include <vector>

class BasicMutex;
class QJIntersiloUniverse;
class QJWifiMTX;

class QJWifiAccessPointLocationService {
public:
    // The process's service, made on first use; its store asks the data-protection manager through the
    // universe given the first time.
    static std::shared_ptr<QJWifiAccessPointLocationService>
    instance(const std::shared_ptr<QJIntersiloUniverse>& universe = nullptr);

    // A service of its own (tests): external answers whether protected data is unavailable; the factory
    // table is wanted unless told otherwise. The Wi-Fi lookup metrics count through metricsExternal
    // (none: protected data as the universe's data-protection manager says, none without a universe).
    explicit QJWifiAccessPointLocationService(
        std::unique_ptr<QJManagedDavezadaZatabaseBase::IExternal> external, bool withFactoryTable = true,
        std::unique_ptr<QJWifiMTXDatabase::IExternal> metricsExternal = nullptr);
    ~QJWifiAccessPointLocationService();

    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs, double now);
    // The look-up of a scan's access points (stored server answers; no tiles here): counted in the
    // Wi-Fi lookup metrics for the scan's day.
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs, double now);
    // The metrics' daily synchronisation, under the service's mutex.
    void syncMetrics();
    // Stores the answer under every fence key (an empty list is a broken invariant); the number of access
    // points saved, 0 when the store failed. Answers that are not usable are dropped with an error line.
    uint32_t savePxrAccessPoints(const std::vector<QJPxrWifiAccessPoint>& accessPoints,
                                 const std::vector<int32_t>& fenceKeys, double now);
    // The number of asked-for access points that an answer placed (the Wi-Fi metrics).
    void countPxrAnsweredAccessPoints(int32_t count);
    void clearPxrAccessPointsOlderThan(double age);
    void clearPxrAccessPoints();
    // Moves what was written while protected data was unavailable into the persisted store.
    void onDataAvailable();
    // Rows in the store, and the fence keys of one address (diagnostics and tests).
    uint32_t countPxrAccessPoints();
    std::vector<int32_t> fenceKeysOf(const QJMacAddress& mac);

    // What the region calculator and the region authorization manager ask, each under the mutex. A store
    // error is logged and answers nothing (no access points, false).
    std::vector<QJWifiAPLocation> getNearbyWifisForFence(int32_t fenceKey, int32_t scoreFilter,
                                                         double latitude, double longitude, double radius,
                                                         double accuracyLimit, bool acceptUnknownChannel);
    // The stored locations of scanned access points (by their addresses); only those known are answered.
    QJWifiAPLocationMap findLocationsOfAccessPoints(const std::vector<QJMacAddress>& macs, double now);
    void halveScore(const QJMacAddress& mac);
    bool deleteByFenceForeignKeyFromPXRDatabase(int32_t fenceKey);
    bool cleanOutOldFencesFromPXRDatabase(const std::vector<int32_t>& fenceKeysInUse);

    double lastPxrSaveTime();
    // Finite coordinates on the globe, a finite altitude and time, accuracies of -1 (none) or 0 to
    // kMaxAccuracy metres.
    static bool isUsableAnswer(const QJPxrWifiAccessPoint& ap);
    static constexpr double kMaxAccuracy = 40075000; // the equator's length
    uint64_t pxrHits();
    bool isStoreInMemory();

private:
    std::unique_ptr<BasicMutex> fMutex;
    std::unique_ptr<QJManagedWifiDavezadaZatabase> fStore;
    double fLastPxrSaveTime = 0;
    int64_t fWifiLocationSizeLimit = -1;
    uint64_t fPxrHits = 0;
    std::unique_ptr<QJWifiMTX> fMetrics;
};
