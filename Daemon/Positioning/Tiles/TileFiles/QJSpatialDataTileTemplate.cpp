/*
 * Searches a tile of application entries placed on a latitude/longitude grid and returns those
 * near a requested area. Two paths read the same sections: the stream traversal decodes entries
 * into the object's lists, while the area search maps the file, notes where each section's records
 * lie and decodes straight from the mapping without touching those lists. The area search uses the
 * index to choose where to start reading, or goes through every entry when there is no usable
 * index or the caller declines it. The self-test runs both variants over the same boxes and
 * compares how much they find. The lists are cleared under the mutex given at construction, which
 * application tiles share.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJSpatialDataTileTemplate.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <set>
#include <utility>

using T = QJTilesManager_Type;

namespace {

BasicMutex& gAppTileMutex = QJAppRecommendationTile::sharedMutex(); // made at start-up

// A grid coordinate from the file's geometry, truncated toward zero and kept far inside int64.
int64_t cellIndex(double value) {
    // Converting a NaN to an integer is undefined in C++, so NaN and the infinities become cell 0
    // before the cast is reached.
    if (!std::isfinite(value))
        return 0;
    // Truncation drops the fraction on both sides of zero: 7.9 gives 7 and -0.5 gives 0. A huge
    // quotient such as 1e300 is held at 10^12, so the cast stays in range and later sums with
    // spans and margins cannot overflow.
    return int64_t(std::max(-1.0e12, std::min(1.0e12, std::trunc(value))));
}

// A run of records of one section: all inside the mapping and the section body, or none.
struct Run {
    const uint8_t* records = nullptr;
    uint64_t count = 0;
    uint32_t stride = 0;
    // No bounds check is made here: the caller keeps i below count. The product is 64-bit because
    // i is, so a large index times the stride does not wrap at 32 bits.
    const uint8_t* record(uint64_t i) const { return records + i * stride; }
};

// Turns the count and stride claimed by a section into a usable run. Each refusal returns the
// default Run, with null records and a count of 0, so callers test records before searching. A
// stride larger than the record is accepted, and the extra bytes of each record are stepped over.
Run runOf(const QJTileFileWithTraversal::QJMappedFile& file, uint64_t start, const T::SectionHeader& section,
          uint64_t count, uint32_t stride, size_t recordSize) {
    Run run;
    // This test also keeps the division below from dividing by zero, since a stride of 0 is less
    // than the record size.
    if (stride < recordSize)
        return run;
    // An index's count is rows x columns (up to 2^64): compare by division so that the size cannot wrap.
    if (count > section.sizeBytes / stride)
        return run;
    // The product cannot wrap now, because count is at most sizeBytes / stride. With a body of 100
    // bytes and a stride of 12, up to 8 records pass (96 bytes) and a count of 9 is refused.
    const uint64_t length = count * stride;
    // Records begin after the fixed section header and the section's own header. A null result
    // leaves count and stride at 0, so the run stays empty.
    run.records = file.bytes(start + T::SectionHeader::kSize + section.headerSizeBytes, length);
    if (run.records) {
        run.count = count;
        run.stride = stride;
    }
    return run;
}

} // namespace

template <class I, class D>
QJSpatialDataTileTemplate<I, D>::QJSpatialDataTileTemplate(QJTilesManager_Type::TileType type,
                                                           BasicMutex* mutex, QJTileDownloadPolicy* policy)
    : QJTileFileWithTraversal(type, mutex, policy) {}

template <class I, class D> QJSpatialDataTileTemplate<I, D>::~QJSpatialDataTileTemplate() {
    fEntries.clear();
    fRegionalEntries.clear();
}

// The base class is cleared before this method takes the mutex; the lock here covers only the two
// lists.
template <class I, class D> void QJSpatialDataTileTemplate<I, D>::clear() {
    QJTileFileWithTraversal::clear();
    MutexLock lock(mutex());
    fEntries.clear();
    fRegionalEntries.clear();
}

// Called for one section at a time during a stream traversal. Index records are read and logged
// but not stored; entries and regional entries replace the contents of their own list. Sections
// with other ids get only the base class handling.
template <class I, class D>
void QJSpatialDataTileTemplate<I, D>::onTraversingSection(FILE* file, const T::SectionHeader& header,
                                                          const void* section,
                                                          const TraverseDetails& details) {
    QJTileFileWithTraversal::onTraversingSection(file, header, section, details);
    TILE_DEBUG("TILE: QJSpatialDataTileTemplate, parsing, sectionId, %d, %s", header.sectionId,
               QJTileSectionName(header.sectionId));
    const auto* image = static_cast<const uint8_t*>(section);
    // Size of the fixed header plus the section's own header. Each branch compares it with the
    // image it wants to decode, so a section that declares a shorter header is skipped instead of
    // being decoded past its header.
    const uint64_t headerBytes = T::SectionHeader::kSize + uint64_t(header.headerSizeBytes);
    const double cellHeight = getTileSizeLatitude() / getGridSizeLatitude();
    const double cellWidth = getTileSizeLongitude() / getGridSizeLongitude();
    if (header.sectionId == T::kSectionTileApplicationsIndex) {
        if (headerBytes < T::ApplicationsIndexHeader::kImageSize)
            return;
        const auto index = T::ApplicationsIndexHeader::decode(image);
        TILE_DEBUG("TILE: QJSpatialDataTileTemplate, index, height, %u, width, %u", index.height,
                   index.width);
        const uint64_t count = uint64_t(index.height) * index.width;
        // The count is narrowed to unsigned for the read, so it must fit in 32 bits: 65536 rows by
        // 65536 columns make 2^32 records, one too many, and are refused. An index stride below
        // the record size is refused as well, since decoding would run into the next record.
        if (count == 0 || count > UINT32_MAX || index.entrySizeInBytes < I::kSize)
            return;
        auto records = readDataEntries(file, header, 0, unsigned(count), index.entrySizeInBytes);
        if (!records || details.isBinarySearch)
            return;
        // Kept only to log the step between neighbouring offsets; the first step is counted from
        // 0.
        uint32_t previous = 0;
        for (uint64_t i = 0; i < count; ++i) {
            const I entry = I::decode(records.get() + i * index.entrySizeInBytes);
            TILE_DEBUG("TILE: index entry, %3lu, %3u, step, %04d, %s", static_cast<unsigned long>(i),
                       unsigned(count), int(entry.entriesOffset - previous), entry.toString().c_str());
            previous = entry.entriesOffset;
        }
        return;
    }
    const bool isEntries = header.sectionId == T::kSectionTileApplicationsEntries;
    const bool isRegional = header.sectionId == T::kSectionTileApplicationsRegionalEntries;
    if (!isEntries && !isRegional)
        return;
    uint32_t count = 0, stride = 0;
    if (isEntries) {
        if (headerBytes < T::ApplicationsEntriesHeader::kImageSize)
            return;
        const auto h = T::ApplicationsEntriesHeader::decode(image);
        count = h.numOfEntries;
        stride = h.entrySizeInBytes;
        // The old list is dropped before the headers-only and size checks, so a headers-only pass
        // or a refused section leaves it empty rather than holding entries from an earlier
        // traversal.
        fEntries.clear();
        TILE_DEBUG("TILE: QJSpatialDataTileTemplate, entries, numOfEntries, %u", count);
    } else {
        if (headerBytes < T::ApplicationsRegionalEntriesHeader::kImageSize)
            return;
        const auto h = T::ApplicationsRegionalEntriesHeader::decode(image);
        count = h.numOfEntries;
        stride = h.entrySizeInBytes;
        fRegionalEntries.clear();
        TILE_DEBUG("TILE: QJSpatialDataTileTemplate, regionalEntries, numOfEntries, %u", count);
    }
    if (details.isHeadersOnly) {
        TILE_DEBUG("TILE: QJSpatialDataTileTemplate, headers only, give up");
        return;
    }
    // The stride must cover a whole record, because the loop below decodes at multiples of it.
    if (count == 0 || stride < D::kSize)
        return;
    auto records = readDataEntries(file, header, 0, count, stride);
    if (!records)
        return;
    std::list<D>& list = isEntries ? fEntries : fRegionalEntries;
    for (uint32_t i = 0; i < count; ++i) {
        list.push_back(D::decode(records.get() + uint64_t(i) * stride));
        // Entries are stored in either mode; a binary-search traversal only leaves out the
        // logging.
        if (details.isBinarySearch)
            continue;
        // Half a cell is added to the corner in the log below, so the position printed is the
        // middle of the entry's cell.
        const D& e = list.back();
        if (isEntries)
            TILE_DEBUG("TILE: entry, %3lu, %3u, %3lu, %s, swLoc, %{private}.8lf, %{private}.8lf",
                       static_cast<unsigned long>(i), count, static_cast<unsigned long>(list.size()),
                       e.toString().c_str(), getTileId().latitude() + e.y * cellHeight + 0.5 * cellHeight,
                       getTileId().longitude() + e.x * cellWidth + 0.5 * cellWidth);
        else
            TILE_DEBUG("TILE: entry, %3lu, %3u, %3lu, %s", static_cast<unsigned long>(i), count,
                       static_cast<unsigned long>(list.size()), e.toString().c_str());
    }
}

// Appends to entries the ones whose cell lies in or next to the requested area; what the caller
// already had in the list stays. It first clips the area to the tile, then walks the section
// headers of the mapped file, and searches only after the walk, so the sections may come in any
// order. Entries are decoded into objects of their own, whereas the runs point into the mapping
// and are valid only until it is closed.
template <class I, class D>
void QJSpatialDataTileTemplate<I, D>::getEntriesForArea(double swLatitude, double swLongitude,
                                                        double latitudeSpan, double longitudeSpan,
                                                        bool isUseIndex, bool includeRegionalEntries,
                                                        std::list<D>& entries) {
    TILE_DEBUG(
        "TILE: getEntriesForArea, input, swLatitude, %{private}.8lf, swLongitude, %{private}.8lf, search, "
        "%.8lf, %.8lf, isUseIndex, %d, includeRegionalEntries, %d, entries, %lu",
        swLatitude, swLongitude, latitudeSpan, longitudeSpan, isUseIndex, includeRegionalEntries,
        static_cast<unsigned long>(entries.size()));
    const std::clock_t clock0 = std::clock();
    const TileId id = getTileId();
    const double tLat = id.latitude(), tLon = id.longitude();
    const double sizeLat = getTileSizeLatitude(), sizeLon = getTileSizeLongitude();
    // Both intervals include their ends, so an area that merely touches the tile counts as
    // overlapping: from 1 with a span of 1 it reaches a tile that starts at 2.
    auto overlaps = [](double s, double span, double t, double size) {
        return (s <= t && s + span >= t) || (t <= s && t + size >= s);
    };
    if (!overlaps(swLatitude, latitudeSpan, tLat, sizeLat) ||
        !overlaps(swLongitude, longitudeSpan, tLon, sizeLon)) {
        TILE_DEBUG("TILE: doesIntersectWithTile, %d, no intersection with the tile", 0);
        return;
    }
    const double startLat = std::max(swLatitude, tLat), startLon = std::max(swLongitude, tLon);
    // The span is cut at the tile's far edge. For a tile from 10 to 12, a start of 11.5 with a
    // span of 1 would end at 12.5, so the extent becomes 0.5.
    const double extentLat =
        startLat + latitudeSpan < tLat + sizeLat ? latitudeSpan : tLat + sizeLat - startLat;
    const double extentLon =
        startLon + longitudeSpan < tLon + sizeLon ? longitudeSpan : tLon + sizeLon - startLon;

    uint32_t examined = 0;
    uint16_t extraY = 0, extraX = 0;
    QJMappedFile file;
    if (openMappedFile(file)) {
        bool haveLocation = false, walkUsable = true;
        T::TileHeaderLocation location;
        T::ApplicationsIndexHeader indexHeader;
        T::ApplicationsEntriesHeader entriesHeader;
        Run index, data, regional;
        // Collects one run per kind of section. If a section id occurs again, the later section
        // replaces the earlier one. The walk ends at the end of the file or where no full section
        // header remains.
        for (uint64_t offset = 0; offset < file.size;) {
            const uint8_t* raw = file.bytes(offset, T::SectionHeader::kSize);
            if (!raw)
                break;
            const T::SectionHeader section = T::SectionHeader::decode(raw);
            // A wrong signature ends the walk but keeps what was gathered, so sections before that
            // point are still searched. The oversized section below is treated more strictly: it
            // sets walkUsable to false and nothing is searched.
            if (section.signature != T::kSectionSignature) {
                TILE_DEBUG("TILE: invalid section, signature, 0x%x, stopping", section.signature);
                break;
            }
            if (section.totalBytes() >= T::kMaximumSectionBytes) {
                TILE_FAULT(
                    "TILE: getEntriesForArea, invalid tile file, bad allocation size, totalBytesInSection, "
                    "%lu, maxSectionSize, %lu",
                    static_cast<unsigned long>(section.totalBytes()),
                    static_cast<unsigned long>(T::kMaximumSectionBytes));
                walkUsable = false;
                break;
            }
            const uint64_t headerBytes = T::SectionHeader::kSize + uint64_t(section.headerSizeBytes);
            // Gives a section's header image only if the declared header covers it and the mapping
            // holds it; a null makes the branch skip that section.
            auto image = [&](size_t size) {
                return headerBytes >= size ? file.bytes(offset, size) : nullptr;
            };
            if (section.sectionId == T::kSectionTileHeaderLocation) {
                if (const uint8_t* b = image(T::TileHeaderLocation::kImageSize)) {
                    location = T::TileHeaderLocation::decode(b);
                    haveLocation = true;
                    TILE_DEBUG("TILE: getEntriesForArea, version, %d, y, %{private}u, x, %{private}u, "
                               "corner, %{private}.8f, "
                               "%{private}.8f, detlas, %.2f, %.2f, genTime, %.2lf, expAge, %d, age, %.2lf",
                               location.version, location.y, location.x, location.cornerLatitude,
                               location.cornerLongitude, location.deltaLatitude, location.deltaLongitude,
                               double(location.generationTime), location.expirationAge,
                               PVAbsoluteTimeGetCurrent() - (double(location.generationTime) - 978307200.0));
                }
            } else if (section.sectionId == T::kSectionTileApplicationsIndex) {
                if (const uint8_t* b = image(T::ApplicationsIndexHeader::kImageSize)) {
                    indexHeader = T::ApplicationsIndexHeader::decode(b);
                    index = runOf(file, offset, section, uint64_t(indexHeader.height) * indexHeader.width,
                                  indexHeader.entrySizeInBytes, I::kSize);
                    TILE_DEBUG("TILE: getEntriesForArea, numEntriesHeight, %d, numEntriesWidth, %d, "
                               "entrySizeInBytes, %d",
                               int(indexHeader.height), int(indexHeader.width),
                               int(indexHeader.entrySizeInBytes));
                }
            } else if (section.sectionId == T::kSectionTileApplicationsEntries) {
                if (const uint8_t* b = image(T::ApplicationsEntriesHeader::kImageSize)) {
                    entriesHeader = T::ApplicationsEntriesHeader::decode(b);
                    // These margins, in grid cells, widen the range of lines and columns used for
                    // the index lookup. They stay 0 without an entries section and do not alter
                    // the final test of an entry.
                    extraY = entriesHeader.extraY;
                    extraX = entriesHeader.extraX;
                    data = runOf(file, offset, section, entriesHeader.numOfEntries,
                                 entriesHeader.entrySizeInBytes, D::kSize);
                    TILE_DEBUG(
                        "TILE: getEntriesForArea, numOfEntries, %d, entrySizeInBytes, %d, numOfLargeEntries, "
                        "%d",
                        int(entriesHeader.numOfEntries), int(entriesHeader.entrySizeInBytes),
                        int(entriesHeader.numOfLargeEntries));
                }
            } else if (section.sectionId == T::kSectionTileApplicationsRegionalEntries) {
                if (const uint8_t* b = image(T::ApplicationsRegionalEntriesHeader::kImageSize)) {
                    const auto h = T::ApplicationsRegionalEntriesHeader::decode(b);
                    regional = runOf(file, offset, section, h.numOfEntries, h.entrySizeInBytes, D::kSize);
                    TILE_DEBUG("TILE: getEntriesForArea, numOfRegionalEntries, %d, entrySizeInBytes, %d",
                               int(h.numOfEntries), int(h.entrySizeInBytes));
                }
            }
            offset += section.totalBytes();
        }
        // The cell size comes from the tile's own location section, not from the class's nominal
        // tile size. Without that section it is 0, which the geometry test refuses.
        const double cellHeight = haveLocation ? double(location.deltaLatitude) / getGridSizeLatitude() : 0;
        const double cellWidth = haveLocation ? double(location.deltaLongitude) / getGridSizeLongitude() : 0;
        // The cell sizes are divisors below, so zero, negative, infinite and NaN values are turned
        // away here; regional entries are then left out too.
        const bool geometry =
            std::isfinite(cellHeight) && std::isfinite(cellWidth) && cellHeight > 0 && cellWidth > 0;
        if (!walkUsable) {
        } else if (!geometry) {
            TILE_DEBUG("TILE: getEntriesForArea, no location section, %s", toString().c_str());
        } else {
            if (index.records && !isUseIndex) {
                TILE_DEBUG("TILE: getEntriesForArea, asked not to use index");
                // Emptying the run sends the search to the linear branch, which is how the
                // self-test gets its reference result.
                index = Run();
            }
            TILE_DEBUG("TILE: getEntriesForArea, pIndexEntries, 0x%lx, pEntries, 0x%lx",
                       reinterpret_cast<unsigned long>(index.records),
                       reinterpret_cast<unsigned long>(data.records));
            const double cornerLat = location.cornerLatitude, cornerLon = location.cornerLongitude;
            const int64_t latStart = cellIndex((startLat - cornerLat) / cellHeight);
            const int64_t latEnd = cellIndex((startLat + extentLat - cornerLat) / cellHeight);
            const int64_t lonStart = cellIndex((startLon - cornerLon) / cellWidth);
            const int64_t lonEnd = cellIndex((startLon + extentLon - cornerLon) / cellWidth);
            // At least one cell, so an area that starts and ends within the same cell still has a
            // width.
            const int64_t latCount = std::max<int64_t>(1, latEnd - latStart);
            const int64_t lonCount = std::max<int64_t>(1, lonEnd - lonStart);
            // Accepts one cell more on either side of the area. With a corner at 10 and cells of
            // 0.01, an area from 10.055 to 10.075 gives latStart 5, latEnd 7 and latCount 2, so
            // rows 4 to 7 are accepted. The bounds are signed 64-bit, so a lower bound of -1
            // compares correctly with an unsigned cell number.
            auto inside = [&](const D& e) {
                return latStart - 1 <= e.y && e.y <= latStart + latCount && lonStart - 1 <= e.x &&
                       e.x <= lonStart + lonCount;
            };
            const int64_t gridH = getGridSizeLatitude(), gridW = getGridSizeLongitude();
            if (index.records && data.records) {
                const int64_t minY = std::max<int64_t>(0, latStart - extraY);
                const int64_t maxY = std::min<int64_t>(latEnd + extraY, gridH);
                const int64_t minX = std::max<int64_t>(0, lonStart - extraX);
                const int64_t maxX = std::min<int64_t>(lonEnd + extraX, gridW);
                // Number of grid rows covered by one index row: 1024 grid rows over 256 index rows
                // give 4, so grid row 10 falls in index row 2. A height of 0, or one above the
                // grid's, gives 0, and the loop then uses index row 0.
                const int64_t rowsPer = indexHeader.height ? gridH / indexHeader.height : 0;
                const int64_t colsPer = indexHeader.width ? gridW / indexHeader.width : 0;
                int64_t indexColumn = colsPer ? minX / colsPer : 0;
                // Starts one index column early, because the test accepts the cell just before the
                // area and that cell may belong to the previous index column. With 4 grid columns
                // per index column, minX 8 is in column 2 while cell 7 is in column 1.
                if (indexColumn > 0)
                    --indexColumn;
                std::set<uint64_t> found;
                uint64_t lastExamined = 0;
                for (int64_t i = minY; i < maxY && i < gridH; ++i) {
                    const int64_t indexRow = rowsPer ? i / rowsPer : 0;
                    // The index is stored row by row: with a width of 256, row 2 and column 1 give
                    // record 513.
                    const uint64_t record = uint64_t(indexRow) * indexHeader.width + uint64_t(indexColumn);
                    if (record >= index.count)
                        break;
                    // The offset is a record number in the entries run, not a byte position. One
                    // at or beyond data.count makes the loop below do nothing for this line.
                    const uint32_t entriesOffset = I::decode(index.record(record)).entriesOffset;
                    TILE_DEBUG(
                        "TILE: getEntriesForArea, line, %d, searched_min_y, %d, %d, searched_min_x, %d, %d, "
                        "index_y, %d, index_x, %d, entriesOffset, %d",
                        int(i), int(minY), int(maxY), int(minX), int(maxX), int(indexRow), int(indexColumn),
                        int(entriesOffset));
                    for (uint64_t e = entriesOffset; e < data.count; ++e) {
                        // Neighbouring grid lines can share an index row and so start at the same
                        // entry; what an earlier line examined is skipped. A lastExamined of 0
                        // also means that nothing has been examined, so entry 0 can be decoded
                        // again, and the found set keeps it from being appended twice.
                        if ((lastExamined != 0 && e <= lastExamined) || found.count(e))
                            continue;
                        const D entry = D::decode(data.record(e));
                        ++examined;
                        const bool isInside = inside(entry);
                        TILE_DEBUG(
                            "TILE: getEntriesForArea, entryId, %d, isIntersect, %d, examinedEntries, %d, "
                            "entry, %s",
                            int(e), isInside, int(examined), entry.toString().c_str());
                        if (isInside) {
                            entries.push_back(entry);
                            found.insert(e);
                        }
                        lastExamined = e;
                        if (entry.y > i)
                            break;
                    }
                }
            } else if (data.records) {
                for (uint64_t e = 0; e < data.count; ++e) {
                    const D entry = D::decode(data.record(e));
                    ++examined;
                    if (inside(entry))
                        entries.push_back(entry);
                }
            } else {
                TILE_DEBUG("TILE: getEntriesForArea, nothing to search, %s", toString().c_str());
            }
            // Regional entries are appended without a position test. Each copy is given the cell
            // at the middle of the requested area, taken before clipping: with a corner at 10 and
            // cells of 0.01, an area from 10.05 with a span of 0.03 has its middle at 10.065,
            // which is row 6.
            if (includeRegionalEntries && regional.records) {
                const uint16_t y =
                    uint16_t(cellIndex((swLatitude + 0.5 * latitudeSpan - cornerLat) / cellHeight));
                const uint16_t x =
                    uint16_t(cellIndex((swLongitude + 0.5 * longitudeSpan - cornerLon) / cellWidth));
                for (uint64_t e = 0; e < regional.count; ++e) {
                    D entry = D::decode(regional.record(e));
                    entry.y = y;
                    entry.x = x;
                    entries.push_back(entry);
                }
            }
        }
    }
    TILE_DEBUG(
        "TILE: getEntriesForArea, examinedEntries, %5u, foundEntries, %5lu, isUseIndex, %d, clocks, %10lu, "
        "extra, %3d, %3d",
        examined, static_cast<unsigned long>(entries.size()), isUseIndex,
        static_cast<unsigned long>(std::clock() - clock0), extraY, extraX);
    closeMappedFile(file);
}

// Checks the index against a linear search of the same file. The tile is cut into 20 by 20 boxes
// and each is searched both ways; the first box whose two results differ in length ends the test
// with false. A file name that is refused or a file that cannot be read also gives false.
template <class I, class D>
bool QJSpatialDataTileTemplate<I, D>::TEST_testBinarySearch(const std::string& fileName) {
    if (!setLocalfilename(fileName.c_str()))
        return false;
    const TileId id = getTileId();
    const std::string directory = QJTilesSetGlobalProperties::getRootDirectoryForTileType(id.tileType);
    const bool read =
        extractTileIdFromFile(directory.c_str(), fileName.c_str(), QJTilesManager_Type::TileType(id.tileType),
                              false, PVAbsoluteTimeGetCurrent());
    TILE_DEBUG("TILE: result: tilestool: TEST_testBinarySearch, entries, %lu, file, %s, id, %s",
               static_cast<unsigned long>(fEntries.size()), fileName.c_str(), getTileId().toString().c_str());
    // The lists filled by a traversal play no part in the comparison, since getEntriesForArea
    // reads from the mapping.
    fEntries.clear();
    unsigned tests = 0;
    bool result = read;
    if (read) {
        // The id is fetched again after the file has been read, so the boxes start from the corner
        // of the tile now held.
        const TileId tile = getTileId();
        const double boxLat = getTileSizeLatitude() / 20, boxLon = getTileSizeLongitude() / 20;
        for (int i = 0; i < 20 && result; ++i)
            for (int j = 0; j < 20 && result; ++j) {
                std::list<D> linear, indexed;
                const double lat = tile.latitude() + i * boxLat, lon = tile.longitude() + j * boxLon;
                // Regional entries are left out of both searches, because they do not go through
                // the index and would only add the same number to each side.
                getEntriesForArea(lat, lon, boxLat, boxLon, false, false, linear);
                getEntriesForArea(lat, lon, boxLat, boxLon, true, false, indexed);
                auto key = [](const D& e) { return std::make_pair(e.y, e.x); };
                // The sets serve the log only: they show which cells the index search missed.
                // Entries in the same cell collapse into one key here, while the verdict compares
                // the full list lengths.
                std::set<std::pair<uint16_t, uint16_t>> setLinear, setIndex;
                for (const D& e : linear)
                    setLinear.insert(key(e));
                for (const D& e : indexed)
                    setIndex.insert(key(e));
                TILE_DEBUG("TILE: searched for, location, %{private}.10lf, %{private}.10lf, setLinear, %lu, "
                           "setIndex, %lu",
                           lat, lon, static_cast<unsigned long>(setLinear.size()),
                           static_cast<unsigned long>(setIndex.size()));
                for (const D& e : linear)
                    if (!setIndex.count(key(e)))
                        TILE_DEBUG("TILE: not in index, %s, count, %3u, vantaged, %.10lf, %.10lf",
                                   e.toString().c_str(), tests, lat, lon);
                ++tests;
                if (linear.size() != indexed.size())
                    result = false;
            }
    }
    TILE_DEBUG("TILE: result: tilestool: pass, %d, tests, %u, %d", result, tests, 400);
    return result;
}

// The member definitions live in this source file, so each pair of record types used elsewhere
// needs an explicit instantiation here; without it the linker finds no code for that pair.
template class QJSpatialDataTileTemplate<T::AppRecommendationIndexEntry, T::AppRecommendationEntry>;

// Initialising a local static is thread-safe in C++11 and later, so concurrent first callers get
// the same mutex. It is never deleted, so objects destroyed at process exit can still lock it.
BasicMutex& QJAppRecommendationTile::sharedMutex() {
    static BasicMutex* mutex = new BasicMutex("QJAppRecommendationTile-Mutex", true, true); // for the process
    return *mutex;
}

// Takes the mutex through the function rather than the reference at the top of the file, so a tile
// built during static initialisation, before that reference is bound, still gets a constructed
// mutex.
QJAppRecommendationTile::QJAppRecommendationTile(QJTileDownloadPolicy* policy)
    : QJSpatialDataTileTemplate(T::App, &sharedMutex(), policy) {}
