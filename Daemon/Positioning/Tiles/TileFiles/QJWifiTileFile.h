#pragma once
// QJWifiTileFile: the tile file of a Wi-Fi tile (type 0): a TileHeader section, the access-point index
// (section 2) and the access-point table (section 3, records in ascending MAC order). The stream
// traversal reads the headers, lists every access point, or looks one MAC up by bisecting the index and
// then only the run of table records between two index entries; the index and the table's position are
// kept, so a further look-up seeks straight to the table. The Wi-Fi positioning path reads stored tiles
// from the tile tables instead (QJWifiTileParser, QJWifiTileBlobsTable); both readers decode the same
// records (QJTilesManager_Type).
//
// The index comes from the file, so before any table record is read the traversal refuses (false): an
// index or table stride other than 10 bytes, a count whose records do not fit the section's body, index
// offsets that decrease, and an index offset at or beyond the table's count. A run read is therefore
// always inside the table section. Records are read in bounded pieces as the bytes arrive, never
// allocated from a size the file states.
//
// Every Wi-Fi tile file shares the recursive mutex "QJWifiTileFile-Mutex"; a traversal and clear hold it.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QJWifiTileFile : public QJTileFileWithTraversal {
public:
    using AccessPointIndexEntryVector = std::vector<QJTilesManager_Type::AccessPointIndexEntry>;

    explicit QJWifiTileFile(QJTileDownloadPolicy* policy);
    ~QJWifiTileFile() override;

    static BasicMutex& sharedMutex();
    // "kMinimumSupportedTilesVersion", 372 by default, read once per process.
    static int32_t minimumSupportedTilesVersion();
    // The Wi-Fi tile containing the coordinate (0.05-degree grid, no key).
    static TileId tileIdForLocation(double latitude, double longitude);

    int32_t getMinimumSupportedVersion() const override { return minimumSupportedTilesVersion(); }
    double getTileSizeLatitude() const override { return 0.05; }
    double getTileSizeLongitude() const override { return 0.05; }
    uint32_t getGridSizeLongitude() const override { return 4096; }
    uint32_t getGridSizeLatitude() const override { return 4096; }
    bool traverseTileFile(FILE* file, const TraverseDetails& details) override;
    bool TEST_testBinarySearch(const std::string&) override { return false; }
    void clear() override;

    void onTraversingSection(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                             const void* section, const TraverseDetails& details) override;
    void onTraversingTileHeader(const QJTilesManager_Type::TileHeader& header) override;
    void onTraversingTileIndexHeader(const QJTilesManager_Type::TileIndexMacHeader& header) override;
    void onTraversingTileIndexEntry(const QJTilesManager_Type::AccessPointIndexEntry& entry) override;
    void onTraversingTileAPTableHeader(const QJTilesManager_Type::TileAccessPointTable& header) override;
    void onTraversingTileAPTableEntry(const QJTilesManager_Type::AccessPointEntry& entry) override;

    // True with b = a + 1 when index[a].mac <= details.macAddressToSearch <= index[b].mac.
    bool binarySearchIndex(const AccessPointIndexEntryVector& index, const TraverseDetails& details,
                           unsigned& a, unsigned& b) const;
    // Bisects count records (in ascending MAC order) and reports the one holding the MAC.
    bool binarySearchAP(const QJTilesManager_Type::AccessPointEntry* entries, unsigned count,
                        const TraverseDetails& details);

    const std::map<uint64_t, QJTilesManager_Type::AccessPointEntry>& accessPoints() const {
        return fAccessPoints;
    }
    const AccessPointIndexEntryVector* indexVector() const { return fCurrentIndexVector.get(); }
    const QJTilesManager_Type::TileHeader& tileHeader() const { return fTileHeader; }
    int64_t accessPointTableOffset() const { return fAccessPointTableOffset; }
    // How many table records the last traversal read (a search reads only its run).
    uint64_t recordsRead() const { return fRecordsRead; }

private:
    bool readTable(FILE* file,
                   const std::optional<std::pair<QJTilesManager_Type::AccessPointIndexEntry,
                                                 QJTilesManager_Type::AccessPointIndexEntry>>& range);

    QJTilesManager_Type::TileIndexMacHeader fIndexHeader;
    uint32_t fTableNumOfEntries = 0;
    uint32_t fTableEntrySizeInBytes = 0;
    QJTilesManager_Type::TileHeader fTileHeader;
    float fAltitude = 0, fMinAltitude = 0, fMaxAltitude = 0;
    std::unique_ptr<AccessPointIndexEntryVector> fCurrentIndexVector;
    int64_t fAccessPointTableOffset = 0;
    std::map<uint64_t, QJTilesManager_Type::AccessPointEntry> fAccessPoints;
    uint64_t fRecordsRead = 0;
};
