/*
 * Keeps four kinds of micro-location rows in one SQLite database and holds each table to a row
 * cap. An insert goes to the table object for its entry type, then reads that table's row count
 * and, at the cap, deletes the oldest rows and releases the freed pages. Queries pass through
 * select(), which checks the connection and forwards to a member function of the table, mostly
 * with a row limit from the settings. The table objects share one connection and have to be gone
 * before their tables are dropped or the connection closes.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

#include <cmath>
#include <cstdint>

using QJMicroLocationSettings::Key;

namespace {

// Larger than the page count of any SQLite database, so passing it to reduceFreePages sets no
// practical limit.
constexpr int64_t kAllFreePages = INT64_MAX;

// A share between 0 and 1 in spite of its name: 0.02 means 2 percent of a table's row cap.
constexpr Key<float> kFreeSpacePercentage{"MicroLocationsDatabaseFreeSpacePercentage", 0.02f};
constexpr Key<uint32_t> kSelectionLimit{"MicroLocationsDatabaseSelectionLimit", 5000};
constexpr Key<uint32_t> kLearningRecordingLimit{"MicroLocationsLearningRecordingLimit", 500};

// Each table type's name and row cap.
template <class Table> struct Cap;
// The primary template has no definition, so a table type without a specialization fails to
// compile where its cap is needed instead of growing without limit.
template <> struct Cap<QJMicroLocationMeasurementTable> {
    static constexpr Key<uint32_t> kMaxRows{"MicroLocationsMeasurementTableMaxRows", 321100};
};
template <> struct Cap<QJMicroLocationRecordingEventsTable> {
    static constexpr Key<uint32_t> kMaxRows{"MicroLocationsRecordingEventsTableMaxRows", 15150};
};
template <> struct Cap<QJMicroLocationModelTable> {
    static constexpr Key<uint32_t> kMaxRows{"MicroLocationsModelTableMaxRows", 39};
};
template <> struct Cap<QJMicroLocationConfigurationTable> {
    static constexpr Key<uint32_t> kMaxRows{"MicroLocationsConfigurationTableMaxRows", 6666};
};

QJSqliteDatabase::SqliteProperties propertiesFor(const std::string& fileName) {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
    properties.persistence = QJSqliteDatabase::kSqlitePropertyPersistenceCache;
    properties.readOnly = false;
    // The size caps depend on this: numEntriesFromTriggerTable() reads the count tables and does
    // not count the rows itself.
    properties.maintainRowCounts = true;
    properties.path = fileName;
    return properties;
}

// The deletions by age, each with two parameters: before (now - age) and after (now + 30 s). The
// measurements go first: they are found through the recording events.
constexpr const char* kAgeDeletions[] = {
    "DELETE FROM MicroLocationMeasurements WHERE RecordingUUID in ( SELECT RecordingUUID FROM "
    "MicroLocationRecordingEvents WHERE RecordingTimestamp < ? OR RecordingTimestamp > ?)",
    "DELETE FROM MicroLocationRecordingEvents WHERE RecordingTimestamp < ? OR RecordingTimestamp > ?",
    "DELETE FROM MicroLocationModels WHERE GenerationTimestamp < ? OR GenerationTimestamp > ?",
    "DELETE FROM MicroLocationConfiguration WHERE GenerationTimestamp < ? OR GenerationTimestamp > ?",
};

} // namespace

// fConnection is built from fProperties, so fProperties has to stay declared before it in the
// class. A failed open does not throw: the object lives on with four null table pointers, and
// connectIfNecessary() can fill them later.
QJMicroDavezadaZatabase::QJMicroDavezadaZatabase(const std::string& fileName)
    : fFileName(fileName), fProperties(propertiesFor(fileName)), fConnection(fProperties) {
    if (isConnected())
        createTables();
    else
        QJ_MICROLOCATION_DEBUG("Failed to connect to database");
}

// The table objects hold statements prepared on fConnection, so they have to go first. Resetting
// them in the body does this before any member is destroyed, whatever the declaration order.
QJMicroDavezadaZatabase::~QJMicroDavezadaZatabase() {
    fRecordingEventsTable.reset();
    fModelTable.reset();
    fMeasurementTable.reset();
    fConfigurationTable.reset();
}

bool QJMicroDavezadaZatabase::isConnected() const {
    return fConnection.isOpen();
}

void QJMicroDavezadaZatabase::createTables() {
    fConfigurationTable = std::make_unique<QJMicroLocationConfigurationTable>(fConnection);
    fMeasurementTable = std::make_unique<QJMicroLocationMeasurementTable>(fConnection);
    fModelTable = std::make_unique<QJMicroLocationModelTable>(fConnection);
    fRecordingEventsTable = std::make_unique<QJMicroLocationRecordingEventsTable>(fConnection);
}

// Makes the tables only when this call itself turns a closed connection into an open one. On an
// open connection it does nothing, so tables removed by dropTables() come back through
// tableObject() and not through here.
void QJMicroDavezadaZatabase::connectIfNecessary() {
    if (!isConnected()) {
        fConnection.openDatabase();
        if (isConnected())
            createTables();
    }
    if (!isConnected())
        QJ_MICROLOCATION_DEFAULT("#Warning Failed to connect to database");
}

QJSqliteTransaction QJMicroDavezadaZatabase::openTransaction() {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to call %{public}s without a backing database",
                                 "openTransaction");
        throw QJNoSqliteConnectionError("No valid connection to microlocation database.");
    }
    return fConnection.openTransaction();
}

// select() passes its __PRETTY_FUNCTION__, which spells out the template arguments, so the warning
// shows which table and result type were asked for.
bool QJMicroDavezadaZatabase::queryAllowed(const char* signature) const {
    if (isConnected())
        return true;
    QJ_MICROLOCATION_DEFAULT("#Warning Attempt to query %{public}s without a backing database", signature);
    return false;
}

// These four specializations tie a table type to its member; Table is deduced from the return
// type. They return the pointer itself by reference so that tableObject() can fill it, and they
// have to stand above the first code that instantiates slot() for the type.
template <> std::unique_ptr<QJMicroLocationMeasurementTable>& QJMicroDavezadaZatabase::slot() {
    return fMeasurementTable;
}
template <> std::unique_ptr<QJMicroLocationRecordingEventsTable>& QJMicroDavezadaZatabase::slot() {
    return fRecordingEventsTable;
}
template <> std::unique_ptr<QJMicroLocationModelTable>& QJMicroDavezadaZatabase::slot() {
    return fModelTable;
}
template <> std::unique_ptr<QJMicroLocationConfigurationTable>& QJMicroDavezadaZatabase::slot() {
    return fConfigurationTable;
}

// Makes the table object on first need, for example after dropTables(). It does not look at the
// connection, so callers check that beforehand, as insertEntries() and select() do.
template <class Table> Table& QJMicroDavezadaZatabase::tableObject() {
    std::unique_ptr<Table>& table = slot<Table>();
    if (!table)
        table = std::make_unique<Table>(fConnection);
    return *table;
}

// ---- inserting ----

template <class Table>
bool QJMicroDavezadaZatabase::insertEntries(const std::vector<typename Table::Entry>& entries) {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Can't insert because the database is invalid");
        return false;
    }
    // The whole batch is written before the cap is applied, so a table can stand above its cap for
    // a moment. The result of the eviction is dropped on purpose: the caller learns whether the
    // rows were written, not whether old ones could be removed.
    const bool inserted = tableObject<Table>().insertOrReplace(entries);
    (void)freeSpaceIfFull<Table>();
    return inserted;
}

// The entry type alone picks the table in these overloads, so the four Entry types have to stay
// distinct types.
bool QJMicroDavezadaZatabase::insertOrReplace(
    const std::vector<QJMicroLocationMeasurementTable::Entry>& entries) {
    return insertEntries<QJMicroLocationMeasurementTable>(entries);
}
bool QJMicroDavezadaZatabase::insertOrReplace(
    const std::vector<QJMicroLocationRecordingEventsTable::Entry>& entries) {
    return insertEntries<QJMicroLocationRecordingEventsTable>(entries);
}
bool QJMicroDavezadaZatabase::insertOrReplace(const std::vector<QJMicroLocationModelTable::Entry>& entries) {
    return insertEntries<QJMicroLocationModelTable>(entries);
}
bool QJMicroDavezadaZatabase::insertOrReplace(
    const std::vector<QJMicroLocationConfigurationTable::Entry>& entries) {
    return insertEntries<QJMicroLocationConfigurationTable>(entries);
}

// ---- row counts and the size cap ----

uint32_t QJMicroDavezadaZatabase::numEntriesFromTriggerTable(const char* tableName) {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT(
            "#Warning Attempt to call numEntriesFromTriggerTable without a backing database");
        return 0;
    }
    // A table that does not exist, as after dropTables(), counts as empty and gives no warning.
    if (!fConnection.tableExists(tableName))
        return 0;
    // SQLite cannot bind a table name as a parameter, so it becomes part of the SQL text; pass
    // constants such as kTableName. The name MicroLocationModels gives "SELECT Count FROM
    // MicroLocationModelsCounts WHERE rowid=1". Reading this one row costs the same for any table
    // size, which matters because the count is read after every insert.
    const std::string sql = std::string("SELECT Count FROM ") + tableName + "Counts WHERE rowid=1";
    int64_t count = 0;
    {
        auto statement = fConnection.createStatement(sql.c_str());
        sqlite3_stmt* s = statement->getStatement();
        if (s && fConnection.step(s) == SQLITE_ROW) {
            count = sqlite3_column_int64(s, 0);
        } else {
            // The size cap has no effect on this table while its count is missing; the daemon goes on.
            QJ_MICROLOCATION_DEFAULT("#Warning Unable to get column count from trigger table");
            QJ_MICROLOCATION_FAULT("Assert Failed, %{public}s, %d, %{public}s",
                                   "Daemon/Positioning/MicroLocation/QJMicroDavezadaZatabase", __LINE__,
                                   "false");
            QJCommonLogFlush();
        }
    }
    // Clamped rather than cast: a stored count of 4294967296 cast to 32 bits would become 0, and a
    // vastly overfull table would look empty.
    if (count < 0)
        return 0;
    return count > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(count);
}

// Checks the connection before calling the overload by name, so a missing connection is logged
// once and not twice.
template <class Table> uint32_t QJMicroDavezadaZatabase::numEntriesFromTriggerTable() {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to get numEntries without a backing database");
        return 0;
    }
    return numEntriesFromTriggerTable(Table::kTableName);
}

template <class Table> uint32_t QJMicroDavezadaZatabase::minimumNumRowsFree() {
    const uint32_t maxRows = QJMicroLocationSettings::get(Cap<Table>::kMaxRows);
    const float percentage = QJMicroLocationSettings::get(kFreeSpacePercentage);
    // NaN needs its own test because it passes both comparisons unnoticed, and converting it to
    // uint32_t further down would be undefined.
    if (std::isnan(percentage) || percentage < 0 || percentage > 1.0f) {
        // A setting must not stop the daemon: the line reports it as the assertion it stands for, and
        // only the excess is freed.
        if (!fReportedFreeSpacePercentage) {
            // The flag belongs to the database object and not to a table, so a bad setting is
            // logged once for the four tables together, not at each insert.
            fReportedFreeSpacePercentage = true;
            PVLOG_FAULT(
                QJMicroLocationLog(),
                "{\"msg%{public}.0s\":\"DatabaseFreeSpacePercentage needs to be a valid percentage\", "
                "\"percentage\":\"%{public}f\", \"event\":%{public, location:escape_only}s, "
                "\"condition\":%{private, location:escape_only}s}",
                "", double(percentage), "assert",
                "!std::isnan(freePercent) && freePercent >= 0 && freePercent <= 1.0");
        }
        return 0;
    }
    // The product has to stay a float. For 321100 rows, 321100 * 0.02f rounds to exactly 6422; the
    // same factors multiplied in double give just under 6422 and would truncate to 6421. Small
    // caps can truncate to nothing: 39 * 0.02 = 0.78 becomes 0, so the model table loses just its
    // excess.
    const float rows = float(maxRows) * percentage;
    return uint32_t(rows);
}

// A table exactly at its cap already counts as full. The extra rows make room ahead, so that a
// full table does not need an eviction at every insert.
template <class Table> bool QJMicroDavezadaZatabase::freeTableSpace() {
    if (numEntriesFromTriggerTable<Table>() < QJMicroLocationSettings::get(Cap<Table>::kMaxRows))
        return true;
    const uint32_t count = numEntriesFromTriggerTable<Table>();
    const uint32_t maxRows = QJMicroLocationSettings::get(Cap<Table>::kMaxRows);
    // With 321150 measurements, a cap of 321100 and a share of 0.02 this is 50 + 6422 = 6472 rows,
    // which leaves 314678. The sum is taken in 64 bits, so a large excess plus the extra rows
    // cannot wrap.
    const uint64_t rows = uint64_t(count - maxRows) + minimumNumRowsFree<Table>();
    QJ_MICROLOCATION_DEBUG("Need to clear %llu rows from the %{public}s table", (unsigned long long)rows,
                           Table::kTableName);
    return tableObject<Table>().deleteOldestRows(rows);
}

// Tests the count before calling freeTableSpace(), which tests it again, so that the warning and
// the page release are kept for a table that really is full. Below the cap an insert pays for one
// count lookup here. True means that nothing had to be done or that the eviction worked.
template <class Table> bool QJMicroDavezadaZatabase::freeSpaceIfFull() {
    if (numEntriesFromTriggerTable<Table>() < QJMicroLocationSettings::get(Cap<Table>::kMaxRows))
        return true;
    QJ_MICROLOCATION_DEFAULT(
        "%{public}s has been written to more than expected. Clearing up disk space. If this "
        "log is seen often that indicates a serious problem",
        Table::kTableName);
    if (!freeTableSpace<Table>())
        return false;
    // SQLite keeps the pages of deleted rows in the file for reuse, so without this step the
    // eviction would not give disk space back.
    fConnection.reduceFreePages(kAllFreePages);
    return true;
}

// ---- queries ----

std::vector<QJMicroLocationMeasurementTable::Entry>
QJMicroDavezadaZatabase::selectLearningMeasurementsByLOITypeBetweenTimes(const std::string& loiType,
                                                                         const std::string& start,
                                                                         const std::string& end) {
    // The arguments after the member pointer are forwarded in order, so the limit has to come
    // last, where the table's function takes it.
    return select(&QJMicroLocationMeasurementTable::selectLearningMeasurementsByLOITypeBetweenTimes, loiType,
                  start, end, QJMicroLocationSettings::get(kSelectionLimit));
}

std::vector<QJMicroLocationMeasurementTable::Entry>
QJMicroDavezadaZatabase::selectBetweenTimes(const std::string& start, const std::string& end) {
    return select(&QJMicroLocationMeasurementTable::selectBetweenTimes, start, end,
                  QJMicroLocationSettings::get(kSelectionLimit));
}

std::vector<QJMicroLocationMeasurementTable::Entry>
QJMicroDavezadaZatabase::selectMeasurementsFromRecordingUUIDs(
    const std::vector<boost::uuids::uuid>& recordingUUIDs) {
    return select(&QJMicroLocationMeasurementTable::selectMeasurementsFromRecordingUUIDs, recordingUUIDs,
                  QJMicroLocationSettings::get(kSelectionLimit));
}

uint32_t QJMicroDavezadaZatabase::numLocalizationScansBetweenTimes(const std::string& start,
                                                                   const std::string& end) {
    // Returns a number and not rows, so no limit is passed. Without a connection the answer is 0,
    // which a caller cannot tell from a period without scans.
    return select(&QJMicroLocationMeasurementTable::numLocalizationScansBetweenTimes, start, end);
}

uint32_t QJMicroDavezadaZatabase::numRecordingScansBetweenTimes(const std::string& start,
                                                                const std::string& end) {
    return select(&QJMicroLocationMeasurementTable::numRecordingScansBetweenTimes, start, end);
}

std::vector<std::string> QJMicroDavezadaZatabase::selectAllLOITypes() {
    return select(&QJMicroLocationRecordingEventsTable::selectAllLOITypes,
                  QJMicroLocationSettings::get(kSelectionLimit));
}

std::vector<QJMicroLocationRecordingEventsTable::Entry>
QJMicroDavezadaZatabase::selectRecordingEventsFromRecordingUUIDs(
    const std::vector<boost::uuids::uuid>& recordingUUIDs) {
    return select(&QJMicroLocationRecordingEventsTable::selectRecordingEventsFromRecordingUUIDs,
                  recordingUUIDs, QJMicroLocationSettings::get(kSelectionLimit));
}

std::vector<QJMicroLocationRecordingEventsTable::Entry>
QJMicroDavezadaZatabase::selectRecordingEventTriggersForLearningMeasurements(
    const std::vector<QJMicroLocationProto::RecordingEventType>& eventTypes) {
    // This query has its own limit, by default 500 where the other limited queries use 5000.
    return select(&QJMicroLocationRecordingEventsTable::selectRecordingEventTriggersForLearningMeasurements,
                  eventTypes, QJMicroLocationSettings::get(kLearningRecordingLimit));
}

std::vector<QJMicroLocationRecordingEventsTable::Entry>
QJMicroDavezadaZatabase::selectRecordingEventsBetweenTimes(const std::string& start, const std::string& end) {
    return select(&QJMicroLocationRecordingEventsTable::selectRecordingEventsBetweenTimes, start, end,
                  QJMicroLocationSettings::get(kSelectionLimit));
}

std::vector<QJMicroLocationModelTable::Entry> QJMicroDavezadaZatabase::getMostRecentModels() {
    return select(&QJMicroLocationModelTable::getMostRecentModels);
}

std::optional<QJMicroLocationModelTable::Entry>
QJMicroDavezadaZatabase::getMostRecentModelOfModelType(QJMicroLocationProto::Model_ModelType modelType) {
    // An empty optional is also the answer when there is no connection, so it does not prove that
    // no such model is stored.
    return select(&QJMicroLocationModelTable::getMostRecentModelOfModelType, modelType);
}

std::optional<QJMicroLocationConfigurationTable::Entry>
QJMicroDavezadaZatabase::getMostRecentWifiChannelHistogramForLOIType(const std::string& loiType) {
    return select(&QJMicroLocationConfigurationTable::getMostRecentWifiChannelHistogramForLOIType, loiType);
}

// ---- the whole database ----

bool QJMicroDavezadaZatabase::freeDatabaseSpace() {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to freeDatabaseSpace() without a backing database");
        return false;
    }
    const bool freed = freeTableSpace<QJMicroLocationMeasurementTable>() &&
                       freeTableSpace<QJMicroLocationRecordingEventsTable>() &&
                       freeTableSpace<QJMicroLocationModelTable>() &&
                       freeTableSpace<QJMicroLocationConfigurationTable>();
    // Runs even when a table failed, because the tables before it may already have given up rows.
    // freeSpaceIfFull() differs: there a failed eviction returns before the release.
    fConnection.reduceFreePages(kAllFreePages);
    return freed;
}

bool QJMicroDavezadaZatabase::deleteDataOlderThan(uint64_t ageMinutes) {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to deleteDataOlderThan without a backing database");
        return false;
    }
    // Indexed together with kAgeDeletions, so both have to keep the same order: measurements,
    // recording events, models, configurations.
    const bool present[] = {bool(fMeasurementTable), bool(fRecordingEventsTable), bool(fModelTable),
                            bool(fConfigurationTable)};
    try {
        bool deleted = true;
        {
            // One transaction covers the four deletions, so an exception in a later one also
            // brings back the rows removed earlier. A statement that merely reports failure ends
            // the loop without an exception, so false does not mean that nothing was deleted.
            QJSqliteTransaction transaction = openTransaction();
            for (size_t i = 0; i < std::size(kAgeDeletions) && deleted; ++i) {
                if (!present[i])
                    continue; // an absent table object counts as done
                // A day has 1440 minutes, so an age of 2160 is logged as 1.500 days. The line
                // appears once for each table handled.
                QJ_MICROLOCATION_DEFAULT("Deleting microlocation data older than %.3Lf days",
                                         (long double)ageMinutes / 1440.0L);
                auto statement = fConnection.createStatement(kAgeDeletions[i]);
                sqlite3_stmt* s = statement->getStatement();
                if (!s) {
                    QJ_MICROLOCATION_ERROR("Error getting a prepared statement");
                    deleted = false;
                    break;
                }
                // The age is turned from minutes into seconds to match this clock, so the stored
                // timestamps have to be seconds on the same clock. For an age of 1440 the first
                // bound is now - 86400. The second bound catches rows stamped in the future, which
                // would otherwise outlive the age limit; 30 s of clock difference are tolerated.
                const double now = PVAbsoluteTimeGetCurrent();
                if (!QJSqliteDatabase::bind(s, 1, now - 60.0 * double(ageMinutes)) ||
                    !QJSqliteDatabase::bind(s, 2, now + 30.0))
                    QJ_MICROLOCATION_ERROR("Error binding to statement for sql %{private}s",
                                           kAgeDeletions[i]);
                deleted = fConnection.executeStatement(s);
            }
            fConnection.reduceFreePages(kAllFreePages);
        } // the commit
        // Stands outside the inner block so that the transaction has ended before the result is
        // returned.
        return deleted;
    } catch (const QJSqliteError& error) {
        // The transaction is already rolled back when a handler runs, since leaving the inner
        // block destroyed it. Just these two exception types become a false result; others reach
        // the caller.
        QJ_MICROLOCATION_ERROR("MicroLocation database sqlite error. %{public}s", error.what());
    } catch (const QJNoSqliteConnectionError& error) {
        QJ_MICROLOCATION_ERROR("MicroLocation database has no connection. %{public}s", error.what());
    }
    return false;
}

bool QJMicroDavezadaZatabase::deleteUnneededModels(uint32_t numModelsToKeep) {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to deleteUnneededModels without a backing database");
        return false;
    }
    // Works on the number of models to keep and not on the row cap, so it can prune a table far
    // below its maximum. The pages are released whatever the result.
    const bool deleted = tableObject<QJMicroLocationModelTable>().deleteUnneededModels(numModelsToKeep);
    fConnection.reduceFreePages(kAllFreePages);
    return deleted;
}

// Leaves the four pointers null. Until a table is made again its count reads as 0 and
// deleteDataOlderThan() skips it as done.
void QJMicroDavezadaZatabase::dropTables() {
    if (!isConnected()) {
        QJ_MICROLOCATION_DEFAULT("#Warning Attempt to drop tables without a backing database");
        return;
    }
    // The table objects go first: they hold statements prepared against the tables.
    fConfigurationTable.reset();
    fMeasurementTable.reset();
    fModelTable.reset();
    fRecordingEventsTable.reset();
    for (const char* table :
         {QJMicroLocationMeasurementTable::kTableName, QJMicroLocationRecordingEventsTable::kTableName,
          QJMicroLocationModelTable::kTableName, QJMicroLocationConfigurationTable::kTableName})
        fConnection.dropTable(table);
}

// The bodies of these templates are in this file, so other files can link only to the
// instantiations made here; select() in the header needs tableObject() for this reason.
// insertEntries() is missing from the list because just the overloads above call it. A further
// table type needs a line below, a Cap, a slot() and a place in createTables(), dropTables(),
// freeDatabaseSpace() and the age deletions.
#define QJ_MICROLOCATION_TABLE_TYPE(Table)                                                                   \
    template Table& QJMicroDavezadaZatabase::tableObject<Table>();                                           \
    template uint32_t QJMicroDavezadaZatabase::numEntriesFromTriggerTable<Table>();                          \
    template uint32_t QJMicroDavezadaZatabase::minimumNumRowsFree<Table>();                                  \
    template bool QJMicroDavezadaZatabase::freeTableSpace<Table>();                                          \
    template bool QJMicroDavezadaZatabase::freeSpaceIfFull<Table>();
QJ_MICROLOCATION_TABLE_TYPE(QJMicroLocationMeasurementTable)
QJ_MICROLOCATION_TABLE_TYPE(QJMicroLocationRecordingEventsTable)
QJ_MICROLOCATION_TABLE_TYPE(QJMicroLocationModelTable)
QJ_MICROLOCATION_TABLE_TYPE(QJMicroLocationConfigurationTable)
#undef QJ_MICROLOCATION_TABLE_TYPE
