/*
 * Maps one ParkinsonsResult to one SQLite row and back, on top of the recorder template that holds
 * the database and the mutex. The constructor prepares the table, inserts name their columns and
 * leave the id to SQLite, and reads go by column position. The column table, the insert's column
 * list with its values and the read indexes therefore have to change together.
 */
#include "Daemon/Motion/HealthAssessment/QJParkinsonsResultRecorderDb.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;
// The order matters: readRecord takes startTime from position 1 and percentTremorStrong from
// position 9, so a column added in the middle shifts every read after it. The nullptr row closes
// the list.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"endTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentNoObservation", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentDyskinesiaLikely", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentTremorAbsent", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentTremorSlight", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentTremorMild", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentTremorModerate", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentTremorStrong", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"startTime", nullptr};
} // namespace

// The table is prepared here because a virtual call made during the base constructor would not
// reach this class's override. The lock covers the use of fDb.
QJParkinsonsResultRecorderDb::QJParkinsonsResultRecorderDb(bool inMemory)
    : Base(kTable, inMemory, kRecordInterval, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

// Detached here, while this class's overrides still exist; by the time the base destructor runs
// they are gone.
QJParkinsonsResultRecorderDb::~QJParkinsonsResultRecorderDb() {
    detachLockStateHandler();
}

void QJParkinsonsResultRecorderDb::prepareSQLStatements() {
    // Without an open database nothing is created or moved, and the constructor still completes.
    if (!fDb || !fDb->isOpen())
        return;
    // A table made before its ids were AUTOINCREMENT reused the ids of deleted newest rows: moved over,
    // rows kept.
    if (fDb->tableExists(kTable) && migrateDbConstraints(kTable, kColumns, kIndexColumns))
        fDb->insertTableInfoRow(kTable);
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
}

// The values are listed in the same order as the nine named columns, one per placeholder. The
// transaction flag is ignored.
void QJParkinsonsResultRecorderDb::insertRecordUL(const ParkinsonsResult& r, bool) {
    const std::string sql = std::string("INSERT INTO ") + kTable +
                            "(startTime, endTime, percentNoObservation, percentDyskinesiaLikely, "
                            "percentTremorAbsent, percentTremorSlight, percentTremorMild, "
                            "percentTremorModerate, percentTremorStrong) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
    // A null database and a failed statement both fall through to the log below. The method
    // returns nothing, so a caller cannot tell that the row was not written.
    if (fDb && QJActivityDB::runStatement(*fDb, sql,
                                          {r.startTime, r.endTime, double(r.percentNoObservation),
                                           double(r.percentDyskinesiaLikely), double(r.percentTremorAbsent),
                                           double(r.percentTremorSlight), double(r.percentTremorMild),
                                           double(r.percentTremorModerate), double(r.percentTremorStrong)}))
        return;
    QJ_COMMON_LOG(
        QJActivityDB::motionLog(), kPVLogTypeError, 0,
        "Unable to insert record!, startTime, %{public}f, endTime, %{public}f, noObservation, "
        "%{private}f, dyskinesiaLikely, %{private}f, tremorAbsent, %{private}f, tremorSlight, "
        "%{private}f, tremorMild, %{private}f, tremorModerate, %{private}f, tremorStrong, %{private}f",
        r.startTime, r.endTime, double(r.percentNoObservation), double(r.percentDyskinesiaLikely),
        double(r.percentTremorAbsent), double(r.percentTremorSlight), double(r.percentTremorMild),
        double(r.percentTremorModerate), double(r.percentTremorStrong));
}

// Result columns count from 0 and position 0 is the id, which the struct does not carry, so
// reading starts at 1. The row must hold the columns in table order. A share widened to double on
// insert narrows back to the same float here, and a NULL column reads as 0.
void QJParkinsonsResultRecorderDb::readRecord(sqlite3_stmt* row, ParkinsonsResult& r) {
    r.startTime = sqlite3_column_double(row, 1);
    r.endTime = sqlite3_column_double(row, 2);
    r.percentNoObservation = float(sqlite3_column_double(row, 3));
    r.percentDyskinesiaLikely = float(sqlite3_column_double(row, 4));
    r.percentTremorAbsent = float(sqlite3_column_double(row, 5));
    r.percentTremorSlight = float(sqlite3_column_double(row, 6));
    r.percentTremorMild = float(sqlite3_column_double(row, 7));
    r.percentTremorModerate = float(sqlite3_column_double(row, 8));
    r.percentTremorStrong = float(sqlite3_column_double(row, 9));
}
