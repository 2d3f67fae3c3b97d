/*
 * Keeps calibration records in an SQLite table through cached statements. Preparation brings an
 * older table up to date, creates the table if needed and then builds the statements; a valid
 * insert statement is the sign that the other operations may run. Inserting adds one to the cached
 * record count, while deletes that spare some rows count the table again. Reading and pruning by
 * raw speed take their limits from the same shared speed table, so both work on the same set of
 * rows.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalRecorderDb.h"

#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <cstring>

namespace {
using QJActivityDB::motionLog;
using CI = QJSqliteDatabase::ColumnInfo;

// The order matters: readRecord fetches columns by position from SELECT *, so entry 0 here is its
// index 0 and entry 12 its index 12. The null name ends the list.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"pacebin", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"kvalue", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"kvalueTrack", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"score", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"endTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"distance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"steps", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"session", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"speed", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"percentGrade", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"gpsSource", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// Columns from this index on are the ones added to an older table. SQLite appends an added column
// at the end, so a new one belongs last in kColumns; placed in the middle, its position would
// differ between migrated and freshly created tables.
constexpr size_t kFirstLaterColumn = 6; // endTime
const char* kIndexColumns[] = {"startTime", nullptr};

template <class T> void put(std::array<uint8_t, QJStrideCalEntry::kDataItemSize>& out, size_t at, T value) {
    // Little-endian, as the platform is.
    std::memcpy(out.data() + at, &value, sizeof value);
}
} // namespace

// Writes each field at a fixed offset, independent of how the compiler lays out the struct. A
// changed offset changes the format for whoever reads the item.
std::array<uint8_t, QJStrideCalEntry::kDataItemSize> QJStrideCalEntry::toDataItem() const {
    // The braces zero the array, so bytes between fields that no put covers are the same for equal
    // records instead of leftover memory.
    std::array<uint8_t, kDataItemSize> out{};
    put(out, 0, recordId);
    put(out, 8, startTime);
    put(out, 16, pacebin);
    put(out, 24, kvalue);
    put(out, 32, kvalueTrack);
    put(out, 40, score);
    put(out, 48, endTime);
    put(out, 56, distance);
    put(out, 64, steps);
    put(out, 68, session);
    put(out, 72, speed);
    put(out, 80, percentGrade);
    put(out, 88, gpsSource);
    put(out, 96, timestamp);
    return out;
}

// The statements are prepared under the mutex, which is why prepareSQLStatements and the
// getNumberOfRecords call inside it must not take it themselves.
JXStrideCalRecorderDb::JXStrideCalRecorderDb(bool inMemoryOnly)
    : QJHistoryRecorderDb("JXStrideCalRecorderDb", kTable, inMemoryOnly, motionLog(), nullptr) {
    PVLOG_DEFAULT(motionLog(), "JXStrideCalRecorderDb init");
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

JXStrideCalRecorderDb::~JXStrideCalRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
    MutexLock hold(fMutex);
    // These are the nine statements this class declares; a new one needs a place in this list too.
    // The insert and newest-row statements are inherited and are not reset here.
    for (QJSqliteCachedStatement* s :
         {&fSqlGetCount, &fSqlGetAllAsc, &fSqlGetPacebinDesc, &fSqlGetSpeedRangeDesc, &fSqlDeleteBefore,
          &fSqlDeleteBeforeInSpeedRange, &fSqlDeleteAfter, &fSqlDeleteAll, &fSqlShiftStartTimes})
        *s = {};
}

void JXStrideCalRecorderDb::setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler) {
    setFinishedInsertHandlerAt(std::move(silo), std::move(handler), __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

bool JXStrideCalRecorderDb::alterTableIfNecessaryUL() {
    // A table that does not exist counts as success, because prepareSQLStatements creates it with
    // the full column list right afterwards.
    if (!fDb->tableExists(kTable)) {
        PVLOG_DEFAULT(motionLog(), "StrideCalHistory table doesn't even exist");
        return true;
    }
    // Older rows take their pace bin as their speed and source 1.
    const QJActivityDB::ColumnMigration added = QJActivityDB::addMissingColumns(
        *fDb, kTable, kColumns + kFirstLaterColumn, [](const std::string& name) {
            // The returned text completes the statement that fills an added column in existing
            // rows. A row with pace bin 7 gets speed 7.0, gpsSource 1 and 0 in the other added
            // columns.
            return std::string(name == "speed"       ? " = CAST(pacebin AS FLOAT);"
                               : name == "gpsSource" ? " = 1;"
                                                     : " = 0;");
        });
    if (added == QJActivityDB::ColumnMigration::Changed)
        fDb->insertTableInfoRow(kTable);
    return added != QJActivityDB::ColumnMigration::Failed;
}

void JXStrideCalRecorderDb::prepareSQLStatements() {
    // Cleared first, so that a return below, for a closed database or a failed migration, leaves
    // accessibleUL false and the operations that check it do nothing.
    fSqlInsert = {};
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(motionLog(), "Device is locked and we are unable to open the database");
        return;
    }
    // The table check would drop an older table that could not be brought up to date, with its rows.
    if (!alterTableIfNecessaryUL())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fSqlGetCount = fDb->getStatement("SELECT COUNT(*) FROM StrideCalHistory");
    fSqlGetAllAsc = fDb->getStatement("SELECT * FROM StrideCalHistory ORDER BY startTime ASC");
    fSqlGetPacebinDesc =
        fDb->getStatement("SELECT * FROM StrideCalHistory WHERE pacebin == ? ORDER BY startTime DESC");
    // The lower limit is excluded and the upper included, so a speed on a shared edge falls in one
    // bin only: with limits 2 to 3 and 3 to 4, a speed of 3 belongs to the first.
    fSqlGetSpeedRangeDesc = fDb->getStatement(
        "SELECT * FROM StrideCalHistory WHERE speed > ? AND speed <= ? ORDER BY startTime DESC");
    fSqlDeleteBefore = fDb->getStatement("DELETE FROM StrideCalHistory WHERE startTime < ?");
    fSqlDeleteBeforeInSpeedRange =
        fDb->getStatement("DELETE FROM StrideCalHistory WHERE startTime < ? AND speed > ? AND speed <= ?");
    fSqlDeleteAfter = fDb->getStatement("DELETE FROM StrideCalHistory WHERE startTime > ?");
    fSqlDeleteAll = fDb->getStatement("DELETE FROM StrideCalHistory");
    // The id is not supplied. The twelve placeholders follow this column order, and insertRecordUL
    // binds them by number, so both must change together.
    fSqlInsert = fDb->getStatement(
        "INSERT INTO StrideCalHistory (startTime, pacebin, kvalue, kvalueTrack, score, endTime, distance, "
        "steps, "
        "session, speed, percentGrade, gpsSource) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    fSqlShiftStartTimes = fDb->getStatement("UPDATE StrideCalHistory SET startTime = startTime + ?");
    fSqlMostRecent = fDb->getStatement("SELECT * FROM StrideCalHistory ORDER BY startTime DESC LIMIT 1");
    // Must come after the count and insert statements are built, since the count goes through
    // accessibleUL; earlier it would give -1.
    fRecordCount = getNumberOfRecords();
}

// The entry is reset before it is filled, so a field with no column, such as timestamp, holds its
// default and nothing from an earlier row.
void JXStrideCalRecorderDb::readRecord(sqlite3_stmt* row, QJStrideCalEntry& e) {
    e = QJStrideCalEntry{};
    e.recordId = sqlite3_column_int(row, 0);
    e.startTime = sqlite3_column_double(row, 1);
    e.pacebin = uint32_t(sqlite3_column_int64(row, 2));
    e.kvalue = sqlite3_column_double(row, 3);
    e.kvalueTrack = sqlite3_column_double(row, 4);
    e.score = sqlite3_column_double(row, 5);
    e.endTime = sqlite3_column_double(row, 6);
    e.distance = sqlite3_column_double(row, 7);
    e.steps = sqlite3_column_int(row, 8);
    e.session = sqlite3_column_int(row, 9);
    e.speed = sqlite3_column_double(row, 10);
    e.percentGrade = sqlite3_column_double(row, 11);
    e.gpsSource = sqlite3_column_int(row, 12);
}

// Gives -1 when the table cannot be read, which keeps failure distinct from an empty table's 0. It
// takes no lock because its callers in this class already hold the mutex.
int32_t JXStrideCalRecorderDb::getNumberOfRecords() {
    if (!accessibleUL())
        return -1;
    auto s = fSqlGetCount.makeStatement();
    if (!s || fDb->step(s->getStatement()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(s->getStatement(), 0);
}

// Appends to the caller's vector, oldest first, and does not clear what it already holds.
void JXStrideCalRecorderDb::getAllRecords(std::vector<QJStrideCalEntry>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    auto s = fSqlGetAllAsc.makeStatement();
    while (s && fDb->step(s->getStatement()) == SQLITE_ROW) {
        QJStrideCalEntry e;
        readRecord(s->getStatement(), e);
        out.push_back(e);
    }
}

// The unnamed flag is ignored: the start time is stored as given, whatever the caller passes.
void JXStrideCalRecorderDb::insertRecordUL(const QJStrideCalEntry& e, bool) {
    if (!accessibleUL())
        return;
    PVLOG_DEFAULT(motionLog(), "StrideCalDb (%f,%d,%f,%f,%f,%f,%f,%d,%d,%f,%f,%d).", e.startTime,
                  int(e.pacebin), e.kvalue, e.kvalueTrack, e.score, e.endTime, e.distance, e.steps, e.session,
                  e.speed, e.percentGrade, e.gpsSource);
    {
        // The braces end the statement's life before the count changes and the handler is
        // notified.
        auto s = fSqlInsert.makeStatement();
        if (!s)
            return;
        sqlite3_stmt* st = s->getStatement();
        using DB = QJSqliteDatabase;
        if (!DB::bind(st, 1, e.startTime) || !DB::bind(st, 2, int64_t(e.pacebin)) ||
            !DB::bind(st, 3, e.kvalue) || !DB::bind(st, 4, e.kvalueTrack) || !DB::bind(st, 5, e.score) ||
            !DB::bind(st, 6, e.endTime) || !DB::bind(st, 7, e.distance) || !DB::bind(st, 8, e.steps) ||
            !DB::bind(st, 9, e.session) || !DB::bind(st, 10, e.speed) || !DB::bind(st, 11, e.percentGrade) ||
            !DB::bind(st, 12, e.gpsSource))
            return;
        // A refused row is not stored: neither counted nor handed on (step has logged the failure).
        if (fDb->step(st) != SQLITE_DONE)
            return;
    }
    ++fRecordCount;
    // The handler gets the caller's entry and not the stored row, so its recordId is whatever the
    // caller set.
    notifyInsertedUL(e);
}

void JXStrideCalRecorderDb::deleteAllRecordsUL() {
    if (!accessibleUL())
        return;
    if (auto s = fSqlDeleteAll.makeStatement())
        fDb->step(s->getStatement());
    fRecordCount = 0;
}

// Inserts the entry, then removes the rows that start later. The comparison is strict, so the new
// row survives: with starts 100, 200 and 300 and an entry at 200, the 300 row goes and both 200
// rows stay.
void JXStrideCalRecorderDb::deleteRecordsAfterInsertUL(const QJStrideCalEntry& entry) {
    if (!accessibleUL())
        return;
    insertRecordUL(entry, true);
    {
        auto s = fSqlDeleteAfter.makeStatement();
        if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, entry.startTime)) {
            PVLOG_FAULT(motionLog(), "Failed to delete records");
            return;
        }
        fDb->step(s->getStatement());
    }
    // Counted afresh, because the insert above only added one and the number of rows deleted is
    // not known here.
    fRecordCount = getNumberOfRecords();
}

// Adds the seconds to every start time in a single statement, so a negative value moves the rows
// back. The number of rows stays the same and needs no new count.
void JXStrideCalRecorderDb::shiftRecordsByUL(double seconds) {
    if (!accessibleUL())
        return;
    auto s = fSqlShiftStartTimes.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, seconds)) {
        PVLOG_FAULT(motionLog(), "Failed to shift records");
        return;
    }
    fDb->step(s->getStatement());
}

std::vector<QJStrideCalEntry> JXStrideCalRecorderDb::getEntriesForRawSpeed(double rawSpeed) {
    MutexLock hold(fMutex);
    std::vector<QJStrideCalEntry> out;
    if (!accessibleUL())
        return out;
    // The raw speed only selects a bin, so two speeds in the same bin return the same records.
    const auto [lower, upper] =
        JXPedometerTableRawSpeedToKValue::sharedInstance().binIntervalForRawSpeed(rawSpeed);
    auto s = fSqlGetSpeedRangeDesc.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, lower) ||
        !QJSqliteDatabase::bind(s->getStatement(), 2, upper))
        return out;
    while (fDb->step(s->getStatement()) == SQLITE_ROW) {
        QJStrideCalEntry e;
        readRecord(s->getStatement(), e);
        out.push_back(e);
    }
    return out;
}

// Takes no lock itself: getEntriesForRawSpeed holds the mutex while reading, and the conversion
// then works on its own copies.
std::vector<JXStrideCalRecorderDb::DataItem> JXStrideCalRecorderDb::getRecordsForRawSpeed(double rawSpeed) {
    std::vector<DataItem> out;
    for (const QJStrideCalEntry& e : getEntriesForRawSpeed(rawSpeed))
        out.push_back(e.toDataItem());
    return out;
}

// Both limits must hold for a row to go. With a start time of 500 and a bin from 2 to 3, a row
// starting at 400 with speed 2.5 is deleted, while one with speed 2 or one starting at 500 stays.
void JXStrideCalRecorderDb::deleteRecordsBeforeInBinOf(double startTime, double rawSpeed) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    const auto [lower, upper] =
        JXPedometerTableRawSpeedToKValue::sharedInstance().binIntervalForRawSpeed(rawSpeed);
    {
        auto s = fSqlDeleteBeforeInSpeedRange.makeStatement();
        if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, startTime) ||
            !QJSqliteDatabase::bind(s->getStatement(), 2, lower) ||
            !QJSqliteDatabase::bind(s->getStatement(), 3, upper)) {
            PVLOG_FAULT(motionLog(), "Failed to delete records");
            return;
        }
        fDb->step(s->getStatement());
    }
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = getNumberOfRecords();
}

// Prunes by age across all speeds; a row that starts exactly at startTime is kept.
void JXStrideCalRecorderDb::deleteRecordsBefore(double startTime) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    {
        // This statement is scoped so that it is gone before the free pages are reduced and the
        // rows counted.
        auto s = fSqlDeleteBefore.makeStatement();
        if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, startTime)) {
            PVLOG_FAULT(motionLog(), "Failed to delete records");
            return;
        }
        fDb->step(s->getStatement());
    }
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = getNumberOfRecords();
}
