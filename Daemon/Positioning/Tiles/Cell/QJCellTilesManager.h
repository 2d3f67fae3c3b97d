#pragma once
// QJCellTilesManager ("QJCellTilesManager" on "QJCellTilesManagerSilo"): the GSM, LTE and CDMA cell tiles.
// It answers where a serving cell is (the known-cells cache, then the tile around a hint, its two rings of
// neighbours and the remaining tiles of the set, only tiles of the cell's security key), lists the tiles
// of a position for download, keeps the tiles around the last location readable while the device is
// locked and deletes unused, ancient, corrupt or surplus tiles (50 per set).
//
// A miss is not recorded in the unknown-cells cache: a cell absent from the tiles now may be in the next
// tile downloaded, and the cache is only cleared when a tile of its set arrives, so recording misses
// would only add a second way of answering "not found". The unknown-cells cache is still consulted (its
// hit answers not found) and cleared as the tiles change.
//
// The location age that decides whether tiles may stay readable while locked never counts a location
// stamped more than 60 s ahead of now as recent: such a location unprotects nothing.
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerCore.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCache.h"

#include <set>

class QJCell;
struct QJCellKey;
class QJPersistentTimer;

class QJCellTilesManager : public QJCellTilesManagerCore {
public:
    // Keyed on the cell's key as numbers: a lookup that the cache answers builds no text (the cache's log
    // lines show the same "MCC.MNC.LAC.CI" text as getKey).
    using LocationCache = QJEntryCache<QJCellKey, QJDaemonLocation>;
    // Made by the caller; the lookup neither reads nor changes it.
    struct SearchContext {
        uint32_t counters[3] = {0, 0, 0};
        std::set<TileId> tiles;
    };

    // With no collection the three production sets are built from the settings.
    QJCellTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                       std::unique_ptr<QJICellTilesManagerExternal> external,
                       std::optional<QJTilesSetCollection> collection = std::nullopt,
                       DownloadFactory factory = {});
    ~QJCellTilesManager() override;

    static bool isSupported(int32_t tileType) { return tileType >= 2 && tileType <= 4; }
    bool isSupportedTileType(int32_t tileType) const override { return isSupported(tileType); }
    QJTilesSetCollection initializeProductionTilesSetCollection();
    // The known-cells and unknown-cells caches every cell tiles set gets.
    static void addEntryCaches(QJTilesSet& set);

    // The lookup.
    bool getLocationByCell(const QJCell& cell, const QJDaemonLocation& hint, SearchContext& context,
                           QJDaemonLocation& location);
    bool getLocationByCellFromTile(QJTileFile& tile, const QJCell& cell, SearchContext& context,
                                   QJDaemonLocation& location);

    // Downloads.
    bool requestDownload(int32_t type, double latitude, double longitude, sec_key_t secKey,
                         PVAbsoluteTime now);

    // Location, protection and upkeep.
    // The location controller's notification 5 (passive locations).
    void onLocationNotification(int notification, const QJDaemonLocation& location);
    void onCleanupAgedTiles() override;
    void updateProtectionClass(const char* reason, const QJDaemonLocation& location, bool isAboutToLock);
    void lockTileIfNeeded(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now, const char* reason) override;
    // The delay the expired-location timer is armed with now (grace - age + 20 s, at least 0.17 x grace).
    double expiredLocationTimerDelay(PVAbsoluteTime now) const;
    void scheduleExpiredLocationTimer(const char* reason);
    void cancelExpiredLocationTimer();
    void onExpiredLocationTimerFired();
    PVAbsoluteTime expiredLocationTimerFireDate() const { return fExpiredLocationTimerFireDate; }
    void updateTileLocationRelevancy(const QJDaemonLocation& location);
    unsigned agedTileDeleter(QJTilesSet& set, PVAbsoluteTime now) override;

    // The metric counts since the last report (then reset).
    struct TileStats {
        int32_t cellTilesDownloaded = 0;
        int32_t cellTilesDownloaded3G = 0;
        int32_t cellTilesCached = 0;
    };
    TileStats getTileStats();

    const QJDaemonLocation& lastKnownLocation() const { return fLastKnownLocation; }
    double encryptionGracePeriod() const { return fEncryptionGracePeriod; }
    double maxTileSecurityAge() const { return fMaxTileSecurityAge; }
    void shutdown() override;

protected:
    size_t tilesKeptPerSet() const override { return kTilesPerSet; }
    bool protectIndexedFile(const std::string& path) override;
    void onLockStateChanged(bool locked, PVAbsoluteTime now) override;
    bool isCurrentTileForNotification(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now) override;
    void onTileStored(QJTileFile& tile, QJTilesSet& set, PVAbsoluteTime now) override;
    void forgetLocation() override { fLastKnownLocation = QJDaemonLocation{}; }
    const QJDaemonLocation& downloadLocation() const override { return fLastKnownLocation; }

private:
    static constexpr size_t kTilesPerSet = 50;
    static constexpr PVAbsoluteTime kNeverFires = 1.7976931348623157e308;
    static void onTimerFired(QJPersistentTimer* timer, void* context);
    // now - timestamp + 60, or the grace period (not recent) for a location from the future.
    double protectionAge(const QJDaemonLocation& location, PVAbsoluteTime now) const;

    double fMaxTileSecurityAge = 604800;
    double fEncryptionGracePeriod = 10800;
    std::unique_ptr<QJPersistentTimer> fExpiredLocationTimer;
    PVAbsoluteTime fExpiredLocationTimerFireDate = kNeverFires;
    QJDaemonLocation fLastKnownLocation;
    double fLastDownloadCheckTimestamp = 0;
    double fLastLocationProtectionCheckTimestamp = 0;
};
