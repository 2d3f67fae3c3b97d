/*
 * Keeps one row of metadata per Wi-Fi tile and pairs it with the tile's bytes, which it hands to
 * the blob table in fBlobs. Both tables are opened from the same path but through separate
 * database objects, each with its own connected state. Saving and deleting touch the header row
 * first and the blob row second, and stop at the first failure. Reading one tile needs both rows,
 * while listing and counting look at headers alone. Times are stored as whole seconds, and a
 * timestamp update that comes to 0 is refused.
 */
#include "Daemon/Positioning/Network/QJWifiTileHeaderDatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Positioning/Network/QJWifiTileTables.h"
#include "Platform/Log/PVAssert.h"

#include <sqlite3.h>

namespace {
using DB = QJSqliteDatabase;
// The order here matches kColumnList, the binds in saveWifiTileHeader and the indices in readRow.
// A new column has to be added to all of them, along with one more placeholder in the INSERT.
const DB::ColumnInfo kHeaderColumns[] = {
    {"TileX", DB::kColumnTypeInteger, true, false},
    {"TileY", DB::kColumnTypeInteger, true, false},
    {"SouthwestLatitude", DB::kColumnTypeFloat, false, false},
    {"SouthwestLongitude", DB::kColumnTypeFloat, false, false},
    {"DeltaLatitude", DB::kColumnTypeFloat, false, false},
    {"DeltaLongitude", DB::kColumnTypeFloat, false, false},
    {"Altitude", DB::kColumnTypeFloat, false, false},
    {"MinimumAltitude", DB::kColumnTypeFloat, false, false},
    {"MaximumAltitude", DB::kColumnTypeFloat, false, false},
    {"GenerationTimestamp", DB::kColumnTypeInteger, false, false},
    {"ExpirationAge", DB::kColumnTypeInteger, false, false},
    {"Version", DB::kColumnTypeInteger, false, false},
    {"Flags", DB::kColumnTypeInteger, false, false},
    {"NumberOfIndexEntries", DB::kColumnTypeInteger, false, false},
    {"AccessTimestamp", DB::kColumnTypeInteger, false, false},
    {"WristaraSyncTimestamp", DB::kColumnTypeInteger, false, false},
    {"NumberOfInputPoints", DB::kColumnTypeInteger, false, false},
    {nullptr, 0, false, false},
};
// Fixes the column order for both reading and writing, so no statement depends on the order in
// which the table was created. Version, for example, is twelfth: parameter 12 when bound and
// column 11 when read.
const char* const kColumnList = "TileX, TileY, SouthwestLatitude, SouthwestLongitude, DeltaLatitude, "
                                "DeltaLongitude, Altitude, MinimumAltitude, MaximumAltitude, "
                                "GenerationTimestamp, ExpirationAge, Version, Flags, NumberOfIndexEntries, "
                                "AccessTimestamp, WristaraSyncTimestamp, NumberOfInputPoints";

// Pass first when other placeholders come before the tile's; the timestamp UPDATE uses 2 because
// its new value is parameter 1.
bool bindHeaderXY(sqlite3_stmt* s, const WifiTileXY& tile, int first = 1) {
    return DB::bind(s, first, tile.x) && DB::bind(s, first + 1, tile.y);
}

// The statement must be standing on a row selected with kColumnList. ExpirationAge passes through
// a signed 32-bit value both ways, so a stored -1 comes back as -1. Times come back without their
// fraction.
QJWifiTileHeaderEntry readRow(sqlite3_stmt* s, const QJWifiTileBlobsEntry& blob) {
    return QJWifiTileHeaderEntry(
        sqlite3_column_int(s, 0), sqlite3_column_int(s, 1), sqlite3_column_double(s, 2),
        sqlite3_column_double(s, 3), sqlite3_column_double(s, 4), sqlite3_column_double(s, 5),
        sqlite3_column_double(s, 6), sqlite3_column_double(s, 7), sqlite3_column_double(s, 8),
        double(sqlite3_column_int64(s, 9)), int64_t(sqlite3_column_int(s, 10)), sqlite3_column_int(s, 11),
        sqlite3_column_int64(s, 12), sqlite3_column_int(s, 13), double(sqlite3_column_int64(s, 14)),
        double(sqlite3_column_int64(s, 15)), sqlite3_column_int(s, 16), blob);
}

// Whole seconds toward zero; a time that is not a number, or beyond 64 bits, is 0 (refused by callers
// that refuse 0, never undefined).
int64_t wholeSeconds(double t) {
    // t == t is false only for NaN. The bounds lie just inside the 64-bit limit of about 9.22e18,
    // beyond which the cast would be undefined. 12.9 gives 12, -3.7 gives -3, and 0.4 gives 0 like
    // the refused values.
    return t == t && t > -9.2e18 && t < 9.2e18 ? int64_t(t) : 0;
}
} // namespace

// fBlobs must exist before connect runs, because connect calls it without a null test. Its
// constructor already tries to open the blob table, so connect gives that table a second attempt
// if the first one failed.
QJWifiTileHeaderDatabase::QJWifiTileHeaderDatabase(const std::string& tableName, const std::string& path)
    : fTableName(tableName), fPath(path),
      fBlobs(std::make_unique<QJWifiTileBlobsTable>("WifiTileBlobs", path)) {
    connect();
    if (!isConnected())
        WIFITILE_LEGACY_ERROR("not connected to wifi #tile header table");
}

// Resetting by hand fixes the closing order, header database first and blob table second, whatever
// order the members are declared in.
QJWifiTileHeaderDatabase::~QJWifiTileHeaderDatabase() {
    fDatabase.reset();
    fBlobs.reset();
}

// The two connections are tested separately, so a repeated call reopens only the one that is
// missing and leaves a working one alone.
void QJWifiTileHeaderDatabase::connect() {
    if (!isConnected())
        fDatabase = QJWifiTileOpenTable(fPath, fTableName.c_str(), kHeaderColumns);
    if (!fBlobs->isConnected())
        fBlobs->connect();
}

// Speaks for the header table only. The blob table checks its own connection in each call, so a
// save can pass this test and still fail there.
bool QJWifiTileHeaderDatabase::isConnected() const {
    return fDatabase && fDatabase->isOpen();
}

bool QJWifiTileHeaderDatabase::checkConnected() {
    if (isConnected())
        return true;
    WIFITILE_LEGACY_ERROR("not connected to wifi #tile header table");
    return false;
}

// Throws where the other methods return a failure value, since a transaction object has no empty
// form to hand back here.
QJSqliteTransaction QJWifiTileHeaderDatabase::openTransaction() {
    if (!isConnected())
        throw QJNoSqliteConnectionError("No connection to database when attempting to open transaction.");
    return fDatabase->openTransaction();
}

// Writes the header row, then lets the blob table store the bytes. True needs both steps, so false
// can also mean that the header was written and the blob was not.
bool QJWifiTileHeaderDatabase::saveWifiTileHeader(
    const QJWifiTileHeaderEntry& e, std::optional<QJWifiTileParser::MemoryMappedFileHandle*> tileFile) {
    if (!checkConnected())
        return false;
    {
        auto statement =
            fDatabase->createStatement(("INSERT OR REPLACE INTO " + fTableName + " (" + kColumnList +
                                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                           .c_str());
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        // The chain stops at the first bind that fails, and the statement is then not run, so no
        // row with missing values is written. Each parameter number is one more than the column
        // index used in readRow.
        const bool bound = s && bindHeaderXY(s, e.getTileXY()) && DB::bind(s, 3, e.getSouthwestLatitude()) &&
                           DB::bind(s, 4, e.getSouthwestLongitude()) &&
                           DB::bind(s, 5, e.getDeltaLatitude()) && DB::bind(s, 6, e.getDeltaLongitude()) &&
                           DB::bind(s, 7, e.getAltitude()) && DB::bind(s, 8, e.getMinimumAltitude()) &&
                           DB::bind(s, 9, e.getMaximumAltitude()) &&
                           DB::bind(s, 10, wholeSeconds(e.getGenerationTimestamp())) &&
                           DB::bind(s, 11, int32_t(uint32_t(uint64_t(e.getExpirationAge())))) &&
                           DB::bind(s, 12, e.getVersion()) && DB::bind(s, 13, e.getFlags()) &&
                           DB::bind(s, 14, e.getNumberOfIndexEntries()) &&
                           DB::bind(s, 15, wholeSeconds(e.getAccessTimestamp())) &&
                           DB::bind(s, 16, wholeSeconds(e.getWristaraSyncTimestamp())) &&
                           DB::bind(s, 17, e.getNumberOfInputPoints());
        if (!bound) {
            WIFITILE_FAULT(
                "@TileHeader, wifi, failed to bind values for #tile save header, x, %{private}d, y, "
                "%{private}d",
                e.getTileX(), e.getTileY());
            return false;
        }
        // A header row that was not written must not be reported saved with its blob.
        if (!fDatabase->executeStatement(s)) {
            WIFITILE_ERROR("@TileHeader, wifi, failed to insert #tile header, x, %{private}d, y, %{private}d",
                           e.getTileX(), e.getTileY());
            return false;
        }
    }
    return fBlobs->saveWifiTileBlobData(e.getBlobsEntry(), tileFile);
}

// If the header cannot be deleted, the blob is left alone and the tile stays complete. Once the
// header is gone, selectByTileXY no longer finds the tile, even if deleting the blob then fails.
bool QJWifiTileHeaderDatabase::deleteByTileXY(const WifiTileXY& tile) {
    if (!checkConnected())
        return false;
    {
        auto statement = fDatabase->createStatement(
            ("DELETE FROM " + fTableName + " WHERE TileX = ? AND TileY = ? ").c_str());
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        if (!s || !bindHeaderXY(s, tile)) {
            WIFITILE_FAULT("@TileHeader, wifi, failed to bind values for deleting #tile, x, %{private}d, y, "
                           "%{private}d",
                           tile.x, tile.y);
            return false;
        }
        if (!fDatabase->executeStatement(s))
            return false;
    }
    return fBlobs->deleteBlobDataByTileXY(tile);
}

// A header without a blob row counts as no tile, and the result is nullopt just as for a missing
// header or a failed query.
std::optional<QJWifiTileHeaderEntry> QJWifiTileHeaderDatabase::selectByTileXY(const WifiTileXY& tile) {
    if (!checkConnected())
        return std::nullopt;
    auto statement = fDatabase->createStatement(
        (std::string("SELECT ") + kColumnList + " FROM " + fTableName + " WHERE TileX=? AND TileY=?")
            .c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindHeaderXY(s, tile) || fDatabase->step(s) != SQLITE_ROW)
        return std::nullopt;
    // The header statement stays on its row during this lookup, which uses the blob table's own
    // statement, so readRow can still take the columns afterwards.
    const auto blob = fBlobs->selectBlobDataByTileXY(tile);
    if (!blob)
        return std::nullopt;
    return readRow(s, *blob);
}

// COUNT(*) gives one row even for an empty table, so getting no row means an error. Both cases
// return 0, and only the log line tells them apart.
int QJWifiTileHeaderDatabase::countTileHeaders() {
    if (!checkConnected())
        return 0;
    auto statement = fDatabase->createStatement(("SELECT COUNT(*) FROM " + fTableName + ";").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (s && fDatabase->step(s) == SQLITE_ROW)
        return sqlite3_column_int(s, 0);
    WIFITILE_ERROR("failed to select count(*) from wifi #tile header table");
    return 0;
}

bool QJWifiTileHeaderDatabase::updateTimestampByTileXY(double time, const WifiTileXY& tile,
                                                       const std::string& column) {
    // Only the two wrappers call this: another column is a fault of our own code, named in the line.
    const bool isTimestampColumn = column == "AccessTimestamp" || column == "WristaraSyncTimestamp";
    if (!isTimestampColumn)
        WIFITILE_FAULT("Usage of incorrect column to update timestamp, column, %{public}s", column.c_str());
    PV_ASSERT_MSG(isTimestampColumn, "Usage of incorrect column to update timestamp");
    if (!checkConnected())
        return false;
    // A placeholder can stand for a value but not for a column name, so the name is put into the
    // SQL text. This is why it is compared with the two known names above.
    auto statement = fDatabase->createStatement(
        ("UPDATE " + fTableName + " SET " + column + " = ? WHERE TileX = ? AND TileY = ?").c_str());
    const int64_t seconds = wholeSeconds(time);
    // Catches more than a time of exactly 0: 0.4, NaN and values out of range also end up here,
    // and the stored timestamp stays as it was.
    if (seconds == 0) {
        WIFITILE_ERROR("@TileList, touch, ignoring, 0, #CloneMe");
        return false;
    }
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !DB::bind(s, 1, seconds) || !bindHeaderXY(s, tile, 2)) {
        WIFITILE_FAULT(
            "@TileHeader, wifi, failed to bind values for #tile to update timestamp, %{public}lld, x, "
            "%{private}d, y, %{private}d",
            (long long)seconds, tile.x, tile.y);
        return false;
    }
    // An UPDATE returns no rows, so SQLITE_DONE is its success. It is also the result when no row
    // matches, so true does not prove that the tile is stored.
    if (fDatabase->step(s) == SQLITE_DONE)
        return true;
    WIFITILE_ERROR("failed to update timestamp of #tile header");
    return false;
}

// An existing row whose column is NULL gives 0.0, because SQLite converts NULL to 0; nullopt is
// left for a missing row or a failure.
std::optional<double> QJWifiTileHeaderDatabase::selectAccessTimestampByTileXY(const WifiTileXY& tile) {
    if (!checkConnected())
        return std::nullopt;
    auto statement = fDatabase->createStatement(
        ("SELECT AccessTimestamp FROM " + fTableName + " WHERE TileX = ? AND TileY = ?").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!s || !bindHeaderXY(s, tile)) {
        WIFITILE_FAULT(
            "@TileHeader, wifi, failed to bind values for #tile to select timestamp, x, %{private}d, "
            "y, %{private}d",
            tile.x, tile.y);
        return std::nullopt;
    }
    if (fDatabase->step(s) != SQLITE_ROW)
        return std::nullopt;
    return double(sqlite3_column_int64(s, 0));
}

// Entries carry a default blob part, which saves a blob query per row; use selectByTileXY when
// offset and size matter. The query has no ORDER BY, so the order is not fixed. An error during
// the scan ends the loop like the last row does and returns what was read so far.
std::vector<QJWifiTileHeaderEntry> QJWifiTileHeaderDatabase::selectAll() {
    std::vector<QJWifiTileHeaderEntry> out;
    if (!checkConnected())
        return out;
    auto statement =
        fDatabase->createStatement((std::string("SELECT ") + kColumnList + " FROM " + fTableName).c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    while (s && fDatabase->step(s) == SQLITE_ROW)
        out.push_back(readRow(s, QJWifiTileBlobsEntry()));
    return out;
}

int QJWifiTileHeaderDatabase::dropLegacyTileTables() {
    if (!checkConnected())
        return 0;
    // The names are collected and the query is closed before any table is dropped, because SQLite
    // refuses to drop a table while a SELECT is still running on the same connection.
    std::vector<std::string> names;
    {
        // In LIKE an underscore matches any one character, and ASCII case is ignored. wifi_tile_7
        // matches, but WifiTileBlobs does not: the first underscore takes its T, and the pattern
        // then wants a t where the name has an i.
        auto statement = fDatabase->createStatement(
            "SELECT NAME FROM sqlite_master WHERE type='table' AND name LIKE 'wifi_tile_%'");
        sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
        while (s && fDatabase->step(s) == SQLITE_ROW) {
            // SQLite's text pointer is valid only until the next step, so the name is copied into
            // a string at once. The null test is needed because a std::string cannot be built from
            // a null pointer.
            const unsigned char* name = sqlite3_column_text(s, 0);
            names.emplace_back(name ? reinterpret_cast<const char*>(name) : "");
        }
    }
    for (const std::string& name : names) {
        WIFITILE_LOG_INFO("@TileHeader, wifi, dropping legacy tile table, %{public}s", name.c_str());
        fDatabase->dropTable(name.c_str());
    }
    // Counts the tables that were found, without regard to the outcome of each drop.
    return int(names.size());
}
