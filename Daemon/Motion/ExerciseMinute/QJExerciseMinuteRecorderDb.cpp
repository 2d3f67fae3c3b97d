/*
 * Keeps one row per exercise minute in SQLite and returns to each client the rows from the last
 * one it knows. The insert and newest-row statements are prepared ahead, and other work runs as
 * one-off SQL through QJActivityDB. Methods ending in UL take no lock themselves, while the other
 * database operations lock fMutex first. fRecordCount shadows the table's row count, so whatever
 * inserts or deletes must bring it up to date. The identifier is not stored in the rows but filled
 * in from the database's UUID when a record is handed out.
 */
#include "Daemon/Motion/ExerciseMinute/QJExerciseMinuteRecorderDb.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXExerciseMinuteData.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJSilo.h"

#include <sqlite3.h>
#include <strings.h>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;

const PVLogRef& calorimetryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Calorimetry");
    return log;
}

// The column order matters: the queries use SELECT * and readRecord picks values by position. The
// null name ends the list, as the nullptr does in kIndexColumns.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"startTime", nullptr};
} // namespace

QJExerciseMinuteRecorderDb::QJExerciseMinuteRecorderDb(bool inMemoryOnly)
    : QJHistoryRecorderDb("QJExerciseMinuteRecorderDb", kTable, inMemoryOnly, calorimetryLog(),
                          "ExerciseMinute, Un-initialized DB update finished handler.") {
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJExerciseMinuteRecorderDb::~QJExerciseMinuteRecorderDb() {
    // Detached while this class's overrides still answer virtual calls; once the destructor body
    // has ended, prepareSQLStatements and the rest can no longer be reached that way.
    detachLockStateHandler();
    releaseStatements();
}

void QJExerciseMinuteRecorderDb::prepareSQLStatements() {
    // Both are emptied before the check, so a return without an open database leaves no statement
    // from an earlier one.
    fSqlInsert = {};
    fSqlMostRecent = {};
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(calorimetryLog(),
                      "ExerciseMinute, Device is locked and we are unable to open the database");
        return;
    }
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fSqlInsert = fDb->getStatement("INSERT INTO ExerciseMinuteHistory (startTime) VALUES (?)");
    fSqlMostRecent = fDb->getStatement("SELECT * FROM ExerciseMinuteHistory ORDER BY startTime DESC LIMIT 1");
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

void QJExerciseMinuteRecorderDb::setFinishedInsertHandler(std::shared_ptr<QJSilo> silo,
                                                          FinishedInsertHandler handler) {
    setFinishedInsertHandlerAt(std::move(silo), std::move(handler), __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

// Fills only what the table holds. The identifier is left as it was, so a caller that hands rows
// to clients must set it.
void QJExerciseMinuteRecorderDb::readRecord(sqlite3_stmt* row, QJExerciseMinuteData& r) {
    r.recordId = sqlite3_column_int(row, 0);
    r.startTime = sqlite3_column_double(row, 1);
}

// The flag is ignored: whether a notification goes out depends only on a handler being installed.
// A failed bind or step leaves the count unchanged and notifies nobody.
void QJExerciseMinuteRecorderDb::insertRecordUL(const QJExerciseMinuteData& record, bool) {
    if (!accessibleUL())
        return;
    auto s = fSqlInsert.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, record.startTime) ||
        fDb->step(s->getStatement()) != SQLITE_DONE)
        return;
    s.reset();
    ++fRecordCount;
    if (hasFinishedInsertHandlerUL()) {
        // The caller's record carries no row id yet, so a copy receives it. The id must be read
        // before another insert on this connection replaces it.
        QJExerciseMinuteData stored = record;
        stored.recordId = int32_t(fDb->lastInsertRowId());
        stored.identifier = fDb->getUUID().value_or("");
        notifyInsertedUL(stored);
    }
}

void QJExerciseMinuteRecorderDb::getAllRecords(std::vector<QJExerciseMinuteData>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    QJActivityDB::readRows(*fDb, "SELECT * FROM ExerciseMinuteHistory ORDER BY startTime ASC", {}, true,
                           [&](sqlite3_stmt* row) {
                               QJExerciseMinuteData r;
                               readRecord(row, r);
                               out.push_back(r);
                           });
}

int32_t QJExerciseMinuteRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    // Counts the table afresh instead of trusting fRecordCount. An empty table gives 0, so -1 can
    // only come from a database that is not accessible or from the count itself.
    return accessibleUL() ? QJActivityDB::countRows(*fDb, kTable) : -1;
}

// Makes the given record the latest in time. With rows at 100, 160 and 220 and a record at 150,
// the insert comes first, then 160 and 220 go, leaving 100 and 150. The comparison is strict, so
// the new row survives its own delete.
void QJExerciseMinuteRecorderDb::deleteRecordsAfterInsertUL(const QJExerciseMinuteData& record) {
    if (!accessibleUL())
        return;
    insertRecordUL(record, true);
    if (!QJActivityDB::runStatement(*fDb, "DELETE FROM ExerciseMinuteHistory WHERE startTime > ?",
                                    {record.startTime}))
        PVLOG_ERROR(calorimetryLog(), "ExerciseMinute, Failed to delete records");
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
    fDb->reduceFreePages(INT64_MAX);
}

// A negative value moves the rows back. All rows move by the same amount, so their order and the
// count stay as they were and fRecordCount needs no update.
void QJExerciseMinuteRecorderDb::shiftRecordsByUL(double seconds) {
    if (accessibleUL() && !QJActivityDB::runStatement(
                              *fDb, "UPDATE ExerciseMinuteHistory SET startTime = startTime + ?", {seconds}))
        PVLOG_ERROR(calorimetryLog(), "ExerciseMinute, Failed to shift records");
}

long QJExerciseMinuteRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    // Only the last rule is examined and only its age is used; rules before it have no effect.
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back())) {
        PVLOG_ERROR(calorimetryLog(), "ExerciseMinute, Failed to expire records.");
        return -1;
    }
    if (!accessibleUL())
        return -1;
    long result = -1;
    const int32_t countBefore = fRecordCount;
    fDb->beginTransaction();
    // A row exactly as old as the limit stays. With an age of 550 s, a minute that began 600 s ago
    // goes and one from 540 s ago remains.
    if (QJActivityDB::runStatement(*fDb, "DELETE FROM ExerciseMinuteHistory WHERE startTime < ?",
                                   {PVAbsoluteTimeGetCurrent() - rules.back().age})) {
        fRecordCount = QJActivityDB::countRows(*fDb, kTable);
        result = fRecordCount;
    }
    // A failed commit deleted nothing, whether SQLite left the transaction open or ended it itself.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        // Rolling back is only right while a transaction is still open. In both cases the count
        // returns to its value from before the delete.
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        fRecordCount = countBefore;
        result = -1;
    }
    fDb->reduceFreePages(INT64_MAX);
    return result;
}

int32_t QJExerciseMinuteRecorderDb::queryExerciseMinuteDataSince(QJExerciseMinuteData& mostRecent,
                                                                 std::vector<QJExerciseMinuteData>& records) {
    MutexLock hold(fMutex);
    if (!accessibleUL()) {
        PVLOG_DEFAULT(calorimetryLog(), "ExerciseMinute, DB not accessible.");
        return kResultNotAvailable;
    }
    const std::optional<std::string> identifier = fDb->getUUID();
    if (!identifier || identifier->empty()) {
        PVLOG_FAULT(calorimetryLog(), "ExerciseMinute, DB UUID un-initialized");
        return kResultGenericError;
    }
    // The client's own id is the starting point, so its newest row comes back first while it
    // exists. An id of 0 starts at the beginning.
    int64_t firstId = mostRecent.recordId;
    // The newest row is read first, whatever the identifiers say: the reset line names its id.
    QJExerciseMinuteData mru;
    const bool haveNewest = getMostRecentRecordUL(mru) == 0;
    // An empty identifier is not a mismatch, so a new client does not trigger the reset line.
    // Letter case is ignored.
    const bool otherDatabase =
        !mostRecent.identifier.empty() && strcasecmp(mostRecent.identifier.c_str(), identifier->c_str()) != 0;
    // A client at id 9 against a newest row of 3 has seen rows this table lacks. An empty table
    // gives no newest row, so the id alone then proves nothing.
    if (otherDatabase || (haveNewest && mru.recordId < mostRecent.recordId)) {
        PVLOG_DEFAULT(calorimetryLog(),
                      "ExerciseMinute, Potential DB reset / roll back, returning all records to "
                      "clients,mru.recordId,%d,"
                      "record.recordId,%d",
                      mru.recordId, mostRecent.recordId);
        firstId = 1;
    }
    // Rows are appended to the caller's vector, which is not cleared here. The limit caps one
    // answer; a client continues by asking again with the last row it received.
    QJActivityDB::readRows(*fDb, "SELECT * FROM ExerciseMinuteHistory WHERE id >= ? ORDER BY id ASC LIMIT ?",
                           {double(firstId), double(JXExerciseMinuteData::maxExerciseMinuteDataEntries)},
                           true, [&](sqlite3_stmt* row) {
                               QJExerciseMinuteData r;
                               readRecord(row, r);
                               r.identifier = *identifier;
                               records.push_back(r);
                           });
    return kResultDone;
}
