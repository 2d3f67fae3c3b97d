#pragma once
// The tile readers driven over arbitrary file contents, shared by the fuzz programs and the bounded
// random-input test. Each writes the bytes to a file in a private directory, runs one reader over it
// and checks what a result must keep; a broken rule aborts (pvfuzz::broken). No reader may read outside
// the file: the fuzz build's AddressSanitizer and the mapping's bounds catch it.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDemTileAvailability.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJSpatialDataTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileFile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <list>
#include <string>
#include <unistd.h>

namespace tilefuzz {

using T = QJTilesManager_Type;

// The directory every reader's tile types use; made once and removed when the process exits.
inline const std::string& directory() {
    static const std::string dir = [] {
        char pattern[] = "/tmp/vantaged-tilefuzz-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made)
            abort();
        for (int type = 0; type < T::kNumberOfTileTypes; ++type)
            QJTilesSetGlobalProperties::setRootDirectoryForTileType(type, made);
        PVLogSetMinimumType(kPVLogTypeFault); // traces would dominate the time
        return std::string(made);
    }();
    // Registered once dir is made, so it runs before dir is destroyed.
    static const bool removedAtExit = std::atexit([] {
                                          std::error_code error;
                                          std::filesystem::remove_all(directory(), error);
                                      }) == 0;
    (void)removedAtExit;
    return dir;
}

inline std::string write(const uint8_t* data, size_t size, const char* name = "tile") {
    const std::string path = directory() + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        abort();
    if (size)
        std::fwrite(data, 1, size, f);
    std::fclose(f);
    return path;
}

// A tile of fixed sizes that reads every table section it is shown.
class ReadingTile : public QJTileFileWithTraversal {
public:
    ReadingTile() : QJTileFileWithTraversal(T::DEM, &QJGSMTile::sharedMutex(), nullptr) {}
    int32_t getMinimumSupportedVersion() const override { return 0; }
    double getTileSizeLatitude() const override { return 0.1; }
    double getTileSizeLongitude() const override { return 0.1; }
    uint32_t getGridSizeLongitude() const override { return 256; }
    uint32_t getGridSizeLatitude() const override { return 256; }
    void onTraversingSection(FILE* file, const T::SectionHeader& header, const void* section,
                             const TraverseDetails& details) override {
        QJTileFileWithTraversal::onTraversingSection(file, header, section, details);
        if (header.headerSizeBytes < T::TableHeader::kHeaderSizeBytes)
            return;
        const auto table = T::TableHeader::decode(static_cast<const uint8_t*>(section));
        auto records = readDataEntries(file, header, 0, table.numOfEntries, table.entrySizeInBytes);
        if (records && uint64_t(table.numOfEntries) * table.entrySizeInBytes > header.sizeBytes)
            pvfuzz::broken("a run read beyond its section");
    }
};

inline void traversal(const uint8_t* data, size_t size) {
    const std::string path = write(data, size);
    ReadingTile tile;
    QJTileFile::TraverseDetails details;
    details.isHeadersOnly = size > 0 && (data[0] & 1);
    tile.readTileFileByFileName(path, details);
}

inline void mappedWalk(const uint8_t* data, size_t size) {
    write(data, size);
    ReadingTile tile;
    tile.setLocalfilename("tile");
    QJTileFileWithTraversal::QJMappedFile file;
    if (!tile.openMappedFile(file))
        return;
    T::SectionHeader header;
    int64_t previous = -1;
    while (tile.fileGetNextSection(file, header)) {
        if (file.readOffset <= previous)
            pvfuzz::broken("the walk went backwards");
        previous = file.readOffset;
    }
    tile.closeMappedFile(file);
}

template <class Tile, class Entry> void lookUp(Tile& tile, const Entry& key) {
    Entry found, traversed;
    if (tile.getLocationByKey(key, found) && !found.keyEqual(key))
        pvfuzz::broken("a lookup answered another key");
    if (tile.getLocationByKey_traverse(key, traversed) && !traversed.keyEqual(key))
        pvfuzz::broken("a traversal answered another key");
}

inline void keyLatLon(const uint8_t* data, size_t size) {
    write(data, size);
    // The key to look up: the first entry-sized record after the headers, when there is one.
    T::KeyLatLonEntry_GSM gsm;
    T::KeyLatLonEntry_CoarseCell coarse;
    if (size >= 16) {
        gsm = T::KeyLatLonEntry_GSM::decode(data + size - 16);
        coarse = T::KeyLatLonEntry_CoarseCell::decode(data + size - 16);
    }
    QJGSMTile cell(nullptr);
    cell.setLocalfilename("tile");
    lookUp(cell, gsm);
    lookUp(cell, gsm); // from what the first one kept
    QJCoarseCellTile coarseTile(T::CoarseLTE, nullptr);
    coarseTile.setLocalfilename("tile");
    lookUp(coarseTile, coarse);
    coarseTile.extractTileIdFromFile(directory().c_str(), "tile", T::CoarseLTE, false, 0);
}

inline void dem(const uint8_t* data, size_t size) {
    const std::string path = write(data, size);
    QJDigitalElevationModel::QJDEMTile tile;
    bool supported = false;
    if (!QJDigitalElevationModel::readQJDEMTileFromFile(tile, path, supported))
        return;
    const auto& h = tile.header;
    const double points[][2] = {
        {h.yllcorner, h.xllcorner},
        {h.yllcorner + h.cellsize * h.nrows * 0.5, h.xllcorner + h.cellsize * h.ncols * 0.5},
        {h.yllcorner + h.cellsize * h.nrows, h.xllcorner + h.cellsize * h.ncols},
        {NAN, 0}};
    for (const auto& p : points) {
        double altitude = 0, uncertainty = 0;
        if (QJDigitalElevationModel::getAltitude(tile, p[0], p[1], altitude, uncertainty) &&
            std::isnan(altitude) && !std::isnan(h.scaleFactor) && !std::isnan(h.minalt))
            pvfuzz::broken("an altitude from finite inputs is NaN");
    }
}

inline void availability(const uint8_t* data, size_t size) {
    write(data, size, "qjdavl.avl");
    QJDemTileAvailability available("qjdavl.avl", directory());
    const double points[][2] = {{47.36, 8.54}, {0, 0}, {-89.95, -179.95}, {89.95, 359.95}, {NAN, 1}};
    for (const auto& p : points) {
        available.isTileAvailable(p[0], p[1]);
        available.isTileAvailableBasedOnAvlFile(p[0], p[1]);
    }
}

inline void app(const uint8_t* data, size_t size) {
    write(data, size);
    QJAppRecommendationTile tile(nullptr);
    tile.setLocalfilename("tile");
    TileId id(T::App);
    id.set(900000, 1800000, TileId::kNoKey);
    tile.setTileId(id);
    std::list<T::AppRecommendationEntry> entries;
    tile.getEntriesForArea(-0.1, -0.1, 0.7, 0.7, true, true, entries);
    tile.getEntriesForArea(0.1, 0.1, 0.01, 0.01, false, false, entries);
    tile.extractTileIdFromFile(directory().c_str(), "tile", T::App, false, 0);
}

// The mapped Wi-Fi tile parse: the callback comes at most once, with the file's own size and a table
// offset inside the file; the records from there on read within the mapping.
inline void wifiParse(const uint8_t* data, size_t size) {
    const std::string path = write(data, size);
    std::unique_ptr<QJWifiTileParser::MemoryMappedFileHandle> handle;
    try {
        handle = QJWifiTileParser::MemoryMappedFileHandle::create(path);
    } catch (const QJMemoryMappedFileError&) {
        if (size != 0)
            pvfuzz::broken("a file with bytes did not map");
        return;
    }
    int calls = 0;
    QJWifiTileParser().parseWifiTile(
        handle.get(), [&](const T::TileHeader&, int entries, uint32_t offset, uint32_t fileSize) {
            ++calls;
            if (fileSize != size || offset > fileSize || entries < 0)
                pvfuzz::broken("the parse handed on a table outside the file");
            // The blob search reads whole records from the offset to the end of the file.
            if ((fileSize - offset) % T::AccessPointEntry::kSize != 0)
                pvfuzz::broken("the records handed on do not fill the rest of the file");
            for (uint64_t at = offset; at + T::AccessPointEntry::kSize <= fileSize;
                 at += T::AccessPointEntry::kSize)
                if (!handle->bytes(at, T::AccessPointEntry::kSize))
                    pvfuzz::broken("a record inside the file was not readable");
        });
    if (calls > 1)
        pvfuzz::broken("the callback ran twice");
}

// The Wi-Fi tile traversal: every record, then a search for a MAC taken from the file's bytes, on the
// same object (the second reuses the kept index). What a search reports holds the MAC searched.
inline void wifiTraversal(const uint8_t* data, size_t size) {
    const std::string path = write(data, size);
    QJTileFile::TraverseDetails all;
    all.message = "fuzz";
    QJWifiTileFile(nullptr).readTileFileByFileName(path, all);
    QJWifiTileFile tile(nullptr);
    const uint64_t mac = size >= 6 ? (uint64_t(data[size / 2]) << 40 | uint64_t(data[size - 1]) << 8) : 1;
    for (uint64_t round = 0; round < 2; ++round) {
        QJTileFile::TraverseDetails search = all;
        search.isBinarySearch = true;
        search.macAddressToSearch = mac + round;
        tile.readTileFileByFileName(path, search);
    }
    for (const auto& [found, entry] : tile.accessPoints())
        if ((found != mac && found != mac + 1) || entry.mac != found)
            pvfuzz::broken("a search reported another MAC");
}

} // namespace tilefuzz
