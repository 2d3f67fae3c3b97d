#pragma once
// QJElevationRecorderDb: the history of significant elevation changes, the table "ElevationHistory" of
// the daemon's class-C cache database. The stored ascent and descent are cumulative counters that go on
// across restarts of their producer: the first record stored after construction (or after
// resetRunningState) takes the latest row's counts as its offsets, so a delta over any interval is
// the difference of two rows. A record that changes neither count is not stored; one that starts
// before the latest row ends is moved to that end. Records that arrive before the first unlock wait in
// the template's buffer.
//
// Any thread: the template's mutex guards the statements and the handler; the finished-insert handler
// runs asynchronously on its own silo with each stored record (its id and database identifier set).
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"
#include "Daemon/Motion/Odometer/QJSignificantElevation.h"

#include <functional>
#include <memory>
#include <vector>

class QJSilo;

class QJElevationRecorderDb : public QJHistoryRecorderDb<QJSignificantElevation> {
public:
    static constexpr const char* kTable = "ElevationHistory";
    static constexpr float kRecordInterval = 2.56f;

    explicit QJElevationRecorderDb(bool inMemory = false);
    ~QJElevationRecorderDb() override;

    // The rows whose whole span lies in [from, to], oldest first.
    void getRecordsBetween(std::vector<QJSignificantElevation>& out, double from, double to);
    // Forgets the running state (the previous record and the offsets): the next stored record takes the
    // latest row's counts as its offsets again. While records wait in the buffer (before the first
    // unlock) it takes effect where it came among them: after the last of them is stored.
    void resetRunningState();

    // Thins the rows by the rules and expires them by the last one, which must be the expiration rule
    // (else nothing is touched and the fault is logged); when every row expired, one row dated at the
    // expiry age keeps the latest counts. The retained count, -1 when the history cannot be read or the
    // expiration rule is missing.
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJSignificantElevation>& records) override;
    int getEntriesByTimeRange(std::vector<QJSignificantElevation>& records, double start,
                              double end) override;
    std::string getTableName() override { return {}; }
    // A record that starts before the latest row but does not end before it overlaps that row (its
    // producer restarted its span): stored moved to the row's end, never taken for a clock jump, which
    // would drop it or shift the whole history.
    void sanitizeAndStoreRecordUL(const QJSignificantElevation& record, bool inTransaction) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJSignificantElevation&) override {}
    void shiftRecordsByUL(double interval) override;
    int32_t getNumberOfRecords() override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJSignificantElevation& record, bool flag) override;
    void saveRunningStateUL() override;
    void restoreRunningStateUL() override;
    void readRecord(sqlite3_stmt* row, QJSignificantElevation& record) override;
    // The history's order: a before b when a does not end earlier than b.
    static bool recordOrder(const QJSignificantElevation& a, const QJSignificantElevation& b) {
        return a.endTime >= b.endTime;
    }

private:
    // The insert statement alone decides here, as it always has (the newest-row read checks its own).
    bool accessibleUL() { return isDatabaseAccessible() && fSqlInsert.isValid(); }
    // 0 offsets set or kept, 2 the latest row could not be read.
    int setElevationOffsetsUL(const QJSignificantElevation& record, bool& haveLatest,
                              QJSignificantElevation& latest);
    void readRowsUL(const QJSqliteCachedStatement& statement, const std::vector<double>& values,
                    std::vector<QJSignificantElevation>& out);

    // Stores row as it is (no offsets, no unchanged-count test).
    bool insertRowUL(const QJSignificantElevation& row);

    void restartUL();
    void forgetUnbufferedRestartsUL();

    QJSqliteCachedStatement fBetween, fAll, fDeleteId, fDeleteAll, fShift;
    QJSignificantElevation fOffsets;
    // Restarts asked for while records were buffered, each after the buffered record it followed (by its
    // place in the buffer, which pushing and popping leave where it is), oldest first. Applied at once
    // instead, the buffered records of a finished session took the next session's offsets when the
    // buffer was stored: the counts went back below the earlier rows and a delta across them wrapped.
    std::vector<const QJSignificantElevation*> fRestartsAfter;
    // What a flush whose commit fails puts back, so that its next try works from the same base.
    QJSignificantElevation fSavedOffsets;
    std::vector<const QJSignificantElevation*> fSavedRestartsAfter;
};
