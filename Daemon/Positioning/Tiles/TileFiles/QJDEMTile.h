#pragma once
// QJDEMTile: a digital-elevation-model tile file of the tiles manager (type 1, 0.1 degree, a 256 grid).
// Its container sections carry the tile header and location; behind them lies the elevation block
// (QJDigitalElevationModel), so the traversal ends with the first header section and never takes the
// block for a section. All DEM tiles share the recursive "QJDEMTile-Mutex", made at start-up.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"

class QJDEMTile : public QJTileFileWithTraversal {
public:
    explicit QJDEMTile(QJTileDownloadPolicy* policy);
    static BasicMutex& sharedMutex();

    int32_t getMinimumSupportedVersion() const override { return 2; }
    double getTileSizeLatitude() const override { return 0.1; }
    double getTileSizeLongitude() const override { return 0.1; }
    uint32_t getGridSizeLongitude() const override { return 256; }
    uint32_t getGridSizeLatitude() const override { return 256; }
    void clear() override;
    void onTraversingTileHeader(const QJTilesManager_Type::TileHeader& header) override;
    void onTraversingTileHeaderLocation(const QJTilesManager_Type::TileHeaderLocation& header) override;
};
