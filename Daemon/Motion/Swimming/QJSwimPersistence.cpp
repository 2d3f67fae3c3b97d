/*
 * Keeps swim records and stroke distributions in two SQLite tables and reads them back. Queries
 * take fMutex, check that the database is accessible, and read inside a transaction. Each swim
 * record read is stamped with the id of the database it came from; when a client sends such a
 * record back, querySince compares that id with the current one to decide whether the row id still
 * means anything. A result of done can come with no rows, so callers look at the output as well as
 * the code.
 */
#include "Daemon/Motion/Swimming/QJSwimPersistence.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;

PVLogRef swimLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Swimming");
    return log;
}

// The order is a contract: readRecord reads by position, from id at 0 to segment at 12. SQLite
// adds new columns at the end of a table, so a new one belongs just before the null entry that
// ends the list; anywhere else, SELECT * on a migrated table would give a different order from a
// fresh one.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"uuid", QJSqliteDatabase::kColumnTypeText, false, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"endTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"pace", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"distance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"poolLength", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"entryType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"style", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"numberOfStrokes", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"totalLaps", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"segment", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// "segment" came after the table's first form.
constexpr size_t kSegmentColumn = 12;
// getDistributions reads these by position too, from loiUuid at 1 to uuid at 12, so moving an
// entry means changing the indexes there.
constexpr CI kDistributionColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"loiUuid", QJSqliteDatabase::kColumnTypeText, false, false},
    {"poolLength", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"style", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"mean", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"median", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"min", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"max", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"stddev", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"samples", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"prctile10", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"prctile90", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"uuid", QJSqliteDatabase::kColumnTypeText, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// Shared by both tables, each of which has an id column; the null ends the list.
const char* kIndexColumns[] = {"id", nullptr};

// SQLite returns a null pointer for an SQL NULL, from which a std::string must not be built. The
// copy is needed as well, because SQLite's text does not outlive the next step of the statement.
std::string columnText(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Also true for the Uuid{} that stands in when stored text does not parse, so an unreadable id and
// an unset one are treated alike.
bool isZero(const QJSwimPersistence::Uuid& uuid) {
    return std::all_of(uuid.begin(), uuid.end(), [](uint8_t b) { return b == 0; });
}

} // namespace

std::string QJSwimPersistence::uuidString(const Uuid& u) {
    return QJActivityDB::uuidText(u);
}

std::optional<QJSwimPersistence::Uuid> QJSwimPersistence::parseUuid(const std::string& text) {
    return QJActivityDB::parseUuidText(text);
}

QJSwimPersistence::QJSwimPersistence(bool inMemoryOnly)
    : Base("QJSwimPersistence", inMemoryOnly, 30.0f, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    // Virtual calls made while the base constructor runs do not reach this class's overrides, so
    // the tables are prepared here.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJSwimPersistence::~QJSwimPersistence() {
    // Done in this destructor, while the overrides still exist: a lock-state callback arriving
    // after it would find only the base part of the object.
    detachLockStateHandler();
}

// ---- schema ----

bool QJSwimPersistence::alterTableIfNecessaryUL() {
    // With no table there is nothing to migrate, and true lets the caller create it in its present
    // form.
    if (!fDb->tableExists(kTable))
        return true;
    // The pointer starts at the segment entry, so only that column, up to the null entry, is
    // checked for and added. The lambda gives the same zero text whatever the column's name.
    const QJActivityDB::ColumnMigration added = QJActivityDB::addMissingColumns(
        *fDb, kTable, kColumns + kSegmentColumn, [](const std::string&) { return std::string(" = 0;"); });
    if (added == QJActivityDB::ColumnMigration::Failed)
        return false;
    bool changed = added == QJActivityDB::ColumnMigration::Changed;
    if (migrateDbConstraints(kTable, kColumns, kIndexColumns))
        changed = true;
    // Written only when columns or constraints really changed, not at each start.
    if (changed)
        fDb->insertTableInfoRow(kTable);
    return true;
}

void QJSwimPersistence::prepareSQLStatements() {
    // The constructor calls this without knowing whether the database opened.
    if (!fDb || !fDb->isOpen())
        return;
    // The table check would drop an older table that could not be brought up to date, with its rows.
    if (alterTableIfNecessaryUL())
        fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    // Does not depend on the history migration: distributions can be stored even when the older
    // swim table had to be left alone.
    fDb->createTableIfNecessary(kDistributionTable, kDistributionColumns, kIndexColumns, false);
}

// A missing or unreadable database id becomes all zeros. querySince then finds no match for any
// record and answers with the whole table, which costs more but misses nothing.
QJSwimPersistence::Uuid QJSwimPersistence::databaseUuidUL() {
    return parseUuid(fDb->getUUID().value_or("")).value_or(Uuid{});
}

// ---- swim records ----

void QJSwimPersistence::readRecord(sqlite3_stmt* row, QJSwimEntry& e) {
    // Clears what a reused entry held before. dbUuid has no column, so callers must set it after
    // this call, not before.
    e = QJSwimEntry{};
    e.id = uint64_t(sqlite3_column_int64(row, 0));
    e.uuid = parseUuid(columnText(row, 1)).value_or(Uuid{});
    e.startTime = sqlite3_column_double(row, 2);
    e.endTime = sqlite3_column_double(row, 3);
    e.timestamp = sqlite3_column_double(row, 4);
    e.pace = sqlite3_column_double(row, 5);
    e.distance = sqlite3_column_double(row, 6);
    e.poolLength = sqlite3_column_double(row, 7);
    e.entryType = sqlite3_column_int(row, 8);
    e.style = sqlite3_column_int(row, 9);
    e.numberOfStrokes = sqlite3_column_int(row, 10);
    e.totalLaps = sqlite3_column_int(row, 11);
    e.segment = sqlite3_column_int(row, 12);
}

// The id is not among the columns, so the database assigns it. Parameters count from 1 and columns
// from 0, but as id takes column 0, both numberings agree: uuid is 1 and segment 12.
void QJSwimPersistence::insertRecordUL(const QJSwimEntry& e, bool) {
    auto s = fDb->createStatement(
        "INSERT INTO SwimHistory (uuid, startTime, endTime, timestamp, pace, distance, poolLength, "
        "entryType, "
        "style, numberOfStrokes, totalLaps, segment) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* st = s ? s->getStatement() : nullptr;
    using DB = QJSqliteDatabase;
    // The chain stops at the first bind that fails, before the step, so a partly bound row is
    // never inserted. A failure is only logged; the caller is not told.
    if (!st || !DB::bind(st, 1, uuidString(e.uuid)) || !DB::bind(st, 2, e.startTime) ||
        !DB::bind(st, 3, e.endTime) || !DB::bind(st, 4, e.timestamp) || !DB::bind(st, 5, e.pace) ||
        !DB::bind(st, 6, e.distance) || !DB::bind(st, 7, e.poolLength) || !DB::bind(st, 8, e.entryType) ||
        !DB::bind(st, 9, e.style) || !DB::bind(st, 10, e.numberOfStrokes) || !DB::bind(st, 11, e.totalLaps) ||
        !DB::bind(st, 12, e.segment) || fDb->step(st) != SQLITE_DONE)
        PVLOG_ERROR(swimLog(), "QJSwimPersistance, unable to insert swim record.");
}

void QJSwimPersistence::insertEntries(const std::vector<QJSwimEntry>& entries) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    fDb->beginTransaction();
    // A record that fails does not stop the others, so a batch may be stored in part.
    for (const QJSwimEntry& e : entries)
        insertRecordUL(e, false);
    // If the commit failed and left the transaction open, it is rolled back; otherwise later work
    // would land inside it.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
}

int32_t QJSwimPersistence::readEntriesUL(const std::string& sql, const std::vector<double>& values,
                                         std::vector<QJSwimEntry>& out) {
    // Read once ahead of the transaction, as it is the same for all rows.
    const Uuid database = databaseUuidUL();
    fDb->beginTransaction();
    const int rc = QJActivityDB::readRows(*fDb, sql, values, true, [&](sqlite3_stmt* row) {
        QJSwimEntry e;
        readRecord(row, e);
        e.dbUuid = database;
        // Rows are appended; what the caller already had in out stays in front.
        out.push_back(e);
    });
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    return rc;
}

int32_t QJSwimPersistence::getMostRecentEntry(QJSwimEntry& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    std::vector<QJSwimEntry> rows;
    readEntriesUL("SELECT * from SwimHistory ORDER BY rowid DESC LIMIT 1", {}, rows);
    // An empty table leaves out untouched and still gives kResultDone, so callers tell the cases
    // apart by the entry itself, as queryUsingRecord does by its id.
    if (!rows.empty())
        out = rows.front();
    return kResultDone;
}

int32_t QJSwimPersistence::getEntries(int32_t count, std::vector<QJSwimEntry>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    // Marks where this answer begins, as out may already hold entries.
    const size_t first = out.size();
    // A result of 2 counts as a failure only when no row was added; rows that did arrive are still
    // returned. SQLite takes a negative limit as no limit.
    if (readEntriesUL("SELECT * from SwimHistory ORDER by rowid DESC limit ?", {double(count)}, out) == 2 &&
        out.size() == first) {
        PVLOG_ERROR(swimLog(), "QJSwimPersistence,getEntries,unable to get entries,numberOfRecords,%d",
                    count);
        return kResultNotAvailable;
    }
    // The query takes the newest rows first, and only the new part is turned round. With two
    // entries already in out and a count of 3, rows 9, 8, 7 become 7, 8, 9 behind those two.
    std::reverse(out.begin() + std::ptrdiff_t(first), out.end());
    return kResultDone;
}

int32_t QJSwimPersistence::getEntries(const Uuid& session, std::vector<QJSwimEntry>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    const std::string text = uuidString(session);
    // Steps its own statement because readEntriesUL binds numbers only, and the session id is
    // text.
    auto s = fDb->createStatement("SELECT * from SwimHistory WHERE uuid = ? ORDER BY id ASC");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, text)) {
        PVLOG_ERROR(swimLog(), "QJSwimPersistence,unable to get entries for uuid %{public}s", text.c_str());
        return kResultNotAvailable;
    }
    const Uuid database = databaseUuidUL();
    fDb->beginTransaction();
    while (fDb->step(s->getStatement()) == SQLITE_ROW) {
        QJSwimEntry e;
        readRecord(s->getStatement(), e);
        e.dbUuid = database;
        out.push_back(e);
    }
    // Lets go of the statement before the transaction ends, so no read is still open at the
    // commit.
    s.reset();
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    return kResultDone;
}

// Nothing is returned to tell an inaccessible database from an empty table, and the query sets no
// order.
void QJSwimPersistence::getAllRecords(std::vector<QJSwimEntry>& out) {
    MutexLock hold(fMutex);
    if (isDatabaseAccessible())
        readEntriesUL("SELECT * from SwimHistory", {}, out);
}

int32_t QJSwimPersistence::querySince(const QJSwimEntry& record, std::vector<QJSwimEntry>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    // Row ids mean something only within the database that gave them. If it was made anew, id 40
    // may now be another swim, so a record with no database id or a different one gets the full
    // history.
    if (isZero(record.dbUuid) || record.dbUuid != databaseUuidUL()) {
        readEntriesUL("SELECT * from SwimHistory", {}, out);
        return kResultDone;
    }
    // Ids are below 2^53 in any table this daemon writes, so the double carries them exactly; one beyond
    // is no row of this table.
    if (record.id > (uint64_t(1) << 53)) {
        PVLOG_ERROR(swimLog(), "QJSwimPersistence, querySince, failed to bind id in query, %{public}llu",
                    static_cast<unsigned long long>(record.id));
        return kResultInvalidParameter;
    }
    // The comparison includes the record itself: a client holding id 40 gets row 40 again along
    // with 41 and 42, and must expect the repeat.
    readEntriesUL("SELECT * from SwimHistory WHERE id >= ?", {double(record.id)}, out);
    return kResultDone;
}

int32_t QJSwimPersistence::queryUsingRecord(const QJSwimEntry& record, std::vector<QJSwimEntry>& out) {
    // Held across getEntries, querySince and getMostRecentEntry, which lock it again, so fMutex
    // has to allow re-entry by the same thread.
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    // A session id without a database id asks for that session alone, not for everything since a
    // row.
    if (isZero(record.dbUuid) && !isZero(record.uuid))
        return getEntries(record.uuid, out);
    const size_t first = out.size();
    const int32_t rc = querySince(record, out);
    // Errors and answers with rows end here. What remains is a good query that found nothing, for
    // example when the client holds id 40 and the newest row left is 35; it is then sent row 35.
    if (rc != kResultDone || out.size() > first)
        return rc;
    QJSwimEntry newest; // id 0 is no row: ids start at 1
    getMostRecentEntry(newest);
    // Still 0 when the table is empty, and the answer then stays empty.
    if (newest.id != 0) {
        newest.dbUuid = databaseUuidUL();
        out.push_back(newest);
    }
    return kResultDone;
}

long QJSwimPersistence::aggregateRecords(const QJAggregationRules& rules) {
    // The cutoff is taken from this clock, so startTime has to be on the same one.
    return aggregateRecordsInternal(rules, PVAbsoluteTimeGetCurrent());
}

long QJSwimPersistence::aggregateRecordsInternal(const QJAggregationRules& rules, double now) {
    MutexLock hold(fMutex);
    // The empty check also protects rules.back(), which is undefined on an empty list.
    if (rules.empty() || !isDatabaseAccessible())
        return 0;
    // Only the last rule's age is used, so the order of the rules matters; nothing is merged, old
    // rows are just deleted. With now at 1000000 and an age of 86400, rows starting before 913600
    // go and one at exactly 913600 stays.
    if (!QJActivityDB::runStatement(*fDb, "DELETE from SwimHistory WHERE startTime < ?",
                                    {now - rules.back().age}))
        PVLOG_ERROR(swimLog(), "QJSwimPersistence, aggregateRecordsInternal, unable to purge records.");
    // The same 0 whether or not rows were deleted.
    return 0;
}

int32_t QJSwimPersistence::getNumberOfRecords() {
    MutexLock hold(fMutex);
    // -1 keeps an inaccessible database apart from an empty table, which counts 0.
    return isDatabaseAccessible() ? QJActivityDB::countRows(*fDb, kTable) : -1;
}

// Takes no lock itself; the caller must hold fMutex.
void QJSwimPersistence::deleteAllRecordsUL() {
    if (fDb && fDb->isOpen())
        fDb->executeSql("DELETE FROM SwimHistory");
}

// ---- distributions ----

bool QJSwimPersistence::insertDistribution(const QJSwimStrokesPerTurnDistribution& d) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return false;
    fDb->beginTransaction();
    bool ok = false;
    {
        // The inner scope destroys the statement before endTransaction, as the reset does in the
        // session query.
        auto s =
            fDb->createStatement("INSERT INTO SwimDistributions (loiUuid, poolLength, style, mean, median, "
                                 "min, max, stddev, samples, prctile10, prctile90, uuid) VALUES (?, ?, ?, ?, "
                                 "?, ?, ?, ?, ?, ?, ?, ?)");
        sqlite3_stmt* st = s ? s->getStatement() : nullptr;
        using DB = QJSqliteDatabase;
        ok = st && DB::bind(st, 1, uuidString(d.loiUuid)) && DB::bind(st, 2, d.poolLength) &&
             DB::bind(st, 3, d.style) && DB::bind(st, 4, d.mean) && DB::bind(st, 5, d.median) &&
             DB::bind(st, 6, d.min) && DB::bind(st, 7, d.max) && DB::bind(st, 8, d.stddev) &&
             DB::bind(st, 9, d.samples) && DB::bind(st, 10, d.prctile10) && DB::bind(st, 11, d.prctile90) &&
             DB::bind(st, 12, uuidString(d.uuid)) && fDb->step(st) == SQLITE_DONE;
    }
    // Success needs both the insert and the commit; a row that was stepped but not committed must
    // not be reported as stored.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        ok = false;
    }
    if (!ok)
        PVLOG_ERROR(swimLog(), "Unable to persist swim distribution");
    return ok;
}

void QJSwimPersistence::storeDistribution(const QJSwimStrokesPerTurnDistribution& d) {
    // Purges only after a successful insert, so a failed one does not cost old rows.
    if (insertDistribution(d))
        purgeDistributions(100, 75);
}

void QJSwimPersistence::purgeDistributions(int32_t maxRecords, int32_t recordsToRetain) {
    // With equal values the purge would remove nothing at the limit: 100 rows with ids 1 to 100
    // and 100 to retain gives id <= 0.
    PV_ASSERT_MSG(recordsToRetain < maxRecords, "recordsToRetain < maxRecords");
    MutexLock hold(fMutex);
    // A failed count is -1, which is below the limit, so nothing is deleted on a count that could
    // not be read.
    if (!isDatabaseAccessible() || countDistributions() < maxRecords)
        return;
    // Works on ids, not on a row count. With ids 1 to 100 and 75 to retain, the bound is 25, so 1
    // to 25 go and 26 to 100 stay. Where ids have gaps, fewer than 75 rows remain.
    if (!QJActivityDB::runStatement(
            *fDb, "DELETE From SwimDistributions WHERE id <= (SELECT MAX(id) From SwimDistributions) - ?",
            {double(recordsToRetain)}))
        PVLOG_ERROR(swimLog(), "Unable to purge old records.");
}

// Locks for itself, though purgeDistributions already holds the mutex when it calls this.
int32_t QJSwimPersistence::countDistributions() {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return -1;
    const int32_t count = QJActivityDB::countRows(*fDb, kDistributionTable);
    if (count < 0)
        PVLOG_ERROR(swimLog(), "Unable to get the number of distributions");
    return count;
}

std::vector<QJSwimStrokesPerTurnDistribution> QJSwimPersistence::getDistributions() {
    MutexLock hold(fMutex);
    std::vector<QJSwimStrokesPerTurnDistribution> out;
    if (!isDatabaseAccessible())
        return out;
    fDb->beginTransaction();
    QJActivityDB::readRows(
        *fDb, "SELECT * FROM SwimDistributions ORDER BY id DESC", {}, true, [&](sqlite3_stmt* row) {
            // Column 0, the row id, is not read, since the distribution built here does not carry
            // it.
            QJSwimStrokesPerTurnDistribution d;
            d.loiUuid = parseUuid(columnText(row, 1)).value_or(Uuid{});
            d.poolLength = sqlite3_column_double(row, 2);
            d.style = sqlite3_column_int(row, 3);
            d.mean = sqlite3_column_double(row, 4);
            d.median = sqlite3_column_double(row, 5);
            d.min = sqlite3_column_double(row, 6);
            d.max = sqlite3_column_double(row, 7);
            d.stddev = sqlite3_column_double(row, 8);
            d.samples = sqlite3_column_int(row, 9);
            d.prctile10 = sqlite3_column_double(row, 10);
            d.prctile90 = sqlite3_column_double(row, 11);
            d.uuid = parseUuid(columnText(row, 12)).value_or(Uuid{});
            // Per-style values exist for styles 0 to 5 only: a row of any other style is damage.
            if (d.style < kQJSwimStyleUnknown || d.style > kQJSwimStyleMixed) {
                PVLOG_ERROR(swimLog(), "Skipping a swim distribution of unknown style %d", int(d.style));
                // Leaves only the callback for this row; the rows after it are still read.
                return;
            }
            out.push_back(d);
        });
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    return out;
}

void QJSwimPersistence::deleteAllDistributions() {
    MutexLock hold(fMutex);
    // An inaccessible database is passed over silently; only a failed delete is logged.
    if (isDatabaseAccessible() && !fDb->executeSql("DELETE FROM SwimDistributions"))
        PVLOG_ERROR(swimLog(), "Unable to delete all distributions!");
}
