#pragma once
// The daemon's own map data: a small in-memory cache of the platform's vector tiles, kept to exactly the
// tiles its clients ask for through cache hints, and two spatial queries over it. QJMapDataSource
// answers the road lines within a distance of a coordinate, QJBuildingDataSource the building footprints;
// both answer with the feature objects of QJMapDataFeature.h. Missing tiles are loaded through the
// platform's shared tile loader (from its cache, and from the network while allowed).
//
// Outside input: the tiles come from the platform's loader; a query's tile range is kept inside the
// world and refused when it would cover more than kMaximumQueryTiles tiles, and records beyond the
// identifier's room (kMaximumRecordsPerTile) yield no feature.
#include "Platform/MapData/PVVectorTile.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QJMapDataSourceBase;
class QJMapDataMultiPointFeature;
class QJMapDataBuildingFeature;
using QJMapDataMultiPointFeatureRef = std::shared_ptr<QJMapDataMultiPointFeature>;
using QJMapDataBuildingFeatureRef = std::shared_ptr<QJMapDataBuildingFeature>;

// What a client wants cached. Changes of its three properties reach every source that holds it.
class QJMapDataCacheHint : public std::enable_shared_from_this<QJMapDataCacheHint> {
public:
    static std::shared_ptr<QJMapDataCacheHint> create();

    PVTileKeyList tileKeys() const;
    void setTileKeys(PVTileKeyList keys);
    int32_t policy() const; // 1: the source keeps these tiles cached; other values are ignored
    void setPolicy(int32_t policy);
    double priority() const; // the client's; the source never reads it
    void setPriority(double priority);

    // Replaces tileKeys by the keys of the tiles touching the square around the coordinate; an unchanged
    // set of tiles leaves tileKeys (and the sources) alone.
    void cacheTilesForCenter(double latitude, double longitude, double radius, int32_t tileSetStyle,
                             int64_t zoomLevel);

    void addObserver(const std::shared_ptr<QJMapDataSourceBase>& source);
    void removeObserver(const QJMapDataSourceBase* source);
    size_t changeCount() const; // how many property changes were notified (tests)

private:
    void notify(const char* property);
    mutable std::mutex fLock;
    PVTileKeyList fTileKeys;
    int32_t fPolicy = 0;
    double fPriority = 0;
    size_t fChanges = 0;
    std::vector<std::weak_ptr<QJMapDataSourceBase>> fObservers;
};
using QJMapDataCacheHintRef = std::shared_ptr<QJMapDataCacheHint>;

// The square around a coordinate and the tiles it touches (columns west to east, rows north to south,
// both inclusive). Invalid when the coordinate or distance is not usable, and when the range is larger
// than kMaximumQueryTiles.
struct QJMapDataTileRange {
    static constexpr int64_t kMaximumQueryTiles = 64;
    bool valid = false;
    double x = 0, y = 0, r = 0; // map point and the distance in map units
    int64_t columnFrom = 0, columnTo = -1, rowFrom = 0, rowTo = -1;
    static QJMapDataTileRange around(double latitude, double longitude, double distance, int64_t zoomLevel);
    int64_t tileCount() const { return valid ? (columnTo - columnFrom + 1) * (rowTo - rowFrom + 1) : 0; }
};

class QJMapDataSourceBase : public std::enable_shared_from_this<QJMapDataSourceBase> {
public:
    // Room of the feature identifier for a record's index in its tile.
    static constexpr size_t kMaximumRecordsPerTile = 4096;
    // The key of a tile, made as every key of the map data is made.
    static PVTileKey makeKey(uint32_t column, uint32_t row, int64_t zoomLevel, int32_t tileSetStyle);

    virtual ~QJMapDataSourceBase();

    void addCacheHint(const QJMapDataCacheHintRef& hint);
    void removeCacheHint(const QJMapDataCacheHintRef& hint);
    void removeAllCacheHints();
    void hintChanged(const QJMapDataCacheHint& hint, const std::string& property);

    void openConnections();
    void closeConnections();
    void downloadTilesForKeys(const PVTileKeyList& keys);
    void clearTileCache();
    void updateTileCache();
    PVVectorTileRef tileForKey(const PVTileKey& key);

    bool allowsNetworkUsage() const;
    void setAllowsNetworkUsage(bool allowed);
    int32_t tileSetStyle() const;
    void setTileSetStyle(int32_t style);
    int64_t zoomLevel() const;
    void setZoomLevel(int64_t zoom);
    bool debug() const;
    void setDebug(bool debug);

    virtual int32_t mapMatchingTileSetStyle() { return tileSetStyle(); }
    virtual int64_t mapMatchingZoomLevel() = 0;

    // For tests: the keys of the cached tiles and the pending keys.
    PVTileKeyList cachedKeys() const;
    PVTileKeyList pendingKeys() const;

protected:
    QJMapDataSourceBase(int32_t tileSetStyle, int64_t zoomLevel);
    // The strict overlap of a record's bounds in its tile with the query square.
    static bool boundsOverlap(const PVVectorTile& tile, const PVVectorLine& line, const QJMapDataTileRange& range);

    mutable std::recursive_mutex fLock;

private:
    void tileArrived(const PVTileKey& key, const PVVectorTileRef& tile);
    void tilesFailed(const PVTileKeyList& keys, const PVMapError& error);

    bool fDebug = false;
    std::vector<QJMapDataCacheHintRef> fCacheHints;
    std::vector<PVVectorTileRef> fCache;
    PVTileKeyList fPending;
    bool fAllowsNetworkUsage = true;
    int32_t fTileSetStyle = 0;
    int64_t fZoomLevel = 0;
};

class QJMapDataSource : public QJMapDataSourceBase {
public:
    static std::shared_ptr<QJMapDataSource> sharedDataSource();
    static std::shared_ptr<QJMapDataSource> create(int32_t tileSetStyle, int64_t zoomLevel);

    int64_t mapMatchingZoomLevel() override;
    // Status 0: answered (possibly with no feature); 1: no answer (zoom unknown, a tile not cached, or
    // a square too large). One feature per direction of travel: the forward one first.
    std::optional<std::vector<QJMapDataMultiPointFeatureRef>>
    multiPointFeaturesWithinDistance(double distance, double latitude, double longitude, double course,
                                     int32_t* status);

    int32_t travelDirectionBoth() const { return fBoth; }
    int32_t travelDirectionPositive() const { return fPositive; }
    int32_t travelDirectionNegative() const { return fNegative; }
    int32_t travelDirectionInvalid() const { return fInvalid; }
    int32_t travelDirectionUnknown() const { return fUnknown; }

private:
    QJMapDataSource(int32_t tileSetStyle, int64_t zoomLevel);
    int32_t fBoth = 0, fPositive = 1, fNegative = 2, fInvalid = 6, fUnknown = 255;
};

class QJBuildingDataSource : public QJMapDataSourceBase {
public:
    static constexpr int32_t kBuildingTileSetStyle = 11;
    static std::shared_ptr<QJBuildingDataSource> sharedDataSource();
    static std::shared_ptr<QJBuildingDataSource> create(int32_t tileSetStyle, int64_t zoomLevel);

    int64_t mapMatchingZoomLevel() override;
    // The footprints whose bounds overlap the square; a tile not cached is skipped (and requested).
    std::optional<std::vector<QJMapDataBuildingFeatureRef>> buildingsWithinDistance(double distance, double latitude,
                                                                                     double longitude, int32_t* status);

private:
    QJBuildingDataSource(int32_t tileSetStyle, int64_t zoomLevel);
};
