#pragma once
// The VO2max histories of the class-B database: the inputs the estimator collects ("VO2MaxInputHistory",
// seven days, QJVO2MaxInputCache, written through QJVO2MaxInputStore) and the accepted estimates
// ("VO2MaxHistory", a year, QJVO2MaxOutputRecorderDb). The store buffers a session's inputs while the
// database cannot be written (at most 65) and tells the estimator which stored inputs to preprocess: the
// whole session at its first write, afterwards the rows each write adds (each row once). Threads: the
// calorimetry notifier's silo; the template's unlock path takes the recorders' mutex, as do their public
// operations.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

#include <array>
#include <deque>
#include <memory>
#include <vector>

struct VO2MaxInput {
    int64_t id = 0;                 // row id; 0 before it is stored
    std::array<uint8_t, 16> uuid{}; // the workout session
    float mets = 0;
    double startTime = 0; // absolute time (s)
    float hr = 0;         // beats per minute
    float hrConfidence = 0;
    int32_t gradeType = 0;
    double grade = 0; // fractional
    bool gps = false;
    bool strideCal = false;
    int32_t metSource = 0;
    int32_t workoutType = 0;
    double cadence = 0; // steps per second
    double pace = 0;    // seconds per metre
    bool stroller = false;
};

struct VO2MaxOutput {
    int64_t id = 0;
    std::array<uint8_t, 16> dbUuid{}; // the database the row was read from
    double startTime = 0;
    double estimatedVo2Max = 0; // ml/kg/min
    int32_t workoutType = 0;
    double durationInSeconds = 0;
    double hrMax = 0, hrMin = 0;
    std::array<uint8_t, 16> sessionId{};
    double variance = 0;
    double filteredVo2Max = 0;
};

class QJVO2MaxInputCache
    : public QJActivityRecorderDb<VO2MaxInput, QJActivityDB::ClassBDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<VO2MaxInput, QJActivityDB::ClassBDataProtectionPolicy>;
    using Uuid = std::array<uint8_t, 16>;
    static constexpr int32_t kResultDone = 100;
    static constexpr int32_t kResultNotAvailable = 109;
    static constexpr const char* kTable = "VO2MaxInputHistory";

    explicit QJVO2MaxInputCache(bool inMemoryOnly);
    ~QJVO2MaxInputCache() override;

    int32_t getEntries(const Uuid& session, std::vector<VO2MaxInput>& out);
    int32_t getLatestEntry(VO2MaxInput& out);
    // From the query record's id on (everything for id 0), for the calorimetry's clients.
    int32_t queryVO2MaxInputSince(const VO2MaxInput& query, std::vector<VO2MaxInput>& out);
    long aggregateRecordsInternal(const QJAggregationRules& rules, double now);
    // Runs insert under one transaction (false: not accessible or the commit failed, nothing written).
    bool writeInTransaction(const std::deque<VO2MaxInput>& inputs);

    std::string getTableName() override { return kTable; }
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<VO2MaxInput>& out) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const VO2MaxInput&) override {}
    void shiftRecordsByUL(double) override {}
    int getMostRecentRecordUL(VO2MaxInput&) override { return 2; }
    int32_t getNumberOfRecords() override { return 0; }
    void prepareSQLStatements() override;
    void insertRecordUL(const VO2MaxInput& input, bool) override;
    void readRecord(sqlite3_stmt* row, VO2MaxInput& input) override;

private:
    int32_t readUL(const std::string& sql, const std::vector<double>& values, std::vector<VO2MaxInput>& out);
};

class QJVO2MaxInputStore {
public:
    static constexpr size_t kPendingLimit = 65;
    explicit QJVO2MaxInputStore(std::shared_ptr<QJVO2MaxInputCache> cache) : fCache(std::move(cache)) {}

    // The inputs the estimator is to preprocess, in order.
    std::vector<VO2MaxInput> add(const VO2MaxInput& input);
    // Seven days of inputs.
    long aggregateRecords();
    size_t pendingCount() const { return fPending.size(); }

private:
    std::shared_ptr<QJVO2MaxInputCache> fCache;
    bool fSessionLoaded = false;
    std::array<uint8_t, 16> fSessionId{};
    std::deque<VO2MaxInput> fPending;
    int64_t fLastReturnedId = 0; // the newest row of the session handed to the estimator
};

class QJVO2MaxOutputRecorderDb
    : public QJActivityRecorderDb<VO2MaxOutput, QJActivityDB::ClassBDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<VO2MaxOutput, QJActivityDB::ClassBDataProtectionPolicy>;
    static constexpr const char* kTable = "VO2MaxHistory";

    explicit QJVO2MaxOutputRecorderDb(bool inMemoryOnly);
    ~QJVO2MaxOutputRecorderDb() override;

    std::string getTableName() override { return kTable; }
    // Under the recorder's lock: the unlock handler, on the key-bag queue, opens the database and
    // flushes the buffered estimates under it while the calorimetry silo's timer may be purging.
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<VO2MaxOutput>& out) override;
    int getMostRecentRecordUL(VO2MaxOutput& out) override;
    void prepareSQLStatements() override;
    void insertRecordUL(const VO2MaxOutput& output, bool) override;
    void readRecord(sqlite3_stmt* row, VO2MaxOutput& output) override;
};
