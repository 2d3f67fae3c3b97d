/*
 * Turns a tile file into stored rows and deletes such rows again. Saving maps the file, opens a
 * transaction and lets the parser call back with the header; inside that callback the rows under
 * the same x and y are deleted before the new ones are written. The delete step opens no
 * transaction itself, so saving can use it inside its own, while deleteByTileId adds the lock, a
 * transaction and the turning of errors into false. Saving and removing all headers report failure
 * by throwing instead.
 */
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileDataRepository.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTilesLog.h"
#include "Platform/Log/PVAssert.h"

QJWifiTileDataRepository::QJWifiTileDataRepository(std::unique_ptr<QJWifiTileHeaderDatabase> headers)
    : fHeaders(std::move(headers)),
      fMutex(std::make_unique<BasicMutex>("QJWifiTileDataRepository", true, true)) {}

// The header database goes first (its destructor closes both tables), then the mutex.
QJWifiTileDataRepository::~QJWifiTileDataRepository() {
    fHeaders.reset();
    fMutex.reset();
}

bool QJWifiTileDataRepository::establishConnectionIfNecessary() {
    fHeaders->connect();
    return fHeaders->isConnected();
}

QJSqliteTransaction QJWifiTileDataRepository::openTransaction() {
    return fHeaders->openTransaction();
}

QJWifiTileHeaderEntry QJWifiTileDataRepository::saveWifiTileAccessPointEntries(const std::string& path,
                                                                               double time) {
    // Mapped before the transaction opens, so a file that cannot be mapped throws with the
    // database untouched. Being declared first, the mapping also outlives the transaction.
    auto handle = QJWifiTileParser::MemoryMappedFileHandle::create(path);
    auto transaction = openTransaction();
    // Stays empty unless both the delete and the insert succeed. This, not the parser's result,
    // decides between returning and throwing.
    std::optional<QJWifiTileHeaderEntry> saved;
    bool called = false;
    const bool parsed = fParser.parseWifiTile(handle.get(), [&](const QJTilesManager_Type::TileHeader& h,
                                                                int indexEntries, uint32_t tableOffset,
                                                                uint32_t fileSize) {
        PV_ASSERT_MSG(!called, "This callback should only be invoked once");
        called = true;
        const QJWifiTileBlobsEntry blob(int32_t(h.x), int32_t(h.y), tableOffset, fileSize);
        const QJWifiTileHeaderEntry entry(int32_t(h.x), int32_t(h.y), h.cornerLatitude, h.cornerLongitude,
                                          h.deltaLatitude, h.deltaLongitude, h.altitude, h.minAltitude,
                                          h.maxAltitude, time, int64_t(h.expirationAge), int32_t(h.version),
                                          int64_t(h.flags), indexEntries, time, 0, h.numOfInputPoints, blob);
        // The delete also reports true when no rows were there, so a tile stored for the first
        // time passes. An early return here leaves saved empty and so ends in the throw below.
        if (!_deleteByTileIdNoTransaction(entry.getTileKey())) {
            WIFITILES_LOG_ERROR("failed to delete previous tile before inserting new one");
            return;
        }
        if (!fHeaders->saveWifiTileHeader(entry, handle.get())) {
            WIFITILES_LOG_ERROR("failed to save tile header");
            return;
        }
        saved = entry;
    });
    // Can log 1 although nothing was saved, for instance when the header was read but the insert
    // failed.
    WIFITILES_LOG_INFO("tile parsing complete, successful, %d", int(parsed));
    // Throwing inside the transaction's scope rolls it back: the previous tile's rows stay.
    if (!saved)
        throw QJTileParsingError("Failed to successfully read and parse wifi tile header");
    return *saved;
}

bool QJWifiTileDataRepository::_deleteByTileIdNoTransaction(const TileId& tileId) {
    const bool deleted = fHeaders->deleteByTileXY({tileId.tileX, tileId.tileY});
    WIFITILES_LOG_DEBUG("deleting tile, x, %{private}d, y, %{private}d, header, %d, tile, %d", tileId.tileX,
                        tileId.tileY, int(deleted), 1);
    return deleted;
}

// The lock is taken before the transaction opens, so it is released only after the transaction has
// ended.
bool QJWifiTileDataRepository::deleteByTileId(const TileId& tileId) {
    MutexLock lock(*fMutex);
    try {
        auto transaction = openTransaction();
        // A plain false becomes an exception so that the scope is left by throwing, which rolls
        // back; the last handler below then turns it into the false returned.
        if (!_deleteByTileIdNoTransaction(tileId))
            throw std::runtime_error("Failed to delete tile.");
    } catch (const QJSqliteError& error) {
        WIFITILES_LOG_ERROR("sqlite error, %{private}s", error.what());
        return false;
    } catch (const QJNoSqliteConnectionError& error) {
        WIFITILES_LOG_ERROR("no sqlite connection error, %{private}s", error.what());
        return false;
    } catch (const std::runtime_error&) {
        WIFITILES_LOG_ERROR("runtime error deleting tiles");
        return false;
    }
    return true;
}

// Walks a list read in full beforehand, so the deletes do not disturb the loop. It opens no
// transaction: a caller that wants all or nothing has to hold one around the call.
int QJWifiTileDataRepository::removeAllTileHeaders() {
    int deleted = 0;
    for (const QJWifiTileHeaderEntry& header : selectAll()) {
        WIFITILES_LOG_DEBUG("remaining header in db, deleting, x, %{private}d, y, %{private}d",
                            header.getTileX(), header.getTileY());
        if (!_deleteByTileIdNoTransaction(header.getTileKey()))
            throw std::runtime_error("Failed to delete tile header");
        ++deleted;
    }
    return deleted;
}
