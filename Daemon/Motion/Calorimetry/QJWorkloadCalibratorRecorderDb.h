#pragma once
// QJWorkloadCalibratorRecorderDb: the history of workload calibrations, the table
// "WorkloadCalibratorHistory" of the daemon's class-C cache database: per activity type, the mean
// calibration value of a session, its standard deviation and its start. The workload calibrator trims
// it to three weeks and bootstraps from its steady records, then updates a session's row or inserts a new
// one and keeps the newest rows of each type. Every operation does nothing while the database cannot be
// opened (the device is locked) or the clock is implausible. Threads: the public operations take the
// template's mutex; the finished-insert handler runs asynchronously on its silo.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJSilo;

struct QJWorkloadCalibratorEntry {
    int32_t recordId = 0;
    uint32_t activityType = 0;
    double valueAverage = 0;
    double standardDeviation = 0;
    double startTime = 0;
};

// The shared base's finished-insert handler only: this table runs its statements one-off, so its
// newest-row read and emptying stay its own.
class QJWorkloadCalibratorRecorderDb : public QJHistoryRecorderDb<QJWorkloadCalibratorEntry> {
public:
    static constexpr const char* kTable = "WorkloadCalibratorHistory";

    explicit QJWorkloadCalibratorRecorderDb(bool inMemoryOnly);
    ~QJWorkloadCalibratorRecorderDb() override;

    // A plain insert: no log line, no handler, no change of the cached count. False when nothing was
    // stored (locked, implausible clock, statement failure).
    bool insertRecord(const QJWorkloadCalibratorEntry& entry);
    // Whether the history can be read and written now.
    bool isAccessible();
    void deleteRecordsBefore(double startTime);
    // The records of the type with a standard deviation of at most maxDeviation, oldest first.
    void getRecordsForActivityType(std::vector<QJWorkloadCalibratorEntry>& out, uint32_t activityType,
                                   double maxDeviation);
    // Keeps the keepCount newest rows (by id) of the type; other types are untouched.
    void trimRecordsForActivityType(int32_t keepCount, uint32_t activityType);
    // The row of the entry's type and start time takes its value and deviation.
    void updateRecord(const QJWorkloadCalibratorEntry& entry);
    // Every stored row, of all types; -1 while not accessible.
    int32_t getNumberOfRecords() override;

    std::string getTableName() override { return kTable; }
    long aggregateRecords(const QJAggregationRules&) override { return -1; }
    void getAllRecords(std::vector<QJWorkloadCalibratorEntry>& out) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJWorkloadCalibratorEntry& entry) override;
    void shiftRecordsByUL(double seconds) override;
    int getMostRecentRecordUL(QJWorkloadCalibratorEntry& out) override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJWorkloadCalibratorEntry& entry, bool notify) override;
    void readRecord(sqlite3_stmt* row, QJWorkloadCalibratorEntry& entry) override;

    int32_t internalRecordCount() const { return fRecordCount; }

private:
    bool run(const char* sql, const std::vector<double>& values);
};
