/*
 * Stores fences as rows of one SQLite table and turns rows back into Fence objects. Construction
 * opens the database and upgrades an older table step by step, and the final table check runs only
 * if each step succeeded. After that each call prepares its own statement, binds, steps and
 * reports through its return value or the log. Fence reads share one column list and one row
 * decoder, single-fence lookups share lookupRow, and deletes share runDelete. A fence's identity
 * is bundle, name and on-behalf bundle; the integer key is a separate value that the caller passes
 * to addFence.
 */
#include "Daemon/Core/Fence/QJFenceDatabase.h"

#include "Daemon/Core/Fence/QJFenceLog.h"
#include "Daemon/Core/Sqlite/QJSqliteTransactionStep.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {
// The queries below spell the table name out in their SQL, so a change here alone would make the
// migrations and the queries work on different tables.
constexpr const char* kTable = "Fences";
// fenceFromRow reads these columns by position, so their order is a contract: 0 BundleId, 1 Name,
// 2 and 3 the coordinates, 7 SetupComplete, 10 OnBehalfBundleId, 12 the key. A new column goes at
// the end; one inserted earlier would shift each index after it.
constexpr const char* kSelectColumns =
    "SELECT BundleId, Name, Latitude, Longitude, Distance, DesiredAccuracy, LastStatus, SetupComplete, "
    "Timestamp, MonitorFlags, OnBehalfBundleId, ReferenceFrame, FenceForeignKey FROM Fences";
// Zero-based place of FenceForeignKey in kSelectColumns. Queries that select the key alone read it
// at 0 instead.
constexpr int kKeyColumn = 12;

using Fence = QJFenceManager_Type::Fence;

// A NULL text (a damaged row) reads as empty rather than as a null pointer.
std::string columnText(sqlite3_stmt* s, int column) {
    // The text is fetched before its byte count, so that sqlite3_column_bytes reports the length
    // of this same UTF-8 form. Passing the length explicitly also keeps text with an embedded zero
    // byte whole.
    const unsigned char* text = sqlite3_column_text(s, column);
    return text ? std::string(reinterpret_cast<const char*>(text), size_t(sqlite3_column_bytes(s, column)))
                : std::string();
}

// The row's key, or kFenceKeyNotSet when the row has none usable: NULL, -1 or anything else outside the
// positive 32-bit range that keys are given from.
int32_t columnKey(sqlite3_stmt* s, int column) {
    // SQLite converts on read, so a NULL or a non-numeric text would come back from
    // sqlite3_column_int64 as 0, which the range test below refuses as well.
    if (sqlite3_column_type(s, column) == SQLITE_NULL)
        return QJFenceManager_Type::kFenceKeyNotSet;
    const int64_t key = sqlite3_column_int64(s, column);
    // The range is tested in 64 bits, before the cast. A stored 2147483648 is refused here,
    // whereas a direct cast to int32_t would turn it into a negative key.
    if (key < 1 || key > std::numeric_limits<int32_t>::max())
        return QJFenceManager_Type::kFenceKeyNotSet;
    return static_cast<int32_t>(key);
}

// The statement must stand on a row and must have been prepared from kSelectColumns. Text is
// copied out of SQLite's buffers, which the next step would invalidate.
Fence fenceFromRow(sqlite3_stmt* s) {
    // The constructor takes the on-behalf bundle straight after the name, which is why column 10
    // is read ahead of columns 2 to 5.
    Fence fence(columnText(s, 0), columnText(s, 1), columnText(s, 10), sqlite3_column_double(s, 2),
                sqlite3_column_double(s, 3), sqlite3_column_double(s, 4), sqlite3_column_double(s, 5),
                columnKey(s, kKeyColumn));
    // SetupComplete holds the time of the last data download, whatever its name suggests: -1 as
    // written by addFence, 0 once invalidated, otherwise the time given to
    // lastDownloadTimeChanged.
    fence.lastDownloadTime = sqlite3_column_double(s, 7);
    fence.timestamp = sqlite3_column_double(s, 8);
    // Reverses the cast made in addFence. SQLite integers are signed, so flags with the top bit
    // set are stored as a negative number and come back with the same bits.
    fence.monitorFlags = static_cast<uint64_t>(sqlite3_column_int64(s, 9));
    fence.referenceFrame = sqlite3_column_int(s, 11);
    return fence;
}

// A row without a key is file content, not our invariant: it is left out with a fault line.
bool keepRow(const Fence& fence, const char* operation) {
    // columnKey has already folded NULL, zero, negative and oversized keys into the one unset
    // value, so this single test covers them all.
    if (fence.hasFenceKey())
        return true;
    QJ_FENCE_FAULT("Fence: db fenceKey not set, skipping row in %{public}s, %{private}s", operation,
                   fence.description().c_str());
    return false;
}

// Binds the texts to the placeholders in list order. A null statement also gives false, which lets
// callers handle a failed prepare and a failed bind in one branch. The list holds pointers, so the
// same string can be given twice without copying it.
bool bindAll(sqlite3_stmt* s, std::initializer_list<const std::string*> values) {
    if (!s)
        return false;
    // SQLite numbers its placeholders from 1, while result columns count from 0.
    int index = 1;
    for (const std::string* value : values)
        if (!QJSqliteDatabase::bind(s, index++, *value))
            return false;
    return true;
}
} // namespace

// The declared layout, used both to create a new table and to upgrade an old one. The three
// entries marked true, BundleId, Name and OnBehalfBundleId, form the primary key. A new column
// needs an entry here, a migration step in the constructor and a place in the SELECT and INSERT
// lists. Queries name their columns, so the order here need not match theirs. Loops over the array
// stop at the entry with the null name, which must stay last.
const QJSqliteDatabase::ColumnInfo QJFenceDatabase::kColumns[] = {
    {"BundleId", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Name", QJSqliteDatabase::kColumnTypeText, true, false},
    {"Timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Latitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Longitude", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"Distance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"DesiredAccuracy", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"SetupComplete", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"LastStatus", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"MonitorFlags", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"OnBehalfBundleId", QJSqliteDatabase::kColumnTypeText, true, false},
    {"ReferenceFrame", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"FenceForeignKey", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};

QJSqliteDatabase::SqliteProperties QJFenceDatabase::defaultSqliteProperties() {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionNone;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated;
    // Opening may add columns or rebuild the table, so the connection has to be writable even if
    // the caller only means to read.
    properties.readOnly = false;
    properties.maintainRowCounts = false;
    return properties;
}

// Passing false for withoutForeignKey includes the key column in the upgrade.
QJFenceDatabase::QJFenceDatabase() : QJFenceDatabase(defaultSqliteProperties(), kColumns, false) {}

// The order of the migrations: the three plain columns, then the key column with its rowid keys, and only
// then the primary-key rebuild, which copies the columns the table has by then. So a table that lacks both
// the on-behalf column and the key keeps every row, each with its own key, whatever it lacked.
QJFenceDatabase::QJFenceDatabase(const QJSqliteDatabase::SqliteProperties& properties,
                                 const QJSqliteDatabase::ColumnInfo* columns, bool withoutForeignKey)
    : fDb(std::make_unique<QJSqliteDatabase>(properties)) {
    // fDb stays allocated when opening fails, so a caller has to ask isOpen() rather than test
    // database() for null.
    if (!fDb->isOpen()) {
        QJ_FENCE_FAULT("Fence: No access to DB");
        return;
    }
    // Rows from before this column get 3, the bits 1 and 2 that
    // QJFenceManager::fenceToSimulationNvp reads as notify on entry and notify on exit. From here
    // on each step runs only if the one before it succeeded, because && stops at the first false.
    bool migrated = addColumnIfMissing(columns, "MonitorFlags", "addMonitoredFlagsColumnIfNotExists",
                                       "MonitorFlags", "3", false);
    migrated = migrated && addColumnIfMissing(columns, "ReferenceFrame", "addReferenceFrameColumnIfNotExists",
                                              "ReferenceFrame", "0", false);
    migrated =
        migrated && addColumnIfMissing(columns, "OnBehalfBundleId", "addOnBehalfBundleIdColumnIfNotExists",
                                       "OnBehalfBundleId", "''", false);
    if (!withoutForeignKey)
        migrated = migrated && addColumnIfMissing(columns, "FenceForeignKey",
                                                  "addForeignKeyColumnIfNotExists", "FenceId", "-1", true);
    // Runs for a table that gained OnBehalfBundleId just above as well as for one that had it
    // outside the primary key, since ADD COLUMN cannot extend a primary key.
    migrated = migrated && fixOnBehalfPrimaryKey(columns);
    // The table check drops a table whose layout differs from the declared one: an older table that could
    // not be brought up to date (a full disk) is left as it is, its regions kept for the next start.
    if (!migrated) {
        QJ_FENCE_FAULT("Fence: could not bring the table up to date; left as it is until the next start");
        return;
    }
    // On a fresh database the steps above find no table and count as successful, so this call is
    // what creates it.
    fDb->createTableIfNecessary(kTable, columns, nullptr, false);
}

QJFenceDatabase::~QJFenceDatabase() = default;

// Returns true when there is nothing to do: no table yet, the column already present, or the
// column not declared by the caller. False therefore means that a needed change failed. The texts
// step and presentText serve the log only; name is what goes into the SQL.
bool QJFenceDatabase::addColumnIfMissing(const QJSqliteDatabase::ColumnInfo* columns, const char* name,
                                         const char* step, const char* presentText,
                                         const char* migrationValue, bool keysFromRowid) {
    if (!fDb->tableExists(kTable)) {
        QJ_FENCE_DEBUG("Fence: %{public}s, table doesn't even exist", step);
        return true;
    }
    QJSqliteDatabase::ColumnInfo info{nullptr, QJSqliteDatabase::kColumnTypeNull, false, false};
    // This test makes the step repeatable, so it can run at each start: once the column exists,
    // its values are left alone and are not reset to the migration value.
    if (fDb->getColumnInfo(kTable, name, info)) {
        QJ_FENCE_DEBUG("Fence: %{public}s, %{public}s already exists", step, presentText);
        return true;
    }
    // The SQL type is taken from the caller's column list, so the upgraded table gets the same
    // type as a newly created one.
    const QJSqliteDatabase::ColumnInfo* declared = nullptr;
    for (const QJSqliteDatabase::ColumnInfo* c = columns; c->name; ++c)
        if (std::strcmp(c->name, name) == 0)
            declared = c;
    if (!declared)
        return true;
    QJ_FENCE_DEFAULT("Fence: %{public}s", step);
    // Names and values come from this file, never from outside. The column, its values and the table's
    // record as current go together or not at all.
    return QJSqliteRunTransactionStep(*fDb, [&] {
        if (!fDb->executeSql((std::string("ALTER TABLE ") + kTable + " ADD COLUMN " + name + " " +
                              QJSqliteDatabase::columnTypeName(declared->type))
                                 .c_str()) ||
            !fDb->executeSql(
                (std::string("UPDATE ") + kTable + " SET " + name + " = " + migrationValue).c_str()) ||
            !fDb->insertTableInfoRow(kTable))
            return false;
        // For a keyed column the migration value is only a placeholder: each row is first set to
        // -1 and then to its own rowid. Rowids are unique within a table, so rows 1, 2 and 5 get
        // the keys 1, 2 and 5. Both updates belong to the same transaction, so no row is left at
        // -1 if the second one fails.
        if (!keysFromRowid)
            return true;
        QJ_FENCE_DEFAULT("Fence: Setting fence keys values for existing fences");
        return fDb->executeSql("UPDATE Fences SET FenceForeignKey = rowid");
    });
}

bool QJFenceDatabase::fixOnBehalfPrimaryKey(const QJSqliteDatabase::ColumnInfo* columns) {
    QJSqliteDatabase::ColumnInfo info{nullptr, QJSqliteDatabase::kColumnTypeNull, false, false};
    // A primaryKey flag already set on the on-behalf column means that the rebuild was done
    // earlier or that the table was created with the full key.
    if (!fDb->tableExists(kTable) || !fDb->getColumnInfo(kTable, "OnBehalfBundleId", info) || info.primaryKey)
        return true;
    QJ_FENCE_DEFAULT("Fence: Re-create primary key to include OnBehalfBundleId");
    // Only the declared columns the table has by now (the key column is absent when told to skip it).
    std::vector<QJSqliteDatabase::ColumnInfo> present;
    for (const QJSqliteDatabase::ColumnInfo* c = columns; c->name; ++c) {
        QJSqliteDatabase::ColumnInfo found{nullptr, QJSqliteDatabase::kColumnTypeNull, false, false};
        // The declared entry is copied, not the one found in the table, because the declared one
        // carries the primary-key flag that the rebuild is meant to add.
        if (fDb->getColumnInfo(kTable, c->name, found))
            present.push_back(*c);
    }
    // fixPrimaryKey receives a bare pointer without a count, so the copied list needs its own
    // nameless end entry.
    present.push_back({nullptr, QJSqliteDatabase::kColumnTypeNull, false, false});
    return QJSqliteRunTransactionStep(*fDb, [&] { return fDb->fixPrimaryKey(kTable, present.data()); });
}

// Stores the fence under the key given as an argument, not under one the fence may carry. Its
// timestamp, last status and download time are not taken from the fence either: the row starts
// with the current time, -1 and -1.
bool QJFenceDatabase::addFence(const Fence& fence, int32_t key) {
    QJ_FENCE_DEFAULT("Fence: addFence, %{private}s, key, %{public}d", fence.description().c_str(), key);
    // Refused before any SQL runs, since each fence read would skip a row without a key and the
    // fence would be stored yet never returned.
    if (key == QJFenceManager_Type::kFenceKeyNotSet) {
        QJ_FENCE_FAULT("Fence: attempting to add fence to db without a key");
        return false;
    }
    auto statement = fDb->createStatement(
        "INSERT INTO Fences (BundleId, Name, Timestamp, Latitude, Longitude, Distance, DesiredAccuracy, "
        "LastStatus, SetupComplete, MonitorFlags, OnBehalfBundleId, ReferenceFrame, FenceForeignKey) VALUES "
        "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // The numbers follow the column order of the INSERT above, which differs from kSelectColumns:
    // Timestamp is third here and at index 8 there. The chain stops at the first value that does
    // not bind, and nothing is executed then.
    const bool bound =
        s && QJSqliteDatabase::bind(s, 1, fence.bundleId) && QJSqliteDatabase::bind(s, 2, fence.identifier) &&
        QJSqliteDatabase::bind(s, 3, double(PVAbsoluteTimeGetCurrent())) &&
        QJSqliteDatabase::bind(s, 4, fence.latitude) && QJSqliteDatabase::bind(s, 5, fence.longitude) &&
        QJSqliteDatabase::bind(s, 6, fence.distance) && QJSqliteDatabase::bind(s, 7, fence.desiredAccuracy) &&
        QJSqliteDatabase::bind(s, 8, int32_t(-1)) && QJSqliteDatabase::bind(s, 9, -1.0) &&
        QJSqliteDatabase::bind(s, 10, static_cast<int64_t>(fence.monitorFlags)) &&
        QJSqliteDatabase::bind(s, 11, fence.onBehalfBundleId) &&
        QJSqliteDatabase::bind(s, 12, fence.referenceFrame) && QJSqliteDatabase::bind(s, 13, key);
    if (!bound) {
        QJ_FENCE_DEFAULT(
            "#Warning Fence: Couldn't bind statement for adding fence (bundle ID %{public}s, name "
            "%{private}s)",
            fence.bundleId.c_str(), fence.identifier.c_str());
        if (s)
            sqlite3_reset(s);
        return false;
    }
    // The insert's own outcome: a fence of the same identity is refused by the key, and the caller must
    // not announce a fence that was never stored.
    if (!fDb->executeStatement(s)) {
        QJ_FENCE_DEFAULT("#Warning Fence: Couldn't add fence (bundle ID %{public}s, name %{private}s)",
                         fence.bundleId.c_str(), fence.identifier.c_str());
        return false;
    }
    return true;
}

// Shared by the deletes, with the failure message supplied by the caller. True means that the
// statement was bound and handed over for execution; it does not say that a row matched.
bool QJFenceDatabase::runDelete(const char* sql, std::initializer_list<const std::string*> values,
                                const std::function<void()>& bindFailed) {
    auto statement = fDb->createStatement(sql);
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (!bindAll(s, values)) {
        bindFailed();
        if (s)
            sqlite3_reset(s);
        return false;
    }
    fDb->executeStatement(s);
    // The statement is released before the free pages are dealt with, so this method has none of
    // its own open on the connection by then.
    statement.reset();
    fDb->reduceFreePages(std::numeric_limits<int64_t>::max());
    return true;
}

bool QJFenceDatabase::removeFence(const Fence& fence) {
    QJ_FENCE_DEFAULT("Fence: Removing fence %{public}s/%{private}s", fence.bundleId.c_str(),
                     fence.identifier.c_str());
    // Only the identity columns select the row, so a fence whose coordinates, radius or key differ
    // from the stored ones still removes it.
    return runDelete("DELETE FROM Fences WHERE BundleId = ? AND Name = ? AND OnBehalfBundleId = ?",
                     {&fence.bundleId, &fence.identifier, &fence.onBehalfBundleId}, [&] {
                         QJ_FENCE_DEFAULT(
                             "#Warning Fence: Couldn't bind statement for deleting fence (bundle ID "
                             "%{public}s, name %{private}s)",
                             fence.bundleId.c_str(), fence.identifier.c_str());
                     });
}

bool QJFenceDatabase::removeAllFencesForBundleIncludingOnBehalf(const std::string& bundleId) {
    // The same bundle is bound twice: once for fences it asked for, once for fences that another
    // bundle set up on its behalf.
    return runDelete(
        "DELETE FROM Fences WHERE BundleId = ? OR OnBehalfBundleId = ?", {&bundleId, &bundleId}, [&] {
            QJ_FENCE_DEFAULT(
                "#Warning Fence: Couldn't bind statement for deleting fences for bundle ID %{public}s",
                bundleId.c_str());
        });
}

bool QJFenceDatabase::getAllFences(std::vector<Fence>& out) {
    return readFences(Read::All, std::string(), out);
}

bool QJFenceDatabase::getFencesForBundle(const std::string& bundleId, std::vector<Fence>& out) {
    return readFences(Read::Bundle, bundleId, out);
}

bool QJFenceDatabase::getFencesForBundleIncludingOnBehalf(const std::string& bundleId,
                                                          std::vector<Fence>& out) {
    return readFences(Read::BundleOrOnBehalf, bundleId, out);
}

// Common reader behind the three list queries. True means that the result was read to its end, and
// an empty result is a success with an empty vector. After an error midway the return is false,
// and out holds the rows read up to then, so callers must check the result before using the list.
bool QJFenceDatabase::readFences(Read kind, const std::string& bundleId, std::vector<Fence>& out) {
    out.clear();
    std::string sql = kSelectColumns;
    const char* operation = "getAllFences";
    if (kind == Read::Bundle) {
        sql += " WHERE BundleId = ?";
        operation = "getFencesForBundle";
    } else if (kind == Read::BundleOrOnBehalf) {
        sql += " WHERE BundleId = ? OR OnBehalfBundleId = ?";
        operation = "getFencesForBundleIncludingOnBehalf";
    }
    auto statement = fDb->createStatement(sql.c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // Without a WHERE clause there is nothing to bind, and a prepared statement is enough. The
    // number of strings given here has to match the placeholders added above.
    const bool bound = kind == Read::All      ? s != nullptr
                       : kind == Read::Bundle ? bindAll(s, {&bundleId})
                                              : bindAll(s, {&bundleId, &bundleId});
    if (!bound) {
        QJ_FENCE_DEFAULT("Fence: Couldn't bind bundle ID %{public}s", bundleId.c_str());
        return false;
    }
    // The first step is taken outside the loop to tell a query that never began from one that
    // broke off after some rows; the two get different messages.
    int rc = fDb->step(s);
    if (rc != QJSqliteDatabase::kResultRow && rc != QJSqliteDatabase::kResultDone) {
        QJ_FENCE_DEFAULT("Fence: Couldn't get fences from database");
        sqlite3_reset(s);
        out.shrink_to_fit();
        return false;
    }
    for (; rc == QJSqliteDatabase::kResultRow; rc = fDb->step(s)) {
        Fence fence = fenceFromRow(s);
        if (kind == Read::All)
            QJ_FENCE_DEBUG("Fence: fetched fence, %{private}s", fence.description().c_str());
        else if (kind == Read::Bundle)
            QJ_FENCE_DEBUG("Fence: fetched bundle fence, %{private}s", fence.description().c_str());
        else
            QJ_FENCE_DEBUG("Fence: fetched bundle or onbehalf fence, %{private}s",
                           fence.description().c_str());
        // The name passed on is that of the public method, so the fault line shows which read met
        // the damaged row. One such row does not end the read.
        if (keepRow(fence, operation))
            out.push_back(std::move(fence));
    }
    sqlite3_reset(s);
    out.shrink_to_fit();
    if (rc == QJSqliteDatabase::kResultDone)
        return true;
    if (kind == Read::All)
        QJ_FENCE_DEFAULT("Fence: Error in retrieving fences from database");
    else if (kind == Read::Bundle)
        QJ_FENCE_DEFAULT("Fence: Error in retrieving fences from database for bundle ID %{public}s",
                         bundleId.c_str());
    else
        QJ_FENCE_DEFAULT(
            "Fence: Error in retrieving fences from database for bundle or onbehalf ID %{public}s",
            bundleId.c_str());
    return false;
}

// One row of the fence with that identity: the step's result after its messages (none found, an error,
// a value that did not bind: kResultDone, another code, -1).
int QJFenceDatabase::lookupRow(sqlite3_stmt* s, const std::string& bundleId,
                               const std::string& onBehalfBundleId, const std::string& identifier) {
    // The binding order is bundle, identifier, on-behalf bundle, unlike the parameter order. It
    // must match the placeholders of both callers, which test BundleId, Name and OnBehalfBundleId
    // in turn. All three are strings, so a swap would compile and simply find nothing.
    if (!bindAll(s, {&bundleId, &identifier, &onBehalfBundleId})) {
        QJ_FENCE_DEFAULT("Fence: Couldn't bind fence [%{public}s]/%{public}s/%{public}s",
                         onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str());
        return -1;
    }
    // One step is enough, because the three columns form the primary key. On a row result the
    // statement is left on that row, and the caller reads its columns before letting the statement
    // go.
    const int rc = fDb->step(s);
    if (rc == QJSqliteDatabase::kResultDone)
        QJ_FENCE_DEFAULT("Fence: Fence doesn't exist [%{public}s]/%{public}s/%{private}s",
                         onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str());
    else if (rc != QJSqliteDatabase::kResultRow)
        QJ_FENCE_DEFAULT("Fence: Error in retrieving fence key from database for "
                         "[%{public}s/%{public}s/%{private}s",
                         onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str());
    return rc;
}

// Writes to out only on success, so the caller's fence keeps its old value when the row is absent,
// has no usable key or cannot be read.
bool QJFenceDatabase::getFence(const std::string& bundleId, const std::string& onBehalfBundleId,
                               const std::string& identifier, Fence& out) {
    auto statement = fDb->createStatement(
        (std::string(kSelectColumns) + " WHERE BundleId = ? AND Name = ? AND OnBehalfBundleId = ?").c_str());
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (lookupRow(s, bundleId, onBehalfBundleId, identifier) != QJSqliteDatabase::kResultRow)
        return false;
    Fence fence = fenceFromRow(s);
    QJ_FENCE_DEBUG("Fence: fetched fence, %{private}s", fence.description().c_str());
    if (!keepRow(fence, "getFence"))
        return false;
    out = fence;
    return true;
}

int32_t QJFenceDatabase::getFenceForeignKey(const std::string& bundleId, const std::string& onBehalfBundleId,
                                            const std::string& identifier) {
    auto statement = fDb->createStatement(
        "SELECT FenceForeignKey FROM Fences WHERE BundleId = ? AND Name = ? AND OnBehalfBundleId = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (lookupRow(s, bundleId, onBehalfBundleId, identifier) != QJSqliteDatabase::kResultRow)
        return QJFenceManager_Type::kFenceKeyNotSet;
    // This query selects a single column, so the key is at index 0 and not at kKeyColumn.
    const int32_t key = columnKey(s, 0);
    QJ_FENCE_DEBUG("Fence: foreign key %{public}d", key);
    return key;
}

bool QJFenceDatabase::fenceExists(const std::string& bundleId, const std::string& onBehalfBundleId,
                                  const std::string& identifier) {
    // False covers more than an absent row: a row without a usable key and a failed query give the
    // same answer.
    return getFenceForeignKey(bundleId, onBehalfBundleId, identifier) != QJFenceManager_Type::kFenceKeyNotSet;
}

// Gives one more than the highest stored key, and 1 for an empty table. Keys 1, 2 and 7 give 8, so
// gaps are not filled, but once 7 is deleted the next answer is 3. Nothing is reserved: a second
// call before addFence stores the key returns the same number.
int32_t QJFenceDatabase::getNextAvailableFenceKey() {
    auto statement = fDb->createStatement("SELECT IFNULL(MAX(FenceForeignKey), 0) + 1 FROM Fences");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // A failed prepare is given an error code of its own so that it falls through to the common
    // failure path below.
    const int rc = s ? fDb->step(s) : SQLITE_MISUSE;
    if (rc == QJSqliteDatabase::kResultRow) {
        // The stored maximum is file content: a next key beyond the 32-bit range is refused, not wrapped.
        const int64_t next = sqlite3_column_int64(s, 0);
        if (next >= 1 && next <= std::numeric_limits<int32_t>::max()) {
            QJ_FENCE_DEBUG("Available key %{public}d", int32_t(next));
            return static_cast<int32_t>(next);
        }
    }
    QJ_FENCE_DEFAULT("Fence: Error in retrieving next available fence key");
    return QJFenceManager_Type::kFenceKeyNotSet;
}

bool QJFenceDatabase::getAllTakenForeignKeys(std::vector<int32_t>& out) {
    out.clear();
    auto statement = fDb->createStatement("SELECT DISTINCT FenceForeignKey FROM Fences");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    int rc = s ? fDb->step(s) : SQLITE_MISUSE;
    // Rows without a usable key are skipped without a fault line, and DISTINCT lists a shared key
    // once. If stepping fails midway, false is returned with the keys gathered so far.
    for (; rc == QJSqliteDatabase::kResultRow; rc = fDb->step(s)) {
        const int32_t key = columnKey(s, 0);
        if (key != QJFenceManager_Type::kFenceKeyNotSet)
            out.push_back(key);
    }
    out.shrink_to_fit();
    if (rc == QJSqliteDatabase::kResultDone)
        return true;
    QJ_FENCE_DEFAULT("Fence: Error in retrieving fence keys from database");
    return false;
}

int32_t QJFenceDatabase::numFencesForBundle(const std::string& bundleId) {
    auto statement = fDb->createStatement("SELECT COUNT(*) FROM Fences WHERE BundleId = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // COUNT(*) yields one row even when nothing matches, so no row means an error. That keeps 0,
    // no fences, apart from -1, unknown. Rows without a usable key are counted here although
    // getFencesForBundle leaves them out, so the two numbers can differ.
    if (!bindAll(s, {&bundleId}) || fDb->step(s) != QJSqliteDatabase::kResultRow) {
        QJ_FENCE_DEFAULT("#Warning Fence: Couldn't get number of fences for bundle ID %{public}s",
                         bundleId.c_str());
        return -1;
    }
    return sqlite3_column_int(s, 0);
}

bool QJFenceDatabase::getBundleIds(std::vector<std::string>& out) {
    out.clear();
    // Lists the bundles that asked for fences; one that appears only as an on-behalf bundle is not
    // included.
    auto statement = fDb->createStatement("SELECT DISTINCT BundleId FROM Fences WHERE BundleId IS NOT NULL");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    int rc = s ? fDb->step(s) : SQLITE_MISUSE;
    if (rc != QJSqliteDatabase::kResultRow && rc != QJSqliteDatabase::kResultDone) {
        QJ_FENCE_DEFAULT("Fence: Couldn't get bundle IDs from database");
        return false;
    }
    for (; rc == QJSqliteDatabase::kResultRow; rc = fDb->step(s))
        out.push_back(columnText(s, 0));
    out.shrink_to_fit();
    if (rc == QJSqliteDatabase::kResultDone)
        return true;
    QJ_FENCE_DEFAULT("Fence: Error in retrieving bundle IDs from database");
    return false;
}

void QJFenceDatabase::lastDownloadTimeChanged(const std::string& bundleId,
                                              const std::string& onBehalfBundleId,
                                              const std::string& identifier, double time) {
    QJ_FENCE_DEFAULT("Fence: Recording [%{public}s]/%{public}s/%{private}s last download time change to "
                     "%{public}.2f",
                     onBehalfBundleId.c_str(), bundleId.c_str(), identifier.c_str(), time);
    auto statement = fDb->createStatement(
        "UPDATE Fences SET SetupComplete = ? WHERE BundleId = ? AND Name = ? AND OnBehalfBundleId = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // The time takes the first placeholder, so the identity starts at 2 and bindAll, which starts
    // at 1 and takes only texts, does not fit. If no row has this identity, the update changes
    // nothing and reports nothing.
    if (!s || !QJSqliteDatabase::bind(s, 1, time) || !QJSqliteDatabase::bind(s, 2, bundleId) ||
        !QJSqliteDatabase::bind(s, 3, identifier) || !QJSqliteDatabase::bind(s, 4, onBehalfBundleId)) {
        QJ_FENCE_DEFAULT("#Warning Fence: Couldn't update last download time for %{public}s/%{private}s in "
                         "database",
                         bundleId.c_str(), identifier.c_str());
        return;
    }
    fDb->executeStatement(s);
}

// Overwrites the download time of each row, whatever its bundle. Failures are not reported to the
// caller.
void QJFenceDatabase::setDownloadTimeEverywhere(double value) {
    auto statement = fDb->createStatement("UPDATE Fences SET SetupComplete = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    if (s && QJSqliteDatabase::bind(s, 1, value))
        fDb->executeStatement(s);
}

void QJFenceDatabase::markDataDownloadInvalid() {
    QJ_FENCE_DEFAULT("Fence: Marking all fence data download times as invalid");
    setDownloadTimeEverywhere(0);
}

void QJFenceDatabase::markDataDownloadInvalidForBundleAndOnBehalf(const std::string& bundleId,
                                                                  const std::string& onBehalfBundleId) {
    QJ_FENCE_DEFAULT("Fence: invalidate download date for, %{public}s", bundleId.c_str());
    auto statement = fDb->createStatement(
        "UPDATE OR IGNORE Fences SET SetupComplete = 0 WHERE BundleId = ? AND OnBehalfBundleId = ?");
    sqlite3_stmt* s = statement ? statement->getStatement() : nullptr;
    // Both columns must match, so fences that the same bundle holds for other on-behalf bundles
    // keep their download times.
    if (!bindAll(s, {&bundleId, &onBehalfBundleId})) {
        QJ_FENCE_DEFAULT("Fence: failed to bind bundleId, %{public}s", bundleId.c_str());
        if (s)
            sqlite3_reset(s);
        return;
    }
    fDb->executeStatement(s);
}

void QJFenceDatabase::clearAllFenceStatus() {
    QJ_FENCE_DEFAULT("#Warning Fence: Clearing status for all fences");
    // Writes the same value to the same column as markDataDownloadInvalid; the LastStatus column
    // is not touched.
    setDownloadTimeEverywhere(0.0);
}
