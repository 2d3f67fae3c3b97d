/*
 * Stores step-count history in SQLite as running totals that keep growing although the raw
 * counters behind them restart. An insert reads the newest row, works out offsets that join the
 * raw counters to its totals, then writes the sum, so offsets, last raw values and newest row must
 * stay in step. Queries interpolate between neighbouring rows or hand out rows by id, and thinning
 * removes old rows but keeps one to carry the totals. fMutex guards this state; methods ending in
 * UL do not take it themselves and expect the caller to hold it.
 */
#include "Daemon/Shared/StepCount/QJStepCountRecorderDb.h"

#include "Daemon/Core/Diagnostics/QJWriteStackshot.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/JXPedometerData.h"
#include "Shared/Intersilo/QJSilo.h"

#include <sqlite3.h>
#include <strings.h>

#include <cmath>

namespace {
using QJActivityDB::motionLog;
using CI = QJSqliteDatabase::ColumnInfo;

// The order is part of the contract: readRecord takes columns by position from SELECT *, and a
// column added to an existing table goes to its end. Add new columns just before the nullptr row
// that ends the list, and extend readRecord, the INSERT text and its bindings together.
constexpr CI kColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
    {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"timestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"count", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"distance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"rawdistance", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"floorsAscended", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"floorsDescended", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"pace", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"activeTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"firstStepTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"pushCount", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"workoutType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"elevationAscended", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"elevationDescended", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"distanceSource", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};
// The columns added after the first schema, in the order they came (kColumns from "distance" on).
constexpr size_t kFirstLaterColumn = 4;
const char* kIndexColumns[] = {"startTime", nullptr};

} // namespace

QJStepCountRecorderDb::QJStepCountRecorderDb(bool inMemoryOnly)
    : QJHistoryRecorderDb("QJStepCountRecorderDb", kTable, inMemoryOnly, motionLog(), nullptr) {
    // prepareSQLStatements ends in countRecords, which takes fMutex again on the same thread, so
    // this mutex has to stay a recursive one.
    MutexLock hold(fMutex);
    prepareSQLStatements();
}

QJStepCountRecorderDb::~QJStepCountRecorderDb() {
    detachLockStateHandler();
    releaseStatements();
}

void QJStepCountRecorderDb::resetRunningState() {
    // Forgetting the last raw values makes the next record anchor itself to the newest stored row.
    // The offsets themselves are left as they are, because that anchoring overwrites them.
    fLastRawCount = kUnsetCount;
    fLastRawFloorsAscended = kUnsetCount;
    fLastRawFloorsDescended = kUnsetCount;
    fLastRawElevationAscended = kUnsetCount;
    fLastRawElevationDescended = kUnsetCount;
    fLastRawActiveTime = DBL_MAX;
    fLastRecord.startTime = -1;
}

QJStepCountRecorderDb::RunningState QJStepCountRecorderDb::runningStateUL() const {
    // The braces fill RunningState by position, so this list must follow the order in which its
    // fields are declared; two swapped counters of the same type would still compile.
    return {fResetCountRequested,
            fResetFloorsRequested,
            fLastRawCount,
            fLastRawFloorsAscended,
            fLastRawFloorsDescended,
            fLastRawActiveTime,
            fOffset,
            fFloorsAscendedOffset,
            fFloorsDescendedOffset,
            fActiveTimeOffset,
            fLastRawElevationAscended,
            fLastRawElevationDescended,
            fElevationAscendedOffset,
            fElevationDescendedOffset};
}

void QJStepCountRecorderDb::saveRunningStateUL() {
    // Working out an insert changes the offsets, last raw values and reset flags before the row is
    // written. This snapshot lets a caller put them back with restoreRunningStateUL if the write
    // does not stand. There is one slot, so a second save replaces the first.
    fSavedRunningState = runningStateUL();
}

void QJStepCountRecorderDb::restoreRunningStateUL() {
    const RunningState& r = fSavedRunningState;
    fResetCountRequested = r.resetCountRequested;
    fResetFloorsRequested = r.resetFloorsRequested;
    fLastRawCount = r.lastRawCount;
    fLastRawFloorsAscended = r.lastRawFloorsAscended;
    fLastRawFloorsDescended = r.lastRawFloorsDescended;
    fLastRawActiveTime = r.lastRawActiveTime;
    fOffset = r.offset;
    fFloorsAscendedOffset = r.floorsAscendedOffset;
    fFloorsDescendedOffset = r.floorsDescendedOffset;
    fActiveTimeOffset = r.activeTimeOffset;
    fLastRawElevationAscended = r.lastRawElevationAscended;
    fLastRawElevationDescended = r.lastRawElevationDescended;
    fElevationAscendedOffset = r.elevationAscendedOffset;
    fElevationDescendedOffset = r.elevationDescendedOffset;
}

void QJStepCountRecorderDb::setPushMode(bool pushMode) {
    // While pushing, stored floors and active time stand still although the raw counters run on.
    // Unsetting the last raw values at a change of mode makes the next record anchor afresh.
    // Example: 12 floors are stored and raw went from 5 to 9 while pushing; the new offset is 12 -
    // 9 = 3, so raw 10 later gives 13. The step count needs no such break, since the mode only
    // decides which column takes its growth.
    if (pushMode != fPushMode) {
        fLastRawFloorsAscended = kUnsetCount;
        fLastRawFloorsDescended = kUnsetCount;
        fLastRawElevationAscended = kUnsetCount;
        fLastRawElevationDescended = kUnsetCount;
        fLastRawActiveTime = DBL_MAX;
    }
    fPushMode = pushMode;
    fLastRecord.startTime = -1;
}

void QJStepCountRecorderDb::setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler) {
    setFinishedInsertHandlerAt(std::move(silo), std::move(handler), __FILE__, __LINE__, __PRETTY_FUNCTION__);
}

void QJStepCountRecorderDb::requestReset() {
    MutexLock hold(fMutex);
    // Nothing is written here: the next records consume the flags. There are two because count and
    // floors are handled in separate methods, and a record whose totals are both zero leaves
    // computeStoredValuesUL before the floors flag is looked at.
    fResetCountRequested = true;
    fResetFloorsRequested = true;
}

// ---- schema ----

bool QJStepCountRecorderDb::alterTableIfNecessaryUL() {
    // A table that does not exist is no failure: true lets prepareSQLStatements go on and create
    // it with the full set of columns.
    if (!fDb->tableExists(kTable)) {
        PVLOG_DEFAULT(motionLog(), "StepCountHistory table doesn't even exist");
        return true;
    }
    const QJActivityDB::ColumnMigration added = QJActivityDB::addMissingColumns(
        *fDb, kTable, kColumns + kFirstLaterColumn, [](const std::string&) { return std::string(" = 0;"); });
    if (added == QJActivityDB::ColumnMigration::Failed)
        return false;
    bool changed = added == QJActivityDB::ColumnMigration::Changed;
    if (migrateDbConstraints(kTable, kColumns, kIndexColumns))
        changed = true;
    if (changed)
        fDb->insertTableInfoRow(kTable);
    return true;
}

void QJStepCountRecorderDb::prepareSQLStatements() {
    // Both statements are emptied first, so if the database is closed or the migration fails,
    // insertRecordUL finds no statement and returns without writing.
    fSqlInsert = {};
    fSqlMostRecent = {};
    if (!fDb || !fDb->isOpen()) {
        PVLOG_DEFAULT(motionLog(), "Device is locked and we are unable to open the database");
        return;
    }
    // The table check would drop an older table that could not be brought up to date, with its rows.
    if (!alterTableIfNecessaryUL())
        return;
    fDb->createTableIfNecessary(kTable, kColumns, kIndexColumns, false);
    fSqlInsert = fDb->getStatement(
        "INSERT INTO StepCountHistory (startTime, timestamp, count, distance, rawdistance, floorsAscended, "
        "floorsDescended, pace, activeTime, firstStepTime, pushCount, workoutType, elevationAscended, "
        "elevationDescended, distanceSource) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // Newest means the latest startTime, not the highest id. The offsets build on this row, so a
    // row written with an earlier startTime does not become their base.
    fSqlMostRecent = fDb->getStatement("SELECT * FROM StepCountHistory ORDER BY startTime DESC LIMIT 1");
    fRecordCount = countRecords();
}

void QJStepCountRecorderDb::readRecord(sqlite3_stmt* row, QJStepCountEntry& e) {
    // Clearing the entry first matters because callers reuse one entry across rows, and sourceId
    // is not a column: without this, an identifier set for an earlier row would stay in it.
    e = QJStepCountEntry{};
    e.recordId = sqlite3_column_int(row, 0);
    e.startTime = sqlite3_column_double(row, 1);
    e.timestamp = sqlite3_column_double(row, 2);
    // Counts are bound as 64-bit integers and read back the same way, so an unsigned value above
    // 2147483647 returns unchanged.
    e.count = uint32_t(sqlite3_column_int64(row, 3));
    e.distance = sqlite3_column_double(row, 4);
    e.rawDistance = sqlite3_column_double(row, 5);
    e.floorsAscended = uint32_t(sqlite3_column_int64(row, 6));
    e.floorsDescended = uint32_t(sqlite3_column_int64(row, 7));
    e.currentPace = sqlite3_column_double(row, 8);
    e.activeTime = sqlite3_column_double(row, 9);
    e.firstStepTime = sqlite3_column_double(row, 10);
    e.pushCount = uint32_t(sqlite3_column_int64(row, 11));
    e.workoutType = uint32_t(sqlite3_column_int64(row, 12));
    e.elevationAscended = uint32_t(sqlite3_column_int64(row, 13));
    e.elevationDescended = uint32_t(sqlite3_column_int64(row, 14));
    e.distanceSource = uint8_t(sqlite3_column_int(row, 15));
}

// ---- rows ----

int QJStepCountRecorderDb::getOldestRecordUL(QJStepCountEntry& out) {
    // Result codes here: 0 means a row was read and 2 that the database or statement could not be
    // used. computeStoredValuesUL treats 1 as an empty table and goes on with zero totals.
    if (!accessibleUL())
        return 2;
    auto s = fDb->createStatement("SELECT * FROM StepCountHistory ORDER BY startTime ASC LIMIT 1");
    return s ? readOneUL(s->getStatement(), out) : 2;
}

int QJStepCountRecorderDb::getOldestRecordStartTime(double& out) {
    MutexLock hold(fMutex);
    QJStepCountEntry oldest;
    const int rc = getOldestRecordUL(oldest);
    // On any other result the caller's variable keeps its old value, so the return code has to be
    // checked before it is used.
    if (rc == 0)
        out = oldest.startTime;
    return rc;
}

std::optional<std::string> QJStepCountRecorderDb::getDatabaseIdentifier() {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return std::nullopt;
    return fDb->getUUID();
}

int32_t QJStepCountRecorderDb::countRecords() {
    MutexLock hold(fMutex);
    return isDatabaseAccessible() ? QJActivityDB::countRows(*fDb, kTable) : -1;
}

void QJStepCountRecorderDb::getAllRecords(std::vector<QJStepCountEntry>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return;
    auto s = fDb->createStatement("SELECT * FROM StepCountHistory ORDER BY startTime ASC");
    QJStepCountEntry e;
    // Each call steps the same statement one row further. Any result but 0 ends the loop, and rows
    // are appended to what the caller already has in the vector.
    while (s && readOneUL(s->getStatement(), e) == 0)
        out.push_back(e);
}

void QJStepCountRecorderDb::deleteRecordsAfterInsertUL(const QJStepCountEntry& entry) {
    if (!accessibleUL())
        return;
    // The insert has to come before the delete, because its totals continue from the newest row,
    // which may be one of those about to go. Example: rows start at 100, 200 and 300 and the entry
    // at 150. The new row carries on from the totals of 300, then 200 and 300 are removed. The
    // strict comparison in the DELETE keeps the new row itself.
    insertRecordUL(entry, true);
    auto s = fDb->createStatement("DELETE FROM StepCountHistory WHERE startTime > ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, entry.startTime)) {
        PVLOG_ERROR(motionLog(), "Failed to delete records");
        return;
    }
    fDb->step(s->getStatement());
    // Ends the DELETE statement before the free pages are given back, so it is no longer open on
    // the database at that point.
    s.reset();
    fDb->reduceFreePages(INT64_MAX);
}

void QJStepCountRecorderDb::shiftRecordsByUL(double seconds) {
    if (!accessibleUL())
        return;
    // Every row moves by the same amount, so their order and the gaps between them stay; a
    // negative value moves them earlier. The timestamp and firstStepTime columns are not changed.
    auto s = fDb->createStatement("UPDATE StepCountHistory SET startTime = startTime + ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, seconds)) {
        PVLOG_ERROR(motionLog(), "Failed to shift records");
        return;
    }
    fDb->step(s->getStatement());
}

bool QJStepCountRecorderDb::canMergeRecord(const QJStepCountEntry& prev, const QJStepCountEntry& next) {
    // A record can be merged when it brings no first step and no change in count, pace, push
    // count, workout type or distance. The comparisons are exact, also for the floating-point
    // fields, and floors, elevation and active time play no part.
    return next.firstStepTime == 0 && prev.count == next.count && prev.currentPace == next.currentPace &&
           prev.pushCount == next.pushCount && prev.workoutType == next.workoutType &&
           prev.distance == next.distance;
}

void QJStepCountRecorderDb::willInsertRecord(const QJStepCountEntry& mostRecent, QJStepCountEntry& prev,
                                             const QJStepCountEntry&) {
    // Writes a held-back record before the next one, so that the end of a quiet stretch is kept.
    // Example: 500 steps stored at 1000, still 500 at 1600, then 520 at 1603. Without the row at
    // 1600, a query from 1000 to 1300 would interpolate towards 520 and report 9 steps instead of
    // 0. A gap of one second or less is taken as already stored.
    if (prev.startTime - mostRecent.startTime > 1)
        insertRecordUL(prev, true);
}

// ---- offsets ----

int QJStepCountRecorderDb::getCountOffsetUL(uint32_t current, QJStepCountEntry& mru) {
    // Sets fOffset so that raw count plus offset continues the stored total, and hands the newest
    // row back in mru. After an empty table or a failed read mru is all zero, so the sums below
    // start from 0.
    mru = QJStepCountEntry{};
    const int rc = getMostRecentRecordUL(mru);
    if (rc != 0)
        mru = QJStepCountEntry{};
    // The raw counter knows one total, which the table splits into walked steps and pushes, so the
    // offset is taken against their sum.
    const uint32_t stored = mru.count + mru.pushCount;
    if (fResetCountRequested) {
        fResetCountRequested = false;
        // Makes the present raw count the new zero. With 690 as the last raw count and 700 now,
        // the offset is -700 and the total 0; raw 720 later gives 20.
        fOffset = -int32_t(current);
        PVLOG_DEFAULT(motionLog(), "Reset requested.  Counts (prev: %d cur:%d). New fOffset (%d).",
                      int(fLastRawCount), int(current), fOffset);
    }
    if (rc != 2) {
        if (fLastRawCount == kUnsetCount) {
            // First record after a start: the raw count has no predecessor, so the total resumes
            // where the table ended. With 5000 stored and raw 120 the offset is 4880; raw 150 next
            // gives 5030.
            fOffset = int32_t(stored - current);
            PVLOG_DEFAULT(motionLog(),
                          "Reset current step count.  Counts (prev: %d cur:%d). New fOffset (%d).",
                          int(fLastRawCount), int(current), fOffset);
        } else if (current <= 99 && current < fLastRawCount) {
            // A small count below the last one means the counter began again. With 12000 stored,
            // last raw 8000 and now 40, the offset becomes 11960 and the total stays at 12000; the
            // 40 steps are not added.
            fOffset = int32_t(stored - current);
            PVLOG_DEFAULT(motionLog(),
                          "Juniper restart detected.  Count (prev: %d cur:%d). New fOffset (%d).",
                          int(fLastRawCount), int(current), fOffset);
        } else if (current < fLastRawCount || current - fLastRawCount > 100) {
            // Catches a fall to 100 or more, or a rise of more than 100 between two records. The
            // jump is dropped: from raw 1000 to 1250 the stored total stays put, while a rise of
            // exactly 100 would still count.
            fOffset = int32_t(stored - current);
            PVLOG_ERROR(motionLog(),
                        "An error in step counts is highly likely.  Treating current count as new 0.  Count "
                        "(prev: %{public}d cur:%{public}d). New fOffset (%{public}d).",
                        int(fLastRawCount), int(current), fOffset);
        }
    }
    // Kept as the raw value and updated even when the read failed. The offset is not re-anchored
    // in that case, so steps of a skipped record are still in the raw count of the next one.
    fLastRawCount = current;
    return rc;
}

void QJStepCountRecorderDb::getFloorsElevationAndActiveTimeOffsetUL(const QJStepCountEntry& e,
                                                                    const QJStepCountEntry& mru) {
    // Chooses offsets so that the present raw values map exactly onto the stored totals. Example:
    // 40 floors stored and raw 3 give an offset of 37, and raw 4 later gives 41.
    auto anchorAll = [&] {
        fFloorsAscendedOffset = int32_t(mru.floorsAscended - e.floorsAscended);
        fFloorsDescendedOffset = int32_t(mru.floorsDescended - e.floorsDescended);
        fActiveTimeOffset = mru.activeTime - e.activeTime;
        fElevationAscendedOffset = int32_t(mru.elevationAscended - e.elevationAscended);
        fElevationDescendedOffset = int32_t(mru.elevationDescended - e.elevationDescended);
    };
    if (fResetFloorsRequested) {
        fResetFloorsRequested = false;
        fFloorsAscendedOffset = -int32_t(e.floorsAscended);
        fFloorsDescendedOffset = -int32_t(e.floorsDescended);
        fActiveTimeOffset = -e.activeTime;
        fElevationAscendedOffset = -int32_t(e.elevationAscended);
        fElevationDescendedOffset = -int32_t(e.elevationDescended);
        PVLOG_DEFAULT(motionLog(), "Reset requested.  New offset (%d, %d, %f).", fFloorsAscendedOffset,
                      fFloorsDescendedOffset, fActiveTimeOffset);
        PVLOG_DEFAULT(motionLog(), "Reset requested.  New elevation offset (%d, %d).",
                      fElevationAscendedOffset, fElevationDescendedOffset);
    }
    // The values are unsigned, so the smaller is taken from the larger; a plain difference would
    // wrap to a huge number when the counter falls.
    auto moved = [](uint32_t now, uint32_t last) { return now > last ? now - last : last - now; };
    if (fLastRawFloorsAscended == kUnsetCount || fLastRawFloorsDescended == kUnsetCount ||
        fLastRawActiveTime == DBL_MAX) {
        // One unset value is enough to anchor everything again, which is how resetRunningState and
        // setPushMode ask for a fresh start.
        anchorAll();
        PVLOG_DEFAULT(motionLog(), "Vantaged restart detected.  New offset (%d, %d, %f).",
                      fFloorsAscendedOffset, fFloorsDescendedOffset, fActiveTimeOffset);
        PVLOG_DEFAULT(motionLog(), "Vantaged restart detected.  New elevation offset (%d, %d).",
                      fElevationAscendedOffset, fElevationDescendedOffset);
    } else if ((e.floorsAscended < fLastRawFloorsAscended && e.floorsAscended < 20) ||
               (e.floorsDescended < fLastRawFloorsDescended && e.floorsDescended < 20) ||
               e.activeTime < fLastRawActiveTime) {
        // Active time counts as restarted at any decrease, whereas floors must also be below 20.
        // With last raw 15 and now 3, the three floors are absorbed into the offset and the stored
        // total does not move.
        anchorAll();
        PVLOG_DEFAULT(motionLog(), "Juniper restart detected.  New offset (%d, %d, %f).",
                      fFloorsAscendedOffset, fFloorsDescendedOffset, fActiveTimeOffset);
        PVLOG_DEFAULT(motionLog(), "Juniper restart detected.  New elevation offset (%d, %d).",
                      fElevationAscendedOffset, fElevationDescendedOffset);
    } else if (moved(e.floorsAscended, fLastRawFloorsAscended) > 20 ||
               moved(e.floorsDescended, fLastRawFloorsDescended) > 20) {
        fFloorsAscendedOffset = int32_t(mru.floorsAscended - e.floorsAscended);
        fFloorsDescendedOffset = int32_t(mru.floorsDescended - e.floorsDescended);
        fActiveTimeOffset = mru.activeTime - e.activeTime;
        PVLOG_ERROR(
            motionLog(),
            "An error in floor counts is highly likely.  Treating current count as new 0.  New offset "
            "(%{public}d, %{public}d, %{public}f).",
            fFloorsAscendedOffset, fFloorsDescendedOffset, fActiveTimeOffset);
    }
    // These must be set after the comparisons above, which need the values of the previous record.
    fLastRawFloorsAscended = e.floorsAscended;
    fLastRawFloorsDescended = e.floorsDescended;
    fLastRawActiveTime = e.activeTime;
    fLastRawElevationAscended = e.elevationAscended;
    fLastRawElevationDescended = e.elevationDescended;
}

int QJStepCountRecorderDb::computeStoredValuesUL(const QJStepCountEntry& entry, QJStepCountEntry& out) {
    QJStepCountEntry mru;
    // Turns a raw entry into the totals to store. The count offset has to be settled first,
    // because this call also fills mru, on which the split below depends. A result of 2 means the
    // newest row could not be read, and the record is then not stored.
    if (getCountOffsetUL(entry.count, mru) == 2)
        return 2;
    out = entry;
    // The sum is meant to wrap in 32 bits: an offset of -700 becomes a large unsigned number, and
    // adding raw 720 comes back to 20.
    const uint32_t total = entry.count + uint32_t(fOffset);
    // All growth goes to the column of the current mode. With 4800 steps and 200 pushes stored and
    // a total of 5030, push mode stores 4800 and 230, the other mode 4830 and 200.
    if (fPushMode) {
        out.count = mru.count;
        out.pushCount = total - mru.count;
    } else {
        out.count = total - mru.pushCount;
        out.pushCount = mru.pushCount;
    }
    // A history at zero steps and pushes carries no other totals either, so the remaining sums
    // start from 0 together with the count.
    if (out.count == 0 && out.pushCount == 0) {
        out.distance = out.rawDistance = 0;
        out.floorsAscended = out.floorsDescended = 0;
        out.activeTime = 0;
        out.elevationAscended = out.elevationDescended = 0;
        return 0;
    }
    const int rc = getMostRecentRecordUL(mru);
    if (rc == 2)
        return 2;
    if (rc == 1)
        mru = QJStepCountEntry{};
    if (fPushMode) {
        out.distance = mru.distance;
        out.rawDistance = mru.rawDistance;
    } else {
        // Distances arrive as increments and are added to the stored sum, unlike count, floors and
        // active time, which arrive as running values and take an offset. Raw distance is added
        // only when the count grew, distance also when it stayed equal.
        out.rawDistance = mru.rawDistance + (out.count > mru.count ? entry.rawDistance : 0);
        out.distance = mru.distance + (out.count >= mru.count ? entry.distance : 0);
    }
    // Must run before the offsets are used below, and in push mode too, so that the last raw
    // values keep following the counters.
    getFloorsElevationAndActiveTimeOffsetUL(entry, mru);
    if (fPushMode) {
        out.floorsAscended = mru.floorsAscended;
        out.floorsDescended = mru.floorsDescended;
        out.activeTime = mru.activeTime;
    } else {
        out.floorsAscended = entry.floorsAscended + uint32_t(fFloorsAscendedOffset);
        out.floorsDescended = entry.floorsDescended + uint32_t(fFloorsDescendedOffset);
        out.activeTime = entry.activeTime + fActiveTimeOffset;
    }
    out.elevationAscended = entry.elevationAscended + uint32_t(fElevationAscendedOffset);
    out.elevationDescended = entry.elevationDescended + uint32_t(fElevationDescendedOffset);
    return 0;
}

void QJStepCountRecorderDb::insertRecordUL(const QJStepCountEntry& entry, bool applyOffsets) {
    // Leaves quietly on failure; fRecordCount and the handler are touched only after the row is
    // written. Pass applyOffsets as false for values that are already stored totals, as
    // aggregateRecords does, or offsets would be applied to them a second time.
    if (!accessibleUL())
        return;
    QJStepCountEntry stored = entry;
    if (applyOffsets && computeStoredValuesUL(entry, stored) == 2)
        return;
    auto s = fSqlInsert.makeStatement();
    if (!s)
        return;
    sqlite3_stmt* st = s->getStatement();
    using DB = QJSqliteDatabase;
    // Two columns do not come from the computed values: pace is stored as 0 in push mode, and the
    // workout type is taken from fActivityType, not from the entry.
    if (!DB::bind(st, 1, stored.startTime) || !DB::bind(st, 2, stored.timestamp) ||
        !DB::bind(st, 3, int64_t(stored.count)) || !DB::bind(st, 4, stored.distance) ||
        !DB::bind(st, 5, stored.rawDistance) || !DB::bind(st, 6, int64_t(stored.floorsAscended)) ||
        !DB::bind(st, 7, int64_t(stored.floorsDescended)) ||
        !DB::bind(st, 8, fPushMode ? 0.0 : entry.currentPace) || !DB::bind(st, 9, stored.activeTime) ||
        !DB::bind(st, 10, stored.firstStepTime) || !DB::bind(st, 11, int64_t(stored.pushCount)) ||
        !DB::bind(st, 12, int64_t(fActivityType)) || !DB::bind(st, 13, int64_t(stored.elevationAscended)) ||
        !DB::bind(st, 14, int64_t(stored.elevationDescended)) ||
        !DB::bind(st, 15, int32_t(stored.distanceSource)))
        return;
    if (fDb->step(st) != SQLITE_DONE)
        return;
    s.reset();
    ++fRecordCount;
    // The handler receives the stored totals but the entry's own pace and workout type, which can
    // differ from the row. The row id has to be read before another insert on this connection
    // changes it. Rows written without offsets are not announced.
    if (applyOffsets && hasFinishedInsertHandlerUL()) {
        stored.currentPace = entry.currentPace;
        stored.workoutType = entry.workoutType;
        stored.recordId = int32_t(fDb->lastInsertRowId());
        stored.sourceId = fDb->getUUID().value_or("");
        notifyInsertedUL(stored);
    }
}

// ---- queries ----

bool QJStepCountRecorderDb::searchListUL(QueryTimeType type, double time, QJStepCountEntry& before,
                                         QJStepCountEntry& after) {
    if (!accessibleUL())
        return false;
    // Finds the rows on both sides of a time. First-step times are searched only where the
    // capability bit is set; otherwise the request falls back to startTime.
    const bool byFirstStep = type == FirstStepTime && QJPlatformInfo::motionCaps().bit(1);
    const std::string column = byFirstStep ? "firstStepTime" : "startTime";
    auto sAfter = fDb->createStatement(
        ("SELECT * FROM StepCountHistory WHERE " + column + " >= ? ORDER BY startTime ASC LIMIT 1").c_str());
    auto sBefore = fDb->createStatement(
        ("SELECT * FROM StepCountHistory WHERE " + column + " <= ? ORDER BY startTime DESC LIMIT 1").c_str());
    if (!sAfter || !sBefore || !QJSqliteDatabase::bind(sAfter->getStatement(), 1, time) ||
        !QJSqliteDatabase::bind(sBefore->getStatement(), 1, time)) {
        PVLOG_ERROR(motionLog(), "Failed to search list for %{public}s %{public}f",
                    type == FirstStepTime ? "FirstStepTime" : "StartTime", time);
        return false;
    }
    const bool haveAfter = readOneUL(sAfter->getStatement(), after) == 0;
    const bool haveBefore = readOneUL(sBefore->getStatement(), before) == 0;
    if (!haveAfter && !haveBefore)
        return false;
    // Beyond either end of the history the one row found stands for both sides, so the time is
    // held to that row's totals. With the last row at 500, a query for 600 gets row 500 twice.
    // Only an empty result on both sides counts as failure here.
    if (!haveAfter)
        after = before;
    if (!haveBefore)
        before = after;
    return true;
}

QJStepDistance QJStepCountRecorderDb::queryStepCount(double startTime, double endTime, QueryTimeType type) {
    MutexLock hold(fMutex);
    if (startTime > endTime) {
        PVLOG_FAULT(
            motionLog(),
            "Assumption failed: startTime (%{public}f) was found to be newer than endTime (%{public}f), "
            "queryTimeType %{public}d",
            startTime, endTime, int(type));
        return {};
    }
    // Rows a and b enclose the start, c and d the end. Totals are interpolated at both times and
    // subtracted. Example: 1000 steps at 100 and 1100 at 200; a query from 150 to 200 gives 1100 -
    // 1050 = 50.
    QJStepCountEntry a, b, c, d;
    if (!searchListUL(type, startTime, a, b) || !searchListUL(type, endTime, c, d))
        return {};
    auto fraction = [](double t, const QJStepCountEntry& lo, const QJStepCountEntry& hi) {
        const double span = hi.startTime - lo.startTime;
        // When both sides are the same row the span is 0; returning 0 avoids the division and
        // selects the totals of the lower row.
        return span > 1e-6 ? (t - lo.startTime) / span : 0.0;
    };
    const double fs = fraction(startTime, a, b);
    const double fe = fraction(endTime, c, d);
    auto mixI = [](double f, uint32_t hi, uint32_t lo) { return int32_t(f * hi + (1 - f) * lo); };
    auto mixD = [](double f, double hi, double lo) { return f * hi + (1 - f) * lo; };
    const int32_t count0 = mixI(fs, b.count, a.count), count1 = mixI(fe, d.count, c.count);
    const int32_t up0 = mixI(fs, b.floorsAscended, a.floorsAscended),
                  up1 = mixI(fe, d.floorsAscended, c.floorsAscended);
    const int32_t dn0 = mixI(fs, b.floorsDescended, a.floorsDescended),
                  dn1 = mixI(fe, d.floorsDescended, c.floorsDescended);
    const int32_t push0 = mixI(fs, b.pushCount, a.pushCount), push1 = mixI(fe, d.pushCount, c.pushCount);
    const double dist0 = mixD(fs, b.distance, a.distance), dist1 = mixD(fe, d.distance, c.distance);
    const double raw0 = mixD(fs, b.rawDistance, a.rawDistance), raw1 = mixD(fe, d.rawDistance, c.rawDistance);
    const double act0 = mixD(fs, b.activeTime, a.activeTime), act1 = mixD(fe, d.activeTime, c.activeTime);
    // A first-step time of 0 marks a row without one, so a single such row among the four makes
    // the whole answer empty.
    if (type == FirstStepTime &&
        (a.firstStepTime == 0 || b.firstStepTime == 0 || c.firstStepTime == 0 || d.firstStepTime == 0)) {
        PVLOG_DEFAULT(motionLog(), "#Warning First step time invalid.");
        return {};
    }
    // Totals can fall inside the range, for instance after a reset. The answer is then empty as a
    // whole, since a negative difference has no meaning as a number of steps.
    if (count1 < count0 || up1 < up0 || dn1 < dn0 || push1 < push0) {
        PVLOG_FAULT(
            motionLog(),
            "{\"msg%{public}.0s\":\"Steps were found to be non monotonically increasing\", "
            "\"start\":%{public}d, \"end\":%{public}d, \"pushStart\":%{public}d, \"pushEnd\":%{public}d, "
            "\"startFloorAscended\":%{public}d, \"endFloorAscended\":%{public}d, "
            "\"startFloorDescended\":%{public}d, \"endFloorDescended\":%{public}d, "
            "\"queryTimeType\":%{public}d}",
            "", count0, count1, push0, push1, up0, up1, dn0, dn1, int(type));
        return {};
    }
    if (dist1 - dist0 < 0 || raw1 - raw0 < 0 || act1 - act0 < 0) {
        PVLOG_ERROR(
            motionLog(),
            "{\"msg%{public}.0s\":\"Invalid delta distance and time.\", \"startDistance\":%{public}f, "
            "\"endDistance\":%{public}f, \"startRawDistance\":%{public}f, \"endRawDistance\":%{public}f, "
            "\"startActiveTime\":%{public}f, \"endActiveTime\":%{public}f}",
            "", dist0, dist1, raw0, raw1, act0, act1);
        return {};
    }
    QJStepDistance out;
    out.count = count1 - count0;
    out.distance = dist1 - dist0;
    out.rawDistance = raw1 - raw0;
    out.floorsAscended = up1 - up0;
    out.floorsDescended = dn1 - dn0;
    out.activeTime = act1 - act0;
    out.pushCount = push1 - push0;
    return out;
}

void QJStepCountRecorderDb::appendRowsFromUL(int64_t firstId, const std::string& identifier,
                                             std::vector<QJStepCountEntry>& out) {
    // The start id is included, so a client that passes its last record gets that one again: from
    // id 40 with rows up to 45 it receives six. One call returns at most maxPedometerEntries rows.
    // Each is stamped with the identifier, which a later query can be checked against.
    auto s = fDb->createStatement("SELECT * FROM StepCountHistory WHERE id >= ? ORDER BY id ASC LIMIT ?");
    if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, firstId) ||
        !QJSqliteDatabase::bind(s->getStatement(), 2, JXPedometerData::maxPedometerEntries))
        return;
    QJStepCountEntry e;
    while (readOneUL(s->getStatement(), e) == 0) {
        e.sourceId = identifier;
        out.push_back(e);
    }
}

int32_t QJStepCountRecorderDb::queryStepCountSince(const QJStepCountEntry& since,
                                                   std::vector<QJStepCountEntry>& out) {
    MutexLock hold(fMutex);
    if (!accessibleUL()) {
        PVLOG_DEFAULT(motionLog(), "StepCountHistory not accessible");
        return kResultNotAccessible;
    }
    const std::optional<std::string> identifier = fDb->getUUID();
    if (!identifier || identifier->empty()) {
        PVLOG_DEFAULT(motionLog(), "#Warning DB UUID un-initialized");
        return kResultNoIdentifier;
    }
    // Row ids have meaning only within one database. If the client's record names another one, its
    // id is ignored and reading starts from id 1. A record without an identifier skips this check.
    if (!since.sourceId.empty() && strcasecmp(since.sourceId.c_str(), identifier->c_str()) != 0) {
        PVLOG_DEFAULT(motionLog(), "#Warning Potential DB reset, returning all records to clients");
        appendRowsFromUL(1, *identifier, out);
        return kResultDone;
    }
    QJStepCountEntry mru;
    // A client that is ahead of the newest row in id, count, pushes or distance holds totals this
    // history no longer has. It gets just the newest row as a new base. With an empty table the
    // test is skipped and the answer holds no rows.
    if (getMostRecentRecordUL(mru) == 0 &&
        (mru.recordId < since.recordId || mru.count < since.count || mru.pushCount < since.pushCount ||
         mru.distance < since.distance)) {
        PVLOG_DEFAULT(
            motionLog(),
            "#Warning Step count has rolled back, returning mru to clients,mru.recordId,%d,record.recordId,"
            "%d,mru.count,%u,record.count,%u,mru.distance,%f,record.distance,%f,mru.activeTime,%f,"
            "record.activeTime,%f,mru.pushCount,%d,record.pushCount,%d",
            mru.recordId, since.recordId, mru.count, since.count, mru.distance, since.distance,
            mru.activeTime, since.activeTime, int(mru.pushCount), int(since.pushCount));
        QJWriteStackshot("Step count has rolled back!!", false);
        // readRecord leaves sourceId empty, so it is set here as appendRowsFromUL does for its
        // rows.
        mru.sourceId = *identifier;
        out.push_back(mru);
        return kResultDone;
    }
    appendRowsFromUL(since.recordId, *identifier, out);
    return kResultDone;
}

// ---- thinning ----

long QJStepCountRecorderDb::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    if (!accessibleUL())
        return -1;
    struct Row {
        int64_t id;
        double startTime;
    };
    // Ids and times are collected before anything is deleted, so the reading is finished when the
    // table changes. Returns -1 on failure and 0 when there are fewer than two rows to thin.
    std::vector<Row> rows;
    if (QJActivityDB::readRows(
            *fDb, "SELECT id, startTime FROM StepCountHistory ORDER BY startTime ASC", {}, true,
            [&](sqlite3_stmt* row) {
                rows.push_back({sqlite3_column_int64(row, 0), sqlite3_column_double(row, 1)});
            }) == 2) {
        QJActivityDB::logThinningReadFailure(rows.size());
        return -1;
    }
    if (rows.size() < 2)
        return 0;
    const double now = PVAbsoluteTimeGetCurrent();
    std::vector<double> starts;
    starts.reserve(rows.size());
    for (const Row& row : rows)
        starts.push_back(row.startTime);
    // The plan marks rows by index into starts, which is why starts is built in the same order as
    // rows.
    const auto plan = QJActivityDB::planThinning(starts, rules, now);
    long retained = plan.retained;
    fDb->beginTransaction();
    // If the plan keeps nothing, deleting would also lose the totals on which later offsets build.
    // A copy of the newest row is therefore stored first, moved to the age of the last rule, so
    // rules must not be empty here. Its new id is not among the collected rows, and the deletes
    // below leave it alone.
    if (retained == 0) {
        QJStepCountEntry mru;
        if (getMostRecentRecordUL(mru) != 0) {
            PVLOG_ERROR(motionLog(), "Failed to retrieve most recent record for data aggregation.");
            fDb->rollback();
            return -1;
        }
        mru.startTime = now - rules.back().age;
        insertRecordUL(mru, false);
        retained = 1;
    }
    for (size_t index : plan.marked) {
        const Row& row = rows[index];
        auto s = fDb->createStatement("DELETE FROM StepCountHistory WHERE id = ?");
        if (!s || !QJSqliteDatabase::bind(s->getStatement(), 1, row.id)) {
            PVLOG_ERROR(motionLog(), "Failed to delete marked records with timestamp of %{public}f",
                        row.startTime);
            // A row that cannot be deleted is skipped and the rest go on; the record count drops
            // only for deletes that completed.
            continue;
        }
        if (fDb->step(s->getStatement()) == SQLITE_DONE)
            --fRecordCount;
    }
    // A failed commit can leave the transaction open, and the rollback closes it so that later
    // writes do not land inside it.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
    fDb->reduceFreePages(INT64_MAX);
    return retained;
}
