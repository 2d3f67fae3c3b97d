/*
 * Stores elevation records as rows of running totals in SQLite, and reads, shifts, thins and
 * deletes those rows. An incoming record goes through sanitizeAndStoreRecordUL, which inserts it
 * directly or leaves it to the base class; insertRecordUL adds fOffsets to its counts, trims its
 * start and skips it when the totals have not moved. The offsets are taken from the newest row at
 * the first insert after a restart and then kept. A restart asked for while records are buffered
 * waits in fRestartsAfter until the record it followed has been handled. Methods ending in UL take
 * no lock themselves; the locking methods here take fMutex before they call them.
 */
#include "Daemon/Motion/Elevation/QJElevationRecorderDb.h"

#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cfloat>

namespace {
const PVLogRef& motionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}

// The 16 bytes of a textual UUID (hex digits, dashes ignored); zeros when it is not one.
std::array<uint8_t, 16> parseUuid(const std::optional<std::string>& text) {
    std::array<uint8_t, 16> out{};
    if (!text)
        return out;
    size_t nibbles = 0;
    for (char c : *text) {
        if (c == '-')
            continue;
        // The count is tested before the write, so a 33rd digit is turned away before it could
        // reach out[16]. The cast matters because isxdigit is undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c)) || nibbles == 32)
            return {};
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        // The first digit of a pair fills the high half: for "a7", a gives 0xa0 and 7 makes it
        // 0xa7.
        out[nibbles / 2] = uint8_t(out[nibbles / 2] | (nibbles % 2 ? v : v << 4));
        ++nibbles;
    }
    // Too few digits give all zeros, not a partly filled identifier.
    return nibbles == 32 ? out : std::array<uint8_t, 16>{};
}

// DBL_MAX in startTime marks the offsets as not taken yet; setElevationOffsetsUL tests for it and
// puts 0 there once they are.
void resetOffsets(QJSignificantElevation& offsets) {
    offsets.startTime = DBL_MAX;
    offsets.endTime = DBL_MAX;
    offsets.elevationAscended = 0;
    offsets.elevationDescended = 0;
}
} // namespace

QJElevationRecorderDb::QJElevationRecorderDb(bool inMemory)
    : QJHistoryRecorderDb("QJElevationRecorderDb", kTable, inMemory, motionLog(), nullptr) {
    resetOffsets(fOffsets);
    MutexLock hold(fMutex);
    // A virtual call made while the base is being constructed cannot reach this override, so the
    // statements are prepared here.
    prepareSQLStatements();
}

QJElevationRecorderDb::~QJElevationRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
}

void QJElevationRecorderDb::prepareSQLStatements() {
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(motionLog(), "Device is locked and we are unable to open the database");
        return;
    }
    // The order of the columns is a contract with readRecord, which reads the SELECT * results by
    // index 0 to 4. The entry with a null name ends the list.
    static const QJSqliteDatabase::ColumnInfo kColumns[] = {
        {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
        {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {"endTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
        {"elevationAscended", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {"elevationDescended", QJSqliteDatabase::kColumnTypeInteger, false, false},
        {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false}};
    static const char* const kIndex[] = {"startTime", nullptr};
    fDb->createTableIfNecessary(kTable, kColumns, kIndex, false);
    // Both ends must fit: a row from 10 to 20 is found for the range 10 to 20, but not for 12 to
    // 30.
    fBetween = fDb->getStatement(
        "SELECT * FROM ElevationHistory WHERE ? <= startTime AND endTime <= ? ORDER BY startTime ASC");
    fAll = fDb->getStatement("SELECT * FROM ElevationHistory ORDER BY startTime ASC");
    fDeleteId = fDb->getStatement("DELETE FROM ElevationHistory WHERE id = ?");
    fDeleteAll = fDb->getStatement("DELETE FROM ElevationHistory");
    fSqlInsert = fDb->getStatement("INSERT INTO ElevationHistory (startTime, endTime, elevationAscended, "
                                   "elevationDescended) VALUES (?, ?, ?, ?)");
    fSqlMostRecent = fDb->getStatement("SELECT * FROM ElevationHistory ORDER BY startTime DESC LIMIT 1");
    fShift =
        fDb->getStatement("UPDATE ElevationHistory SET startTime = startTime + ?, endTime = endTime + ?");
}

void QJElevationRecorderDb::readRecord(sqlite3_stmt* row, QJSignificantElevation& record) {
    record.recordId = sqlite3_column_int(row, 0);
    record.startTime = sqlite3_column_double(row, 1);
    record.endTime = sqlite3_column_double(row, 2);
    // Read as 64 bits because the counts are unsigned: 3000000000 fits uint32_t but not the int
    // that sqlite3_column_int returns.
    record.elevationAscended = uint32_t(sqlite3_column_int64(row, 3));
    record.elevationDescended = uint32_t(sqlite3_column_int64(row, 4));
}

// Appends to out without clearing it, and adds nothing when the database is not accessible.
void QJElevationRecorderDb::readRowsUL(const QJSqliteCachedStatement& statement,
                                       const std::vector<double>& values,
                                       std::vector<QJSignificantElevation>& out) {
    if (!accessibleUL())
        return;
    const auto sourceId = parseUuid(fDb->getUUID());
    fDb->beginTransaction();
    if (auto s = statement.makeStatement()) {
        // SQLite numbers its parameters from 1, hence i + 1 below. One failed bind skips the
        // stepping, so the query never runs with a parameter left unset.
        bool bound = true;
        for (size_t i = 0; i < values.size(); ++i)
            bound = bound && QJSqliteDatabase::bind(s->getStatement(), int(i + 1), values[i]);
        while (bound && fDb->step(s->getStatement()) == SQLITE_ROW) {
            QJSignificantElevation record;
            readRecord(s->getStatement(), record);
            record.sourceId = sourceId;
            out.push_back(record);
        }
    }
    // A failed commit can leave the transaction open, so it is rolled back only while one is still
    // counted.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
}

void QJElevationRecorderDb::getRecordsBetween(std::vector<QJSignificantElevation>& out, double from,
                                              double to) {
    MutexLock hold(fMutex);
    readRowsUL(fBetween, {from, to}, out);
}

void QJElevationRecorderDb::getAllRecords(std::vector<QJSignificantElevation>& records) {
    MutexLock hold(fMutex);
    // Cleared before the access check in readRowsUL, so an inaccessible database gives an empty
    // list and not the caller's old contents.
    records.clear();
    readRowsUL(fAll, {}, records);
}

int QJElevationRecorderDb::getEntriesByTimeRange(std::vector<QJSignificantElevation>& records, double start,
                                                 double end) {
    MutexLock hold(fMutex);
    // 2 tells the caller that the database could not be used; a range that holds no rows still
    // gives 1.
    if (!accessibleUL())
        return 2;
    readRowsUL(fBetween, {start, end}, records);
    return 1;
}

int32_t QJElevationRecorderDb::getNumberOfRecords() {
    if (!fDb || !fDb->isOpen())
        return -1;
    return QJActivityDB::countRows(*fDb, kTable);
}

void QJElevationRecorderDb::resetRunningState() {
    MutexLock hold(fMutex);
    if (fBuffer.empty()) {
        restartUL();
        return;
    }
    forgetUnbufferedRestartsUL();
    // With A and B waiting, a restart is kept as the address of B: both are stored under the state
    // before the restart, and the next record, C, takes fresh offsets.
    const QJSignificantElevation* last = &fBuffer.back();
    // Two restarts with no record between them are one.
    if (fRestartsAfter.empty() || fRestartsAfter.back() != last)
        fRestartsAfter.push_back(last);
}

void QJElevationRecorderDb::restartUL() {
    resetOffsets(fOffsets);
    fLastRecord = QJSignificantElevation{};
    fLastRecord.startTime = -1.0;
}

void QJElevationRecorderDb::forgetUnbufferedRestartsUL() {
    // An overflow drops records from the front: a restart that followed one of them holds for every
    // record still buffered, so it takes effect now.
    const size_t before = fRestartsAfter.size();
    // Records are matched by address, not by content, so an equal record elsewhere in the buffer
    // does not keep a restart alive.
    std::erase_if(fRestartsAfter, [this](const QJSignificantElevation* after) {
        return std::none_of(fBuffer.begin(), fBuffer.end(), [after](const auto& r) { return &r == after; });
    });
    // One restart is enough however many entries were dropped, since restartUL only resets state.
    if (fRestartsAfter.size() != before)
        restartUL();
}

void QJElevationRecorderDb::saveRunningStateUL() {
    // Done before the copy, so that the saved list holds no address of a record that has left the
    // buffer.
    forgetUnbufferedRestartsUL();
    fSavedOffsets = fOffsets;
    fSavedRestartsAfter = fRestartsAfter;
}

// The list put back holds addresses, so the buffered records must still be where they were at the
// save.
void QJElevationRecorderDb::restoreRunningStateUL() {
    fOffsets = fSavedOffsets;
    fRestartsAfter = fSavedRestartsAfter;
}

int QJElevationRecorderDb::setElevationOffsetsUL(const QJSignificantElevation& record, bool& haveLatest,
                                                 QJSignificantElevation& latest) {
    const int status = getMostRecentRecordUL(latest);
    if (status == 2)
        return 2;
    haveLatest = status == 0;
    // Once taken, startTime is 0, so later records with ordinary positive times keep the same
    // offsets. Taking them anew at each insert would count twice, because the producer's own
    // counts go on rising between restarts.
    if (fOffsets.startTime == DBL_MAX || fOffsets.startTime > record.startTime) {
        fOffsets.startTime = 0;
        fOffsets.endTime = 0;
        fOffsets.elevationAscended = haveLatest ? latest.elevationAscended : 0;
        fOffsets.elevationDescended = haveLatest ? latest.elevationDescended : 0;
    }
    return 0;
}

// The && chain stops at the first failed bind, so an incomplete row is never stepped; true means
// SQLite reported the insert as done.
bool QJElevationRecorderDb::insertRowUL(const QJSignificantElevation& row) {
    auto s = fSqlInsert.makeStatement();
    if (!s)
        return false;
    sqlite3_stmt* st = s->getStatement();
    return QJSqliteDatabase::bind(st, 1, row.startTime) && QJSqliteDatabase::bind(st, 2, row.endTime) &&
           QJSqliteDatabase::bind(st, 3, int64_t(row.elevationAscended)) &&
           QJSqliteDatabase::bind(st, 4, int64_t(row.elevationDescended)) && fDb->step(st) == SQLITE_DONE;
}

void QJElevationRecorderDb::insertRecordUL(const QJSignificantElevation& record, bool) {
    bool haveLatest = false;
    QJSignificantElevation latest;
    if (setElevationOffsetsUL(record, haveLatest, latest) == 2) {
        PVLOG_FAULT(motionLog(), "Error setting elevation offsets.");
        return;
    }
    QJSignificantElevation row = record;
    // With a latest row ending at 100, a record from 90 to 110 is stored as 100 to 110, so the
    // spans do not overlap.
    if (haveLatest && latest.endTime > row.startTime)
        row.startTime = latest.endTime;
    // Example: offsets of 120 up and 80 down turn a record of 5 and 3 into a row of 125 and 83; a
    // following record of 9 and 3 becomes 129 and 83.
    row.elevationAscended = fOffsets.elevationAscended + record.elevationAscended;
    row.elevationDescended = fOffsets.elevationDescended + record.elevationDescended;
    // Totals are compared, not the raw record. In an empty table there is nothing to compare with,
    // so even a record of zero counts is stored.
    if (haveLatest && row.elevationAscended == latest.elevationAscended &&
        row.elevationDescended == latest.elevationDescended)
        return;
    if (!insertRowUL(row))
        return;
    if (hasFinishedInsertHandlerUL()) {
        // Read straight after the insert, before another one could change the last row id.
        row.recordId = int32_t(fDb->lastInsertRowId());
        row.sourceId = parseUuid(fDb->getUUID());
        notifyInsertedUL(row);
    }
}

void QJElevationRecorderDb::sanitizeAndStoreRecordUL(const QJSignificantElevation& record,
                                                     bool inTransaction) {
    QJSignificantElevation latest;
    // With a latest row from 100 to 200, a record from 90 to 210 is inserted here and trimmed to
    // 200 to 210, while one from 90 to 150 goes to the base class.
    if (getMostRecentRecordUL(latest) == 0 && record.startTime < latest.startTime &&
        record.endTime >= latest.endTime) {
        insertRecordUL(record, true);
        // This path bypasses the base class, so the previous record is noted here, with its start
        // as it came and not as trimmed.
        fLastRecord = record;
    } else {
        Base::sanitizeAndStoreRecordUL(record, inTransaction);
    }
    // A restart that came after this buffered record holds from the next one on, whether or not this one
    // was stored.
    if (!fRestartsAfter.empty() && fRestartsAfter.front() == &record) {
        // The match is by address, so record must be the buffered object itself; a copy would
        // leave the restart pending. Testing the front is enough because the list is oldest first.
        fRestartsAfter.erase(fRestartsAfter.begin());
        restartUL();
    }
}

void QJElevationRecorderDb::shiftRecordsByUL(double interval) {
    if (!accessibleUL())
        return;
    // The same interval is bound to both columns, so each row moves in time but keeps its length;
    // a negative interval moves the rows back.
    auto s = fShift.makeStatement();
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, interval) ||
        !QJSqliteDatabase::bind(s->getStatement(), 2, interval)) {
        PVLOG_FAULT(motionLog(), "Failed to shift records.");
        return;
    }
    fDb->step(s->getStatement());
}

void QJElevationRecorderDb::deleteAllRecordsUL() {
    if (!accessibleUL())
        return;
    if (auto s = fDeleteAll.makeStatement())
        fDb->step(s->getStatement());
    fDb->reduceFreePages(INT64_MAX);
}

long QJElevationRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    // Without the expiration rule last the history would only ever be thinned, never bounded.
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back())) {
        QJActivityDB::logMissingExpirationRecord();
        return -1;
    }
    if (!accessibleUL())
        return -1;
    std::vector<QJSignificantElevation> rows;
    // Oldest first is needed below: rows.back() must be the newest row, with the latest counts,
    // and the plan's marks are indexes into rows.
    if (QJActivityDB::readRows(*fDb, "SELECT * FROM ElevationHistory ORDER BY startTime ASC", {}, true,
                               [&](sqlite3_stmt* row) {
                                   rows.emplace_back();
                                   readRecord(row, rows.back());
                               }) == 2) {
        QJActivityDB::logThinningReadFailure(rows.size());
        return -1;
    }
    // A single row is left alone even when it has expired, as it alone holds the latest counts.
    if (rows.size() < 2)
        return 0;
    std::vector<double> starts;
    starts.reserve(rows.size());
    for (const auto& row : rows)
        starts.push_back(row.startTime);
    // Taken once, so that the plan and the replacement row below measure age from the same moment.
    const double now = PVAbsoluteTimeGetCurrent();
    auto plan = QJActivityDB::planThinning(starts, rules, now);
    fDb->beginTransaction();
    if (plan.retained == 0) {
        // Every row expired: the cumulative counts live on in one row dated at the expiry age.
        QJSignificantElevation aged = rows.back();
        // With now at 1000 and an age of 300, a last row from 600 to 650 becomes one from 700 to
        // 700; the max below keeps the end from falling before the start.
        aged.startTime = now - rules.back().age;
        aged.endTime = std::max(aged.endTime, aged.startTime);
        // Inserted before the deletes and in the same transaction, so the counts are not lost if
        // this fails. The new row is not in rows, so the marks cannot point at it.
        if (!insertRowUL(aged)) {
            PVLOG_ERROR(motionLog(), "Failed to retrieve most recent record for data aggregation.");
            fDb->rollback();
            return -1;
        }
        plan.retained = 1;
    }
    for (size_t index : plan.marked) {
        auto s = fDeleteId.makeStatement();
        if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, int64_t(rows[index].recordId))) {
            PVLOG_ERROR(motionLog(), "Failed to delete marked records with timestamp of %{public}f",
                        rows[index].startTime);
            // One failed delete does not stop the rest; that row simply stays in the table.
            continue;
        }
        fDb->step(s->getStatement());
    }
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    fDb->reduceFreePages(INT64_MAX);
    return plan.retained;
}
