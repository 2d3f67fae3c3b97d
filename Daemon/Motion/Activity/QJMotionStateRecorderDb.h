#pragma once
// QJMotionStateRecorderDb: the history of the coprocessor's motion states, table "MotionStateHistory" of
// the class-C cache database (or an in-memory database). Consecutive states that say the same thing
// merge into the buffered last record (same type without a rise in confidence, any static state, the
// finer kinds of moving, walking and driving); time steps backwards are mended as the recorder template
// does, shifting by the state's own 4 s margin. getRecordsInRange gives the state in force at the start
// of a range (clipped to it) followed by the states that start inside it.
//
// Threads: every operation takes the recorder's mutex (the template's rule).
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Daemon/Motion/Utilities/QJMotionCoprocessorInterface.h"
#include "Shared/Intersilo/QJSilo.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJMotionStateRecorderDb : public QJActivityRecorderDb<QJMotionCoprocessorInterface::MotionState,
                                                            QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using MotionState = QJMotionCoprocessorInterface::MotionState;
    using Base = QJActivityRecorderDb<MotionState, QJActivityDB::ClassCDataProtectionPolicy>;
    using FinishedInsertHandler = std::function<void(const MotionState&)>;
    static constexpr const char* kTable = "MotionStateHistory";

    explicit QJMotionStateRecorderDb(bool inMemory);
    ~QJMotionStateRecorderDb() override;

    std::string getTableName() override { return kTable; }
    void prepareSQLStatements() override;
    void insertRecordUL(const MotionState& record, bool) override;
    void readRecord(sqlite3_stmt* row, MotionState& record) override;
    bool canMergeRecord(const MotionState& last, const MotionState& record) override;
    void mergeRecord(MotionState& last, const MotionState& record) override;
    int getMostRecentRecordUL(MotionState& record) override;
    void getAllRecords(std::vector<MotionState>& records) override;
    // Under the recorder's mutex: the daemon ages the history on its own silo while an unlock may be
    // reopening the database on the key-bag queue.
    long aggregateRecords(const QJAggregationRules& rules) override;
    int32_t getNumberOfRecords() override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const MotionState& record) override;
    void shiftRecordsByUL(double seconds) override;

    int getRecordsInRange(std::vector<MotionState>& out, double from, double to);
    // Both or neither; kept, not called by the recorder itself.
    void setFinishedInsertHandler(const QJSiloRef& silo, FinishedInsertHandler handler);
    bool isDatabaseReady();

private:
    // False when an older table could not be brought up to date: it is left as it is for the next start.
    bool alterTableIfNecessary();

    QJSiloRef fHandlerSilo;
    FinishedInsertHandler fHandler;
};
