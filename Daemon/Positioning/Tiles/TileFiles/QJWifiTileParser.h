#pragma once
// QJWifiTileParser: reads a downloaded Wi-Fi tile in place for the Wi-Fi tile data repository. The file is
// mapped read-only (MemoryMappedFileHandle) and its sections are walked from the first byte: a section 1
// must state 192 header bytes and is read as the tile header (204 bytes); a section 2 must state 8 and
// gives the index's entry count and stride; a section 3 ends the walk with success. The callback is
// handed the header, the index entry count, the byte offset of the first access-point record (the
// index's end plus the 20-byte head of section 3) and the file size, at most once per parse.
//
// The rules it keeps, since every number comes from the file:
//   - every block is read only when it lies wholly inside the mapping (checked in 64 bits);
//   - the index runs (count x stride, in 64 bits) and the head of the access-point table must lie
//     inside the file before the callback is called; otherwise the parse fails and nothing is handed on;
//   - the section behind the index must be the access-point table (8-byte head, 10-byte records) whose
//     records fill the rest of the file exactly, since the blob search bisects from the handed offset
//     to the file's end; otherwise the parse fails before the callback;
//   - a signature other than 0xABBA, a section id other than 1, 2 and 3, a wrong header size for
//     sections 1 and 2, an index stride other than 10 or a second index section fail the parse (false);
//     a file of 4 GiB or more is refused when it is mapped;
//   - fewer than 12 bytes left after a section (or a file of 1 to 11 bytes) end it with true.
// readBlock throws QJTileParsingError for a block past the end; parseWifiTile tests first, so on its
// path a short file is a boolean result. No state between calls; the caller's thread.
#include "Daemon/Shared/Tiles/QJTilesManager_Type.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class PVMappedFile;

// A tile file that cannot be opened or mapped: the system's error text, its number and the path.
class QJMemoryMappedFileError : public std::runtime_error {
public:
    QJMemoryMappedFileError(const std::string& message, int errorNumber, const std::string& path)
        : std::runtime_error(message), fErrorNumber(errorNumber), fPath(path), fMessage(message) {}
    int errorNumber() const { return fErrorNumber; }
    const std::string& path() const { return fPath; }
    const std::string& message() const { return fMessage; }

private:
    int fErrorNumber;
    std::string fPath;
    std::string fMessage;
};

class QJTileParsingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QJWifiTileParser {
public:
    class MemoryMappedFileHandle {
    public:
        // Maps the whole file; throws QJMemoryMappedFileError (an empty file cannot be mapped, a file
        // of 4 GiB or more is refused with EFBIG).
        static std::unique_ptr<MemoryMappedFileHandle> create(const std::string& path);
        ~MemoryMappedFileHandle();
        MemoryMappedFileHandle(const MemoryMappedFileHandle&) = delete;
        MemoryMappedFileHandle& operator=(const MemoryMappedFileHandle&) = delete;

        bool isOpen() const;
        uint32_t getSize() const { return fSize; }
        const std::string& getPath() const { return fPath; }
        // The size bytes of the mapping; null when closed.
        const uint8_t* data() const;
        // The bytes at [offset, offset + length) or null when they are not all inside the file.
        const uint8_t* bytes(uint64_t offset, uint64_t length) const;
        void close();

    private:
        MemoryMappedFileHandle();
        std::string fPath;
        uint32_t fSize = 0;
        std::unique_ptr<PVMappedFile> fMapping;
    };

    struct IndexSectionHeader {
        static constexpr size_t kSize = 20;
        QJTilesManager_Type::SectionHeader section;
        uint32_t numOfEntries = 0;
        uint32_t entrySizeInBytes = 0;
    };

    // (tile header, index entry count, offset of the first access-point record, file size)
    using Callback = std::function<void(const QJTilesManager_Type::TileHeader&, int, uint32_t, uint32_t)>;

    // A null or closed handle is a broken invariant. Exceptions of the callback pass through.
    bool parseWifiTile(const MemoryMappedFileHandle* handle, Callback callback) const;

    static QJTilesManager_Type::SectionHeader readSectionHeader(const MemoryMappedFileHandle& handle,
                                                                uint64_t offset);
    static QJTilesManager_Type::TileHeader readTileHeader(const MemoryMappedFileHandle& handle,
                                                          uint64_t offset);
    static IndexSectionHeader readIndexSectionHeader(const MemoryMappedFileHandle& handle, uint64_t offset);
    // The 10 bytes as stored (MAC and the packed location word).
    static QJTilesManager_Type::AccessPointEntry readAccessPointEntry(const uint8_t* bytes);

    // 40 x 1.1438^k and 150 x 1.225^k metres; a code above 15 is read as 15.
    static double accuracyFromCode(uint32_t code);
    static double reachFromCode(uint32_t code);
};
