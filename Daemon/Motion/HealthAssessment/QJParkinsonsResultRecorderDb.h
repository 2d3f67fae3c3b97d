#pragma once
// QJParkinsonsResultRecorderDb: the one-minute movement-disorder results of the health assessment, the
// table "ParkinsonsResultPersistence" of the daemon's class-B database, kept seven days by the notifier's
// aggregator. Each record holds the shares (fractions from 0 to 1, summing to 1) of the minute's epochs
// in each class. Results that arrive while class B is locked wait in the template's pending buffer.
// Threads: the template's mutex guards every operation.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

struct ParkinsonsResult {
    double startTime = 0; // absolute seconds, a multiple of 60
    double endTime = 0;   // startTime + 60
    float percentNoObservation = 0;
    float percentDyskinesiaLikely = 0;
    float percentTremorAbsent = 0;
    float percentTremorSlight = 0;
    float percentTremorMild = 0;
    float percentTremorModerate = 0;
    float percentTremorStrong = 0;
};

class QJParkinsonsResultRecorderDb
    : public QJActivityRecorderDb<ParkinsonsResult, QJActivityDB::ClassBDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<ParkinsonsResult, QJActivityDB::ClassBDataProtectionPolicy>;
    static constexpr const char* kTable = "ParkinsonsResultPersistence";
    static constexpr float kRecordInterval = 60.0f;

    explicit QJParkinsonsResultRecorderDb(bool inMemory);
    ~QJParkinsonsResultRecorderDb() override;

    std::string getTableName() override { return kTable; }
    void prepareSQLStatements() override;
    void insertRecordUL(const ParkinsonsResult& record, bool inTransaction) override;
    void readRecord(sqlite3_stmt* row, ParkinsonsResult& record) override;
    bool canMergeRecord(const ParkinsonsResult&, const ParkinsonsResult&) override { return false; }
};
