#pragma once
// QJSedentaryAlarmRecorderDb: the history of sedentary alarms that fired, one row per alarm in the table
// "SedentaryAlarmHistory" of the daemon's class-C cache database, kept seven days by the sedentary timer
// notifier's aggregation. Records that arrive before the first unlock wait in the template's buffer.
// Any thread: the template's mutex guards the database, the statements, the count and the handler; the
// finished-insert handler runs on its own silo, never under that mutex.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"

#include <functional>
#include <memory>
#include <vector>

class QJSilo;

struct QJSedentaryAlarmData {
    double startTime = 0; // absolute seconds
    double firedTime = 0;
    int32_t alarmType = 0; // 0 reminder, 1 final, 2 reset, 3 active reminder, 4 driving reminder
    bool didWake = false;
};

class QJSedentaryAlarmRecorderDb : public QJHistoryRecorderDb<QJSedentaryAlarmData> {
public:
    static constexpr const char* kTable = "SedentaryAlarmHistory";

    explicit QJSedentaryAlarmRecorderDb(bool inMemory);
    ~QJSedentaryAlarmRecorderDb() override;

    // 100 with the records from since (included) to now (excluded), ascending; 109 when not accessible.
    uint32_t getSedentaryAlarmDataSince(std::vector<QJSedentaryAlarmData>& records, double since);

    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJSedentaryAlarmData>& records) override;
    void sanitizeAndStoreRecordUL(const QJSedentaryAlarmData& record, bool fromBuffer) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJSedentaryAlarmData& record) override;
    void shiftRecordsByUL(double offset) override;
    int32_t getNumberOfRecords() override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJSedentaryAlarmData& record, bool flag) override;
    void readRecord(sqlite3_stmt* row, QJSedentaryAlarmData& record) override;
    int32_t recordCount() {
        MutexLock hold(fMutex);
        return fRecordCount;
    }
    // The template's, wrapped so that a stored record counts as awaiting its handler from its commit
    // until the handler has run on its silo.
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler);
    // Whether a stored record's finished-insert handler has yet to run: a reader of the table that hands
    // records over leaves such a one to its handler, which hands it over too.
    bool isAwaitingFinishedInsert(const QJSedentaryAlarmData& record);

private:
    // The database alone decides here, as it always has (the newest-row read checks its statements).
    bool accessibleUL() { return isDatabaseAccessible(); }
    void readRows(const QJSqliteCachedStatement& statement, std::vector<QJSedentaryAlarmData>& out);
    int32_t countUL();

    QJSqliteCachedStatement fCount, fAll, fDeleteBefore, fDeleteAfter, fDeleteAll, fSince;
    // Shared with the handler's deliveries on their silo, which may outlive the table.
    struct Awaiting;
    std::shared_ptr<Awaiting> fAwaiting;
};
