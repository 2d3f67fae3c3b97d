/*
 * Keeps the raw bytes of Wi-Fi tiles in SQLite and searches them in place. A save first writes a
 * row whose blob is all zeros, then looks up the row's id and copies the mapped file into the blob
 * through it. A search runs in two calls: selectBlobRowByTileXY gives the row id, data offset and
 * data size, and findMacAddresses takes those three numbers. Both need the connection that connect
 * sets up, and without it the calls return empty or false results. The open helper and the log at
 * either end also serve the tile header table.
 */
#include "Daemon/Positioning/Network/QJWifiTileBlobsTable.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Positioning/Network/QJWifiTileTables.h"
#include "Platform/Log/PVAssert.h"

#include <sqlite3.h>

namespace {
// The entry with a null name ends the list, since the array is handed on as a bare pointer without
// a length.
const QJSqliteDatabase::ColumnInfo kColumns[] = {
    {"TileX", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"TileY", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"TileDataOffsetBytes", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"SizeOfTileDataBytes", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"TileData", QJSqliteDatabase::kColumnTypeBlob, false, false},
    {nullptr, 0, false, false},
};
constexpr uint32_t kRecordSize = QJTilesManager_Type::AccessPointEntry::kSize;

// SQLite numbers parameters from 1, so this fits only statements whose first two placeholders are
// TileX and TileY, in that order.
bool bindXY(sqlite3_stmt* s, const WifiTileXY& tile) {
    return QJSqliteDatabase::bind(s, 1, tile.x) && QJSqliteDatabase::bind(s, 2, tile.y);
}
} // namespace

QJSqliteDatabase::SqliteProperties QJWifiTileTablesProperties(const std::string& path) {
    QJSqliteDatabase::SqliteProperties p;
    p.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
    p.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    p.path = path;
    return p;
}

// Returns a database only when the table is there to use. On either failure the result is null and
// the half-opened database is closed with its unique_ptr, so callers need to test just the
// pointer.
std::unique_ptr<QJSqliteDatabase> QJWifiTileOpenTable(const std::string& path, const char* table,
                                                      const QJSqliteDatabase::ColumnInfo* columns) {
    auto db = std::make_unique<QJSqliteDatabase>(QJWifiTileTablesProperties(path));
    if (!db->isOpen()) {
        WIFITILE_LEGACY_ERROR("failed to connect to wifi #tile header database");
        return nullptr;
    }
    // A false from the create call does not settle the matter: the table may still be there, so
    // its existence is asked for before giving up.
    if (db->createTableIfNecessary(table, columns, nullptr, false) || db->tableExists(table)) {
        QJ_COMMON_LOG(QJWifiTileTablesLog(), kPVLogTypeInfo, 3,
                      "successfully created wifi #tile headers table");
        return db;
    }
    WIFITILE_LEGACY_ERROR("failed to connect to wifi #tile heeaders table");
    return nullptr;
}

// The query text must be built before connect runs, because connect prepares it. A failed
// connection does not stop construction; the object then answers as disconnected until a later
// connect succeeds.
QJWifiTileBlobsTable::QJWifiTileBlobsTable(const std::string& tableName, const std::string& path)
    : fTableName(tableName), fPath(path),
      fRowQuery("SELECT rowid,TileDataOffsetBytes,SizeOfTileDataBytes FROM " + tableName +
                " WHERE TileX = ? AND TileY = ? LIMIT 1;") {
    connect();
    if (!isConnected())
        WIFITILE_LEGACY_ERROR("@TileData, QJWifiTileBlobsTable, not connected to wifi #tile header table");
}

// Defined here because the header only forward-declares QJSqliteDatabase, and unique_ptr needs the
// complete type to delete it. Members are destroyed in reverse order, so fRowStatement goes before
// the database that owns its prepared statement.
QJWifiTileBlobsTable::~QJWifiTileBlobsTable() = default;

std::unique_ptr<QJSqliteDatabase> QJWifiTileBlobsTable::openDatabase() {
    return QJWifiTileOpenTable(fPath, fTableName.c_str(), kColumns);
}

void QJWifiTileBlobsTable::connect() {
    if (isConnected())
        return;
    // The cached statement belongs to the old database object, which the next assignment destroys,
    // so it is cleared first.
    fRowStatement = {};
    fDatabase = openDatabase();
    // Every lookup of a scan asks for the row: prepared once, owned (and finalized) by the database.
    if (fDatabase)
        fRowStatement = fDatabase->getStatement(fRowQuery.c_str());
}

bool QJWifiTileBlobsTable::isConnected() const {
    return fDatabase && fDatabase->isOpen();
}

// Runs in three steps: insert the row with a blob of the final size, find its row id, then write
// the bytes. SQLite's incremental blob writes cannot change a blob's length, so the space has to
// be reserved by the insert.
bool QJWifiTileBlobsTable::saveWifiTileBlobData(
    const QJWifiTileBlobsEntry& entry, std::optional<QJWifiTileParser::MemoryMappedFileHandle*> tileFile) {
    if (!isConnected()) {
        WIFITILE_LEGACY_ERROR("@TileData, saveWifiTileBlobData, not connected to wifi #tile blobs table");
        return false;
    }
    // An absent optional, a null pointer and a handle that is not open all count as no file. The
    // row is then stored with size 0 and an empty blob, and the save ends successfully once the
    // row is found.
    const QJWifiTileParser::MemoryMappedFileHandle* file =
        tileFile && *tileFile && (*tileFile)->isOpen() ? *tileFile : nullptr;
    const uint32_t size = file ? file->getSize() : 0;
    const WifiTileXY tile{entry.getTileX(), entry.getTileY()};
    {
        auto statement = fDatabase->createStatement(
            ("INSERT OR REPLACE INTO " + fTableName +
             " (TileX, TileY, TileDataOffsetBytes, SizeOfTileDataBytes, TileData) VALUES (?, ?, ?, ?, ?)")
                .c_str());
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        // A blob larger than SQLite's int cannot be bound; it is refused with the other bind failures.
        if (!s || !bindXY(s, tile) || !QJSqliteDatabase::bind(s, 3, entry.getTileDataOffsetBytes()) ||
            !QJSqliteDatabase::bind(s, 4, size) || size > uint32_t(INT32_MAX) ||
            !QJSqliteDatabase::bindZeroBlob(s, 5, int(size))) {
            WIFITILE_FAULT(
                "@TileData, wifi, failed to bind values for #tile save blob data, x, %{private}d, y, "
                "%{private}d",
                tile.x, tile.y);
            return false;
        }
        // The row, its id and the copy must all succeed: a save reported stored while it is not would
        // leave the tile's header pointing at a blob of zeros.
        if (!fDatabase->executeStatement(s)) {
            WIFITILE_ERROR("@TileData, wifi, failed to insert #tile blob row, x, %{private}d, y, %{private}d",
                           tile.x, tile.y);
            return false;
        }
    }
    // The id is looked up after the insert because REPLACE deletes an existing row and adds a new
    // one, so an id fetched earlier might no longer fit.
    const BlobRow row = selectBlobRowByTileXY(tile);
    if (row.rowId < 0) {
        WIFITILE_ERROR(
            "@TileData, wifi, failed to find relevant row for #tile, x, %{private}d, y, %{private}d", tile.x,
            tile.y);
        return false;
    }
    if (!file)
        return true;
    // The callback returns nothing, so the outcome of the write is carried out in this variable.
    // rc alone would not show a write that failed inside the callback.
    int writeResult = SQLITE_OK;
    const int rc = fDatabase->withBlob(
        "main", fTableName.c_str(), "TileData", row.rowId, false, [&](sqlite3_blob* blob) {
            writeResult = sqlite3_blob_write(blob, file->data(), int(size), 0);
            if (writeResult != SQLITE_OK) {
                fDatabase->handleSqlError(writeResult);
                WIFITILE_ERROR("@TileData, wifi, failed to write #blob data to "
                               "#tile #database, %{public}d",
                               writeResult);
            }
        });
    if (rc != SQLITE_OK || writeResult != SQLITE_OK) {
        WIFITILE_ERROR("@TileData, wifi, failed to dump #tile to blob, rowid, %{public}d, x, %{private}d, y, "
                       "%{private}d",
                       row.rowId, tile.x, tile.y);
        return false;
    }
    return true;
}

// No row, a failed bind and a failed step all give nullopt, so a caller cannot tell a missing tile
// from an error here.
std::optional<QJWifiTileBlobsEntry> QJWifiTileBlobsTable::selectBlobDataByTileXY(const WifiTileXY& tile) {
    if (!isConnected()) {
        WIFITILE_LEGACY_ERROR("@TileData, selectBlobDataByTileXY, not connected to wifi #tile data table");
        return std::nullopt;
    }
    auto statement =
        fDatabase->createStatement(("SELECT TileX, TileY, TileDataOffsetBytes, SizeOfTileDataBytes "
                                    "FROM " +
                                    fTableName + " WHERE TileX=? AND TileY=?")
                                       .c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindXY(s, tile) || fDatabase->step(s) != SQLITE_ROW)
        return std::nullopt;
    // Offset and size are read as 64 bits before they become unsigned 32-bit values, so 3000000000
    // comes back as it was stored.
    return QJWifiTileBlobsEntry(sqlite3_column_int(s, 0), sqlite3_column_int(s, 1),
                                uint32_t(sqlite3_column_int64(s, 2)), uint32_t(sqlite3_column_int64(s, 3)));
}

// SQLite completes a DELETE that matches no row without an error, so deleting a tile that is not
// stored is no special case.
bool QJWifiTileBlobsTable::deleteBlobDataByTileXY(const WifiTileXY& tile) {
    if (!isConnected()) {
        WIFITILE_LEGACY_ERROR(
            "@TileData, deleteBlobDataByTileXY, not connected to wifi #tile blob data table");
        return false;
    }
    auto statement =
        fDatabase->createStatement(("DELETE FROM " + fTableName + " WHERE TileX = ? AND TileY = ? ").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindXY(s, tile)) {
        WIFITILE_FAULT(
            "@TileData, wifi, failed to bind values for deleting #tile, x, %{private}d, y, %{private}d",
            tile.x, tile.y);
        return false;
    }
    return fDatabase->executeStatement(s);
}

// Every failure leaves the row at its defaults, so a rowId below 0 means that nothing was found.
// Uses the statement prepared by connect instead of compiling the query on each call.
QJWifiTileBlobsTable::BlobRow QJWifiTileBlobsTable::selectBlobRowByTileXY(const WifiTileXY& tile) {
    BlobRow row;
    if (!isConnected())
        return row;
    auto statement = fRowStatement.makeStatement();
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindXY(s, tile)) {
        WIFITILE_FAULT(
            "@TileData, wifi, failed to bind values for #tile to find mac address, x, %{private}d, y, "
            "%{private}d",
            tile.x, tile.y);
        return row;
    }
    if (fDatabase->step(s) == SQLITE_ROW) {
        row.rowId = sqlite3_column_int(s, 0);
        row.dataOffset = sqlite3_column_int(s, 1);
        row.dataSize = sqlite3_column_int(s, 2);
    }
    return row;
}

// The three numbers must come from the same row and be fetched again after the tile is saved, as
// its id may change. The records must be in ascending order of address, or the bisection misses
// entries. The blob is opened once for all targets.
std::vector<std::optional<QJTilesManager_Type::AccessPointEntry>>
QJWifiTileBlobsTable::findMacAddresses(const std::vector<QJMacAddress>& targetMacs, int rowId, int dataOffset,
                                       int dataSize) {
    std::vector<std::optional<QJTilesManager_Type::AccessPointEntry>> results(targetMacs.size());
    if (targetMacs.empty() || !isConnected())
        return results;
    // Undoes the signed reading of the row: a size of 3000000000 arrives as -1294967296 and
    // becomes 3000000000 again.
    const uint32_t offset = uint32_t(dataOffset), size = uint32_t(dataSize);
    // (size - offset) would wrap into a search of four billion records.
    if (offset > size) {
        WIFITILE_FAULT(
            "@TileData, wifi, #tile row with data offset beyond its size, rowid, %{public}d, offset, "
            "%{public}u, size, %{public}u",
            rowId, offset, size);
        return results;
    }
    const int rc =
        fDatabase->withBlob("main", fTableName.c_str(), "TileData", rowId, true, [&](sqlite3_blob* blob) {
            for (size_t i = 0; i < targetMacs.size(); ++i) {
                const uint64_t target = targetMacs[i].toUInt64();
                // Subtracting 1 makes the division give the index of the last record, not the
                // count. With offset 100 and size 150 there are five records: e is 49, upper 4 and
                // probe 2, which is read at byte 120. If the target is in record 3, lower becomes
                // 3 and the next probe is (3 + 4) / 2 = 3, at byte 130.
                const uint32_t e = size - offset - 1;
                int32_t lower = 0, upper = int32_t(e / kRecordSize), probe = int32_t(e / (2 * kRecordSize));
                while (lower <= upper) {
                    uint8_t record[kRecordSize];
                    // The position is computed in 64 bits so it cannot wrap. SQLite takes an int
                    // offset, so a larger position is turned into an error instead of being cast
                    // to a negative number.
                    const uint64_t at = uint64_t(offset) + uint64_t(uint32_t(probe)) * kRecordSize;
                    const int read = at > uint64_t(INT32_MAX)
                                         ? SQLITE_ERROR
                                         : sqlite3_blob_read(blob, record, int(kRecordSize), int(at));
                    // The break leaves only the bisection of this target. Its result stays empty
                    // and the next target starts afresh.
                    if (read != SQLITE_OK) {
                        fDatabase->handleSqlError(read);
                        WIFITILE_ERROR(
                            "@TileData, wifi, failed to read #blob data from #tile #database, %{public}d",
                            read);
                        break;
                    }
                    const auto entry = QJTilesManager_Type::AccessPointEntry::decode(record);
                    if (entry.mac == target) {
                        results[i] = entry;
                        break;
                    }
                    if (entry.mac < target)
                        lower = probe + 1;
                    else
                        upper = probe - 1;
                    // The indices are signed because upper becomes -1 when the target sorts before
                    // record 0, which is what ends the loop.
                    probe = int32_t((int64_t(lower) + upper) / 2);
                }
            }
        });
    // Reached when the blob could not be used at all; the results still have one element per
    // target, so callers can go on pairing them by index.
    if (rc != SQLITE_OK)
        WIFITILE_LEGACY_ERROR("Failed to read wifi tile successfully");
    PV_ASSERT_MSG(results.size() == targetMacs.size(), "expecting 1 to 1");
    return results;
}

// Returns the whole file from byte 0, including what lies before the first record. Null means
// failure or no such row, while a stored tile of size 0 gives an empty vector.
std::unique_ptr<std::vector<uint8_t>> QJWifiTileBlobsTable::serializeTileDataForXY(const WifiTileXY& tile) {
    if (!isConnected())
        return nullptr;
    int64_t rowId = 0;
    int32_t size = 0;
    {
        auto statement =
            fDatabase->createStatement(("SELECT rowid, TileDataOffsetBytes, SizeOfTileDataBytes FROM " +
                                        fTableName + " WHERE TileX = ? AND TileY = ?;")
                                           .c_str());
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        if (!s || !bindXY(s, tile)) {
            WIFITILE_FAULT("@TileData, wifi, failed to serialize #tile, x, %{private}d, y, %{private}d",
                           tile.x, tile.y);
            return nullptr;
        }
        if (fDatabase->step(s) != SQLITE_ROW) {
            WIFITILE_ERROR(
                "@TileData, wifi, failed to find relevant row for #tile, x, %{private}d, y, %{private}d",
                tile.x, tile.y);
            return nullptr;
        }
        rowId = sqlite3_column_int64(s, 0);
        size = sqlite3_column_int(s, 2);
    }
    // A negative size would turn into a huge size_t and make the allocation throw.
    if (size < 0)
        return nullptr;
    auto bytes = std::make_unique<std::vector<uint8_t>>(size_t(size));
    if (size == 0)
        return bytes;
    const int rc =
        fDatabase->withBlob("main", fTableName.c_str(), "TileData", rowId, true, [&](sqlite3_blob* blob) {
            // The stated size is the row's claim; the blob itself says how many bytes there are.
            const int read = sqlite3_blob_bytes(blob) != size
                                 ? SQLITE_ERROR
                                 : sqlite3_blob_read(blob, bytes->data(), size, 0);
            if (read != SQLITE_OK) {
                fDatabase->handleSqlError(read);
                WIFITILE_ERROR(
                    "@TileData, wifi, failed to incrementally read contents of blob from #tile header");
                // Dropping the buffer makes the method return null after a failed read, even if
                // withBlob itself reports success. Otherwise the caller would get a vector of
                // zeros.
                bytes.reset();
            }
        });
    if (rc != SQLITE_OK) {
        WIFITILE_ERROR("@TileData, wifi, something went wrong trying to dump the #tile data");
        return nullptr;
    }
    return bytes;
}

// The log is created on the first call and kept in a function-local static, whose initialisation
// C++ runs once even with several threads.
PVLogRef QJWifiTileTablesLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
