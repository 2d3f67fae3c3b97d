#include "Daemon/Motion/Calorimetry/QJWorkloadCalibratorRecorderDb.h"

#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"activityType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"valueAverage", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"standardDeviation", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"startTime", nullptr};
} // namespace

QJWorkloadCalibratorRecorderDb::QJWorkloadCalibratorRecorderDb(bool inMemoryOnly)
    : Base("QJWorkloadCalibratorRecorderDb", inMemoryOnly, 0, "",
           QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJWorkloadCalibratorRecorderDb::~QJWorkloadCalibratorRecorderDb() {
    detachLockStateHandler();
}

void QJWorkloadCalibratorRecorderDb::prepareSQLStatements() {
    if (!fDb || !fDb->isOpen())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

void QJWorkloadCalibratorRecorderDb::insert(const QJWorkloadCalibratorEntry& entry) {
    MutexLock hold(fMutex);
    if (isDatabaseAccessible())
        insertRecordUL(entry, false);
}

void QJWorkloadCalibratorRecorderDb::insertRecordUL(const QJWorkloadCalibratorEntry& e, bool) {
    if (QJActivityDB::runStatement(
            *fDb,
            "INSERT INTO WorkloadCalibratorHistory (activityType, valueAverage, "
            "standardDeviation, startTime) VALUES (?, ?, ?, ?)",
            {double(e.activityType), e.valueAverage, e.standardDeviation, e.startTime}))
        ++fRecordCount;
}

void QJWorkloadCalibratorRecorderDb::readRecord(sqlite3_stmt* row, QJWorkloadCalibratorEntry& e) {
    e.recordId = sqlite3_column_int(row, 0);
    e.activityType = uint32_t(sqlite3_column_int64(row, 1));
    e.valueAverage = sqlite3_column_double(row, 2);
    e.standardDeviation = sqlite3_column_double(row, 3);
    e.startTime = sqlite3_column_double(row, 4);
}

void QJWorkloadCalibratorRecorderDb::deleteRecordsBefore(double startTime) {
    MutexLock hold(fMutex);
    if (!isDatabaseAccessible())
        return;
    QJActivityDB::runStatement(*fDb, "DELETE FROM WorkloadCalibratorHistory WHERE startTime < ?",
                               {startTime});
    fRecordCount = QJActivityDB::countRows(*fDb, kTable);
}

std::vector<QJWorkloadCalibratorEntry>
QJWorkloadCalibratorRecorderDb::getRecordsByActivityType(uint32_t type, double maxDeviation) {
    MutexLock hold(fMutex);
    std::vector<QJWorkloadCalibratorEntry> out;
    if (!isDatabaseAccessible())
        return out;
    QJActivityDB::readRows(
        *fDb,
        "SELECT * FROM WorkloadCalibratorHistory WHERE activityType == ? AND standardDeviation "
        "<= ? ORDER BY startTime ASC",
        {double(type), maxDeviation}, true, [&](sqlite3_stmt* row) {
            QJWorkloadCalibratorEntry e;
            readRecord(row, e);
            out.push_back(e);
        });
    return out;
}
