/*
 * Checks a mapped Wi-Fi tile section by section and tells a callback where its access-point
 * records lie. A handle owns the mapping, and the section readers fetch their bytes through
 * blockOrThrow, which turns a range outside the mapping into an exception. parseWifiTile compares
 * sizes before it calls them, so malformed content ends in false. The tile header waits in a local
 * until the index is reached; there the table behind the index is checked as well, before the
 * callback runs.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileParser.h"

#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Shared/Tiles/QJTileBytes.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Storage/PVMappedFile.h"

#include <cerrno>
#include <cstring>

using Type = QJTilesManager_Type;

namespace {
// Each entry is the one before it times 1.1438: 40, then 45.752, then 52.3311376. The clamp in
// accuracyFromCode relies on there being exactly 16 entries.
const double kAccuracyTable[16] = {40.0,           45.752,         52.3311376,     59.8563551869,
                                   68.4636990628,  78.308778988,   89.5695814064,  102.4496872127,
                                   117.1819522339, 134.0327169651, 153.3066216647, 175.3521138601,
                                   200.5677478332, 229.4093899716, 262.3984602495, 300.1313588334};
// Grows by a factor of 1.225 per code: 150, 183.75, 225.09375. It needs 16 entries for the same
// reason as the table above.
const double kReachTable[16] = {150.0,           183.75,          225.09375,       275.73984375,
                                337.7813085938,  413.7821030273,  506.8830762085,  620.9317683554,
                                760.6414162354,  931.7857348883,  1141.4375252382, 1398.2609684168,
                                1712.8696863106, 2098.2653657305, 2570.3750730198, 3148.7094644493};

// The pointer returned leads into the mapping and is not a copy, so it must not be used after the
// handle is closed or destroyed.
const uint8_t* blockOrThrow(const QJWifiTileParser::MemoryMappedFileHandle& handle, uint64_t offset,
                            size_t size) {
    const uint8_t* p = handle.bytes(offset, size);
    if (!p)
        throw QJTileParsingError("Not enough data left to read block of size " + std::to_string(size) +
                                 " in wifi tile: " + handle.getPath());
    return p;
}
} // namespace

// Constructor and destructor are defined here because the unique_ptr member needs the complete
// PVMappedFile to delete it, and the header only declares that class.
QJWifiTileParser::MemoryMappedFileHandle::MemoryMappedFileHandle() = default;

QJWifiTileParser::MemoryMappedFileHandle::~MemoryMappedFileHandle() {
    close();
}

std::unique_ptr<QJWifiTileParser::MemoryMappedFileHandle>
QJWifiTileParser::MemoryMappedFileHandle::create(const std::string& path) {
    // The constructor is private, so std::make_unique could not reach it; the new object goes
    // straight into a unique_ptr and is freed if a throw below leaves the function.
    std::unique_ptr<MemoryMappedFileHandle> handle(new MemoryMappedFileHandle());
    PVMappedFileError error;
    auto mapping = PVMappedFile::map(path, error);
    if (!mapping)
        throw QJMemoryMappedFileError(error.message, error.code, path);
    // The stored size is 32 bits wide: a larger file would be cut short silently.
    if (mapping->size() > UINT32_MAX)
        throw QJMemoryMappedFileError(std::strerror(EFBIG), EFBIG, path);
    // The cast loses nothing after the check above: 4294967295 bytes still pass, one more is
    // refused. The size has to be read before the next line moves the mapping away.
    handle->fSize = uint32_t(mapping->size());
    handle->fMapping = std::move(mapping);
    handle->fPath = path;
    return handle;
}

bool QJWifiTileParser::MemoryMappedFileHandle::isOpen() const {
    return fMapping != nullptr;
}

const uint8_t* QJWifiTileParser::MemoryMappedFileHandle::data() const {
    return fMapping ? fMapping->data() : nullptr;
}

const uint8_t* QJWifiTileParser::MemoryMappedFileHandle::bytes(uint64_t offset, uint64_t length) const {
    return fMapping ? fMapping->bytes(offset, length) : nullptr;
}

// May be called repeatedly, and the destructor calls it again. Pointers obtained from data() or
// bytes() are dead afterwards, and the size and path are gone too.
void QJWifiTileParser::MemoryMappedFileHandle::close() {
    fMapping.reset();
    fSize = 0;
    fPath.clear();
}

Type::SectionHeader QJWifiTileParser::readSectionHeader(const MemoryMappedFileHandle& handle,
                                                        uint64_t offset) {
    return Type::SectionHeader::decode(blockOrThrow(handle, offset, Type::SectionHeader::kSize));
}

Type::TileHeader QJWifiTileParser::readTileHeader(const MemoryMappedFileHandle& handle, uint64_t offset) {
    return Type::TileHeader::decode(blockOrThrow(handle, offset, Type::TileHeader::kImageSize));
}

QJWifiTileParser::IndexSectionHeader
QJWifiTileParser::readIndexSectionHeader(const MemoryMappedFileHandle& handle, uint64_t offset) {
    const uint8_t* p = blockOrThrow(handle, offset, IndexSectionHeader::kSize);
    IndexSectionHeader out;
    out.section = Type::SectionHeader::decode(p);
    // The two big-endian numbers follow the 12-byte section header, at bytes 12 to 15 and 16 to
    // 19, which makes up the 20 bytes of kSize.
    out.numOfEntries = QJTileBytes::be32(p + 12);
    out.entrySizeInBytes = QJTileBytes::be32(p + 16);
    return out;
}

// Takes no length and so cannot check one: the caller must have AccessPointEntry::kSize readable
// bytes at the pointer.
Type::AccessPointEntry QJWifiTileParser::readAccessPointEntry(const uint8_t* bytes) {
    return Type::AccessPointEntry::decode(bytes);
}

double QJWifiTileParser::accuracyFromCode(uint32_t code) {
    // The code is unsigned, so an upper bound is enough. Code 1 gives 45.752 and code 20 gives the
    // last entry, 300.1313588334.
    return kAccuracyTable[code > 15 ? 15 : code];
}

double QJWifiTileParser::reachFromCode(uint32_t code) {
    return kReachTable[code > 15 ? 15 : code];
}

bool QJWifiTileParser::parseWifiTile(const MemoryMappedFileHandle* fileHandle, Callback callback) const {
    PV_ASSERT(fileHandle != nullptr);
    PV_ASSERT(fileHandle->isOpen());
    const uint64_t size = fileHandle->getSize();
    // Passed to the callback by reference and gone when the parse returns, so a callback must copy
    // what it wants to keep.
    Type::TileHeader header;
    uint64_t offset = 0;
    // Each case either returns or moves the offset forward by at least a section's head, so the
    // loop ends whatever the file holds. The sum is 64 bits wide and cannot wrap for a 32-bit file
    // size.
    while (offset + Type::SectionHeader::kSize <= size) {
        const Type::SectionHeader section = readSectionHeader(*fileHandle, offset);
        if (section.signature != Type::kSectionSignature)
            return false;
        switch (section.sectionId) {
        case Type::kSectionTileHeader:
            if (section.headerSizeBytes != Type::TileHeader::kHeaderSizeBytes ||
                offset + Type::TileHeader::kImageSize > size)
                return false;
            header = readTileHeader(*fileHandle, offset);
            offset += Type::TileHeader::kImageSize;
            break;
        // An empty callback given by the caller also fails at this point, instead of throwing
        // std::bad_function_call further down.
        case Type::kSectionTileIndexMac: {
            // One index per tile: the callback has run for the first.
            if (!callback || section.headerSizeBytes != Type::TableHeader::kHeaderSizeBytes ||
                offset + IndexSectionHeader::kSize > size)
                return false;
            const IndexSectionHeader index = readIndexSectionHeader(*fileHandle, offset);
            // Index records are 10 bytes; any other stride is not a Wi-Fi tile's index.
            if (index.entrySizeInBytes != Type::AccessPointIndexEntry::kSize)
                return false;
            // For a 204-byte tile header and 3 index entries the index starts at 204, ends at 204
            // + 20 + 30 = 254, and the records start at 274. The product must be 64 bits wide:
            // 429496730 entries of 10 bytes would wrap to 4 in 32 bits and pass the size check.
            const uint64_t indexEnd =
                offset + IndexSectionHeader::kSize + uint64_t(index.numOfEntries) * index.entrySizeInBytes;
            const uint64_t tableOffset = indexEnd + IndexSectionHeader::kSize;
            // The table's records are what the blob search reads: an offset past the file (or an index
            // claiming more bytes than there are) would hand on a position nothing lies at.
            if (indexEnd > size || tableOffset > size) {
                TILE_FAULT("WifiTile, parseWifiTile, index or table past the file, entries, %{public}u, "
                           "entrySize, %{public}u, size, %{public}llu, #CloneMe",
                           index.numOfEntries, index.entrySizeInBytes, (unsigned long long)size);
                return false;
            }
            // The blob search bisects 10-byte records from the table offset to the end of the file, so
            // the section behind the index must be the table with its 8-byte head, 10-byte records and
            // exactly the records that fill the rest of the file; anything else would be searched
            // through the wrong bytes.
            const Type::TableHeader table =
                Type::TableHeader::decode(blockOrThrow(*fileHandle, indexEnd, Type::TableHeader::kImageSize));
            // The subtraction cannot go below zero, as tableOffset was compared with size above.
            // With records from 274 in a 324-byte file, only a count of 5 passes; a count of 0
            // passes when the file ends right at tableOffset.
            if (table.section.signature != Type::kSectionSignature ||
                table.section.sectionId != Type::kSectionTileAccessPointTable ||
                table.section.headerSizeBytes != Type::TableHeader::kHeaderSizeBytes ||
                table.entrySizeInBytes != Type::AccessPointEntry::kSize ||
                uint64_t(table.numOfEntries) * table.entrySizeInBytes != size - tableOffset) {
                TILE_FAULT(
                    "WifiTile, parseWifiTile, no access point table filling the file behind the index, "
                    "sectionId, %{public}u, headerSize, %{public}u, entries, %{public}u, entrySize, "
                    "%{public}u, bytes, %{public}llu, #CloneMe",
                    unsigned(table.section.sectionId), table.section.headerSizeBytes, table.numOfEntries,
                    table.entrySizeInBytes, (unsigned long long)(size - tableOffset));
                return false;
            }
            // A moved-from std::function is left in an unspecified state, so it is set to null
            // explicitly to make the test for an empty callback reliable.
            Callback once = std::move(callback);
            callback = nullptr;
            // The casts keep their values: the index lies inside the file, so its count is below
            // 2^32 / 10 and fits an int, and both positions are at most the 32-bit file size.
            once(header, int(index.numOfEntries), uint32_t(tableOffset), uint32_t(size));
            offset = indexEnd;
            break;
        }
        // Also reached when no index came before the table. True therefore does not prove that the
        // callback ran; a caller that needs the records must note the call itself.
        case Type::kSectionTileAccessPointTable:
            return true;
        default:
            return false;
        }
    }
    return true;
}
