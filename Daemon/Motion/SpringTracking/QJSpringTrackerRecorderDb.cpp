/*
 * Stores wake events as rows of one SQLite table and answers which events followed a given one. An
 * insert lets SQLite assign the row id, and that id together with the database's UUID is what a
 * client later sends back to querySince. Methods ending in UL leave fMutex to their caller, while
 * querySince, getAllRecords, getNumberOfRecords and aggregateRecords take it themselves. Since
 * querySince calls getAllRecords with the lock held, fMutex has to be recursive. The reads,
 * inserts and deletes first ask accessibleUL and leave the table alone when it says no.
 */
#include "Daemon/Motion/SpringTracking/QJSpringTrackerRecorderDb.h"

#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXSkiData.h"
#include "Shared/Intersilo/QJSilo.h"

#include <cfloat>
#include <cstring>
#include <sqlite3.h>

namespace {
using CI = QJSqliteDatabase::ColumnInfo;
// The order matters: the queries use SELECT * and readRecord picks the values by position, 0 to 2.
// A column added or moved here needs the same change there. The entry with a null name ends the
// list.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"eventType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"id", "startTime", nullptr};
constexpr float kRecordInterval = 30.0f;
} // namespace

QJSpringTrackerRecorderDb::QJSpringTrackerRecorderDb(bool inMemory)
    : Base(kTable, inMemory, kRecordInterval, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
    // During construction a virtual call reaches this class's prepareSQLStatements, which the base
    // constructor could not have called, so the table is set up here.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJSpringTrackerRecorderDb::~QJSpringTrackerRecorderDb() {
    // Done in this destructor because the handler members still exist here and virtual calls still
    // reach this class; neither holds once the base destructor runs.
    detachLockStateHandler();
}

std::array<uint8_t, 16> QJSpringTrackerRecorderDb::uuidBytes(const std::string& text) {
    std::array<uint8_t, 16> out{};
    // Parsing goes into a separate buffer, so text that fails part way leaves the result all zero
    // instead of half filled.
    uint8_t bytes[16];
    if (JXUUIDFromText(text, bytes))
        std::memcpy(out.data(), bytes, sizeof bytes);
    return out;
}

std::array<uint8_t, 16> QJSpringTrackerRecorderDb::databaseIdentifier() {
    MutexLock hold(fMutex);
    const auto uuid = fDb ? fDb->getUUID() : std::nullopt;
    return uuid ? uuidBytes(*uuid) : std::array<uint8_t, 16>{};
}

void QJSpringTrackerRecorderDb::prepareSQLStatements() {
    // Without an open database the table is not created, and nothing is reported.
    if (!fDb || !fDb->isOpen())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
}

void QJSpringTrackerRecorderDb::setFinishedInsertHandler(std::shared_ptr<QJSilo> silo,
                                                         FinishedInsertHandler handler) {
    PV_ASSERT_MSG(silo != nullptr && handler != nullptr, "Error setting finished handler.");
    MutexLock hold(fMutex);
    // Inserts made from now on use the new pair. Notices already built keep their own copies of
    // the former silo and handler.
    fHandlerSilo = std::move(silo);
    fHandler = std::move(handler);
}

// Takes no lock and reads the database's UUID again for each row, so it belongs inside a row
// callback of a caller that holds fMutex. The database identifier is not a column: it is added to
// the entry here.
void QJSpringTrackerRecorderDb::readRecord(sqlite3_stmt* row, QJSpringTrackerEntry& e) {
    e.id = uint64_t(int64_t(sqlite3_column_int(row, 0)));
    e.startTime = sqlite3_column_double(row, 1);
    e.eventType = sqlite3_column_int(row, 2);
    const auto uuid = fDb ? fDb->getUUID() : std::nullopt;
    e.databaseId = uuid ? uuidBytes(*uuid) : std::array<uint8_t, 16>{};
}

void QJSpringTrackerRecorderDb::insertRecordUL(const QJSpringTrackerEntry& record, bool) {
    if (!accessibleUL())
        return;
    // The id is left out so that SQLite assigns it. The bound values are doubles, hence the cast
    // of eventType; sqlite3_column_int gives it back as an integer on reading.
    if (!QJActivityDB::runStatement(*fDb, "INSERT INTO SleepHistory (startTime, eventType) VALUES (?, ?)",
                                    {record.startTime, double(record.eventType)}))
        return;
    if (fHandler && fHandlerSilo) {
        QJSpringTrackerEntry copy = record;
        // The handler hears of the event as stored: its row id, not the 0 it had before.
        copy.id = uint64_t(fDb->lastInsertRowId());
        const auto uuid = fDb->getUUID();
        copy.databaseId = uuid ? uuidBytes(*uuid) : std::array<uint8_t, 16>{};
        // The lambdas capture by value, so neither the caller's record nor a later change of
        // handler affects a notice under way. The second hop through async keeps the handler from
        // running inside the insert, where it could call back into this object in the middle of a
        // write.
        afterCommitUL([silo = fHandlerSilo, handler = fHandler, copy] {
            silo->async([handler, copy] { handler(copy); });
        });
    }
}

void QJSpringTrackerRecorderDb::getAllRecords(std::vector<QJSpringTrackerEntry>& records) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    fDb->beginTransaction();
    QJActivityDB::readRows(*fDb, "SELECT * from SleepHistory ORDER BY id ASC", {}, true,
                           [&](sqlite3_stmt* row) {
                               QJSpringTrackerEntry e;
                               readRecord(row, e);
                               records.push_back(e);
                           });
    // A failed end may leave the transaction open. The count tells whether there is still one to
    // roll back.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
}

// Newest means the latest startTime, not the highest id. querySince takes status 0 to mean that a
// row was read into the record; 2 stands for a database that could not be queried.
int QJSpringTrackerRecorderDb::getMostRecentRecordUL(QJSpringTrackerEntry& record) {
    if (!accessibleUL())
        return 2;
    const int status =
        QJActivityDB::readRows(*fDb, "SELECT * FROM SleepHistory ORDER BY startTime DESC LIMIT 1", {}, false,
                               [&](sqlite3_stmt* row) { readRecord(row, record); });
    return status;
}

int32_t QJSpringTrackerRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return -1;
    return QJActivityDB::countRows(*fDb, kTable);
}

void QJSpringTrackerRecorderDb::deleteAllRecordsUL() {
    if (!accessibleUL())
        return;
    QJActivityDB::runStatement(*fDb, "DELETE FROM SleepHistory", {});
    fDb->reduceFreePages(INT64_MAX);
}

void QJSpringTrackerRecorderDb::deleteRecordsAfterInsertUL(const QJSpringTrackerEntry& record) {
    if (!accessibleUL())
        return;
    insertRecordUL(record, true);
    // The comparison is strict, so the record just inserted survives along with others of the same
    // startTime. After inserting one at 100, a row at 120 goes and one at 100 or 80 stays.
    QJActivityDB::runStatement(*fDb, "DELETE FROM SleepHistory WHERE startTime > ?", {record.startTime});
    fDb->reduceFreePages(INT64_MAX);
}

void QJSpringTrackerRecorderDb::shiftRecordsByUL(double seconds) {
    if (!accessibleUL())
        return;
    // Every row moves by the same amount and keeps its id, so the ids clients hold stay valid. A
    // shift of -5 turns 100 into 95.
    QJActivityDB::runStatement(*fDb, "UPDATE SleepHistory SET startTime = startTime + ?", {seconds});
}

long QJSpringTrackerRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    // The last rule sets the oldest age kept, and its interval must be exactly DBL_MAX. Anything
    // else is refused before the database is touched.
    if (rules.empty() || rules.back().interval != DBL_MAX) {
        PVLOG_ERROR(QJActivityDB::motionLog(), "Error expiring records.");
        return -1;
    }
    if (!accessibleUL())
        return -1;
    fDb->beginTransaction();
    long result = -1;
    // With the time at 1000000 and an age of 604800 the limit is 395200: a row at 395199 goes, one
    // at exactly 395200 stays.
    if (QJActivityDB::runStatement(*fDb, "DELETE FROM SleepHistory WHERE startTime < ?",
                                   {PVAbsoluteTimeGetCurrent() - rules.back().age}))
        result = QJActivityDB::countRows(*fDb, kTable);
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        // The count was taken inside the transaction, so it does not hold if the deletion was not
        // committed.
        result = -1;
    }
    fDb->reduceFreePages(INT64_MAX);
    return result;
}

uint32_t QJSpringTrackerRecorderDb::querySince(const QJSpringTrackerEntry& query,
                                               std::vector<QJSpringTrackerEntry>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL()) {
        PVLOG_DEFAULT(QJActivityDB::motionLog(), "History not accessible");
        return kNotAvailable;
    }
    const auto uuid = fDb->getUUID();
    if (!uuid) {
        PVLOG_ERROR(QJActivityDB::motionLog(), "DB UUID un-initialized");
        return kUnknown;
    }
    const auto mine = uuidBytes(*uuid);
    QJSpringTrackerEntry newest;
    const bool hasNewest = getMostRecentRecordUL(newest) == 0;
    // A client that knows no event yet (its first query names no database) asks for every event: an
    // ordinary question, not a query of an event this history lost.
    if (query.databaseId == std::array<uint8_t, 16>{}) {
        PVLOG_DEFAULT(QJActivityDB::motionLog(), "Query from no event, returning all records.");
        getAllRecords(out);
        return kSuccess;
    }
    // Ids mean something only within one database. With 4 as the newest id, a query from 5 gets
    // everything and one from 4 gets just that event. An empty table has no newest, so an id from
    // this database goes on to the range query and finds no rows.
    if (query.databaseId != mine || (hasNewest && newest.id < query.id)) {
        PVLOG_ERROR(QJActivityDB::motionLog(), "Non-existent query record, returning all records.");
        getAllRecords(out);
        return kSuccess;
    }
    // Row ids are 32-bit in the events handed out; a larger one names no event here.
    if (query.id > uint64_t(INT32_MAX)) {
        PVLOG_ERROR(QJActivityDB::motionLog(), "Error querying records.");
        return kSuccess;
    }
    // The caller's vector may already hold entries. Remembering its size lets a failed read remove
    // only what this query added.
    const size_t before = out.size();
    const int status = QJActivityDB::readRows(*fDb, "SELECT * FROM SleepHistory WHERE id >= ? ORDER BY id ASC",
                                              {double(query.id)}, true, [&](sqlite3_stmt* row) {
                                                  QJSpringTrackerEntry e;
                                                  readRecord(row, e);
                                                  out.push_back(e);
                                              });
    // A query that could not run (or stopped part way) answers no events rather than some of them.
    if (status == 2) {
        PVLOG_ERROR(QJActivityDB::motionLog(), "Error querying records.");
        out.resize(before);
    }
    return kSuccess;
}
