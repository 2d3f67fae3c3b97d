/*
 * Stores ski entries in one SQLite table, reads them back for catch-up queries and expires old
 * ones. insertRecord hands an entry to the template's buffer; insertRecordUL writes the row and
 * leaves its outcome in fLastInsertSucceeded, which the storing code and insertRecord read
 * afterwards. Methods ending in UL take no lock and count on the caller holding fMutex. Locking
 * methods also call one another with it held, so the mutex must allow the same thread to lock it
 * again.
 */
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"

#include "Daemon/Motion/Skiing/QJSkiLog.h"
#include "Platform/Log/PVAssert.h"
#include "Shared/Intersilo/QJSilo.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {
using DB = QJSqliteDatabase;

// The order matters: readRecord picks columns by position from SELECT *, so id must stay at 0 and
// runElevationDescent at 8. A column added or moved here needs the same change in readRecord and
// insertRecordUL. The row with a null name ends the list.
constexpr DB::ColumnInfo kColumns[] = {
    {"id", DB::kColumnTypeInteger, true, true},
    {"sessionId", DB::kColumnTypeText, false, false},
    {"startTime", DB::kColumnTypeFloat, false, false},
    {"endTime", DB::kColumnTypeFloat, false, false},
    {"runDistance", DB::kColumnTypeFloat, false, false},
    {"runAvgSpeed", DB::kColumnTypeFloat, false, false},
    {"runMaxSpeed", DB::kColumnTypeFloat, false, false},
    {"runSlope", DB::kColumnTypeFloat, false, false},
    {"runElevationDescent", DB::kColumnTypeFloat, false, false},
    {nullptr, DB::kColumnTypeNull, false, false},
};
const char* kIndexColumns[] = {"id", nullptr};

QJSkiRecorderDb::Uuid toArray(const uint8_t (&bytes)[16]) {
    QJSkiRecorderDb::Uuid out{};
    std::memcpy(out.data(), bytes, out.size());
    return out;
}

// SQLite returns a null pointer for a NULL value, and building a std::string from null is
// undefined, so NULL becomes an empty string.
std::string columnText(sqlite3_stmt* row, int column) {
    const unsigned char* text = sqlite3_column_text(row, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}
} // namespace

QJSkiRecorderDb::QJSkiRecorderDb(bool inMemory)
    : Base(kTable, inMemory, 30.0f, "", DB::kSqlitePropertyPersistenceCache) {
    // A virtual call made while the base is being constructed does not reach this class's
    // override, so the table is prepared here, once the base is complete.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJSkiRecorderDb::~QJSkiRecorderDb() {
    // Detached while the members are still alive, so that the lock-state handler cannot call into
    // a partly destroyed object.
    detachLockStateHandler();
    MutexLock hold(fMutex);
    fHandler = nullptr;
    fHandlerSilo.reset();
}

bool QJSkiRecorderDb::isZero(const uint8_t (&uuid)[16]) {
    return std::all_of(std::begin(uuid), std::end(uuid), [](uint8_t b) { return b == 0; });
}

// Besides an open database this asks for a plausible current time, so with an invalid clock reads
// and writes are refused too. Callers check it before they dereference fDb.
bool QJSkiRecorderDb::accessibleUL() {
    return isValidTime(PVAbsoluteTimeGetCurrent()) && fDb && fDb->isOpen();
}

bool QJSkiRecorderDb::isAccessible() {
    MutexLock hold(fMutex);
    return accessibleUL();
}

QJSkiRecorderDb::Uuid QJSkiRecorderDb::databaseIdentifier() {
    MutexLock hold(fMutex);
    if (!fDb)
        return {};
    return QJActivityDB::parseUuidText(fDb->getUUID().value_or("")).value_or(Uuid{});
}

// Row ids mean something within one database only. The stamp lets querySince tell later whether a
// reference's id can be compared with the ids here. Without a readable identifier the stamp is all
// zero, which querySince treats as a foreign reference.
void QJSkiRecorderDb::stampUL(QJSkiEntry& entry) {
    const Uuid id = fDb ? QJActivityDB::parseUuidText(fDb->getUUID().value_or("")).value_or(Uuid{}) : Uuid{};
    std::memcpy(entry.databaseId, id.data(), id.size());
}

void QJSkiRecorderDb::prepareSQLStatements() {
    if (!accessibleUL())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
}

bool QJSkiRecorderDb::insertRecord(const QJSkiEntry& entry) {
    MutexLock hold(fMutex);
    // Cleared first, because addSuspectRecord may only buffer the entry and never reach
    // insertRecordUL; a true left by an earlier insert would then be taken for this one.
    fLastInsertSucceeded = false;
    const size_t buffered = fBuffer.size();
    addSuspectRecord(entry);
    if (fLastInsertSucceeded)
        return true;
    // Kept for the database: the buffer grew, or (at its limit) its newest entry is this one.
    return !fBuffer.empty() && (fBuffer.size() > buffered ||
                                std::memcmp(&fBuffer.back(), &entry, sizeof entry) == 0);
}

void QJSkiRecorderDb::setInsertHandler(std::shared_ptr<QJSilo> silo, InsertHandler handler) {
    PV_ASSERT_MSG((silo && handler) || (!silo && !handler), "(silo && handler) || (!silo && !handler)");
    MutexLock hold(fMutex);
    // Announcements already queued hold their own copies of the old silo and handler, so replacing
    // or clearing the pair does not stop them.
    fHandlerSilo = std::move(silo);
    fHandler = std::move(handler);
}

void QJSkiRecorderDb::sanitizeAndStoreRecordUL(const QJSkiEntry& record, bool inTransaction) {
    // The ski history only appends: no merging and no moving of stored rows for a clock change.
    if (inTransaction) {
        // The enclosing transaction belongs to the caller, so it is neither committed nor rolled
        // back here, and insertRecordUL passes the announcement to afterCommitUL instead of
        // holding it.
        insertRecordUL(record, false);
        return;
    }
    // The insert handler hears of the entry once it is committed: a rolled-back row is no entry, and
    // its id goes to the next one.
    fDb->beginTransaction();
    fHoldAnnouncements = true;
    insertRecordUL(record, false);
    fHoldAnnouncements = false;
    // The list is emptied before the commit is tried, so a failed commit discards its
    // announcements and none leaks into the next entry's transaction.
    std::vector<std::function<void()>> held = std::move(fHeldAnnouncements);
    fHeldAnnouncements.clear();
    if (fDb->endTransaction() != DB::kResultOk) {
        // A failed commit can leave the transaction open, and it must be closed before the next
        // one begins. The count is checked because there may be nothing left to roll back.
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        // insertRecordUL counted the row when the statement succeeded. That row is gone now, so
        // the count goes back by one and insertRecord sees a failure.
        if (fLastInsertSucceeded)
            --fRecordCount;
        fLastInsertSucceeded = false;
        return;
    }
    for (auto& announce : held)
        announce();
}

// Writes one row and prepares its announcement. The id is left out of the statement so that SQLite
// assigns it. The binds are chained with the step, so the first failure skips the rest and nothing
// is written. The second parameter has no effect.
void QJSkiRecorderDb::insertRecordUL(const QJSkiEntry& e, bool) {
    fLastInsertSucceeded = false;
    if (!accessibleUL())
        return;
    auto s = fDb->createStatement("INSERT INTO SkiHistory (sessionId, startTime, endTime, runDistance, "
                                  "runAvgSpeed, runMaxSpeed, runSlope, runElevationDescent) VALUES (?, ?, ?, "
                                  "?, ?, ?, ?, ?)");
    sqlite3_stmt* st = s ? s->getStatement() : nullptr;
    if (!st || !DB::bind(st, 1, QJActivityDB::uuidText(toArray(e.sessionId))) || !DB::bind(st, 2, e.startTime) ||
        !DB::bind(st, 3, e.endTime) || !DB::bind(st, 4, e.runDistance) || !DB::bind(st, 5, e.runAvgSpeed) ||
        !DB::bind(st, 6, e.runMaxSpeed) || !DB::bind(st, 7, e.runSlope) ||
        !DB::bind(st, 8, e.runElevationDescent) || fDb->step(st) != SQLITE_DONE) {
        QJ_SKI_LOG(kPVLogTypeError, "Unable to insert ski entry");
        return;
    }
    fLastInsertSucceeded = true;
    ++fRecordCount;
    if (fHandler && fHandlerSilo) {
        // The copy carries the row's identifier with the database's: a client that keeps the newest entry
        // it was sent asks the catch-up query from that row on, not for the whole history again.
        QJSkiEntry copy = e;
        // Must be read before another insert on this connection, since lastInsertRowId reports the
        // latest one.
        copy.id = uint64_t(fDb->lastInsertRowId());
        stampUL(copy);
        // Silo, handler and entry are captured by value, so the call stays valid after this method
        // returns and after setInsertHandler changes the members.
        std::function<void()> announce = [silo = fHandlerSilo, handler = fHandler, copy] {
            silo->async([handler, copy] { handler(copy); });
        };
        if (fHoldAnnouncements)
            fHeldAnnouncements.push_back(std::move(announce));
        else
            afterCommitUL(std::move(announce));
    }
}

// Fills the entry from the current row but leaves databaseId zero; callers that hand entries to
// clients add it with stampUL.
void QJSkiRecorderDb::readRecord(sqlite3_stmt* row, QJSkiEntry& e) {
    e = QJSkiEntry{};
    e.id = uint64_t(int64_t(sqlite3_column_int(row, 0)));
    const Uuid session = QJActivityDB::parseUuidText(columnText(row, 1)).value_or(Uuid{});
    std::memcpy(e.sessionId, session.data(), session.size());
    e.startTime = sqlite3_column_double(row, 2);
    e.endTime = sqlite3_column_double(row, 3);
    e.runDistance = sqlite3_column_double(row, 4);
    e.runAvgSpeed = sqlite3_column_double(row, 5);
    e.runMaxSpeed = sqlite3_column_double(row, 6);
    e.runSlope = sqlite3_column_double(row, 7);
    e.runElevationDescent = sqlite3_column_double(row, 8);
}

// Appends to out without clearing it, and rows read before a step error stay there. The
// transaction around the loop gives all steps one view of the table.
bool QJSkiRecorderDb::readRowsUL(sqlite3_stmt* statement, std::vector<QJSkiEntry>& out) {
    fDb->beginTransaction();
    bool ok = true;
    while (true) {
        const int rc = fDb->step(statement);
        if (rc == SQLITE_DONE)
            break;
        if (rc != SQLITE_ROW) {
            ok = false;
            break;
        }
        QJSkiEntry entry;
        readRecord(statement, entry);
        stampUL(entry);
        out.push_back(entry);
    }
    if (fDb->endTransaction() != DB::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    return ok;
}

bool QJSkiRecorderDb::readQueryUL(const char* sql, const std::function<bool(sqlite3_stmt*)>& bind,
                                  std::vector<QJSkiEntry>& out) {
    auto s = fDb->createStatement(sql);
    if (!s || !s->getStatement() || !bind(s->getStatement()))
        return false;
    readRowsUL(s->getStatement(), out);
    return true;
}

// With rows 1 to 7 and a reference of this database, id 5 gives rows 5, 6 and 7. Id 9 matches
// nothing, so row 7 is returned, which gives the client the newest entry after all. The session
// branch has no such fallback: an unknown session gives an empty list and success.
uint32_t QJSkiRecorderDb::query(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return kNotAvailable;
    if (isZero(reference.databaseId) && !isZero(reference.sessionId))
        return getEntries(toArray(reference.sessionId), out);
    const uint32_t r = querySince(reference, out);
    if (r != kSuccess || !out.empty())
        return r;
    QJSkiEntry latest;
    bool found = false;
    getLatestEntry(latest, found);
    if (found) {
        // getLatestEntry does not stamp its result, unlike the list queries.
        stampUL(latest);
        out.push_back(latest);
    }
    return kSuccess;
}

uint32_t QJSkiRecorderDb::getEntries(const Uuid& sessionId, std::vector<QJSkiEntry>& out) {
    MutexLock hold(fMutex);
    out.clear();
    if (!accessibleUL())
        return kNotAvailable;
    const std::string text = QJActivityDB::uuidText(sessionId);
    if (!readQueryUL("SELECT * from SkiHistory WHERE sessionId = ?",
                     [&](sqlite3_stmt* st) { return DB::bind(st, 1, text); }, out)) {
        QJ_SKI_LOG(kPVLogTypeFault, "Unable to get entries for sessionId %{public}s", text.c_str());
        return kNotAvailable;
    }
    return kSuccess;
}

uint32_t QJSkiRecorderDb::querySince(const QJSkiEntry& reference, std::vector<QJSkiEntry>& out) {
    MutexLock hold(fMutex);
    out.clear();
    if (!accessibleUL())
        return kNotAvailable;
    const Uuid own = QJActivityDB::parseUuidText(fDb->getUUID().value_or("")).value_or(Uuid{});
    // An id from another database says nothing about the rows here, so such a client gets the full
    // history, as does one with no database identifier.
    if (isZero(reference.databaseId) || std::memcmp(reference.databaseId, own.data(), own.size()) != 0) {
        getAllRecords(out);
        return kSuccess;
    }
    // Identifiers are SQLite's signed 64-bit row ids: one beyond that range names no row.
    if (reference.id > uint64_t(INT64_MAX) ||
        !readQueryUL("SELECT * from SkiHistory WHERE id >= ?",
                     [&](sqlite3_stmt* st) { return DB::bind(st, 1, int64_t(reference.id)); }, out)) {
        QJ_SKI_LOG(kPVLogTypeFault, "Failed to bind id in query, %{public}llu",
                   static_cast<unsigned long long>(reference.id));
        return kInvalidParameter;
    }
    return kSuccess;
}

// An empty table is a success with found false, and out is then left untouched. Newest here means
// the highest id, that is the last one inserted, whatever its start time.
uint32_t QJSkiRecorderDb::getLatestEntry(QJSkiEntry& out, bool& found) {
    MutexLock hold(fMutex);
    found = false;
    if (!accessibleUL())
        return kNotAvailable;
    auto s = fDb->createStatement("SELECT * from SkiHistory ORDER BY id DESC LIMIT 1");
    if (s && s->getStatement() && fDb->step(s->getStatement()) == SQLITE_ROW) {
        readRecord(s->getStatement(), out);
        found = true;
    }
    return kSuccess;
}

uint32_t QJSkiRecorderDb::getEntries(int64_t count, std::vector<QJSkiEntry>& out) {
    MutexLock hold(fMutex);
    out.clear();
    if (!accessibleUL())
        return kNotAvailable;
    if (!readQueryUL("SELECT * FROM SkiHistory ORDER by id DESC limit ?",
                     [&](sqlite3_stmt* st) { return DB::bind(st, 1, count); }, out)) {
        QJ_SKI_LOG(kPVLogTypeFault, "Unable to get entries");
        return kNotAvailable;
    }
    // The limit has to pick from the newest end, so the rows arrive in reverse. With ids 1 to 7
    // and a count of 3, the statement yields 7, 6, 5 and the caller gets 5, 6, 7.
    std::reverse(out.begin(), out.end());
    return kSuccess;
}

void QJSkiRecorderDb::getAllRecords(std::vector<QJSkiEntry>& records) {
    MutexLock hold(fMutex);
    records.clear();
    if (!accessibleUL())
        return;
    auto s = fDb->createStatement("SELECT * from SkiHistory ORDER BY id ASC");
    if (s && s->getStatement())
        readRowsUL(s->getStatement(), records);
}

// Returns 0 with a stamped entry, 1 when the table is empty and 2 when the database or the
// statement fails. Newest goes by start time here, not by id as in getLatestEntry.
int QJSkiRecorderDb::getMostRecentRecordUL(QJSkiEntry& out) {
    if (!accessibleUL())
        return 2;
    auto s = fDb->createStatement("SELECT * FROM SkiHistory ORDER BY startTime DESC LIMIT 1");
    if (!s || !s->getStatement())
        return 2;
    const int rc = fDb->step(s->getStatement());
    if (rc == SQLITE_ROW) {
        readRecord(s->getStatement(), out);
        stampUL(out);
        return 0;
    }
    return rc == SQLITE_DONE ? 1 : 2;
}

int32_t QJSkiRecorderDb::getNumberOfRecords() {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return -1;
    return QJActivityDB::countRows(*fDb, kTable);
}

void QJSkiRecorderDb::deleteAllRecordsUL() {
    if (!accessibleUL())
        return;
    QJActivityDB::runStatement(*fDb, "DELETE FROM SkiHistory", {});
    fDb->reduceFreePages(INT64_MAX);
}

void QJSkiRecorderDb::deleteRecordsAfterInsertUL(const QJSkiEntry& record) {
    if (!accessibleUL())
        return;
    insertRecordUL(record, true);
    // The comparison is strict, so the row just inserted survives, as do others with the same
    // start time.
    QJActivityDB::runStatement(*fDb, "DELETE FROM SkiHistory WHERE startTime > ?", {record.startTime});
    fDb->reduceFreePages(INT64_MAX);
}

void QJSkiRecorderDb::shiftRecordsByUL(double seconds) {
    if (!accessibleUL())
        return;
    QJActivityDB::runStatement(*fDb, "UPDATE SkiHistory SET startTime = startTime + ?", {seconds});
}

// Only the last rule is applied, and it must be an expiration rule. With an age of 86400 s and a
// current time of 1000000, rows that started before 913600 are deleted. Returns the number of rows
// left, or -1 when nothing could be done.
long QJSkiRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back()) || !accessibleUL())
        return -1;
    fDb->beginTransaction();
    long result = -1;
    if (QJActivityDB::runStatement(*fDb, "DELETE FROM SkiHistory WHERE startTime < ?",
                                   {PVAbsoluteTimeGetCurrent() - rules.back().age}))
        result = getNumberOfRecords();
    if (fDb->endTransaction() != DB::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    fDb->reduceFreePages(INT64_MAX);
    return result;
}
