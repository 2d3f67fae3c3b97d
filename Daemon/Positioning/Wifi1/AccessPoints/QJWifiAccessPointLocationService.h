#pragma once
// The Wi-Fi access-point location service: where access points are, from its two stores.
//   - The location-server answers: every access point the server returned (with or without a position)
//     is kept in the managed "WifiLocation" store, under the fence keys of its query (-1 for an
//     ordinary location query), and read back for Wi-Fi positioning and the network location
//     provider's cache check.
//   - The Wi-Fi tile store: stored tiles (header and blob rows of the class-B cache database) behind the
//     tile data repository, searched through the tile query logic (which tiles, in which order) and
//     the tile cache logic (a 200-address cache in front of the search); this service is the search
//     delegate. Server answers win over tile entries for the same address.
// One process-wide object; every operation holds its recursive mutex "QJWifiAccessPointLocationService".
#include "Daemon/Positioning/Network/QJManagedWifiDavezadaZatabase.h"
#include "Daemon/Positioning/Network/QJNetworkLocationReplies.h"
#include "Daemon/Positioning/Wifi1/Metrics/QJWifiMTXDatabase.h"
#include "Daemon/Positioning/Wifi1/QJIWifiAccessPointLocationService.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJIWifiTileSearchDelegate.h"
#include "Daemon/Shared/WifiService/QJWifiServiceTypes.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class BasicMutex;
class QJIntersiloUniverse;
class QJWifiMTX;
class QJWifiTileDataRepository;
class QJWifiTileQueryLogic;
class QJWifiTileCacheLogic;

// The lookup interface (what the positioning logic asks, through QJNoCacheLookupWifiAccessPointLocationService)
// comes first; the tile search delegate's findCentroidsInTiles is the same operation.
class QJWifiAccessPointLocationService : public QJIWifiAccessPointLocationService, public QJIWifiTileSearchDelegate {
public:
    // The service of the universe's vendor under the current root, made on first use: the services of
    // one daemon share it, while another vendor (a test's) or another root (a test's temporary one) gets
    // one of its own. Its store asks the data-protection manager through that vendor. The last one asked
    // for is kept while nobody holds it (its in-memory table holds answers while protected data is
    // unavailable); the others live while they are used.
    static std::shared_ptr<QJWifiAccessPointLocationService>
    instance(const std::shared_ptr<QJIntersiloUniverse>& universe = nullptr);
    // Lets go of the one kept for the last caller (a test's, whose vendor and root end with it): kept, it
    // would go on running its daily metrics timer and open its metrics store below the next root.
    static void releaseKeptInstanceForTesting();

    // A service of its own (tests): external answers whether protected data is unavailable; the factory
    // table is wanted unless told otherwise. The Wi-Fi lookup metrics count through metricsExternal
    // (none: protected data as the universe's data-protection manager says, none without a universe).
    explicit QJWifiAccessPointLocationService(
        std::unique_ptr<QJManagedDavezadaZatabaseBase::IExternal> external, bool withFactoryTable = true,
        std::unique_ptr<QJWifiMTXDatabase::IExternal> metricsExternal = nullptr);
    ~QJWifiAccessPointLocationService() override;

    QJWifiAPLocationMap findPxrLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                       double now) override;
    // The look-up of a scan's access points (stored server answers; no tiles here): counted in the
    // Wi-Fi lookup metrics for the scan's day.
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs, double now);
    // The combined lookup: server answers first, then the Wi-Fi tiles for the rest, searched around the
    // hint (when it is recent and has an accuracy, else around the first usable server answer).
    QJWifiAPLocationMap findLocationsOfMacAddresses(const std::vector<QJMacAddress>& macs,
                                                    const QJDaemonLocation& hint, double now) override;
    // The metrics' daily synchronisation, under the service's mutex.
    void syncMetricsNow();
    // Stores the answer under every fence key (an empty list is a broken invariant); the number of access
    // points saved, 0 when the store failed. Answers that are not usable are dropped with an error line.
    uint32_t savePxrAccessPoints(const std::vector<QJPxrWifiAccessPoint>& accessPoints,
                                 const std::vector<int32_t>& fenceKeys, double now);
    // The number of asked-for access points that an answer placed (the Wi-Fi metrics).
    void recordPxrHits(int32_t count);
    void clearPxrDatabaseEntriesOlderThan(double age);
    void clearPxrDatabase();
    // Moves what was written while protected data was unavailable into the persisted store.
    void migratePxrDatabase();
    // Rows in the store, and the fence keys of one address (diagnostics and tests).
    uint32_t countPxrAccessPoints();
    std::vector<int32_t> fenceKeysOf(const QJMacAddress& mac);

    // What the region calculator and the region authorization manager ask, each under the mutex. A store
    // error is logged and answers nothing (no access points, false).
    std::vector<QJWifiAPLocation> getNearbyWifisForFence(int32_t fenceKey, int32_t scoreFilter,
                                                         double latitude, double longitude, double radius,
                                                         double accuracyLimit, bool acceptUnknownChannel);
    // The known locations of scanned access points (the combined lookup of their addresses around the
    // hint), each with what the scan saw of it; only those known are answered.
    std::map<QJMacAddress, std::pair<QJWifiService_Type::AccessPoint, QJWifiAPLocation>>
    findLocationsOfAccessPoints(const std::vector<QJWifiService_Type::AccessPoint>& accessPoints,
                                const QJDaemonLocation& hint, double now);
    // The store's answer (1 when the row was halved or was not there, 0 on a failure).
    int halveScoreInPXRDatabase(const QJMacAddress& mac);
    bool deleteByFenceForeignKeyFromPXRDatabase(int32_t fenceKey);
    bool cleanOutOldFencesFromPXRDatabase(const std::vector<int32_t>& fenceKeysInUse);

    double lastPxrSaveTime() override;
    // Finite coordinates on the globe, a finite altitude and time, accuracies of -1 (none) or 0 to
    // kMaxAccuracy metres.
    static bool isUsableAnswer(const QJPxrWifiAccessPoint& ap);
    static constexpr double kMaxAccuracy = 40075000; // the equator's length
    uint64_t pxrHits();
    bool isStoreInMemory();

    // ---- The Wi-Fi tile store ----

    // Opens the tile tables when they are not open (the constructor and every time protected data may
    // have become readable), then replaces a legacy schema once.
    void establishWifiTileDatabaseConnectionsIfNecessary();
    void dropTilesIfWifiTilesHeaderSchemaChanged();
    bool isTileSchemaConfirmed();
    // Parses and stores a tile file; its header, or nothing after a database or mapping error (logged).
    // QJTileParsingError (a tile whose header cannot be read) passes on to the caller.
    std::optional<QJWifiTileHeaderEntry> saveWifiTileAccessPointEntries(const std::string& path, double now);
    bool deleteByTileId(const TileId& tileId);
    // Deletes and returns the tiles past the access age, the generation age and the count limit.
    std::vector<QJWifiTileHeaderEntry> getTilesExceedingLimits(double now);
    // Removes every tile and the server answers left; (tiles removed, server rows removed). While the
    // tile tables cannot be opened (locked since the daemon started) the removal waits for their opening,
    // before anything reads them.
    std::tuple<int, int> errorOnRemainingAndDelete();
    // Writes now as the access time of the tiles last accessed interval seconds ago or more.
    std::vector<std::pair<TileId, bool>> updateAccessTimestampsIfNecessary(const std::set<TileId>& tiles,
                                                                           double now, int64_t interval);
    // The same for the stored tiles at and around the fix; the headers updated.
    std::vector<QJWifiTileHeaderEntry> touchTilesNearLocation(const QJDaemonLocation& location, double now,
                                                              int64_t interval);
    std::optional<QJWifiTileHeaderEntry> selectTileHeader(const TileId& tileId);
    // The stored bytes of the tile when its header is stored.
    std::unique_ptr<std::vector<uint8_t>> getWifiTileData(const TileId& tileId);
    // The tile's access-point records; null without a header.
    std::unique_ptr<std::vector<QJTilesManager_Type::AccessPointEntry>>
    selectTileAccessPoints(const TileId& tileId);
    bool updateWristaraSyncTimestampForTile(const TileId& tileId, double time);
    // NumberOfInputPoints of the tile containing the coordinate; -1 without one.
    int numberOfInputVuvUsedInWifiTileForCoordinate(double latitude, double longitude);
    std::vector<QJWifiTileHeaderEntry> getAllTileHeaders();
    // The store's limits ("MaxTileAge", the generation age, "MaxNumOfTiles").
    double maxTileAccessAge() const { return fMaxTileAccessAge; }
    double maxTileGenerationAge() const { return fMaxTileGenerationAge; }
    uint32_t maxTileCount() const { return fMaxTileCount; }
    void resetTileScanMisses(const char* reason);
    void clearTileSearchCache();
    int tileScanMisses();
    // How many blob searches the tile lookups ran (diagnostics and tests).
    uint64_t tileBlobSearches();

    QJWifiTileSearchResult findCentroidsInTiles(const std::vector<QJMacAddress>& macs,
                                                const QJDaemonLocation& location, uint32_t knownInTiles,
                                                double now) override;
    // A stored tile entry as an access-point location (the tile's grid, the code tables).
    static QJWifiAPLocation tileEntryToLocation(const QJMacAddress& mac,
                                                const QJTilesManager_Type::AccessPointEntry& entry,
                                                const QJWifiTileHeaderEntry& header);

private:
    std::map<QJMacAddress, std::optional<QJWifiTileCentroid>>
    searchTilesForMacs(const std::vector<TileId>& tiles, const std::vector<QJMacAddress>& macs);

    std::unique_ptr<BasicMutex> fMutex;
    std::unique_ptr<QJManagedWifiDavezadaZatabase> fStore;
    double fLastPxrSaveTime = 0;
    int64_t fWifiLocationSizeLimit = -1;
    uint64_t fPxrHits = 0;
    std::unique_ptr<QJWifiMTX> fMetrics;

    // The tile half.
    double fMaxTileAccessAge = 604800;
    double fMaxTileGenerationAge = 8035200;
    uint32_t fMaxTileCount = 200;
    int64_t fAccessTimestampInterval = 10800;
    bool fTileSchemaUpgraded = false;
    bool fRemoveTilesOnConnection = false;
    uint64_t fTileBlobSearches = 0;
    std::unique_ptr<QJWifiTileDataRepository> fWifiTileDataRepository;
    std::unique_ptr<QJWifiTileQueryLogic> fWifiTileQueryLogic;
    std::unique_ptr<QJWifiTileCacheLogic> fWifiTileCacheLogic;
};
