#pragma once
// QJRegionPreloadManifestTile: the tile file of type 9, the region preload manifest: the whole file is
// one TRANSITPbRegionPreloadManifest (no tile sections), whose markets become QJMarketRegion values. One
// tile covers the globe (180 x 360 degrees). A manifest that does not decode, or lacks its version,
// generation time or markets, leaves the tile's properties and markets as they were. All manifest
// tiles share the recursive mutex "QJRegionPreloadManifestTile-Mutex"; used on the tiles manager's silo.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"
#include "Daemon/Positioning/Tiles/Transit/QJMarketRegion.h"

#include <vector>

class QJRegionPreloadManifestTile : public QJTileFile {
public:
    static constexpr int32_t kDefaultExpirationAge = 15292800; // 177 days
    // The server path the transit tile preloader requests the manifest by.
    static constexpr const char* kServerPath = "0";

    explicit QJRegionPreloadManifestTile(QJTileDownloadPolicy* policy);
    ~QJRegionPreloadManifestTile() override;
    static BasicMutex& sharedMutex();

    std::string toString() const override;
    int32_t getMinimumSupportedVersion() const override { return 3; }
    double getTileSizeLatitude() const override { return 180; }
    double getTileSizeLongitude() const override { return 360; }
    uint32_t getGridSizeLongitude() const override { return 256; }
    uint32_t getGridSizeLatitude() const override { return 256; }
    bool traverseTileFile(FILE* file, const TraverseDetails& details) override;

    // Appends copies of the markets in manifest order; true.
    bool getMarketRegions(std::vector<QJMarketRegion>* out) const;
    const std::vector<QJMarketRegion>& markets() const { return fMarkets; }

private:
    std::vector<QJMarketRegion> fMarkets;
};
