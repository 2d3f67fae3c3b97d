#pragma once
// The tile file classes as far as the DEM tile needs them, until the tile managers exist: a tile file of
// one tile type with its coordinates unset, and the traversal base that keeps its mutex, download policy,
// creation time and traversal state.
#include "Platform/Time/PVTime.h"

#include <cstdint>
#include <optional>

class BasicMutex;
class QJTileDownloadPolicy;

namespace QJTilesManager_Type {
enum TileType : int32_t {
    kTileTypeDEM = 1,
};
} // namespace QJTilesManager_Type

class QJTileFile {
public:
    explicit QJTileFile(int32_t tileType) : fTileType(tileType) {}
    virtual ~QJTileFile() = default;
    int32_t getTileType() const { return fTileType; }
    // Unset until the tile is loaded.
    std::optional<int32_t> tileX() const { return fTileX; }
    std::optional<int32_t> tileY() const { return fTileY; }
    virtual void clear();

protected:
    std::optional<int32_t> fTileX, fTileY;

private:
    int32_t fTileType;
};

class QJTileFileWithTraversal : public QJTileFile {
public:
    QJTileFileWithTraversal(int32_t tileType, BasicMutex& mutex, QJTileDownloadPolicy* policy);
    BasicMutex& mutex() const { return fMutex; }
    QJTileDownloadPolicy* downloadPolicy() const { return fPolicy; }
    PVAbsoluteTime creationTime() const { return fCreationTime; }
    // Nodes visited by the current traversal (none at first).
    uint32_t traversalDepth() const { return fTraversalDepth; }
    void clear() override;

protected:
    uint32_t fTraversalDepth = 0;

private:
    BasicMutex& fMutex;
    QJTileDownloadPolicy* fPolicy;
    PVAbsoluteTime fCreationTime;
};

// A digital-elevation-model tile: type 1, sharing the one "QJDEMTile-Mutex" with every DEM tile.
class QJDEMTile : public QJTileFileWithTraversal {
public:
    explicit QJDEMTile(QJTileDownloadPolicy* policy);
    static BasicMutex& sharedMutex();
    void clear() override;
};
