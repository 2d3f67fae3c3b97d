#pragma once
// JXStrideCalRecorderDb: the history of stride-calibration tracks, the table "StrideCalHistory" of the
// daemon's class-C cache database. Every record is stored (no repeat suppression, no thinning): the owner
// bounds each speed bin through deleteRecordsBeforeInBinOf. getRecordsForRawSpeed answers the records of
// the K table's speed bin that holds a raw speed, newest first, as 104-byte data items.
//
// Threads: the public operations take the template's mutex; the UL hooks run with it held;
// getNumberOfRecords takes none. The finished-insert handler runs
// asynchronously on its silo with each record as given.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"
#include "Daemon/Motion/StrideCalibration/QJStrideCalEntry.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

class QJSilo;

class JXStrideCalRecorderDb : public QJHistoryRecorderDb<QJStrideCalEntry> {
public:
    using DataItem = std::array<uint8_t, QJStrideCalEntry::kDataItemSize>;
    static constexpr const char* kTable = "StrideCalHistory";

    explicit JXStrideCalRecorderDb(bool inMemoryOnly);
    ~JXStrideCalRecorderDb() override;

    // Both or neither (neither clears them); one without the other is a broken invariant naming this file.
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler);

    std::vector<DataItem> getRecordsForRawSpeed(double rawSpeed);
    std::vector<QJStrideCalEntry> getEntriesForRawSpeed(double rawSpeed);
    void deleteRecordsBefore(double startTime);
    // Only the records of the K table's speed bin that holds rawSpeed.
    void deleteRecordsBeforeInBinOf(double startTime, double rawSpeed);

    long aggregateRecords(const QJAggregationRules&) override { return -1; }
    void getAllRecords(std::vector<QJStrideCalEntry>& out) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJStrideCalEntry& entry) override;
    void shiftRecordsByUL(double seconds) override;
    int32_t getNumberOfRecords() override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJStrideCalEntry& entry, bool applyOffsets) override;
    void readRecord(sqlite3_stmt* row, QJStrideCalEntry& entry) override;

    int32_t internalRecordCount() const { return fRecordCount; }

private:
    // The insert statement alone decides here, as it always has (the newest-row read checks its own).
    bool accessibleUL() { return isDatabaseAccessible() && fSqlInsert.isValid(); }
    // False when an older table could not be brought up to date: it is left as it is for the next start.
    bool alterTableIfNecessaryUL();

    QJSqliteCachedStatement fSqlGetCount, fSqlGetAllAsc, fSqlGetPacebinDesc, fSqlGetSpeedRangeDesc,
        fSqlDeleteBefore, fSqlDeleteBeforeInSpeedRange, fSqlDeleteAfter, fSqlDeleteAll, fSqlShiftStartTimes;
};
