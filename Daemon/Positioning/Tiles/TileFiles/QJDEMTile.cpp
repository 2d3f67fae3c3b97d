/*
 * Sets up the DEM tile type on the shared traversal code, hands every tile one common mutex, and
 * stops the traversal at the first header section.
 */
#include "Daemon/Positioning/Tiles/TileFiles/QJDEMTile.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Positioning/Tiles/QJTileLog.h"

namespace {
// Made while the program starts, before any tile exists.
BasicMutex& gDEMTileMutex = QJDEMTile::sharedMutex();
} // namespace

BasicMutex& QJDEMTile::sharedMutex() {
    // Made on first use and never deleted, so it outlives every tile, even during process exit.
    static BasicMutex* mutex = new BasicMutex("QJDEMTile-Mutex", true, true); // for the process
    return *mutex;
}

QJDEMTile::QJDEMTile(QJTileDownloadPolicy* policy)
    : QJTileFileWithTraversal(QJTilesManager_Type::DEM, &sharedMutex(), policy) {}

void QJDEMTile::clear() {
    // Logged first, while the tile still has its content to describe.
    TILE_DEBUG("TILE: clear, tile, %sd", toString().c_str());
    QJTileFileWithTraversal::clear();
}

void QJDEMTile::onTraversingTileHeader(const QJTilesManager_Type::TileHeader& header) {
    QJTileFileWithTraversal::onTraversingTileHeader(header);
    fKeepTraversing = false;
}

void QJDEMTile::onTraversingTileHeaderLocation(const QJTilesManager_Type::TileHeaderLocation& header) {
    QJTileFileWithTraversal::onTraversingTileHeaderLocation(header);
    fKeepTraversing = false;
}
