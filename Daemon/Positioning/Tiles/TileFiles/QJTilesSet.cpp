#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"

#include "Daemon/Core/Diagnostics/QJDebugBytes.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJEntryCacheBase.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include <stdexcept>
#include <sys/stat.h>

namespace {
[[noreturn]] void programmingError(const char* function, int line, const char* message) {
    TILE_FAULT("TILES, %{public}s, %{public}s, file, %{public}s, line, %{public}d", function, message,
               __FILE__, line);
    throw std::logic_error(message);
}
} // namespace

QJTilesSet::QJTilesSet(QJTilesManager_Type::TileType type, const std::string& rootDirectory,
                       const std::string& serverUrl, const std::string& serverName)
    : fTileType(type), fTileTypeName(QJTileTypeName(type)), fRootDirectory(rootDirectory),
      fServerUrl(serverUrl), fServerName(serverName),
      fDebugBytes(std::make_unique<QJDebugBytes>(fTileTypeName.c_str())) {
    const int ret = ::mkdir(rootDirectory.c_str(), 0700);
    TILE_DEBUG("TILE: creating directory, %s, ret, %d", rootDirectory.c_str(), ret);
    QJTilesSetGlobalProperties::setRootDirectoryForTileType(type, rootDirectory);
}

QJTilesSet::~QJTilesSet() = default;

QJTilesSetCollection::QJTilesSetCollection() : fSets(QJTilesManager_Type::kNumberOfTileTypes) {
    TILE_DEBUG("TilesSet, Initialize QJTilesSetCollection");
}

QJTilesSetCollection::~QJTilesSetCollection() = default;
QJTilesSetCollection::QJTilesSetCollection(QJTilesSetCollection&& other) noexcept
    : fSets(std::move(other.fSets)) {
    other.fSets.clear();
}
QJTilesSetCollection& QJTilesSetCollection::operator=(QJTilesSetCollection&& other) noexcept {
    fSets = std::move(other.fSets);
    other.fSets.clear();
    return *this;
}

void QJTilesSetCollection::addTilesSet(int32_t type, std::unique_ptr<QJTilesSet> tilesSet) {
    if (!tilesSet || type != tilesSet->fTileType)
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Mismatch of tile type inserting QJTilesSet.");
    if (uint32_t(type) >= uint32_t(QJTilesManager_Type::kNumberOfTileTypes))
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Invalid TileType value.");
    if (size_t(type) >= fSets.size()) // a moved-from collection has no slots
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Index out of bounds");
    fSets[size_t(type)] = std::move(tilesSet);
}

QJTilesSet* QJTilesSetCollection::getTilesSet(int32_t type) const {
    if (uint32_t(type) >= uint32_t(QJTilesManager_Type::kNumberOfTileTypes))
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Invalid TileType value.");
    if (size_t(type) >= fSets.size())
        programmingError(__PRETTY_FUNCTION__, __LINE__, "Index out of bounds");
    return fSets[size_t(type)].get();
}
