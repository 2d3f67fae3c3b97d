#pragma once
// QJSpatialDataTileTemplate: a tile whose payload places entries on a grid over the tile (sections 8
// index, 9 entries, 10 regional entries, with the tile's corner and size from section 4), searched by
// area straight from a read-only mapping of the file, with or without the index. Its one instance is
// QJAppRecommendationTile (type 8: 0.5 degree tiles, a 1000 x 1000 grid, apps recommended per cell).
//
// The search reads only what lies inside the mapping and inside its own section (64-bit arithmetic): a
// section header, index or entries run that does not is left out as if the section were missing, and
// an index entry pointing past the entries ends that row's scan. A file without a location section has
// no geometry and yields nothing. The search keeps its state on the stack; a full traversal fills the
// two entry lists under the kind's mutex ("QJAppRecommendationTile-Mutex").
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"

#include <list>

template <class IndexEntry_T, class DataEntry_T>
class QJSpatialDataTileTemplate : public QJTileFileWithTraversal {
public:
    QJSpatialDataTileTemplate(QJTilesManager_Type::TileType type, BasicMutex* mutex,
                              QJTileDownloadPolicy* policy);
    ~QJSpatialDataTileTemplate() override;

    int32_t getMinimumSupportedVersion() const override { return 380; }
    double getTileSizeLatitude() const override { return 0.5; }
    double getTileSizeLongitude() const override { return 0.5; }
    uint32_t getGridSizeLongitude() const override { return 1000; }
    uint32_t getGridSizeLatitude() const override { return 1000; }
    bool TEST_testBinarySearch(const std::string& fileName) override;
    void clear() override;
    void onTraversingSection(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                             const void* section, const TraverseDetails& details) override;

    // Appends the entries inside the box from (swLatitude, swLongitude) spanning the given degrees north
    // and east; with includeRegionalEntries also every regional entry, placed at the box's centre cell.
    void getEntriesForArea(double swLatitude, double swLongitude, double latitudeSpan, double longitudeSpan,
                           bool isUseIndex, bool includeRegionalEntries, std::list<DataEntry_T>& entries);

    const std::list<DataEntry_T>& getEntries() const { return fEntries; }
    const std::list<DataEntry_T>& getRegionalEntries() const { return fRegionalEntries; }

protected:
    std::list<DataEntry_T> fEntries;
    std::list<DataEntry_T> fRegionalEntries;
};

class QJAppRecommendationTile
    : public QJSpatialDataTileTemplate<QJTilesManager_Type::AppRecommendationIndexEntry,
                                       QJTilesManager_Type::AppRecommendationEntry> {
public:
    explicit QJAppRecommendationTile(QJTileDownloadPolicy* policy);
    static BasicMutex& sharedMutex();
};
