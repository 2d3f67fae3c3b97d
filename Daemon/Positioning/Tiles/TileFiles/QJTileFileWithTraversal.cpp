/*
 * Walks the sections of a tile file in two ways: through a FILE stream with virtual callbacks, or
 * through a memory mapping one section header at a time. The stream walk checks a section's
 * header, reads its header block, hands the block to the callbacks and then seeks to the next
 * section from a position saved beforehand. While the callbacks run, fBodyStart and fBodySize
 * describe the current body, and readDataEntries uses them to keep reads inside it. The header
 * callbacks pass the decoded version, position, time and expiry to setHeaderState. The mapped walk
 * keeps its place in QJMappedFile::readOffset, so openMappedFile has to succeed before
 * fileGetNextSection yields anything.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFileWithTraversal.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Platform/Storage/PVMappedFile.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <vector>

using T = QJTilesManager_Type;

namespace {

// Limits how far the buffer grows ahead of the bytes actually read, so a large claimed length
// alone does not cause a large allocation.
constexpr size_t kReadPiece = 64 * 1024;

// Reads length bytes, growing the buffer only as bytes arrive; false on a short read.
bool readGrowing(FILE* file, std::vector<uint8_t>& buffer, uint64_t length) {
    // The buffer may already hold bytes, as it does in traverseTileFile, so new bytes are appended
    // and counted from here.
    const size_t start = buffer.size();
    uint64_t left = length;
    while (left > 0) {
        // A length of 150000 is read as 65536, 65536 and 18928 bytes. If the file ends after
        // 70000, the second read gets 4464 and the function returns false with those 70000 bytes
        // appended.
        const size_t piece = size_t(std::min<uint64_t>(left, kReadPiece));
        const size_t at = buffer.size();
        buffer.resize(at + piece);
        const size_t got = std::fread(buffer.data() + at, 1, piece, file);
        // Trims the piece to what arrived, so the buffer's size tells the caller how much was read
        // even on failure.
        buffer.resize(at + got);
        if (got < piece)
            return false;
        left -= got;
    }
    return buffer.size() - start == length;
}

} // namespace

const uint8_t* QJTileFileWithTraversal::QJMappedFile::bytes(uint64_t offset, uint64_t length) const {
    // A default-constructed or closed QJMappedFile has no mapping and answers null for any range.
    return mapping ? mapping->bytes(offset, length) : nullptr;
}

QJTileFileWithTraversal::QJTileFileWithTraversal(const QJTilesManager_Type::TileType& type, BasicMutex* mutex,
                                                 QJTileDownloadPolicy* policy)
    : QJTileFile(type, mutex, policy) {}

// Starts at the stream's current position without rewinding, and leaves closing the file to the
// caller. A walk that reaches the end, or that a callback stops by clearing fKeepTraversing,
// returns true.
bool QJTileFileWithTraversal::traverseTileFile(FILE* file, const TraverseDetails& details) {
    MutexLock lock(mutex());
    fKeepTraversing = true;
    fCurrentTraverseDetails = details;
    TILE_DEBUG("TILE: traverseTileFile, start, message, %s, isHeadersOnly, %d, isBinarySearch, %d, "
               "macAddressToSearch, %012llx",
               details.message.c_str(), details.isHeadersOnly, details.isBinarySearch,
               static_cast<unsigned long long>(details.macAddressToSearch));
    bool result = true;
    if (!file) {
        TILE_FAULT("TILE: traverseTileFile, can't open tile");
        result = false;
        fKeepTraversing = false;
    } else {
        // Peeks one byte so that a stream with nothing to read is reported as a failure. Without
        // this, the first short read in the loop would look like a normal end of file. The byte is
        // pushed back because it belongs to the first section header.
        const int first = std::fgetc(file);
        if (first == EOF) {
            TILE_FAULT("TILE: traverseTileFile, file is empty");
            result = false;
            fKeepTraversing = false;
        } else {
            std::ungetc(first, file);
        }
    }
    // Used for the log lines alone; positions for seeking come from ftello.
    unsigned long readBytes = 0;
    while (fKeepTraversing) {
        uint8_t raw[T::SectionHeader::kSize];
        const size_t got = std::fread(raw, 1, sizeof raw, file);
        // Ending here leaves result true, so leftover bytes too few for a section header do not
        // fail the walk.
        if (got < sizeof raw)
            break; // the end, or a partial section header
        readBytes += got;
        const T::SectionHeader header = T::SectionHeader::decode(raw);
        TILE_DEBUG("TILE: thisSection, message, %s, readBytes, %lu, section, signature, 0x%x, sectionId, %d, "
                   "sizeBytes, %d, headerSizeBytes, %d, name, %s",
                   details.message.c_str(), readBytes, header.signature, header.sectionId, header.sizeBytes,
                   header.headerSizeBytes, QJTileSectionName(header.sectionId));
        if (header.signature != T::kSectionSignature) {
            TILE_FAULT(
                "TILE: Invalid section signature, readBytes, %lu, section, signature, 0x%x, sectionId, %d, "
                "sizeBytes, %d",
                readBytes, header.signature, header.sectionId, header.sizeBytes);
            result = false;
            break;
        }
        const uint64_t total = header.totalBytes();
        // Tested before anything is read or skipped on the strength of the sizes in the header.
        if (total >= T::kMaximumSectionBytes) {
            TILE_FAULT("TILE: invalid tile file, bad allocation size, totalBytesInSection, %" PRIu64
                       ", maxAllocationSize, %" PRIu64,
                       total, T::kMaximumSectionBytes);
            result = false;
            break;
        }
        // Stays 0 for sections that are not one of the three tile header kinds. Besides giving the
        // minimum size, a nonzero value later marks the section that ends a headers-only walk.
        size_t record = 0;
        switch (header.sectionId) {
        case T::kSectionTileHeader:
            record = T::TileHeader::kImageSize;
            break;
        case T::kSectionTileHeaderLocation:
            record = T::TileHeaderLocation::kImageSize;
            break;
        case T::kSectionTileHeaderKeyLatLon:
            record = T::TileHeaderKeyLatLon::kImageSize;
            break;
        default:
            break;
        }
        // A header record is never filled from bytes that are not in the section.
        if (record && T::SectionHeader::kSize + uint64_t(header.headerSizeBytes) < record) {
            TILE_FAULT(
                "TILE: invalid tile file, header section too short, sectionId, %d, headerSizeBytes, %u",
                header.sectionId, header.headerSizeBytes);
            result = false;
            break;
        }
        // The image begins with the raw section header because the record decoders below, and
        // onTraversingSection, take the section from its first byte.
        std::vector<uint8_t> image(raw, raw + sizeof raw);
        if (!readGrowing(file, image, header.headerSizeBytes)) {
            TILE_FAULT("TILE: failed to read pSectionH, %lu, %lu",
                       static_cast<unsigned long>(image.size() - 12),
                       static_cast<unsigned long>(header.headerSizeBytes));
            result = false;
            break;
        }
        readBytes += header.headerSizeBytes;
        TILE_DEBUG("TILE: section, signature, 0x%x, sectionId, %d, headerSizeBytes, %u, sizeBytes, %u",
                   header.signature, header.sectionId, header.headerSizeBytes, header.sizeBytes);
        // Taken before the callbacks run, since they receive the stream and may move it. The seek
        // below is absolute from this point, so a callback may read any part of the body, or none,
        // without upsetting the walk.
        const int64_t bodyStart = int64_t(ftello(file));
        fBodyStart = bodyStart;
        fBodySize = header.sizeBytes;
        // The general callback runs for sections of all kinds, and before the kind-specific one,
        // so at this point setHeaderState has not yet been called for this section's record.
        onTraversingSection(file, header, image.data(), details);
        switch (header.sectionId) {
        case T::kSectionTileHeader:
            // Decoding relies on the length check above: the image holds at least the record's
            // size here.
            onTraversingTileHeader(T::TileHeader::decode(image.data()));
            break;
        case T::kSectionTileHeaderLocation:
            onTraversingTileHeaderLocation(T::TileHeaderLocation::decode(image.data()));
            break;
        case T::kSectionTileHeaderKeyLatLon:
            onTraversingTileHeaderKeyLatLon(T::TileHeaderKeyLatLon::decode(image.data()));
            break;
        default:
            break;
        }
        // Stops after the first tile header record; sections of other kinds met before it do not
        // stop the walk. The seek below still runs, and its failure still makes the result false.
        if (record && details.isHeadersOnly)
            fKeepTraversing = false;
        // The body limits hold only during the callbacks. After this, readDataEntries falls back
        // to the header it is given.
        fBodyStart = -1;
        // A negative bodyStart means ftello failed. Seeking beyond the end of a regular file is
        // not an error in itself; the next section header read then comes up short and ends the
        // loop.
        if (bodyStart < 0 || fseeko(file, off_t(bodyStart + int64_t(header.sizeBytes)), SEEK_SET) != 0) {
            TILE_FAULT("TILE: ERROR: failed to fseek to, currentFileOffset, %lu, %u",
                       static_cast<unsigned long>(bodyStart), header.sizeBytes);
            result = false;
            break;
        }
        readBytes += header.sizeBytes;
    }
    // The breaks in the loop leave this flag set, so it is cleared here for every way out.
    fKeepTraversing = false;
    fBodyStart = -1;
    TILE_DEBUG("TILE: traverseTileFile, done");
    return result;
}

void QJTileFileWithTraversal::onTraversingSection(FILE*, const T::SectionHeader& header, const void*,
                                                  const TraverseDetails&) {
    TILE_DEBUG("TILE: QJTileFile, sectionId, %d, %s", header.sectionId, QJTileSectionName(header.sectionId));
}

void QJTileFileWithTraversal::onTraversingTileHeader(const T::TileHeader& h) {
    // An age of 0, or one too large for int32_t, is replaced by the default. For example, 3600 is
    // kept, while 0 and 3000000000 both become kDefaultExpirationAge.
    const int32_t age = h.expirationAge >= 1 && h.expirationAge <= INT32_MAX ? int32_t(h.expirationAge)
                                                                             : kDefaultExpirationAge;
    // This record kind supplies no key, so the state is set with kNoKey.
    setHeaderState(int32_t(h.version), h.y, h.x, TileId::kNoKey, h.generationTime, age);
    TILE_DEBUG(
        "TILE: tile, version, %d, y, %{private}u, x, %{private}u, corner, %{private}.8f, %{private}.8f, "
        "detlas, %.2f, %.2f, altitude, %f,  "
        "minAltitude, %f, maxAltitude, %f, numOfInputPoints, %d, generationTime, %.1f, expirationAge, %d, "
        "%d, "
        "age, %.1lf",
        h.version, h.y, h.x, h.cornerLatitude, h.cornerLongitude, h.deltaLatitude, h.deltaLongitude,
        h.altitude, h.minAltitude, h.maxAltitude, h.numOfInputPoints, getDataTime(), h.expirationAge, age,
        getDataAge(PVAbsoluteTimeGetCurrent()));
}

void QJTileFileWithTraversal::onTraversingTileHeaderLocation(const T::TileHeaderLocation& h) {
    // Spreads the tiles' expiry over a day.
    const int64_t age = int64_t(h.expirationAge) + std::rand() % 86400;
    setHeaderState(int32_t(h.version), h.y, h.x, TileId::kNoKey, h.generationTime,
                   int32_t(std::min<int64_t>(age, INT32_MAX)));
    // Read after setHeaderState, so that the logged id reflects the header just decoded.
    const TileId id = getTileId();
    TILE_DEBUG("TILE: tile.location, tileid, %s, serverName, %s", id.toString().c_str(),
               id.getServerFileName().c_str());
    TILE_DEBUG("TILE: tile.location, version, %d, y, %{private}u, x, %{private}u, corner, %{private}.8f, "
               "%{private}.8f, detlas, %.2f, %.2f, "
               "generationTime, %.1f, expirationAge, %d, age, %.1lf",
               h.version, h.y, h.x, h.cornerLatitude, h.cornerLongitude, h.deltaLatitude, h.deltaLongitude,
               getDataTime(), getExpirationAge(), getDataAge(PVAbsoluteTimeGetCurrent()));
}

void QJTileFileWithTraversal::onTraversingTileHeaderKeyLatLon(const T::TileHeaderKeyLatLon& header) {
    const T::TileHeaderLocation& h = header.location;
    // The key from the file is used only while isSecKeyActive() holds; otherwise the tile gets
    // kNoKey, as with the other header kinds. The age is capped at INT32_MAX, with neither the
    // random spread nor the default of the other two callbacks.
    setHeaderState(int32_t(h.version), h.y, h.x, isSecKeyActive() ? header.sec_key : TileId::kNoKey,
                   h.generationTime, int32_t(std::min<uint32_t>(h.expirationAge, INT32_MAX)));
    TILE_DEBUG("TILE: onTraversingTileHeaderKeyLatLon, tileid, %s", getTileId().toString().c_str());
    TILE_DEBUG("TILE: tile.keylatlon, version, %d, y, %{private}u, x, %{private}u, corner, %{private}.8f, "
               "%{private}.8f, detlas, %.2f, %.2f, "
               "generationTime, %.1f, expirationAge, %d, age, %.1lf, sec_key, %016llx",
               h.version, h.y, h.x, h.cornerLatitude, h.cornerLongitude, h.deltaLatitude, h.deltaLongitude,
               getDataTime(), getExpirationAge(), getDataAge(PVAbsoluteTimeGetCurrent()),
               static_cast<unsigned long long>(header.sec_key));
}

void QJTileFileWithTraversal::onTraversingTileIndexHeader(const T::TileIndexMacHeader& h) {
    // Restarts the numbering that the entry callbacks continue. traverseTileFile itself calls
    // neither the table nor the entry callbacks, so whoever reads a table has to call this before
    // passing on its entries.
    fEntryCounter = 0;
    TILE_DEBUG("TILE: tileMacIndexHeader, headerSizeBytes, %u, tileMacIndexHeader, entrySizeInBytes, %u, "
               "numOfEntries, %u",
               h.section.headerSizeBytes, h.entrySizeInBytes, h.numOfEntries);
}

void QJTileFileWithTraversal::onTraversingTileAPTableHeader(const T::TileAccessPointTable& h) {
    fEntryCounter = 0;
    TILE_DEBUG("TILE: tileAccessPointTable, headerSizeBytes, %u, tileAccessPointTable, entrySizeInBytes, %u, "
               "numOfEntries, %u",
               h.section.headerSizeBytes, h.entrySizeInBytes, h.numOfEntries);
}

void QJTileFileWithTraversal::onTraversingTileIndexEntry(const T::AccessPointIndexEntry& e) {
    // The address sits in the low 48 bits and is printed from the highest byte down, without zero
    // padding: 0x0A1B2C3D4E05 appears as a:1b:2c:3d:4e:5.
    const uint64_t m = e.mac;
    TILE_DEBUG("TILE: idx, %3u, mac,%{private}x:%{private}x:%{private}x:%{private}x:%{private}x:%{private}x, "
               "offset, %u",
               fEntryCounter, unsigned(m >> 40 & 0xFF), unsigned(m >> 32 & 0xFF), unsigned(m >> 24 & 0xFF),
               unsigned(m >> 16 & 0xFF), unsigned(m >> 8 & 0xFF), unsigned(m & 0xFF), e.offset);
    // Advanced after logging, so the first entry is number 0.
    ++fEntryCounter;
}

void QJTileFileWithTraversal::onTraversingTileAPTableEntry(const T::AccessPointEntry& e) {
    double latitude = 0, longitude = 0;
    // The entry holds cell indexes rather than degrees, so the logged position is the one computed
    // for its cell.
    computeCellCenter(e.latitudeIndex(), e.longitudeIndex(), latitude, longitude);
    const uint64_t m = e.mac;
    TILE_DEBUG(
        "TILE: mac, %3u, mac,%{private}x:%{private}x:%{private}x:%{private}x:%{private}x:%{private}x, y, "
        "%3d, x, %3d, loc, %{private}14.10lf, %{private}14.10lf",
        fEntryCounter, unsigned(m >> 40 & 0xFF), unsigned(m >> 32 & 0xFF), unsigned(m >> 24 & 0xFF),
        unsigned(m >> 16 & 0xFF), unsigned(m >> 8 & 0xFF), unsigned(m & 0xFF), int(e.latitudeIndex()),
        int(e.longitudeIndex()), latitude, longitude);
    ++fEntryCounter;
}

std::unique_ptr<uint8_t[]>
QJTileFileWithTraversal::readDataEntries(FILE* file, const T::SectionHeader& header, unsigned entriesOffset,
                                         unsigned entriesNumToRead, unsigned entrySizeInBytes) {
    TILE_DEBUG("TILE: read data, sectionId, %d, entriesOffset, %u, entriesNumToRead, %u", header.sectionId,
               entriesOffset, entriesNumToRead);
    // Both products are made in 64 bits, where two 32-bit factors cannot overflow. In 32 bits a
    // large count could wrap to a small length and pass the range check.
    const uint64_t skip = uint64_t(entriesOffset) * entrySizeInBytes;
    const uint64_t length = uint64_t(entriesNumToRead) * entrySizeInBytes;
    // The run must lie inside this section's body (from where the stream stands now).
    uint64_t bodyUsed = 0;
    // Outside a walk there is no known body start. The stream is then taken to stand at the first
    // body byte, and the given header's size is the limit.
    uint64_t bodySize = header.sizeBytes;
    if (fBodyStart >= 0) {
        const int64_t at = int64_t(ftello(file));
        // Covers a stream moved back before the body as well as a failed ftello, which gives -1.
        if (at < fBodyStart)
            return nullptr;
        bodyUsed = uint64_t(at - fBodyStart);
        bodySize = fBodySize;
    }
    // The order matters: each test makes the next subtraction unable to wrap below zero. With a
    // body of 100 bytes, 20 already read and entries of 10, an offset of 3 leaves 50 bytes, so
    // five entries pass and six are refused.
    if (bodyUsed > bodySize || skip > bodySize - bodyUsed || length > bodySize - bodyUsed - skip) {
        TILE_FAULT(
            "TILE: ERROR: run outside the section, sectionId, %d, entriesOffset, %u, entriesNumToRead, %u, "
            "entrySizeInBytes, %u",
            header.sectionId, entriesOffset, entriesNumToRead, entrySizeInBytes);
        return nullptr;
    }
    // A run of no records is an empty result, not a failure.
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size_t(length)]);
    if (!buffer)
        return nullptr;
    // The skip is relative to the current position. After a successful call the stream stands just
    // behind the run, and the next call's entriesOffset counts from there.
    if (skip && fseeko(file, off_t(skip), SEEK_CUR) != 0) {
        TILE_FAULT("TILE: ERROR: failed to skip entries pre read, %u, ret, %d", entriesOffset, -1);
        return nullptr;
    }
    const size_t got = std::fread(buffer.get(), 1, size_t(length), file);
    if (got != length) {
        TILE_FAULT("TILE: ERROR: failed to read bytes, %u, %u", unsigned(got), unsigned(length));
        return nullptr;
    }
    return buffer;
}

std::string QJTileFileWithTraversal::readablePath(const char* who) const {
    // The local file name itself is preferred when it names an existing file. Only a regular file
    // counts: reading opens it, and opening a FIFO or a device could block or read without end.
    const std::string& local = getLocalFilename();
    struct stat st {};
    // lstat does not follow symbolic links, so a link at the local name is not a regular file here
    // and getPath() is returned instead.
    if (!local.empty() && lstat(local.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        TILE_DEBUG("TILE: %{public}s, prefer local file name because it exists, %s", who, local.c_str());
        return local;
    }
    return getPath();
}

std::shared_ptr<const PVMappedFile> QJTileFileWithTraversal::mmapTile() {
    const std::string path = readablePath("mmapTile");
    PVMappedFileError error;
    // An empty path is not tried and gives null, which is logged below like a failed open.
    std::shared_ptr<const PVMappedFile> mapping = path.empty() ? nullptr : PVMappedFile::map(path, error);
    if (!mapping) {
        // The line names the step that failed: the open, the size query or the mapping itself.
        const std::string_view call = error.call ? error.call : "";
        if (call == "fstat") {
            TILE_FAULT("TILE: can't stat, %s, errno, %d, %s", path.c_str(), error.code, error.message.c_str());
        } else if (call == "mmap") {
            struct stat info {};
            // The size is queried again just for the log line, and 0 is shown when that query
            // fails too.
            const long long size = ::stat(path.c_str(), &info) == 0 ? (long long)info.st_size : 0;
            TILE_FAULT("TILE: mmap failed, %s, size, %lld, errno, %d, %s", path.c_str(), size, error.code,
                       error.message.c_str());
        } else {
            TILE_FAULT("TILE: mmapTile, can't open, %s, errno, %d, %s", path.c_str(), error.code,
                       error.message.c_str());
        }
    }
    return mapping;
}

bool QJTileFileWithTraversal::openMappedFile(QJMappedFile& file) {
    // Reset first, so a failed open leaves no mapping or offset from an earlier file behind.
    file = QJMappedFile();
    auto mapping = mmapTile();
    // An empty file counts as a failure, since it has no section to read.
    if (!mapping || mapping->size() == 0)
        return false;
    file.path = getPath();
    file.size = size_t(mapping->size());
    file.address = mapping->data();
    // Moved last, because the size and address above are read through it. The address stays valid
    // as long as some owner holds the mapping.
    file.mapping = std::move(mapping);
    return true;
}

bool QJTileFileWithTraversal::closeMappedFile(QJMappedFile& file) {
    // Drops this reader's share of the mapping. Pointers obtained from bytes() must not be used
    // once the last owner has let go.
    file = QJMappedFile();
    return true;
}

// Returns the header at readOffset and moves readOffset past that section, so a caller that needs
// the section's own start must save the offset before calling. If the first section takes 150
// bytes of a 150-byte file, the second call returns false with a default header, a normal end. In
// a 155-byte file the second call finds 5 bytes, marks the tile corrupt and returns false.
bool QJTileFileWithTraversal::fileGetNextSection(QJMappedFile& file, T::SectionHeader& header) {
    if (file.readOffset < 0 || uint64_t(file.readOffset) >= file.size) {
        header = T::SectionHeader();
        return false;
    }
    const uint8_t* bytes = file.bytes(uint64_t(file.readOffset), T::SectionHeader::kSize);
    if (!bytes) {
        TILE_FAULT("TILE: corrupt header, fileGetNextSection, size, %zd, readto, %lld, %d", file.size,
                   static_cast<long long>(file.readOffset), int(T::SectionHeader::kSize));
        markCorrupt();
        return false;
    }
    header = T::SectionHeader::decode(bytes);
    const uint64_t next = uint64_t(file.readOffset) + header.totalBytes();
    // Capped so that the stored offset cannot turn negative. An offset beyond the file just makes
    // the next call report the end.
    file.readOffset = next > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(next);
    return true;
}
