/*
 * Finds the record for one key in a sorted tile file, using a sparse index to narrow the search to
 * a short run of the entries table. There are two routes: getLocationByKey_mmap maps the file and
 * walks its sections itself, while getLocationByKey_traverse leaves the key in fSearchKey and lets
 * the base class read the file, with onTraversingSection handling the tables. On both routes the
 * index section has to come before the entries. Both collect their hit in fFoundEntries, which the
 * mapped route keeps as a cache and the traversing route empties.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

using T = QJTilesManager_Type;

namespace {
// Made while the program starts, before any tile exists.
BasicMutex& gCellTileMutex = QJGSMTile::sharedMutex();
BasicMutex& gCoarseCellTileMutex = QJCoarseCellTile::sharedMutex();

// A table section (6 or 7) of the mapping: its header and its records, all inside the mapping and
// inside the section; null records when not.
struct MappedTable {
    T::TableHeader header;
    const uint8_t* records = nullptr;
};
// Checks each size the file claims before it is used, as the searches afterwards index straight
// into the returned records. Failure is told only by null records; the header may already be
// filled in by then, and the callers log it.
MappedTable mappedTable(const QJTileFileWithTraversal::QJMappedFile& file, int64_t start,
                        const T::SectionHeader& section, size_t recordSize) {
    MappedTable table;
    if (section.headerSizeBytes < T::TableHeader::kHeaderSizeBytes)
        return table;
    const uint8_t* image = file.bytes(uint64_t(start), T::TableHeader::kImageSize);
    if (!image)
        return table;
    table.header = T::TableHeader::decode(image);
    // The stride may be larger than the record this code decodes, and the extra bytes are then
    // skipped, but a smaller one would make decode read into the next record or past the table.
    if (table.header.entrySizeInBytes < recordSize)
        return table;
    // Widened before multiplying: 70000 entries of 70000 bytes make 4900000000, which would wrap
    // in 32 bits and pass the size test.
    const uint64_t length = uint64_t(table.header.numOfEntries) * table.header.entrySizeInBytes;
    if (length > section.sizeBytes)
        return table;
    // The table header is stepped over by the length the section states, not by the size decoded
    // here, so a longer header still leads to the right first record.
    table.records = file.bytes(uint64_t(start) + T::SectionHeader::kSize + section.headerSizeBytes, length);
    return table;
}
} // namespace

template <class I, class D>
QJKeyLatLonTileTemplate<I, D>::QJKeyLatLonTileTemplate(QJTilesManager_Type::TileType type, BasicMutex* mutex,
                                                       QJTileDownloadPolicy* policy)
    : QJTileFileWithTraversal(type, mutex, policy), fIsInternalBuild(QJPlatformInfo::isInternalBuild()) {}

template <class I, class D> QJKeyLatLonTileTemplate<I, D>::~QJKeyLatLonTileTemplate() {
    fFoundEntries.clear();
    fIndexEntries.clear();
}

// Both containers describe the file last read. If fFoundEntries were kept, getLocationByKey_mmap
// would go on answering from the old file without opening the new one.
template <class I, class D> void QJKeyLatLonTileTemplate<I, D>::clear() {
    QJTileFileWithTraversal::clear();
    MutexLock lock(mutex());
    fFoundEntries.clear();
    fIndexEntries.clear();
}

// Finds the run of entries that can hold the key: a and b are positions in the entries table, both
// inclusive. The index must be sorted by keyLess, which is not checked. Records are decoded one at
// a time from the mapping, so only about log2(n) of them are touched. False, with a and b at 0,
// means the index rules the key out; the caller still has to check the positions against the
// entries table.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::binarySearchMappedIndex(const uint8_t* records, uint32_t n, uint32_t size,
                                                            const I& key, uint32_t& a, uint32_t& b) {
    uint32_t start = 0, count = n;
    while (count != 0) {
        // A lower-bound search: records before start are less than the key, and those from start +
        // count on are not. Dropping the probe along with the lower half is what makes the loop
        // end when count is 1.
        const uint32_t half = count / 2;
        const I probe = I::decode(records + uint64_t(start + half) * size);
        if (probe.keyLess(key)) {
            start += half + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    // c is the first index record not less than the key. With keys 10, 20, 30 at offsets 0, 64,
    // 128, the key 15 gives c = 1 and the run 0 to 64. The key 20 gives the same run, which is why
    // b has to be inclusive: its own entry sits at 64. A key above 30 gives c = n and is not
    // found.
    const uint32_t c = start;
    if (c > 0 && c < n) {
        a = I::decode(records + uint64_t(c - 1) * size).offset;
        b = I::decode(records + uint64_t(c) * size).offset;
        return true;
    }
    // No record lies before the first one to open a run, so a key at the front counts only when it
    // equals that record. b may then point one past a table with a single entry, which the caller
    // clamps.
    if (c == 0 && n > 0) {
        const I first = I::decode(records);
        if (first.keyEqual(key)) {
            a = first.offset;
            b = a + 1;
            return true;
        }
    }
    a = b = 0;
    return false;
}

// Plain binary search over count records that lie size bytes apart, sorted by keyLess. It stops at
// the first equal key, so with duplicates any one of them may be returned. entry is written only
// on a hit, and a count of 0 finds nothing.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::binarySearchData(const uint8_t* entries, uint32_t count, uint32_t size,
                                                     const D& key, D& entry) {
    uint32_t start = 0, remaining = count, compares = 0;
    bool found = false;
    while (remaining != 0) {
        const uint32_t mid = start + remaining / 2;
        const D probe = D::decode(entries + uint64_t(mid) * size);
        ++compares;
        if (probe.keyEqual(key)) {
            entry = probe;
            found = true;
            break;
        }
        // The probe is left out of both halves. From 5 remaining records the probe is the third:
        // going right leaves 5 - 2 - 1 = 2, going left leaves 2.
        if (probe.keyLess(key)) {
            start = mid + 1;
            remaining = remaining - remaining / 2 - 1;
        } else {
            remaining = remaining / 2;
        }
    }
    TILE_DEBUG("TILE: binarySearchData, search data, isFound, %d, numOfCompares, %u", found, compares);
    return found;
}

// Looks the key up in a mapping of the file, opened for this call and closed before it returns.
// The sections are walked in file order, remembering the index until the entries table turns up.
// Each problem in the file ends the walk with a break rather than a return, so that the closing at
// the end is always reached.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::getLocationByKey_mmap(const D& key, D& entry) {
    // Asking for the same key again is answered from the last hit without mapping the file. After
    // a full read of the tile the set holds all its entries, and any of them is answered this way.
    auto cached = fFoundEntries.find(key);
    if (cached != fFoundEntries.end()) {
        entry = *cached;
        return true;
    }
    TILE_DEBUG("TILE:  getLocationByKey_mmap, key, %{private}s", key.toString().c_str());
    fIndexEntries.clear();
    QJMappedFile file;
    if (!openMappedFile(file)) {
        TILE_ERROR("TILE: getLocationByKey_mmap, failed to mmap, #CloneMe");
        return false;
    }
    ++fMappingCount;
    const char* typeName = QJTileTypeName(getTileId().tileType);
    std::string headerText;
    MappedTable index;
    bool haveIndex = false;
    uint32_t searchedArea = 0;
    for (;;) {
        // Taken before fileGetNextSection moves readOffset on; the tables are located relative to
        // the start of their own section.
        const int64_t start = file.readOffset;
        T::SectionHeader section;
        if (!fileGetNextSection(file, section))
            break;
        if (section.sectionId == T::kSectionTileHeaderKeyLatLon) {
            // Both the length the section states and the extent of the mapping are checked before
            // the header is decoded. Its text serves only the log lines.
            const uint8_t* image = section.headerSizeBytes >= T::TileHeaderKeyLatLon::kHeaderSizeBytes
                                       ? file.bytes(uint64_t(start), T::TileHeaderKeyLatLon::kImageSize)
                                       : nullptr;
            if (!image) {
                TILE_FAULT("TILE: getLocationByKey_mmap, header section outside the file, %{public}s",
                           typeName);
                break;
            }
            headerText = T::TileHeaderKeyLatLon::decode(image).toString();
        } else if (section.sectionId == T::kSectionTileKeyLatLonIndex) {
            index = mappedTable(file, start, section, I::kSize);
            // A bad index ends the search, because without it there is no run to look in.
            if (!index.records) {
                if (fIsInternalBuild)
                    TILE_FAULT("TILE: pIndexEntries passes valid mmapped region, pIndexEntries:%{private}lu, "
                               "numOfEntries:%{private}u, atOffset:%{private}lld, %{private}s, %{private}s, "
                               "%{private}s",
                               0ul, index.header.numOfEntries, static_cast<long long>(start), typeName,
                               headerText.c_str(), key.toString().c_str());
                break;
            }
            haveIndex = true;
        } else if (section.sectionId == T::kSectionTileKeyLatLonEntriesTable) {
            const MappedTable entries = mappedTable(file, start, section, D::kSize);
            if (!entries.records) {
                if (fIsInternalBuild)
                    TILE_FAULT("TILE: pDataEntries passes valid mmapped region, pDataEntries:%{private}lu, "
                               "numOfEntries:%{private}u, atOffset:%{private}lld, %{private}s, %{privat}s, "
                               "%{private}s",
                               0ul, entries.header.numOfEntries, static_cast<long long>(start), typeName,
                               headerText.c_str(), key.toString().c_str());
                break;
            }
            // Entries of earlier searches go only now, once a usable table has been reached. Those
            // left over after an earlier break do no harm, since the lookup at the top has already
            // shown that the key is not among them.
            fFoundEntries.clear();
            const I indexKey = key.indexKey();
            // The file is walked once and forwards, so an index that follows the entries cannot be
            // used.
            if (!haveIndex) {
                TILE_ERROR("TILE: no index section before entries section, %{private}s, %{private}s",
                           typeName, headerText.c_str());
                break;
            }
            uint32_t a = 0, b = 0;
            const bool inIndex = binarySearchMappedIndex(index.records, index.header.numOfEntries,
                                                         index.header.entrySizeInBytes, indexKey, a, b);
            const uint32_t n = entries.header.numOfEntries;
            // Pulls the inclusive end back into the table: with 100 entries, a run of 64 to 100
            // becomes 64 to 99. For an empty table n - 1 wraps round, but the next test looks at n
            // == 0 first and leaves before b is used.
            if (n == 0 || b >= n)
                b = n - 1;
            // The offsets come from the file, so they are checked here before they turn into
            // addresses; an a past the table or a run that goes backwards ends the search.
            if (n == 0 || a >= n || a > b) {
                if (fIsInternalBuild)
                    TILE_FAULT(
                        "TILE: invalid binary search %{private}s in %{private}s, %{private}s, a:%{private}u, "
                        "b:%{private}u, max:%{private}u, %{private}s",
                        indexKey.toString().c_str(), typeName, headerText.c_str(), a, b, n,
                        key.toString().c_str());
                break;
            }
            // An ordinary miss. It passes the range test above because a and b are both 0 then, so
            // it has to be caught here, or the first entry would be searched for nothing.
            if (!inIndex) {
                TILE_DEBUG(
                    "TILE: not found in index, a, %{private}u, b, %{private}u, %{private}s, %{private}s, "
                    "%{private}s",
                    a, b, indexKey.toString().c_str(), typeName, headerText.c_str());
                break;
            }
            // Both ends count: a run of 64 to 99 is 36 entries.
            searchedArea = b - a + 1;
            D found;
            if (!binarySearchData(entries.records + uint64_t(a) * entries.header.entrySizeInBytes,
                                  searchedArea, entries.header.entrySizeInBytes, key, found))
                break;
            // Stored rather than returned directly, so that the walk can finish, the file is
            // closed in one place and the next call for this key finds it.
            fFoundEntries.insert(found);
        } else {
            TILE_ERROR("TILE: unregconized sectionId, %lld, %s, %s", static_cast<long long>(start), typeName,
                       headerText.c_str());
            // A section of an unknown kind stops the walk, so tables placed after it are not seen.
            break;
        }
    }
    auto hit = fFoundEntries.find(key);
    const bool isFound = hit != fFoundEntries.end();
    // The entry is copied out of the set, so it stays valid when the set is emptied later.
    if (isFound)
        entry = *hit;
    closeMappedFile(file);
    TILE_DEBUG("TILE: isFound, %d, searchedArea, %u, key, %{private}s, entry, %{private}s", isFound,
               searchedArea, key.toString().c_str(), isFound ? entry.toString().c_str() : "");
    return isFound;
}

// The same lookup through ordinary file reads. The key travels in fSearchKey and the answer comes
// back in fFoundEntries, so two searches on one tile object must not overlap. Unlike the mapped
// route it does not look in fFoundEntries first and keeps nothing afterwards.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::getLocationByKey_traverse(const D& key, D& entry) {
    fSearchKey = key;
    TraverseDetails details;
    details.message = "search";
    // Tells onTraversingSection to read only the run the index points to and not the whole entries
    // table.
    details.isBinarySearch = true;
    TILE_DEBUG("TILE: getLocationByKey_traverse, key, %{private}s", key.toString().c_str());
    fSearchedArea = 0;
    readTileFileByFileName(readablePath("getLocationByKey_traverse"), details);
    auto hit = fFoundEntries.find(key);
    const bool isFound = hit != fFoundEntries.end();
    // Copied before the set is emptied below, which would leave hit dangling.
    if (isFound)
        entry = *hit;
    TILE_DEBUG("TILE: getLocationByKey_traverse, isFound, %d, searchedArea, %u, key, %{private}s, entry, "
               "%{private}s",
               isFound, 0u, key.toString().c_str(), isFound ? entry.toString().c_str() : "");
    // Only what the search read goes: the tile's download state is not the lookup's to reset.
    MutexLock lock(mutex());
    fFoundEntries.clear();
    fIndexEntries.clear();
    return isFound;
}

// The counterpart of binarySearchMappedIndex for an index already read into memory, with the same
// rule: offset and last bound an inclusive run, a key past the last record is not found, and one
// at the front must match exactly. The two must stay in step, or the two lookups would disagree on
// the same file.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::binarySearchIndex(const std::vector<I>& index, uint32_t& offset,
                                                      uint32_t& last) {
    const I key = fSearchKey.indexKey();
    TILE_DEBUG("TILE: binarySearchIndex, size, %lu, searchedIndexEntry, %{private}s, %d",
               static_cast<unsigned long>(index.size()), key.toString().c_str(),
               index.empty() ? 0 : int(key.keyLess(index.front())));
    offset = last = 0;
    auto p = std::lower_bound(index.begin(), index.end(), key,
                              [](const I& a, const I& b) { return a.keyLess(b); });
    // This also covers an empty index, where begin and end are the same, so p is not dereferenced
    // below.
    if (p == index.end()) {
        TILE_DEBUG("TILE: index search, not found");
        return false;
    }
    if (p == index.begin()) {
        // Only an exact match of the first record is in the tile.
        if (!p->keyEqual(key)) {
            TILE_DEBUG("TILE: index search, not found");
            return false;
        }
        offset = p->offset;
        last = offset + 1;
        TILE_DEBUG("TILE: index search, match, %{private}s", p->toString().c_str());
        return true;
    }
    // p is the first record not less than the key, so the entry lies between the one before it and
    // p itself, whose own entry is included.
    offset = (p - 1)->offset;
    last = p->offset;
    return true;
}

// Handles one section of a file being read. The index table fills fIndexEntries. The entries table
// is either searched for fSearchKey or, outside a search, read whole into fFoundEntries. A search
// relies on the index having come first: while fIndexEntries is empty the index lookup fails and
// nothing is found.
template <class I, class D>
void QJKeyLatLonTileTemplate<I, D>::onTraversingSection(FILE* file, const T::SectionHeader& header,
                                                        const void* section, const TraverseDetails& details) {
    QJTileFileWithTraversal::onTraversingSection(file, header, section, details);
    const auto* image = static_cast<const uint8_t*>(section);
    const bool isTable = header.sectionId == T::kSectionTileKeyLatLonIndex ||
                         header.sectionId == T::kSectionTileKeyLatLonEntriesTable;
    if (!isTable)
        return;
    // Has to come before the decode, which would otherwise read beyond the header bytes the
    // section holds.
    if (header.headerSizeBytes < T::TableHeader::kHeaderSizeBytes) {
        TILE_FAULT("TILE: table section header too short, sectionId, %d, headerSizeBytes, %u",
                   header.sectionId, header.headerSizeBytes);
        return;
    }
    const T::TableHeader table = T::TableHeader::decode(image);
    const size_t recordSize = header.sectionId == T::kSectionTileKeyLatLonIndex ? I::kSize : D::kSize;
    if (table.entrySizeInBytes < recordSize) {
        TILE_FAULT("TILE: table section stride too small, sectionId, %d, entrySizeInBytes, %u",
                   header.sectionId, table.entrySizeInBytes);
        return;
    }
    const uint32_t size = table.entrySizeInBytes;
    if (header.sectionId == T::kSectionTileKeyLatLonIndex) {
        fIndexEntries.clear();
        auto records =
            table.numOfEntries ? readDataEntries(file, header, 0, table.numOfEntries, size) : nullptr;
        // A failed read leaves the index empty, which a later search treats as a key that is not
        // there.
        if (records) {
            fIndexEntries.reserve(table.numOfEntries);
            for (uint32_t i = 0; i < table.numOfEntries; ++i) {
                fIndexEntries.push_back(I::decode(records.get() + uint64_t(i) * size));
                if (!details.isBinarySearch)
                    TILE_DEBUG("TILE: index entry, %3lu, %3u, %{private}s", static_cast<unsigned long>(i),
                               table.numOfEntries, fIndexEntries.back().toString().c_str());
            }
        }
    } else if (details.isBinarySearch) {
        fFoundEntries.clear();
        uint32_t offset = 0, last = 0;
        const bool inIndex = binarySearchIndex(fIndexEntries, offset, last);
        TILE_DEBUG("TILE: searched, numOfEntries, %u, offsetEntries, %d", last - offset + 1, int(offset));
        const uint32_t n = table.numOfEntries;
        uint32_t toRead = 0;
        // Limits the run to the table: with 100 entries, 64 to 128 reads 100 - 64 = 36. The sum is
        // formed in 64 bits because a last of 4294967295 plus 1 would wrap to 0 and look as if it
        // were inside.
        if (offset <= last && offset < n)
            toRead = uint64_t(last) + 1 < n ? last - offset + 1 : n - offset;
        auto records = toRead ? readDataEntries(file, header, offset, toRead, size) : nullptr;
        // After a miss offset and last are both 0, so the first entry may have been read; it is
        // not searched.
        if (!inIndex) {
            TILE_DEBUG("TILE: avoid data search");
        } else if (records) {
            D found;
            if (binarySearchData(records.get(), toRead, size, fSearchKey, found))
                fFoundEntries.insert(found);
        }
    } else {
        auto records =
            table.numOfEntries ? readDataEntries(file, header, 0, table.numOfEntries, size) : nullptr;
        if (records) {
            for (uint32_t i = 0; i < table.numOfEntries; ++i) {
                const D e = D::decode(records.get() + uint64_t(i) * size);
                // The set is ordered by key and keeps the first of two entries with equal keys, so
                // its size can be below numOfEntries.
                fFoundEntries.insert(e);
                double latitude = 0, longitude = 0;
                getEntryLatLon(e.subY, e.subX, latitude, longitude);
                TILE_DEBUG(
                    "TILE: entry, %3lu, %3u, %3lu, %{private}s, loc, %{private}.8lf, %{private}.8lf, delta, "
                    "%.5lf, %.5lf, grid, %u, %u",
                    static_cast<unsigned long>(i), table.numOfEntries,
                    static_cast<unsigned long>(fFoundEntries.size()), e.toString().c_str(), latitude,
                    longitude, getTileSizeLatitude(), getTileSizeLongitude(), getGridSizeLatitude(),
                    getGridSizeLongitude());
            }
        }
    }
    TILE_DEBUG("TILE: getLocationByKey, isFound, %d, searchedArea, %d, key, %{private}s",
               !fFoundEntries.empty(), 0, fSearchKey.toString().c_str());
}

// Reads a whole tile and then looks up each of its entries by both routes, printing the processor
// time each took. The routes are compared by whether they find the key, not by the record they
// return. It stops at the first disagreement or miss; a tile without entries gives true.
template <class I, class D>
bool QJKeyLatLonTileTemplate<I, D>::TEST_testBinarySearch(const std::string& fileName) {
    if (!setLocalfilename(fileName.c_str()))
        return false;
    const TileId id = getTileId();
    const std::string directory = QJTilesSetGlobalProperties::getRootDirectoryForTileType(id.tileType);
    if (!extractTileIdFromFile(directory.c_str(), fileName.c_str(),
                               QJTilesManager_Type::TileType(id.tileType), false, PVAbsoluteTimeGetCurrent()))
        return false;
    // A copy, because the lookups in the loop empty and refill fFoundEntries, which would
    // invalidate an iteration over the set itself.
    const std::set<D, KeyLess> all = fFoundEntries;
    TILE_DEBUG("TILE: result: tilestool: TEST_testBinarySearch, entries, %lu, file, %s",
               static_cast<unsigned long>(all.size()), fileName.c_str());
    size_t position = 0;
    for (const D& e : all) {
        fFoundEntries.clear();
        D a, b, c;
        const std::clock_t t0 = std::clock();
        const bool isFound = getLocationByKey_traverse(e, a);
        const std::clock_t t1 = std::clock();
        // Without this the mapped lookup could answer from the set and its time would say nothing
        // about the file.
        fFoundEntries.clear();
        const bool isFoundMmap = getLocationByKey_mmap(e, b);
        const std::clock_t t2 = std::clock();
        std::printf("tilestool: mmap, %lu, file, %lu\n", static_cast<unsigned long>(t2 - t1),
                    static_cast<unsigned long>(t1 - t0));
        if (isFound != isFoundMmap)
            return false;
        // The third lookup goes through the general entry point and must succeed, since the key
        // came from this very tile.
        const bool found = getLocationByKey(e, c);
        double latitude = 0, longitude = 0;
        if (found)
            getEntryLatLon(c.subY, c.subX, latitude, longitude);
        TILE_DEBUG("TILE: result: tilestool: prog, %3lu, %3lu, ===============> isFound, %d, location, "
                   "%{private}14.8lf, %{private}14.8lf, entry, %{private}s",
                   static_cast<unsigned long>(position), static_cast<unsigned long>(all.size()), found,
                   latitude, longitude, c.toString().c_str());
        if (!found)
            return false;
        ++position;
    }
    TILE_DEBUG("TILE: result: tilestool: pass, %d, tests, %lu, %lu", 1, static_cast<unsigned long>(position),
               static_cast<unsigned long>(all.size()));
    return true;
}

// The template's methods are defined in this source file, so other files can link only against the
// pairs instantiated here; a new cell type needs its own line.
template class QJKeyLatLonTileTemplate<T::KeyLatLonIndexEntry_GSM, T::KeyLatLonEntry_GSM>;
template class QJKeyLatLonTileTemplate<T::KeyLatLonIndexEntry_LTE, T::KeyLatLonEntry_LTE>;
template class QJKeyLatLonTileTemplate<T::KeyLatLonIndexEntry_CDMA, T::KeyLatLonEntry_CDMA>;
template class QJKeyLatLonTileTemplate<T::KeyLatLonIndexEntry_CoarseCell, T::KeyLatLonEntry_CoarseCell>;

// A function-local static is made on first use and only once, even when threads race for it. The
// object is never deleted, so a tile destroyed while the process exits can still lock it.
BasicMutex& QJGSMTile::sharedMutex() {
    static BasicMutex* mutex = new BasicMutex("QJCellTile-Mutex", true, true); // for the process
    return *mutex;
}

// Separate from the mutex of the other cell tiles, so work on coarse tiles does not wait for them.
BasicMutex& QJCoarseCellTile::sharedMutex() {
    static BasicMutex* mutex = new BasicMutex("QJCoarseCellTile-Mutex", true, true); // for the process
    return *mutex;
}

QJGSMTile::QJGSMTile(QJTileDownloadPolicy* policy)
    : QJKeyLatLonTileTemplate(T::GSM, &sharedMutex(), policy) {}
// Shares the GSM mutex, as the CDMA tile does, so a thread holding it for one of the three kinds
// keeps the other two waiting.
QJLTETile::QJLTETile(QJTileDownloadPolicy* policy)
    : QJKeyLatLonTileTemplate(T::LTE, &QJGSMTile::sharedMutex(), policy) {}
QJCDMATile::QJCDMATile(QJTileDownloadPolicy* policy)
    : QJKeyLatLonTileTemplate(T::CDMA, &QJGSMTile::sharedMutex(), policy) {}
// The type is passed in, unlike in the three classes above, so one class can serve more than one
// tile type with the same record layout.
QJCoarseCellTile::QJCoarseCellTile(QJTilesManager_Type::TileType type, QJTileDownloadPolicy* policy)
    : QJKeyLatLonTileTemplate(type, &sharedMutex(), policy) {}
