#pragma once
// QJTileFileWithTraversal: the section readers of the tile container, base of the typed tile files.
//
// The stream traversal (traverseTileFile) reads a file section by section under the tile file's mutex
// and calls one virtual callback per section kind. It never allocates more than the file holds: a
// section's header block is read in pieces as the bytes arrive, so a small file claiming a huge header
// costs nothing and ends the walk like a short read. A section of 100 MiB plus 12 bytes or more, a
// header section (1, 4, 5) shorter than its record, or a bad signature ends the walk with false.
// readDataEntries reads a run of records of the current section's body, refusing (null) a run whose
// count x size (64 bits) does not lie inside that body; a run of no records is an empty buffer.
//
// The mapped walk (openMappedFile, fileGetNextSection, closeMappedFile) steps over the section headers
// of a whole mapping (PVMappedFile); it does not check that a section's header and body lie inside the
// mapping: a reader asks QJMappedFile::bytes, which answers only bytes that are there. A section header
// cut short by the end of the file marks the tile corrupt.
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include <cstdint>
#include <memory>
#include <string>

class PVMappedFile;

class QJTileFileWithTraversal : public QJTileFile {
public:
    // One mapped tile file while a reader walks it.
    struct QJMappedFile {
        std::string path;
        size_t size = 0;
        const void* address = nullptr;
        int64_t readOffset = 0; // the next section header
        std::shared_ptr<const PVMappedFile> mapping;
        // The bytes at [offset, offset + length) of the mapping, or null when they are not all there.
        const uint8_t* bytes(uint64_t offset, uint64_t length) const;
    };

    QJTileFileWithTraversal(const QJTilesManager_Type::TileType& type, BasicMutex* mutex,
                            QJTileDownloadPolicy* policy);

    bool traverseTileFile(FILE* file, const TraverseDetails& details) override;

    // Callbacks, called with the mutex held. section: the section image as stored (12 section-header
    // bytes and the header bytes, header.headerSizeBytes of them); the stream stands at the first body
    // byte.
    virtual void onTraversingSection(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                                     const void* section, const TraverseDetails& details);
    virtual void onTraversingTileHeader(const QJTilesManager_Type::TileHeader& header);
    virtual void onTraversingTileHeaderLocation(const QJTilesManager_Type::TileHeaderLocation& header);
    virtual void onTraversingTileIndexHeader(const QJTilesManager_Type::TileIndexMacHeader& header);
    virtual void onTraversingTileIndexEntry(const QJTilesManager_Type::AccessPointIndexEntry& entry);
    virtual void onTraversingTileAPTableHeader(const QJTilesManager_Type::TileAccessPointTable& header);
    virtual void onTraversingTileAPTableEntry(const QJTilesManager_Type::AccessPointEntry& entry);
    virtual void onTraversingTileHeaderKeyLatLon(const QJTilesManager_Type::TileHeaderKeyLatLon& header);

    // entriesNumToRead records of entrySizeInBytes, entriesOffset records after the current position of
    // the current section's body; null when the run is not all inside the body or cannot be read.
    std::unique_ptr<uint8_t[]> readDataEntries(FILE* file, const QJTilesManager_Type::SectionHeader& header,
                                               unsigned entriesOffset, unsigned entriesNumToRead,
                                               unsigned entrySizeInBytes);

    // The whole local file mapped, or null (logged). The local file name itself is mapped instead when
    // it names an existing regular file.
    std::shared_ptr<const PVMappedFile> mmapTile();
    // The file a lookup reads: the tile's path, or its local file name itself when that names an
    // existing regular file (logged as "<who>, prefer local file name because it exists").
    std::string readablePath(const char* who) const;
    bool openMappedFile(QJMappedFile& file);
    bool closeMappedFile(QJMappedFile& file);
    bool fileGetNextSection(QJMappedFile& file, QJTilesManager_Type::SectionHeader& header);

    uint32_t entryCounter() const { return fEntryCounter; }

protected:
    uint32_t fEntryCounter = 0;
    bool fKeepTraversing = false;
    TraverseDetails fCurrentTraverseDetails;

private:
    // The stream position of the current section's first body byte and its length; -1 outside a walk.
    int64_t fBodyStart = -1;
    uint64_t fBodySize = 0;
};
