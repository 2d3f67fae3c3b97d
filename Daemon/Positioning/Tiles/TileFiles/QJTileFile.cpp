#include "Daemon/Positioning/Tiles/TileFiles/QJTileFile.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"

namespace {
// Made while the program starts, before any tile exists.
BasicMutex& gDEMTileMutex = QJDEMTile::sharedMutex();
} // namespace

void QJTileFile::clear() {
    fTileX.reset();
    fTileY.reset();
}

QJTileFileWithTraversal::QJTileFileWithTraversal(int32_t tileType, BasicMutex& mutex,
                                                 QJTileDownloadPolicy* policy)
    : QJTileFile(tileType), fMutex(mutex), fPolicy(policy), fCreationTime(PVAbsoluteTimeGetCurrent()) {}

void QJTileFileWithTraversal::clear() {
    QJTileFile::clear();
    fTraversalDepth = 0;
}

BasicMutex& QJDEMTile::sharedMutex() {
    static BasicMutex* mutex = new BasicMutex("QJDEMTile-Mutex", true, true); // for the process
    return *mutex;
}

QJDEMTile::QJDEMTile(QJTileDownloadPolicy* policy)
    : QJTileFileWithTraversal(QJTilesManager_Type::kTileTypeDEM, sharedMutex(), policy) {}

void QJDEMTile::clear() {
    MutexLock lock(mutex());
    QJTileFileWithTraversal::clear();
}
