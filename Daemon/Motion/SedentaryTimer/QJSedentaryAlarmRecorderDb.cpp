/*
 * Keeps sedentary alarm records in a SQLite table, with statements prepared once and reused. A new
 * record is first compared with the newest row; if the clock seems to have gone back, rows dated
 * in the future are deleted before the insert. Methods whose names end in UL take no lock of
 * fMutex themselves, while aggregation and the two bulk reads do. fRecordCount mirrors the table:
 * raised by an insert, recounted or zeroed after deletes. Separately, fAwaiting lists committed
 * records whose finished-insert delivery is still to come, under a mutex of its own.
 */
#include "Daemon/Motion/SedentaryTimer/QJSedentaryAlarmRecorderDb.h"

#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerLog.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>

namespace {
// A record this much earlier than the latest one is taken for the clock going back.
constexpr double kRollBackSeconds = 2.56;

// Records carry no row id, so identity means that all four fields are equal; two alarms with the
// same fields cannot be told apart.
bool sameRecord(const QJSedentaryAlarmData& a, const QJSedentaryAlarmData& b) {
    return a.startTime == b.startTime && a.firedTime == b.firedTime && a.alarmType == b.alarmType &&
           a.didWake == b.didWake;
}
} // namespace

// The mutex is held only for short list operations, and nothing here takes fMutex while holding
// it, so it can be taken inside fMutex without a lock cycle.
struct QJSedentaryAlarmRecorderDb::Awaiting {
    std::mutex mutex;
    std::vector<QJSedentaryAlarmData> records;
};

QJSedentaryAlarmRecorderDb::QJSedentaryAlarmRecorderDb(bool inMemory)
    : QJHistoryRecorderDb("QJSedentaryAlarmRecorderDb", kTable, inMemory, QJSedentaryTimerLog(),
                          "SedentaryAlarm, Unable to set update finished handlers", 0.0f),
      fAwaiting(std::make_shared<Awaiting>()) {
    // During the base constructor a virtual call would not reach this class's
    // prepareSQLStatements, so the statements are prepared here, once the members exist.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

// Both steps run in this body because this class's statements and overrides are gone by the time
// the base destructor runs.
QJSedentaryAlarmRecorderDb::~QJSedentaryAlarmRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
}

void QJSedentaryAlarmRecorderDb::setFinishedInsertHandler(std::shared_ptr<QJSilo> silo,
                                                          FinishedInsertHandler handler) {
    // A null handler is passed on as null. Wrapped, it would look like a real handler and fail
    // when called.
    if (!handler) {
        QJHistoryRecorderDb::setFinishedInsertHandler(std::move(silo), nullptr);
        return;
    }
    // The wrapper captures the shared list and the handler but not this object, so a late delivery
    // touches no destroyed member.
    QJHistoryRecorderDb::setFinishedInsertHandler(
        std::move(silo), [awaiting = fAwaiting, handler = std::move(handler)](const QJSedentaryAlarmData& r) {
            {
                // The inner scope releases the mutex before the handler is called, so the handler
                // may itself ask isAwaitingFinishedInsert without deadlocking.
                std::lock_guard<std::mutex> hold(awaiting->mutex);
                auto& v = awaiting->records;
                auto it = std::find_if(v.begin(), v.end(), [&r](const auto& a) { return sameRecord(a, r); });
                // One delivery removes one entry: if two equal records were stored, the second
                // stays listed until its own delivery.
                if (it != v.end())
                    v.erase(it);
            }
            handler(r);
        });
}

bool QJSedentaryAlarmRecorderDb::isAwaitingFinishedInsert(const QJSedentaryAlarmData& record) {
    std::lock_guard<std::mutex> hold(fAwaiting->mutex);
    const auto& v = fAwaiting->records;
    return std::any_of(v.begin(), v.end(), [&record](const auto& a) { return sameRecord(a, record); });
}

void QJSedentaryAlarmRecorderDb::prepareSQLStatements() {
    // Without an open database the statements stay unprepared and the count is not read.
    if (!fDb || !fDb->isOpen())
        return;
    // The order matters: the SELECT * statements return columns in this order, and readRecord
    // picks them by position. The row with the null name ends the list.
    static const QJSqliteDatabase::ColumnInfo kColumns[] = {
        {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
        {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {"firedTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {"alarmType", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"didWake", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false}};
    static const char* const kIndex[] = {"startTime", nullptr};
    fDb->createTableIfNecessary(kTable, kColumns, kIndex, false);
    fCount = fDb->getStatement("SELECT COUNT(*) FROM SedentaryAlarmHistory");
    fAll = fDb->getStatement("SELECT * FROM SedentaryAlarmHistory ORDER BY startTime ASC");
    fDeleteBefore = fDb->getStatement("DELETE FROM SedentaryAlarmHistory WHERE startTime < ?");
    fDeleteAfter = fDb->getStatement("DELETE FROM SedentaryAlarmHistory WHERE startTime > ?");
    fDeleteAll = fDb->getStatement("DELETE FROM SedentaryAlarmHistory");
    fSqlInsert = fDb->getStatement(
        "INSERT INTO SedentaryAlarmHistory (startTime, firedTime, alarmType, didWake) VALUES (?, ?, ?, ?)");
    fSqlMostRecent = fDb->getStatement("SELECT * FROM SedentaryAlarmHistory ORDER BY startTime DESC LIMIT 1");
    fSince = fDb->getStatement(
        "SELECT * FROM SedentaryAlarmHistory WHERE startTime >= ? and startTime < ? ORDER BY startTime ASC");
    fRecordCount = countUL();
}

// Column 0 is the id, which the record does not keep, so the fields start at 1. A column added
// before these would shift every index.
void QJSedentaryAlarmRecorderDb::readRecord(sqlite3_stmt* row, QJSedentaryAlarmData& record) {
    record.startTime = sqlite3_column_double(row, 1);
    record.firedTime = sqlite3_column_double(row, 2);
    record.alarmType = sqlite3_column_int(row, 3);
    record.didWake = sqlite3_column_int(row, 4) != 0;
}

// Rows are appended to out, whose earlier contents stay. The caller must hold fMutex.
void QJSedentaryAlarmRecorderDb::readRows(const QJSqliteCachedStatement& statement,
                                          std::vector<QJSedentaryAlarmData>& out) {
    auto s = statement.makeStatement();
    if (!s)
        return;
    while (fDb->step(s->getStatement()) == SQLITE_ROW) {
        QJSedentaryAlarmData record;
        readRecord(s->getStatement(), record);
        out.push_back(record);
    }
}

// Returns -1 when the table cannot be read, which keeps that case apart from an empty table, whose
// count is 0.
int32_t QJSedentaryAlarmRecorderDb::countUL() {
    if (!accessibleUL())
        return -1;
    auto s = fCount.makeStatement();
    if (!s || fDb->step(s->getStatement()) != SQLITE_ROW)
        return -1;
    return sqlite3_column_int(s->getStatement(), 0);
}

int32_t QJSedentaryAlarmRecorderDb::getNumberOfRecords() {
    return countUL();
}


void QJSedentaryAlarmRecorderDb::sanitizeAndStoreRecordUL(const QJSedentaryAlarmData& record, bool) {
    QJSedentaryAlarmData latest;
    const int status = getMostRecentRecordUL(latest);
    // A status of 2 means the newest row could not be read. The record is then dropped, since
    // there is no telling whether the clock went back.
    if (status == 2) {
        PVLOG_FAULT(
            QJSedentaryTimerLog(),
            "SedentaryAlarm, Failed to insert record due to failure from reading the most recent entry.");
        return;
    }
    // With the latest start at 1000, a record at 998 is simply inserted, as 998 is not below
    // 997.44; one at 997 is, and calls for a shift by -3. Statuses other than 0 and 2 go straight
    // to the insert, with no row to compare against.
    if (status == 0 && record.startTime < latest.startTime - kRollBackSeconds)
        shiftRecordsByUL(record.startTime - latest.startTime);
    insertRecordUL(record, false);
}

void QJSedentaryAlarmRecorderDb::insertRecordUL(const QJSedentaryAlarmData& record, bool) {
    if (!accessibleUL()) {
        PVLOG_FAULT(QJSedentaryTimerLog(), "SedentaryAlarm, Failed to insert record");
        return;
    }
    auto s = fSqlInsert.makeStatement();
    if (!s)
        return;
    sqlite3_stmt* st = s->getStatement();
    // SQLite numbers parameters from 1, in the order of the question marks in the INSERT; a failed
    // bind leaves the table and the count as they were.
    if (!QJSqliteDatabase::bind(st, 1, record.startTime) ||
        !QJSqliteDatabase::bind(st, 2, record.firedTime) ||
        !QJSqliteDatabase::bind(st, 3, record.alarmType) ||
        !QJSqliteDatabase::bind(st, 4, int32_t(record.didWake)))
        return;
    if (fDb->step(st) != SQLITE_DONE)
        return;
    // Raised only once SQLite reports the insert done, so a failed step does not disturb the
    // count.
    ++fRecordCount;
    // Awaiting from when its handler is handed it (the commit, inside a buffer flush).
    if (hasFinishedInsertHandlerUL())
        afterCommitUL([awaiting = fAwaiting, record] {
            std::lock_guard<std::mutex> hold(awaiting->mutex);
            awaiting->records.push_back(record);
        });
    // Comes after the awaiting entry is registered: an entry added after its delivery had run
    // would never be erased.
    notifyInsertedUL(record);
}

// Only the sign of the offset matters. Zero or a positive one does nothing; for a negative one,
// the cutoff is the current time, not the offset.
void QJSedentaryAlarmRecorderDb::shiftRecordsByUL(double offset) {
    // Records are never moved in time: when the clock went back, the ones in the future go.
    if (!(offset < 0) || !accessibleUL())
        return;
    auto s = fDeleteAfter.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, PVAbsoluteTimeGetCurrent())) {
        PVLOG_FAULT(QJSedentaryTimerLog(), "SedentaryAlarm, Failed to shift records");
        return;
    }
    fDb->step(s->getStatement());
    // Releases the delete statement before pages are freed and the rows are counted again.
    s.reset();
    PVLOG_DEFAULT(QJSedentaryTimerLog(),
                  "#Warning SedentaryAlarm, Time rolled back, deleting records in the future");
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = countUL();
}

// The comparison is strict, so the new record survives its own cleanup, as do others with the same
// start. With rows at 10, 20 and 30, inserting one at 20 leaves 10, 20 and 20.
void QJSedentaryAlarmRecorderDb::deleteRecordsAfterInsertUL(const QJSedentaryAlarmData& record) {
    if (!accessibleUL())
        return;
    insertRecordUL(record, true);
    auto s = fDeleteAfter.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, record.startTime))
        PVLOG_FAULT(QJSedentaryTimerLog(), "SedentaryAlarm, Failed to delete records");
    else
        fDb->step(s->getStatement());
    s.reset();
    // The delete does not say how many rows went, so they are counted again.
    fRecordCount = countUL();
    fDb->reduceFreePages(INT64_MAX);
}

void QJSedentaryAlarmRecorderDb::deleteAllRecordsUL() {
    if (!accessibleUL())
        return;
    if (auto s = fDeleteAll.makeStatement())
        fDb->step(s->getStatement());
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = 0;
}

// Only the last rule is used, and it must be an expiration rule; the empty test comes first
// because back() on an empty list is undefined. With now at 1000000 and an age of 604800, rows
// that start before 395200 go and one at exactly 395200 stays. Returns the number of rows left, or
// -1 when nothing was attempted.
long QJSedentaryAlarmRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back()) || !accessibleUL())
        return -1;
    auto s = fDeleteBefore.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, PVAbsoluteTimeGetCurrent() - rules.back().age))
        return -1;
    fDb->step(s->getStatement());
    s.reset();
    fDb->reduceFreePages(INT64_MAX);
    fRecordCount = countUL();
    return fRecordCount;
}

// Found rows are appended, so the caller passes an empty vector to get only these. With since at
// 50 and now at 80, rows at 50 and 79 are returned but not one at 80; rows dated in the future are
// left out.
uint32_t QJSedentaryAlarmRecorderDb::getSedentaryAlarmDataSince(std::vector<QJSedentaryAlarmData>& records,
                                                                double since) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return 109;
    auto s = fSince.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, since) ||
        !QJSqliteDatabase::bind(s->getStatement(), 2, PVAbsoluteTimeGetCurrent()))
        return 100;
    while (fDb->step(s->getStatement()) == SQLITE_ROW) {
        QJSedentaryAlarmData record;
        readRecord(s->getStatement(), record);
        records.push_back(record);
    }
    return 100;
}

// Takes the lock that readRows relies on. Unlike the read by time, it has no upper bound, so rows
// dated in the future are included; with no access the vector is left as it was.
void QJSedentaryAlarmRecorderDb::getAllRecords(std::vector<QJSedentaryAlarmData>& records) {
    MutexLock hold(fMutex);
    if (accessibleUL())
        readRows(fAll, records);
}
