/*
 * Walks a Wi-Fi tile file section by section and hands each decoded header, index entry and
 * access-point record to the onTraversing callbacks, which store them in the object. A listing
 * passes every table record on; a search first narrows the table to a run with the index, then
 * bisects that run. The outcome of a search is read from accessPoints(), because the traversal
 * also returns true when the MAC is not there. The index and the table's position survive between
 * calls, so the same file must be passed until clear() drops them. One process-wide mutex covers
 * traversal and clearing.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileFile.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJMacAddress.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"
#include "Daemon/Shared/Tiles/QJTileBytes.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

using T = QJTilesManager_Type;

namespace {
// Stride of both index and table records. readTableHeader refuses any other stride, so the offset
// arithmetic below can multiply by this constant instead of the size the file states.
constexpr uint32_t kRecord = 10;
// Records are read in pieces of this many bytes, so a count the file states is never allocated at once.
constexpr size_t kPiece = 64 * 1024;

// A short read counts as failure, whether it comes from the end of the file or from an I/O error;
// callers do not tell the two apart.
bool readExact(FILE* file, uint8_t* out, size_t n) {
    return std::fread(out, 1, n, file) == n;
}

// count records of kRecord bytes from the stream, in pieces; false on a short read.
bool readRecords(FILE* file, uint64_t count, std::vector<uint8_t>& out) {
    // The buffer grows only after the previous piece has arrived, so a false count costs at most
    // one piece beyond the real data. A piece may end inside a record, which is harmless as pieces
    // are appended back to back: 20,000 records are 200,000 bytes, read as three pieces of 65,536
    // and one of 3,392. After a false return the tail of out is not file data and must not be
    // decoded.
    out.clear();
    uint64_t left = count * kRecord;
    while (left > 0) {
        const size_t n = size_t(std::min<uint64_t>(left, kPiece));
        const size_t at = out.size();
        out.resize(at + n);
        if (!readExact(file, out.data() + at, n))
            return false;
        left -= n;
    }
    return true;
}

// The table head of a section 2 or 3, checked: at least 8 header bytes, 10-byte records that fit the
// body. The stream is left at the first body byte.
bool readTableHeader(FILE* file, const T::SectionHeader& section, const uint8_t* head, T::TableHeader& out) {
    // The stated header size is tested before the read, so body bytes are never taken for header
    // fields. This also keeps the subtraction in the final seek from going below zero.
    if (section.headerSizeBytes < T::TableHeader::kHeaderSizeBytes)
        return false;
    // decode expects the section header and the table header as one continuous image, so the bytes
    // the caller has already consumed are put back in front of the newly read ones.
    uint8_t image[T::TableHeader::kImageSize];
    std::copy(head, head + T::SectionHeader::kSize, image);
    if (!readExact(file, image + T::SectionHeader::kSize, T::TableHeader::kHeaderSizeBytes))
        return false;
    out = T::TableHeader::decode(image);
    // The product is formed in 64 bits: 500,000,000 entries need 5,000,000,000 bytes, which would
    // wrap to 705,032,704 in 32 bits and could then appear to fit.
    if (out.entrySizeInBytes != kRecord || uint64_t(out.numOfEntries) * kRecord > section.sizeBytes)
        return false;
    // Steps over header bytes beyond the known ones, so a longer header still leaves the stream at
    // the first record.
    return fseeko(file, off_t(section.headerSizeBytes - T::TableHeader::kHeaderSizeBytes), SEEK_CUR) == 0;
}
} // namespace

// The call to clear() is qualified because virtual dispatch in a constructor stops at this class
// anyway; an override in a derived class would not run here.
QJWifiTileFile::QJWifiTileFile(QJTileDownloadPolicy* policy)
    : QJTileFileWithTraversal(T::WIFI_Location, &sharedMutex(), policy) {
    QJWifiTileFile::clear();
}

QJWifiTileFile::~QJWifiTileFile() = default;

BasicMutex& QJWifiTileFile::sharedMutex() {
    // Allocated once and never deleted, so a tile file that is destroyed or cleared during process
    // exit can still lock it.
    static BasicMutex* mutex = new BasicMutex("QJWifiTileFile-Mutex", true, true); // for the process
    return *mutex;
}

int32_t QJWifiTileFile::minimumSupportedTilesVersion() {
    // The initialiser of a function-local static runs once, even with concurrent first callers. A
    // setting changed later has no effect until the process restarts.
    static int32_t version = [] {
        int value = 372;
        TILE_DEBUG("TILE: running initStaticGlobals");
        QJDaemonSettings::instance()->getExact("kMinimumSupportedTilesVersion", value);
        TILE_DEBUG("TILE: fMinimumSupportedTilesVersion, %d", value);
        return int32_t(value);
    }();
    return version;
}

TileId QJWifiTileFile::tileIdForLocation(double latitude, double longitude) {
    TileId id(T::WIFI_Location);
    // The two 0.05 steps have to stay equal to getTileSizeLatitude and getTileSizeLongitude, so
    // that the id and the tile's extent describe the same square.
    QJTileFileUtility::initTileIdWithLatitudeAndLongitude(id, latitude, longitude, 0.05, 0.05,
                                                          TileId::kNoKey);
    return id;
}

void QJWifiTileFile::clear() {
    // The lock is held across the base class's clear as well, so no traversal can see a half-reset
    // object. Dropping the index vector is what turns off the shortcut to the table, and the next
    // search then walks the sections again.
    MutexLock lock(mutex());
    fTileHeader = T::TileHeader();
    fIndexHeader = T::TableHeader();
    fTableNumOfEntries = fTableEntrySizeInBytes = 0;
    fAltitude = fMinAltitude = fMaxAltitude = 0;
    fCurrentIndexVector.reset();
    fAccessPoints.clear();
    QJTileFileWithTraversal::clear();
}

void QJWifiTileFile::onTraversingSection(FILE*, const T::SectionHeader& header, const void*,
                                         const TraverseDetails&) {
    // This tile's own traversal reads the sections; the generic one is not used for Wi-Fi tiles.
    TILE_DEBUG("TILE: QJWifiTileFile, sectionId, %d, %s", header.sectionId,
               QJTileSectionName(header.sectionId));
}

void QJWifiTileFile::onTraversingTileHeader(const T::TileHeader& header) {
    QJTileFileWithTraversal::onTraversingTileHeader(header);
    fAltitude = header.altitude;
    fMinAltitude = header.minAltitude;
    fMaxAltitude = header.maxAltitude;
    fTileHeader = header;
    // A tile header starts a new walk, so an index from an earlier one is replaced by an empty
    // vector. In a tile without an index section it stays empty, which traverseTileFile treats as
    // having no index. A headers-only pass therefore also discards a kept index.
    fCurrentIndexVector = std::make_unique<AccessPointIndexEntryVector>();
}

void QJWifiTileFile::onTraversingTileIndexHeader(const T::TileIndexMacHeader& header) {
    QJTileFileWithTraversal::onTraversingTileIndexHeader(header);
    fIndexHeader = header;
    fCurrentIndexVector = std::make_unique<AccessPointIndexEntryVector>();
    // The reservation stops at 65,536 entries whatever count the header gives; a larger index just
    // grows as its entries arrive.
    fCurrentIndexVector->reserve(std::min<uint32_t>(header.numOfEntries, 1u << 16));
}

void QJWifiTileFile::onTraversingTileIndexEntry(const T::AccessPointIndexEntry& entry) {
    // Entries are logged one by one only when listing; a search would otherwise write a line for
    // every index entry it loads.
    if (!fCurrentTraverseDetails.isBinarySearch)
        TILE_DEBUG("TILE: idx, %3lu, %3u, mac, %{private}s, offset, %u",
                   (unsigned long)(fCurrentIndexVector ? fCurrentIndexVector->size() : 0), fEntryCounter,
                   QJMacAddress(entry.mac).toString().c_str(), entry.offset);
    // Covers a call that was not preceded by a header callback, for instance directly after
    // clear().
    if (!fCurrentIndexVector)
        fCurrentIndexVector = std::make_unique<AccessPointIndexEntryVector>();
    fCurrentIndexVector->push_back(entry);
    ++fEntryCounter;
}

void QJWifiTileFile::onTraversingTileAPTableHeader(const T::TileAccessPointTable& header) {
    QJTileFileWithTraversal::onTraversingTileAPTableHeader(header);
    // readTable takes its record count from this field, so this callback has to run before it.
    fTableNumOfEntries = header.numOfEntries;
    fTableEntrySizeInBytes = header.entrySizeInBytes;
}

void QJWifiTileFile::onTraversingTileAPTableEntry(const T::AccessPointEntry& entry) {
    // The coordinates are computed for the log line alone; the map keeps the undecoded entry.
    double latitude = 0, longitude = 0;
    computeCellCenter(entry.latitudeIndex(), entry.longitudeIndex(), latitude, longitude);
    const uint64_t mac = entry.mac;
    TILE_DEBUG("TILE: mac, %3u, mac,%{private}x:%{private}x:%{private}x:%{private}x:%{private}x:%{private}x, y, "
               "%3d, x, %3d, loc, %{private}14.10lf, %{private}14.10lf, unc, %.1lf, reach, %.1lf",
        fEntryCounter, unsigned(mac >> 40 & 0xFF), unsigned(mac >> 32 & 0xFF), unsigned(mac >> 24 & 0xFF),
        unsigned(mac >> 16 & 0xFF), unsigned(mac >> 8 & 0xFF), unsigned(mac & 0xFF), int(entry.latitudeIndex()),
        int(entry.longitudeIndex()), latitude, longitude,
        QJWifiTileParser::accuracyFromCode(entry.accuracyCode()),
        QJWifiTileParser::reachFromCode(entry.reachCode()));
    // Both listing and search end here. The map is keyed by MAC, so a repeated MAC replaces the
    // earlier entry, and results of successive look-ups accumulate until clear().
    fAccessPoints[entry.mac] = entry;
    ++fEntryCounter;
}

bool QJWifiTileFile::binarySearchIndex(const AccessPointIndexEntryVector& index,
                                       const TraverseDetails& details, unsigned& a, unsigned& b) const {
    // On failure a and b stay equal, and the caller also requires a < b before it forms a run.
    // Fewer than two entries cannot enclose a MAC, so such an index finds nothing.
    a = b = 0;
    const size_t size = index.size();
    if (size < 2)
        return false;
    // Only the low 48 bits, the width of a MAC address, take part in the comparison.
    const uint64_t s = details.macAddressToSearch & 0xFFFFFFFFFFFFull;
    // A MAC outside the index's first and last entries is reported as absent without a search.
    // This relies on the last index entry covering the highest MAC in the table.
    if (s > index.back().mac || s < index.front().mac) {
        if (s > index.back().mac)
            a = b = unsigned(size - 1);
        TILE_DEBUG("TILE: binarySearchIndex, indexFound, isFound, %d, wasSearched, %d, size, %4lu, a, %4lu, "
                   "b, %4lu, c, %4lu, searchAr, %4u, A, %{private}012llx,  S, %{private}012llx, B, "
                   "%{private}012llx",
                   0, 0, (unsigned long)size, (unsigned long)a, (unsigned long)b, 0ul, 0u,
                   (unsigned long long)index.front().mac, (unsigned long long)s,
                   (unsigned long long)index.back().mac);
        return false;
    }
    // Bisects intervals rather than entries, with mid as the left end. For MACs 10, 20, 30, 40, 50
    // and s = 45, mid 2 tests 30 to 40 and fails, lo becomes 2, then mid 3 tests 40 to 50 and
    // gives a = 3, b = 4.
    size_t lo = 0, hi = size - 1, mid = (size - 1) / 2;
    bool found = false;
    while (hi >= lo && mid + 1 < size) {
        // Both ends are inclusive, so a MAC equal to an index entry may be matched as the right
        // end: in the example, s = 40 is found at once as a = 2, b = 3. The run read later must
        // therefore include the record at b's offset.
        if (index[mid].mac <= s && s <= index[mid + 1].mac) {
            a = unsigned(mid);
            b = unsigned(mid + 1);
            found = true;
            break;
        }
        if (s > index[mid].mac)
            lo = mid;
        else
            hi = mid;
        const size_t next = (lo + hi) / 2;
        // An unchanged midpoint means the interval can shrink no further; without this exit the
        // loop would not end.
        if (next == mid)
            break;
        mid = next;
    }
    const unsigned long long first = index.front().mac, last = index.back().mac;
    // With ascending MACs, a value inside the outer bounds falls into some interval, so getting
    // here means the index is out of order.
    if (!found)
        TILE_ERROR("WifiTile, binarySearchIndex, ==================> indexFailed <==================, size, "
                   "%{public}4lu, a, %{public}4lu, b, %{public}4lu, c, %{public}4lu,  A, %{private}012llx,  S, "
                   "%{private}012llx, B, %{private}012llx, #CloneMe",
                   (unsigned long)size, (unsigned long)lo, (unsigned long)hi, (unsigned long)mid, first,
                   (unsigned long long)s, last);
    TILE_DEBUG("TILE: binarySearchIndex, indexFound, isFound, %d, wasSearched, %d, size, %4lu, a, %4lu, b, "
               "%4lu, c, %4lu, searchAr, %4u, A, %{private}012llx,  S, %{private}012llx, B, %{private}012llx",
               int(found), 1, (unsigned long)size, (unsigned long)a, (unsigned long)b, (unsigned long)mid,
               found ? unsigned(index[b].offset - index[a].offset) : 0u, first, (unsigned long long)s, last);
    return found;
}

bool QJWifiTileFile::binarySearchAP(const T::AccessPointEntry* entries, unsigned count,
                                    const TraverseDetails& details) {
    if (count == 0)
        return false;
    const uint64_t s = details.macAddressToSearch & 0xFFFFFFFFFFFFull;
    // Bisects with inclusive bounds. The mid != lo and mid != hi tests end the loop once a step
    // would no longer move a bound.
    unsigned lo = 0, hi = count - 1;
    bool reported = false;
    do {
        const unsigned mid = (lo + hi) / 2;
        if (entries[mid].mac == s) {
            TILE_DEBUG("TILE: binarySearchAP, match, %{private}012llx, %{private}012llx",
                       (unsigned long long)s, (unsigned long long)entries[mid].mac);
            onTraversingTileAPTableEntry(entries[mid]);
            return true;
        }
        if (mid != lo && s > entries[mid].mac)
            lo = mid;
        else if (mid != hi && s < entries[mid].mac)
            hi = mid;
        else
            break;
    } while (lo <= hi);
    // The midpoint rounds down, so hi itself may never have been compared. With five records and
    // the MAC in the last, mid goes 2, 3, 3 and the loop stops with lo 3 and hi 4; the match is
    // found here.
    if (lo != hi) {
        for (unsigned at : {lo, hi})
            if (entries[at].mac == s) {
                onTraversingTileAPTableEntry(entries[at]);
                reported = true;
            }
    }
    return reported;
}

// Expects the stream at the first table record and the table header callback already done. Returns
// false only for a failed seek or read; a MAC that is not found still gives true.
bool QJWifiTileFile::readTable(
    FILE* file, const std::optional<std::pair<T::AccessPointIndexEntry, T::AccessPointIndexEntry>>& range) {
    const TraverseDetails& d = fCurrentTraverseDetails;
    std::vector<uint8_t> bytes;
    if (!d.isBinarySearch) {
        const uint64_t s = d.macAddressToSearch & 0xFFFFFFFFFFFFull;
        uint8_t record[kRecord];
        for (uint32_t i = 0; i < fTableNumOfEntries; ++i) {
            if (!readExact(file, record, kRecord))
                return false;
            ++fRecordsRead;
            const T::AccessPointEntry entry = T::AccessPointEntry::decode(record);
            onTraversingTileAPTableEntry(entry);
            // When listing, a nonzero MAC ends the pass at its record, after reporting everything
            // before it; zero lists the whole table.
            if (s != 0 && entry.mac == s)
                break;
        }
        return true;
    }
    // Without a run, as in a tile that has no index, the whole table is loaded and bisected.
    uint32_t first = 0, count = fTableNumOfEntries;
    if (range && (d.macAddressToSearch & 0xFFFFFFFFFFFFull) != 0) {
        // Checked against the table's count before anything was read.
        first = range->first.offset;
        // The run includes the record at the second offset. Offsets 40 and 80 give first = 40 and
        // count = 41, so the seek skips 400 bytes and records 40 to 80 are read. Offsets never
        // decrease, so count is at least 1.
        count = range->second.offset + 1 - first;
    }
    if (fseeko(file, off_t(uint64_t(first) * kRecord), SEEK_CUR) != 0 || !readRecords(file, count, bytes))
        return false;
    fRecordsRead += count;
    std::vector<T::AccessPointEntry> entries(count);
    for (uint32_t i = 0; i < count; ++i)
        entries[i] = T::AccessPointEntry::decode(bytes.data() + size_t(i) * kRecord);
    binarySearchAP(entries.data(), count, d);
    return true;
}

// Unless the kept index is used, the walk starts at the stream's current position, so the caller
// must have placed it at a section header. False means a null file, a failed seek or refused or
// truncated section content; a search that misses and a headers-only pass both return true.
bool QJWifiTileFile::traverseTileFile(FILE* file, const TraverseDetails& details) {
    MutexLock lock(mutex());
    fKeepTraversing = true;
    fRecordsRead = 0;
    TILE_DEBUG(
        "TILE: traverseTileFile, message, %s, isHeadersOnly, %d, isBinarySearch, %d, macAddressToSearch, "
        "%{private}012llx, cachedIndex, %d",
        details.message.c_str(), details.isHeadersOnly, details.isBinarySearch,
        (unsigned long long)details.macAddressToSearch, fCurrentIndexVector != nullptr);
    if (!file) {
        fKeepTraversing = false;
        return false;
    }
    // Stored in the object because the entry callback and readTable take the search settings from
    // there.
    fCurrentTraverseDetails = details;
    // Carries the run from the index search to readTable, whether the index was just read or kept
    // from an earlier call.
    std::optional<std::pair<T::AccessPointIndexEntry, T::AccessPointIndexEntry>> range;
    const unsigned long long searched = details.macAddressToSearch & 0xFFFFFFFFFFFFull;
    // Looks the MAC up in the current index and fills range. A miss clears fKeepTraversing, so the
    // table is not read at all, while result is left true.
    auto searchIndex = [&](bool cached) {
        unsigned a = 0, b = 0;
        const bool found = binarySearchIndex(*fCurrentIndexVector, details, a, b) && a < b;
        if (found)
            range = std::make_pair((*fCurrentIndexVector)[a], (*fCurrentIndexVector)[b]);
        const unsigned long long macA = found ? range->first.mac : 0, macB = found ? range->second.mac : 0;
        const unsigned long indexSize = (unsigned long)fCurrentIndexVector->size();
        if (found && !cached)
            TILE_DEBUG("TILE: searched index, A, %{private}012llx, mac, %{private}012llx, B, %{private}012llx, "
                       "indexSize, %lu",
                       macA, searched, macB, indexSize);
        if (found)
            return true;
        if (cached)
            TILE_DEBUG("TILE: traverseTileFile, searched index, A, %{private}012llx, mac, %{private}012llx, B, "
                       "%{private}012llx, indexSize, %lu, halting search",
                       macA, searched, macB, indexSize);
        else
            TILE_DEBUG("TILE: searched index, A, %{private}012llx, mac, %{private}012llx, B, %{private}012llx, "
                       "indexSize, %lu, halting search",
                       macA, searched, macB, indexSize);
        fKeepTraversing = false;
        return false;
    };
    bool result = true;
    // Only an index read from a section 2 can jump to the table: the empty one a header leaves in a tile
    // without an index would halt every later search, though the first one bisected the whole table.
    if (details.isBinarySearch && fCurrentIndexVector && !fCurrentIndexVector->empty() &&
        fAccessPointTableOffset > 0) {
        // The table position is still 0 if the first search missed in the index and stopped before
        // section 3; such a file is walked from its sections again instead of coming here.
        TILE_DEBUG("TILE: traverseTileFile, indexVector cached, seek to the VUv table, %lld",
                   (long long)fAccessPointTableOffset);
        if (searchIndex(true))
            TILE_DEBUG("TILE: traverseTileFile, re-using cached index vector");
        if (fKeepTraversing && fseeko(file, off_t(fAccessPointTableOffset), SEEK_SET) != 0)
            result = false, fKeepTraversing = false;
    }
    while (fKeepTraversing) {
        // Remembered so that the next section can be found from this one's start, however much of
        // it gets read.
        const int64_t start = ftello(file);
        uint8_t head[T::SectionHeader::kSize];
        // The end of the file arrives here as a failed header read and ends the walk with result
        // unchanged.
        if (start < 0 || !readExact(file, head, sizeof head))
            break;
        const T::SectionHeader section = T::SectionHeader::decode(head);
        if (section.signature != T::kSectionSignature) {
            const unsigned long readBytes = sizeof head;
            TILE_ERROR("WifiTile, Invalid section signature, readBytes, %{public}lu, section, signature, "
                       "0x%{public}x, sectionId, %{public}d, sizeBytes, %{public}d, #CloneMe",
                       readBytes, section.signature, section.sectionId, section.sizeBytes);
            TILE_ERROR("WifiTile, message, %{public}s, readBytes, %{public}lu, section, signature, 0x%{public}x, "
                       "sectionId, %{public}d, sizeBytes, %{public}d, headerSizeBytes, %{public}d, sectionId, "
                       "%{public}d, #CloneMe",
                       details.message.c_str(), readBytes, section.signature, section.sectionId,
                       section.sizeBytes, section.headerSizeBytes, section.sectionId);
            result = false;
            break;
        }
        // Widened to 64 bits before adding, so two large 32-bit sizes cannot wrap around and pass
        // the limit. No buffer of this size is allocated; the sum serves as a ceiling on what a
        // section may claim.
        const uint64_t bytesToAllocate = uint64_t(section.headerSizeBytes) + section.sizeBytes + 1036;
        if (bytesToAllocate >= T::kMaximumSectionBytes) {
            TILE_ERROR("WifiTile, traverseTileFile, invalid tile file, bad allocation size, bytesToAllocate, "
                       "%{public}llu, maxAllocationSize, %{public}llu, #CloneMe",
                       (unsigned long long)bytesToAllocate, (unsigned long long)T::kMaximumSectionBytes);
            result = false;
            break;
        }
        bool ok = true;
        switch (section.sectionId) {
        case T::kSectionTileHeader: {
            // A header section shorter than its record is refused rather than filled from other bytes.
            uint8_t image[T::TileHeader::kImageSize];
            std::copy(head, head + sizeof head, image);
            ok = section.headerSizeBytes >= T::TileHeader::kHeaderSizeBytes &&
                 readExact(file, image + sizeof head, T::TileHeader::kHeaderSizeBytes);
            if (ok)
                onTraversingTileHeader(T::TileHeader::decode(image));
            break;
        }
        case T::kSectionTileIndexMac: {
            // A headers-only pass ends at the first index or table section it meets, before any
            // record is read.
            if (details.isHeadersOnly) {
                fKeepTraversing = false;
                break;
            }
            T::TableHeader index;
            ok = readTableHeader(file, section, head, index);
            if (!ok)
                break;
            // Has to come before the entries, since it starts a fresh vector; otherwise a second
            // walk would append to the old index.
            onTraversingTileIndexHeader(index);
            std::vector<uint8_t> bytes;
            ok = readRecords(file, index.numOfEntries, bytes);
            uint32_t previous = 0;
            for (uint32_t i = 0; ok && i < index.numOfEntries; ++i) {
                // Equal offsets are accepted: 0, 40, 40, 80 passes, while 0, 40, 30 is refused at
                // the third entry.
                const auto entry = T::AccessPointIndexEntry::decode(bytes.data() + size_t(i) * kRecord);
                // Runs are ordinals into the table: one that goes back is no index.
                ok = i == 0 || entry.offset >= previous;
                previous = entry.offset;
                if (ok)
                    onTraversingTileIndexEntry(entry);
            }
            if (!ok) {
                TILE_FAULT("WifiTile, traverseTileFile, index refused, entries, %{public}u, #CloneMe",
                           index.numOfEntries);
                // Entries before the bad one are already in the vector, so it is dropped to keep a
                // later search from using a partial index.
                fCurrentIndexVector.reset();
                break;
            }
            // The search runs as soon as the index is complete, so a miss ends the walk before the
            // table section is reached.
            if (details.isBinarySearch)
                searchIndex(false);
            else
                TILE_DEBUG("TILE: searched index, A, %{private}012llx, mac, %{private}012llx, B, "
                           "%{private}012llx, indexSize, %lu",
                           0ull, searched, 0ull, (unsigned long)fCurrentIndexVector->size());
            break;
        }
        case T::kSectionTileAccessPointTable: {
            // This is the start of the section header, not of the records: a later search
            // re-enters the loop at this point and repeats the header checks before reading.
            fAccessPointTableOffset = start;
            if (details.isHeadersOnly) {
                fKeepTraversing = false;
                break;
            }
            T::TableHeader table;
            ok = readTableHeader(file, section, head, table);
            // Every index run must start inside this table, checked before a record is read.
            if (ok && fCurrentIndexVector && !fCurrentIndexVector->empty() &&
                fCurrentIndexVector->back().offset >= table.numOfEntries)
                ok = false;
            if (!ok) {
                TILE_FAULT("WifiTile, traverseTileFile, access-point table refused, #CloneMe");
                // The index may be what disagrees with the table, so it is not kept; the next
                // search reads both from the file again.
                fCurrentIndexVector.reset();
                break;
            }
            onTraversingTileAPTableHeader(table);
            ok = readTable(file, range);
            break;
        }
        // Unknown sections are not an error; the seek at the end of the loop passes over them.
        default:
            TILE_DEBUG("TILE: skip section, message, %s, signature, 0x%x, sectionId, %d, sizeBytes, %d, "
                       "headerSizeBytes, %d",
                       details.message.c_str(), section.signature, section.sectionId, section.sizeBytes,
                       section.headerSizeBytes);
            TILE_DEBUG("TILE: unknown section : %d", section.sectionId);
        }
        if (!ok) {
            // What of the section came in against what its header promised.
            const int64_t at = ftello(file);
            TILE_ERROR("WifiTile, failed to read, %{public}lu, %{public}lu, #CloneMe",
                       (unsigned long)(at > start ? at - start : 0), (unsigned long)section.totalBytes());
            result = false;
            break;
        }
        // Seeks from the section's start, so bytes left unread, such as the table records outside
        // a searched run, are skipped.
        if (fKeepTraversing && fseeko(file, off_t(uint64_t(start) + section.totalBytes()), SEEK_SET) != 0) {
            result = false;
            break;
        }
    }
    TILE_DEBUG("TILE: traverseTileFile, finished traversing, file, index entries, %lu, apEntries, %lu",
               (unsigned long)(fCurrentIndexVector ? fCurrentIndexVector->size() : 0),
               (unsigned long)fAccessPoints.size());
    fKeepTraversing = false;
    return result;
}
