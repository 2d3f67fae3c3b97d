/*
 * Stores the results of workload fits in one SQLite table and reads them back by activity type and
 * spread. The hooks whose names end in UL leave the locking to their caller, while the
 * calibrator's operations take fMutex themselves; both kinds check that the database is accessible
 * before they touch it. Statements without results go through run, and rows come back through
 * readRecord, which depends on the column order set in kColumns.
 */
#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"

#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;
using QJActivityDB::motionLog;

// The order is fixed: the queries that read entries select * and readRecord takes the columns by
// position. The entry with a null name ends the list.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"activityType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"valueAverage", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"standardDeviation", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"activityType", "startTime", nullptr};
} // namespace

QJWorkloadCalibratorRecorderDb::QJWorkloadCalibratorRecorderDb(bool inMemoryOnly)
    : QJHistoryRecorderDb("QJWorkloadCalibratorRecorderDb", kTable, inMemoryOnly, motionLog(), nullptr) {
    // The virtual call resolves to this class's version while this constructor runs; the base
    // constructor could not reach it.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJWorkloadCalibratorRecorderDb::~QJWorkloadCalibratorRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
}

void QJWorkloadCalibratorRecorderDb::prepareSQLStatements() {
    // While the database is closed neither the table nor the count is set up, so both need another
    // call once it opens.
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(motionLog(), "Device is locked and we are unable to open the database.");
        return;
    }
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

// All parameters travel as doubles, which hold every uint32_t exactly, so an activityType of 2065
// still matches its row. fDb is dereferenced here; callers test isDatabaseAccessible first.
bool QJWorkloadCalibratorRecorderDb::run(const char* sql, const std::vector<double>& values) {
    return QJActivityDB::runStatement(*fDb, sql, values);
}

void QJWorkloadCalibratorRecorderDb::readRecord(sqlite3_stmt* row, QJWorkloadCalibratorEntry& e) {
    e.recordId = sqlite3_column_int(row, 0);
    e.activityType = uint32_t(sqlite3_column_int64(row, 1));
    e.valueAverage = sqlite3_column_double(row, 2);
    e.standardDeviation = sqlite3_column_double(row, 3);
    e.startTime = sqlite3_column_double(row, 4);
}

// ---- the template's hooks ----

void QJWorkloadCalibratorRecorderDb::insertRecordUL(const QJWorkloadCalibratorEntry& e, bool) {
    if (!isDatabaseAccessible())
        return;
    PVLOG_DEFAULT(motionLog(), "WorkloadCalibratorDb (%d,%f,%f,%f).", int(e.activityType), e.valueAverage,
                  e.standardDeviation, e.startTime);
    if (!run("INSERT INTO WorkloadCalibratorHistory (activityType, valueAverage, standardDeviation, "
             "startTime) "
             "VALUES (?, ?, ?, ?)",
             {double(e.activityType), e.valueAverage, e.standardDeviation, e.startTime}))
        return;
    ++fRecordCount;
    if (hasFinishedInsertHandlerUL()) {
        QJWorkloadCalibratorEntry stored = e;
        stored.recordId = int32_t(fDb->lastInsertRowId());
        notifyInsertedUL(stored);
    }
}

void QJWorkloadCalibratorRecorderDb::getAllRecords(std::vector<QJWorkloadCalibratorEntry>& out) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    QJActivityDB::readRows(*fDb, "SELECT * FROM WorkloadCalibratorHistory ORDER BY startTime ASC", {}, true,
                           [&](sqlite3_stmt* row) {
                               QJWorkloadCalibratorEntry e;
                               readRecord(row, e);
                               out.push_back(e);
                           });
}

void QJWorkloadCalibratorRecorderDb::deleteAllRecordsUL() {
    if (!isDatabaseAccessible())
        return;
    run("DELETE FROM WorkloadCalibratorHistory", {});
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = 0;
}

void QJWorkloadCalibratorRecorderDb::deleteRecordsAfterInsertUL(const QJWorkloadCalibratorEntry& e) {
    if (!isDatabaseAccessible())
        return;
    insertRecordUL(e, true);
    // The strict comparison spares the record just inserted and others with its start: with rows
    // at 100, 200 and 300, inserting 200 removes only 300.
    if (!run("DELETE FROM WorkloadCalibratorHistory WHERE startTime > ?", {e.startTime}))
        PVLOG_ERROR(motionLog(), "Failed to delete records.");
    fRecordCount = getNumberOfRecords();
    fDb->reduceFreePages(INT64_MAX);
}

void QJWorkloadCalibratorRecorderDb::shiftRecordsByUL(double seconds) {
    if (isDatabaseAccessible() &&
        !run("UPDATE WorkloadCalibratorHistory SET startTime = startTime + ?", {seconds}))
        PVLOG_ERROR(motionLog(), "Failed to shift records.");
}

int QJWorkloadCalibratorRecorderDb::getMostRecentRecordUL(QJWorkloadCalibratorEntry& out) {
    // The result is 2 when the database cannot be used, else the outcome of readRows; out is
    // written only if a row is read.
    if (!isDatabaseAccessible())
        return 2;
    return QJActivityDB::readRows(*fDb,
                                  "SELECT * FROM WorkloadCalibratorHistory ORDER BY startTime DESC LIMIT 1",
                                  {}, false, [&](sqlite3_stmt* row) { readRecord(row, out); });
}

int32_t QJWorkloadCalibratorRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    // -1 tells an inaccessible database from an empty table, which gives 0.
    return isDatabaseAccessible() ? QJActivityDB::countRows(*fDb, kTable) : -1;
}

// ---- the calibrator's operations ----

bool QJWorkloadCalibratorRecorderDb::insertRecord(const QJWorkloadCalibratorEntry& e) {
    // The result tells the calibrator whether the row exists, and so whether it may keep the start
    // time for later updates.
    MutexLock hold(fMutex);
    return isDatabaseAccessible() &&
           run("INSERT INTO WorkloadCalibratorHistory (activityType, valueAverage, standardDeviation, "
               "startTime) "
               "VALUES (?, ?, ?, ?)",
               {double(e.activityType), e.valueAverage, e.standardDeviation, e.startTime});
}

bool QJWorkloadCalibratorRecorderDb::isAccessible() {
    MutexLock hold(fMutex);
    // The answer can be outdated once the mutex is released, which is why each operation tests
    // again for itself.
    return isDatabaseAccessible();
}

void QJWorkloadCalibratorRecorderDb::deleteRecordsBefore(double startTime) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    // Applies to all activity types; a row that starts exactly at the boundary stays.
    if (!run("DELETE FROM WorkloadCalibratorHistory WHERE startTime < ?", {startTime})) {
        PVLOG_ERROR(motionLog(), "Failed to delete records");
        return;
    }
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

void QJWorkloadCalibratorRecorderDb::getRecordsForActivityType(std::vector<QJWorkloadCalibratorEntry>& out,
                                                               uint32_t type, double maxDeviation) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    QJActivityDB::readRows(
        *fDb,
        "SELECT * FROM WorkloadCalibratorHistory WHERE activityType == ? AND standardDeviation "
        "<= ? ORDER BY startTime ASC",
        {double(type), maxDeviation}, true, [&](sqlite3_stmt* row) {
            QJWorkloadCalibratorEntry e;
            readRecord(row, e);
            out.push_back(e);
        });
}

// Rows are ranked by id, not by startTime. Keeping 2 of type 2065 with ids 3, 7 and 9 beside a
// 2048 row with id 8 deletes only 3; without the outer type condition, 8 would go as well. The
// keep count is passed as a double, which SQLite accepts for LIMIT when it is a whole number.
void QJWorkloadCalibratorRecorderDb::trimRecordsForActivityType(int32_t keepCount, uint32_t type) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    // The newest rows are chosen among the type's own: chosen among all rows, newer rows of other types
    // would push the type's newest out.
    run("DELETE FROM WorkloadCalibratorHistory WHERE id not in (SELECT id FROM WorkloadCalibratorHistory "
        "WHERE "
        "activityType = ? ORDER BY id DESC LIMIT ?) AND activityType = ?",
        {double(type), double(keepCount), double(type)});
    fDb->reduceFreePages(INT64_MAX);
}

void QJWorkloadCalibratorRecorderDb::updateRecord(const QJWorkloadCalibratorEntry& e) {
    MutexLock hold(fMutex);
    // Matches by exact equality, so startTime must be the very value that was inserted; if no row
    // matches, nothing changes.
    if (isDatabaseAccessible())
        run("UPDATE WorkloadCalibratorHistory SET valueAverage= ?, standardDeviation= ? WHERE startTime = ? "
            "AND "
            "activityType = ?",
            {e.valueAverage, e.standardDeviation, e.startTime, double(e.activityType)});
}
