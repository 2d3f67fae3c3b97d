#pragma once
// QJKeyLatLonTileTemplate: a cell tile (GSM, LTE, CDMA or coarse cell) that answers where the cell with
// a key is. Its file holds a key/lat-lon header (section 5), a sparse index (section 6) and the sorted
// entries (section 7). The production lookup maps the file and searches it in place: the index by
// halving, then only the entries of one index run; the entry found is kept, so asking again costs no
// file access. The traversal lookup reads the same through the stream traversal (the self-check).
//
// Every index and entries run is checked to lie inside the mapping and inside its own section (64-bit
// arithmetic) before a byte of it is read; a section whose header cannot hold its count and stride, or
// whose stride is below its record size, is refused. A refused or truncated file is "not found" and the
// tile stays usable. Lookups run on the owning manager's silo; the traversal runs under the kind's mutex
// ("QJCellTile-Mutex" for GSM, LTE and CDMA, "QJCoarseCellTile-Mutex" for the coarse kinds).
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"

#include <set>
#include <vector>

template <class IndexEntry_T, class DataEntry_T>
class QJKeyLatLonTileTemplate : public QJTileFileWithTraversal {
public:
    QJKeyLatLonTileTemplate(QJTilesManager_Type::TileType type, BasicMutex* mutex,
                            QJTileDownloadPolicy* policy);
    ~QJKeyLatLonTileTemplate() override;

    bool isSecKeyActive() const override { return true; }
    int32_t getMinimumSupportedVersion() const override { return 350; }
    double getTileSizeLatitude() const override { return 2.0; }
    double getTileSizeLongitude() const override { return 2.0; }
    uint32_t getGridSizeLongitude() const override { return 65536; }
    uint32_t getGridSizeLatitude() const override { return 65536; }
    bool TEST_testBinarySearch(const std::string& fileName) override;
    void clear() override;
    void onTraversingSection(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                             const void* section, const TraverseDetails& details) override;

    // entry receives the whole entry when found; left unchanged otherwise.
    bool getLocationByKey(const DataEntry_T& key, DataEntry_T& entry) {
        return getLocationByKey_mmap(key, entry);
    }
    bool getLocationByKey_mmap(const DataEntry_T& key, DataEntry_T& entry);
    bool getLocationByKey_traverse(const DataEntry_T& key, DataEntry_T& entry);

    // The in-memory index search of the traversal path (against fSearchKey).
    bool binarySearchIndex(const std::vector<IndexEntry_T>& index, uint32_t& offsetEntries,
                           uint32_t& lastEntry);
    // count packed records spaced entrySizeInBytes apart (the caller has checked they are all there).
    static bool binarySearchData(const uint8_t* entries, uint32_t count, uint32_t entrySizeInBytes,
                                 const DataEntry_T& key, DataEntry_T& entry);
    static bool binarySearchMappedIndex(const uint8_t* records, uint32_t count, uint32_t entrySizeInBytes,
                                        const IndexEntry_T& indexKey, uint32_t& firstEntry,
                                        uint32_t& lastEntry);

    // The entries found by the last search, or every entry after a listing traversal.
    size_t foundEntriesCount() const { return fFoundEntries.size(); }
    // How many times the lookup mapped the file (a found entry is answered without it).
    unsigned mappingCount() const { return fMappingCount; }

protected:
    struct KeyLess {
        bool operator()(const DataEntry_T& a, const DataEntry_T& b) const { return a.keyLess(b); }
    };

    DataEntry_T fSearchKey{};
    std::vector<IndexEntry_T> fIndexEntries;
    std::set<DataEntry_T, KeyLess> fFoundEntries;
    bool fIsInternalBuild;
    unsigned fMappingCount = 0;
    uint32_t fSearchedArea = 0;
};

class QJGSMTile : public QJKeyLatLonTileTemplate<QJTilesManager_Type::KeyLatLonIndexEntry_GSM,
                                                 QJTilesManager_Type::KeyLatLonEntry_GSM> {
public:
    explicit QJGSMTile(QJTileDownloadPolicy* policy);
    static BasicMutex& sharedMutex(); // "QJCellTile-Mutex", shared with the LTE and CDMA tiles
};

class QJLTETile : public QJKeyLatLonTileTemplate<QJTilesManager_Type::KeyLatLonIndexEntry_LTE,
                                                 QJTilesManager_Type::KeyLatLonEntry_LTE> {
public:
    explicit QJLTETile(QJTileDownloadPolicy* policy);
};

class QJCDMATile : public QJKeyLatLonTileTemplate<QJTilesManager_Type::KeyLatLonIndexEntry_CDMA,
                                                  QJTilesManager_Type::KeyLatLonEntry_CDMA> {
public:
    explicit QJCDMATile(QJTileDownloadPolicy* policy);
};

// One tile covers the earth from its corner: 180 x 360 degrees, no security key.
class QJCoarseCellTile : public QJKeyLatLonTileTemplate<QJTilesManager_Type::KeyLatLonIndexEntry_CoarseCell,
                                                        QJTilesManager_Type::KeyLatLonEntry_CoarseCell> {
public:
    QJCoarseCellTile(QJTilesManager_Type::TileType type, QJTileDownloadPolicy* policy);
    static BasicMutex& sharedMutex(); // "QJCoarseCellTile-Mutex"
    bool isSecKeyActive() const override { return false; }
    int32_t getMinimumSupportedVersion() const override { return 310; }
    double getTileSizeLatitude() const override { return 180.0; }
    double getTileSizeLongitude() const override { return 360.0; }
};
