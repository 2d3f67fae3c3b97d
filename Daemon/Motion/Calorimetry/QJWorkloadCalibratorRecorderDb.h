#pragma once
// QJWorkloadCalibratorRecorderDb: the history of workload calibrations, the table
// "WorkloadCalibratorHistory" of the daemon's class-C cache database: per activity type, the mean
// calibration value of a session, its standard deviation and its start. The workload calibrator trims
// it to three weeks and bootstraps from its steady records. Threads: the public operations take the
// template's mutex.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

#include <cstdint>
#include <vector>

struct QJWorkloadCalibratorEntry {
    int32_t recordId = 0;
    uint32_t activityType = 0;
    double valueAverage = 0;
    double standardDeviation = 0;
    double startTime = 0;
};

class QJWorkloadCalibratorRecorderDb
    : public QJActivityRecorderDb<QJWorkloadCalibratorEntry, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJWorkloadCalibratorEntry, QJActivityDB::ClassCDataProtectionPolicy>;
    static constexpr const char* kTable = "WorkloadCalibratorHistory";

    explicit QJWorkloadCalibratorRecorderDb(bool inMemoryOnly);
    ~QJWorkloadCalibratorRecorderDb() override;

    void insert(const QJWorkloadCalibratorEntry& entry);
    void deleteRecordsBefore(double startTime);
    // The records of the type with a standard deviation of at most maxDeviation, oldest first.
    std::vector<QJWorkloadCalibratorEntry> getRecordsByActivityType(uint32_t activityType,
                                                                    double maxDeviation);

    std::string getTableName() override { return kTable; }
    void prepareSQLStatements() override;
    void insertRecordUL(const QJWorkloadCalibratorEntry& entry, bool applyOffsets) override;
    void readRecord(sqlite3_stmt* row, QJWorkloadCalibratorEntry& entry) override;
};
