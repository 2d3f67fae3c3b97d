#pragma once
// QJCoarseCellTilesManager ("QJCoarseCellTilesManager" on "QJCoarseCellTilesManagerSilo"): one world tile per
// radio family (coarse-gsm, coarse-cdma, coarse-lte) that places a cell's location area (MCC, MNC or SID,
// LAC, TAC or NID) at the centre of a grid cell with an uncertainty. Asked after the cell tiles found
// nothing; the tiles are fetched again after indexing, a reset and when location services come on; at
// most one tile per set survives an ageing pass.
#include "Daemon/Positioning/Tiles/Cell/QJCellTilesManagerCore.h"

class QJCell;

class QJCoarseCellTilesManager : public QJCellTilesManagerCore {
public:
    // Not consulted.
    struct SearchContext {};

    QJCoarseCellTilesManager(const std::shared_ptr<QJIntersiloUniverse>& universe,
                             std::unique_ptr<QJICellTilesManagerExternal> external,
                             std::optional<QJTilesSetCollection> collection = std::nullopt,
                             DownloadFactory factory = {});
    ~QJCoarseCellTilesManager() override;

    static bool isSupported(int32_t tileType) { return tileType >= 5 && tileType <= 7; }
    bool isSupportedTileType(int32_t tileType) const override { return isSupported(tileType); }
    QJTilesSetCollection initializeProductionTilesSetCollection();

    bool getLocationByCell(const QJCell& cell, const QJDaemonLocation& location, SearchContext& context,
                           QJDaemonLocation& outLocation);
    bool getLocationByCellFromTile(QJTileFile& tile, const QJCell& cell, QJDaemonLocation& outLocation);
    bool requestDownload(int32_t type, double latitude, double longitude, sec_key_t key, PVAbsoluteTime now);
    void predownloadTiles(PVAbsoluteTime now);
    void onCleanupAgedTiles() override;
    unsigned agedTileDeleter(QJTilesSet& set, PVAbsoluteTime now) override;
    void updateTileRelevancy(PVAbsoluteTime now);

protected:
    size_t tilesKeptPerSet() const override { return 1; }
    bool protectIndexedFile(const std::string& path) override;
    void afterIndexing(PVAbsoluteTime now) override { predownloadTiles(now); }
    void afterReset(PVAbsoluteTime now) override { predownloadTiles(now); }
    void afterLocationServicesOn(PVAbsoluteTime now) override { predownloadTiles(now); }
};
