/*
 * Keeps two SQLite histories, the inputs of workouts and the estimates made from them, and hands
 * inputs on to the estimator. QJVO2MaxInputStore::add queues an input, has the cache write the
 * queue in one transaction, and then reads back what the estimator has not yet seen, so callers
 * get rows with their database ids. The public database methods take fMutex and check that the
 * database is accessible; helpers such as readUL and insertRecordUL rely on a caller that has
 * already taken the lock. Reads use SELECT * and pick values by position, which ties the column
 * tables, the inserts and the readRecord methods together.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"

#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cfloat>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;
using QJActivityDB::parseUuidText;
using QJActivityDB::uuidText;

PVLogRef calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

// The order is part of the format, as readRecord takes the values by index; a new column belongs
// at the end, before the null entry that closes the list. id is filled by the database, so for the
// others the index here equals the bind number in insertRecordUL.
constexpr CI kInputColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"uuid", QJSqliteDatabase::kColumnTypeText, false, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"mets", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"metSource", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"hr", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"hrConfidence", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"gradeType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"grade", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"gps", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"strideCal", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"workoutType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"cadence", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"pace", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"stroller", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// workoutType, cadence, pace and stroller came after the table's first form.
constexpr size_t kFirstLaterInputColumn = 11;
// Same rule as for the inputs: index here, bind number and index in readRecord agree, and the null
// entry ends the list.
constexpr CI kOutputColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"workoutType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"estimatedVo2Max", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"durationInSeconds", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"hrMax", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"hrMin", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"sessionId", QJSqliteDatabase::kColumnTypeText, false, false},
    {"variance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"filteredVo2Max", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIdIndex[] = {"id", nullptr};

// SQLite gives a null pointer for a NULL column, from which a std::string must not be built; it
// becomes an empty string.
std::string columnText(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

bool isNull(const std::array<uint8_t, 16>& u) {
    return std::all_of(u.begin(), u.end(), [](uint8_t b) { return b == 0; });
}
} // namespace

// ---- the input cache ----

QJVO2MaxInputCache::QJVO2MaxInputCache(bool inMemoryOnly)
    : Base("QJVO2MaxInputCache", inMemoryOnly, 2.56f, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    // The lock is held here because the statements work on fDb, which the other methods also use
    // under fMutex.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJVO2MaxInputCache::~QJVO2MaxInputCache() {
    // Done in this destructor, while the object is still whole: once the base's destructor runs,
    // virtual calls no longer reach this class.
    detachLockStateHandler();
}

void QJVO2MaxInputCache::prepareSQLStatements() {
    if (!fDb || !fDb->isOpen())
        return;
    if (fDb->tableExists(kTable)) {
        // Only the columns from workoutType on are offered for adding, with 0 as their value in
        // rows that are already there.
        const QJActivityDB::ColumnMigration added =
            QJActivityDB::addMissingColumns(*fDb, kTable, kInputColumns + kFirstLaterInputColumn,
                                            [](const std::string&) { return std::string(" = 0;"); });
        // The table check would drop an older table that could not be brought up to date, with its rows.
        if (added == QJActivityDB::ColumnMigration::Failed)
            return;
        bool changed = added == QJActivityDB::ColumnMigration::Changed;
        if (migrateDbConstraints(kTable, kInputColumns, kIdIndex))
            changed = true;
        if (changed)
            fDb->insertTableInfoRow(kTable);
    }
    // Reached for a new table as well as for one just brought up to date; the failed case has
    // returned above so that its rows are kept.
    fDb->createTableIfNecessary(kTable, kInputColumns, kIdIndex, false);
}

// Starts from a fresh record so that nothing of an earlier row remains. SQLite reads a NULL number
// as 0, and a session id that does not parse becomes all zeros.
void QJVO2MaxInputCache::readRecord(sqlite3_stmt* row, VO2MaxInput& in) {
    in = VO2MaxInput{};
    in.id = sqlite3_column_int64(row, 0);
    in.uuid = parseUuidText(columnText(row, 1)).value_or(Uuid{});
    in.startTime = sqlite3_column_double(row, 2);
    in.mets = float(sqlite3_column_double(row, 3));
    in.metSource = sqlite3_column_int(row, 4);
    in.hr = float(sqlite3_column_double(row, 5));
    in.hrConfidence = float(sqlite3_column_double(row, 6));
    in.gradeType = sqlite3_column_int(row, 7);
    in.grade = sqlite3_column_double(row, 8);
    in.gps = sqlite3_column_int64(row, 9) != 0;
    in.strideCal = sqlite3_column_int64(row, 10) != 0;
    in.workoutType = sqlite3_column_int(row, 11);
    in.cadence = sqlite3_column_double(row, 12);
    in.pace = sqlite3_column_double(row, 13);
    in.stroller = sqlite3_column_int64(row, 14) != 0;
}

// The caller holds the lock and has opened the transaction. A failure is logged and not returned,
// so QJVO2MaxInputStore::add tells it from the newest id, which has then not moved on.
void QJVO2MaxInputCache::insertRecordUL(const VO2MaxInput& in, bool) {
    auto s = fDb->createStatement("INSERT INTO VO2MaxInputHistory (uuid, startTime, mets, metSource, hr, "
                                  "hrConfidence, gradeType, grade, "
                                  "gps, strideCal, workoutType, cadence, pace, stroller) VALUES (?, ?, ?, ?, "
                                  "?, ?, ?, ?, ?, ?, ?, ?, ?,?)");
    sqlite3_stmt* st = s ? s->getStatement() : nullptr;
    using DB = QJSqliteDatabase;
    // The chain stops at the first bind that fails, so the statement is stepped only with all
    // fourteen values in place.
    if (!st || !DB::bind(st, 1, uuidText(in.uuid)) || !DB::bind(st, 2, in.startTime) ||
        !DB::bind(st, 3, double(in.mets)) || !DB::bind(st, 4, in.metSource) ||
        !DB::bind(st, 5, double(in.hr)) || !DB::bind(st, 6, double(in.hrConfidence)) ||
        !DB::bind(st, 7, in.gradeType) || !DB::bind(st, 8, in.grade) || !DB::bind(st, 9, int32_t(in.gps)) ||
        !DB::bind(st, 10, int32_t(in.strideCal)) || !DB::bind(st, 11, in.workoutType) ||
        !DB::bind(st, 12, in.cadence) || !DB::bind(st, 13, in.pace) ||
        !DB::bind(st, 14, int32_t(in.stroller)) || fDb->step(st) != SQLITE_DONE)
        PVLOG_ERROR(calorimetryLog(), "Unable to insert VO2Max Input record.");
}

// True means that the transaction was committed, and the caller may then empty its queue. On false
// the caller must keep the inputs, as the whole queue is offered again next time.
bool QJVO2MaxInputCache::writeInTransaction(const std::deque<VO2MaxInput>& inputs) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return false;
    fDb->beginTransaction();
    for (const VO2MaxInput& in : inputs)
        insertRecordUL(in, false);
    // A commit that fails stored none of them: they wait for the next write (a full disk).
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        // A failed commit can leave the transaction open, and the next one would then start inside
        // it; if it is already closed there is nothing to roll back.
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        return false;
    }
    return true;
}

// Needs fMutex held and an accessible database. Rows are appended to out, so a caller that wants
// only this result passes an empty vector; the return value reflects the reading, not the end of
// the transaction.
int32_t QJVO2MaxInputCache::readUL(const std::string& sql, const std::vector<double>& values,
                                   std::vector<VO2MaxInput>& out) {
    fDb->beginTransaction();
    const int rc = QJActivityDB::readRows(*fDb, sql, values, true, [&](sqlite3_stmt* row) {
        VO2MaxInput in;
        readRecord(row, in);
        out.push_back(in);
    });
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    return rc == 2 ? kResultNotAvailable : kResultDone;
}

// Appends the session's rows to out. No order is asked for in the query, so callers should not
// count on one; add takes the highest id by comparing them all.
int32_t QJVO2MaxInputCache::getEntries(const Uuid& session, std::vector<VO2MaxInput>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    const std::string text = uuidText(session);
    auto s = fDb->createStatement("SELECT * from VO2MaxInputHistory WHERE uuid = ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, text)) {
        PVLOG_ERROR(calorimetryLog(), "Unable to get entries for uuid %{public}s", text.c_str());
        return kResultNotAvailable;
    }
    // Read under the database's transaction, as every other read of the table.
    fDb->beginTransaction();
    int rc;
    while ((rc = fDb->step(s->getStatement())) == SQLITE_ROW) {
        VO2MaxInput in;
        readRecord(s->getStatement(), in);
        out.push_back(in);
    }
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    // Stepping ends with SQLITE_DONE only when the rows ran out; another code is an error, and
    // rows read before it stay in out.
    return rc == SQLITE_DONE ? kResultDone : kResultNotAvailable;
}

// The newest row of the whole table, whatever its session. An empty table counts as done and
// leaves out untouched, so the caller has to look at the id and not just at the result.
int32_t QJVO2MaxInputCache::getLatestEntry(VO2MaxInput& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return kResultNotAvailable;
    std::vector<VO2MaxInput> rows;
    const int32_t rc = readUL("SELECT * from VO2MaxInputHistory ORDER BY rowid DESC LIMIT 1", {}, rows);
    if (!rows.empty())
        out = rows.front();
    return rc;
}

int32_t QJVO2MaxInputCache::queryVO2MaxInputSince(const VO2MaxInput& query, std::vector<VO2MaxInput>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible()) {
        PVLOG_DEBUG(calorimetryLog(), "History not accessible");
        return kResultNotAvailable;
    }
    // An id of 0 stands for a client that has no record yet, and it gets the whole table.
    if (query.id == 0) {
        PVLOG_DEBUG(calorimetryLog(), "Non-existent query record, returning all records.");
        readUL("SELECT * from VO2MaxInputHistory", {}, out);
        return kResultDone;
    }
    // A client's id beyond any 32-bit row id names no row of this table.
    if (query.id < INT32_MIN || query.id > INT32_MAX) {
        PVLOG_ERROR(calorimetryLog(), "Error querying records.");
        return kResultDone;
    }
    // The row with the given id is included, so a caller that already has it asks from id + 1. Ids
    // limited to 32 bits pass through the double parameter exactly.
    readUL("SELECT * FROM VO2MaxInputHistory WHERE id >= ? ORDER BY id ASC", {double(query.id)}, out);
    return kResultDone;
}

long QJVO2MaxInputCache::aggregateRecords(const QJAggregationRules& rules) {
    return aggregateRecordsInternal(rules, PVAbsoluteTimeGetCurrent());
}

// The time is a parameter, so the cut-off does not depend on the clock in here. Only the age of
// the last rule counts: with 604800 and a now of 1000000, rows that started before 395200 go. The
// return value is 0 whether or not rows were deleted.
long QJVO2MaxInputCache::aggregateRecordsInternal(const QJAggregationRules& rules, double now) {
    MutexLock hold(fMutex);
    if (rules.empty() || !isDatabaseAccessible())
        return 0;
    if (!QJActivityDB::runStatement(*fDb, "DELETE from VO2MaxInputHistory WHERE startTime < ?",
                                    {now - rules.back().age}))
        PVLOG_ERROR(calorimetryLog(), "Unable to purge records.");
    return 0;
}

// Appends to out without clearing it, unlike the method of the same name for the estimates.
void QJVO2MaxInputCache::getAllRecords(std::vector<VO2MaxInput>& out) {
    MutexLock hold(fMutex);
    if (isDatabaseAccessible())
        readUL("SELECT * from VO2MaxInputHistory", {}, out);
}

// Takes no lock itself, so the caller must hold fMutex. An open database is enough here.
void QJVO2MaxInputCache::deleteAllRecordsUL() {
    if (fDb && fDb->isOpen())
        fDb->executeSql("DELETE FROM VO2MaxInputHistory");
}

// ---- the input store ----

std::vector<VO2MaxInput> QJVO2MaxInputStore::add(const VO2MaxInput& in) {
    // Stays empty when the input is refused or could not be written; in the second case the input
    // waits in fPending and is returned by a later call.
    std::vector<VO2MaxInput> result;
    if (in.workoutType == 0 || in.workoutType == 26 || isNull(in.uuid))
        return result;
    // A new session starts with nothing loaded, so its first successful write reads back all its
    // rows. A store created in the middle of a workout thereby also returns the inputs saved
    // before it existed.
    if (in.uuid != fSessionId) {
        fSessionLoaded = false;
        fSessionId = in.uuid;
        fLastReturnedId = 0;
    }
    // Makes room before adding, so the queue never exceeds kPendingLimit; when writing fails for
    // long, the oldest inputs are the ones lost.
    if (fPending.size() > kPendingLimit - 1)
        fPending.pop_front();
    fPending.push_back(in);
    if (!fCache || !fCache->writeInTransaction(fPending))
        return result;
    // Taken before the queue is emptied: more than one means that earlier inputs had been waiting.
    const size_t written = fPending.size();
    fPending.clear();
    int32_t rc;
    if (fSessionLoaded) {
        VO2MaxInput latest;
        rc = fCache->getLatestEntry(latest);
        // A newest row the estimator already has means this insert failed: it is not handed back twice.
        if (rc == QJVO2MaxInputCache::kResultDone && latest.id > fLastReturnedId) {
            // Inputs that waited while the table could not be written are as new to the estimator as the
            // one just added.
            if (written > 1 && latest.id > fLastReturnedId + 1) {
                // If id 10 was returned last and three inputs were written as 11 to 13, the newest
                // is 13 and the query starts at 11. The session check is needed because the queue
                // may still hold inputs of the session before.
                VO2MaxInput from;
                from.id = fLastReturnedId + 1;
                std::vector<VO2MaxInput> rows;
                fCache->queryVO2MaxInputSince(from, rows);
                for (const VO2MaxInput& row : rows)
                    if (row.uuid == fSessionId && row.id > fLastReturnedId && row.id <= latest.id)
                        result.push_back(row);
            }
            // Covers the usual case of a single new row, and also a query that did not bring the
            // newest one; the comparison keeps it from being added twice.
            if (result.empty() || result.back().id != latest.id)
                result.push_back(latest);
            fLastReturnedId = latest.id;
        }
    } else {
        // If this read fails the session stays unloaded, so the next successful write reads it
        // again from the start.
        rc = fCache->getEntries(fSessionId, result);
        fSessionLoaded = rc == QJVO2MaxInputCache::kResultDone;
        // The highest id is searched for because the rows come in no promised order; later calls
        // return only rows above it.
        for (const VO2MaxInput& row : result)
            fLastReturnedId = std::max(fLastReturnedId, row.id);
    }
    if (rc != QJVO2MaxInputCache::kResultDone)
        PVLOG_ERROR(calorimetryLog(), "failed to write VO2MaxInput entry, error %d", int(rc));
    return result;
}

// The last rule's age is what counts in the cache, here seven days; without a cache there is
// nothing to delete and the result is 0.
long QJVO2MaxInputStore::aggregateRecords() {
    return fCache ? fCache->aggregateRecords({{604800, DBL_MAX}}) : 0;
}

// ---- the estimates ----

QJVO2MaxOutputRecorderDb::QJVO2MaxOutputRecorderDb(bool inMemoryOnly)
    : Base("VO2MaxHistory", inMemoryOnly, 30.0f, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJVO2MaxOutputRecorderDb::~QJVO2MaxOutputRecorderDb() {
    detachLockStateHandler();
}

// Unlike the input table, this one goes through no migration step first.
void QJVO2MaxOutputRecorderDb::prepareSQLStatements() {
    if (fDb && fDb->isOpen())
        fDb->createTableIfNecessary(kTable, kOutputColumns, kIdIndex, false);
}

// Fields are taken by position as in the input cache. dbUuid is no column of the row: it is the id
// of the database itself, the same for every row, and all zeros when there is none.
void QJVO2MaxOutputRecorderDb::readRecord(sqlite3_stmt* row, VO2MaxOutput& r) {
    r = VO2MaxOutput{};
    r.id = sqlite3_column_int(row, 0);
    r.startTime = sqlite3_column_double(row, 1);
    r.workoutType = sqlite3_column_int(row, 2);
    r.estimatedVo2Max = sqlite3_column_double(row, 3);
    r.durationInSeconds = sqlite3_column_double(row, 4);
    r.hrMax = sqlite3_column_double(row, 5);
    r.hrMin = sqlite3_column_double(row, 6);
    r.sessionId = parseUuidText(columnText(row, 7)).value_or(std::array<uint8_t, 16>{});
    r.variance = sqlite3_column_double(row, 8);
    r.filteredVo2Max = sqlite3_column_double(row, 9);
    r.dbUuid = parseUuidText(fDb->getUUID().value_or("")).value_or(std::array<uint8_t, 16>{});
}

// id is left for the database to give, and dbUuid is not stored since readRecord fills it in. The
// step runs only when all nine values were bound.
void QJVO2MaxOutputRecorderDb::insertRecordUL(const VO2MaxOutput& r, bool) {
    if (!isDatabaseAccessible())
        return;
    auto s = fDb->createStatement("INSERT INTO VO2MaxHistory (startTime, workoutType, estimatedVo2Max, "
                                  "durationInSeconds, hrMax, hrMin, "
                                  "sessionId, variance, filteredVo2Max) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
    sqlite3_stmt* st = s ? s->getStatement() : nullptr;
    using DB = QJSqliteDatabase;
    if (st && DB::bind(st, 1, r.startTime) && DB::bind(st, 2, r.workoutType) &&
        DB::bind(st, 3, r.estimatedVo2Max) && DB::bind(st, 4, r.durationInSeconds) &&
        DB::bind(st, 5, r.hrMax) && DB::bind(st, 6, r.hrMin) && DB::bind(st, 7, uuidText(r.sessionId)) &&
        DB::bind(st, 8, r.variance) && DB::bind(st, 9, r.filteredVo2Max))
        fDb->step(st);
}

long QJVO2MaxOutputRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    return Base::aggregateRecords(rules);
}

// Returns the rows in the order they were stored, which the estimator needs to put its new
// estimate last. out is cleared only once the database is known to be accessible; otherwise it
// keeps its old content.
void QJVO2MaxOutputRecorderDb::getAllRecords(std::vector<VO2MaxOutput>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    out.clear();
    fDb->beginTransaction();
    QJActivityDB::readRows(*fDb, "SELECT * from VO2MaxHistory ORDER BY id ASC", {}, true,
                           [&](sqlite3_stmt* row) {
                               VO2MaxOutput r;
                               readRecord(row, r);
                               out.push_back(r);
                           });
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
}

// The caller must hold fMutex. Most recent goes by startTime and not by id, so a row stored later
// with an earlier time is not chosen. The 2 is the same code that readUL takes from readRows as
// not available.
int QJVO2MaxOutputRecorderDb::getMostRecentRecordUL(VO2MaxOutput& out) {
    if (!isDatabaseAccessible())
        return 2;
    return QJActivityDB::readRows(*fDb, "SELECT * FROM VO2MaxHistory ORDER BY startTime DESC LIMIT 1", {},
                                  false, [&](sqlite3_stmt* row) { readRecord(row, out); });
}
