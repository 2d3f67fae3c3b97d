#pragma once
// QJSpringTrackerRecorderDb: the sleep-history events that spring tracking records, the table
// "SleepHistory" of the daemon's class-C cache database, kept seven days by its owner's expiry. Each event
// carries the database's identifier, so that a client's later query since an event can tell whether the
// event is from this database; the query answers every event from that one on (or all of them when it is
// not). Events that arrive before the first unlock wait in the template's buffer. Any thread: the
// template's mutex guards the database; the finished-insert handler runs later on its own silo.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/MotionFramework/QJSpringTrackerEntry.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJSilo;

class QJSpringTrackerRecorderDb
    : public QJActivityRecorderDb<QJSpringTrackerEntry, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJSpringTrackerEntry, QJActivityDB::ClassCDataProtectionPolicy>;
    using FinishedInsertHandler = std::function<void(const QJSpringTrackerEntry&)>;
    static constexpr const char* kTable = "SleepHistory";
    enum Result : uint32_t { kSuccess = 100, kUnknown = 103, kNotAvailable = 109 };

    explicit QJSpringTrackerRecorderDb(bool inMemory);
    ~QJSpringTrackerRecorderDb() override;

    // Both are required (a missing one is a broken invariant).
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler);
    // The events from the query's (its id included), in id order; every event when the query is not an
    // event of this database or lies ahead of the newest.
    uint32_t querySince(const QJSpringTrackerEntry& query, std::vector<QJSpringTrackerEntry>& out);
    // This database's identifier as 16 bytes (all zero while it has none).
    std::array<uint8_t, 16> databaseIdentifier();

    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJSpringTrackerEntry>& records) override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJSpringTrackerEntry& record) override;
    void shiftRecordsByUL(double seconds) override;
    int getMostRecentRecordUL(QJSpringTrackerEntry& record) override;
    int32_t getNumberOfRecords() override;
    std::string getTableName() override { return kTable; }
    void prepareSQLStatements() override;
    void insertRecordUL(const QJSpringTrackerEntry& record, bool inTransaction) override;
    void readRecord(sqlite3_stmt* row, QJSpringTrackerEntry& record) override;

    // The 16 bytes of a UUID's text ("8-4-4-4-12" hexadecimal digits); all zero for anything else.
    static std::array<uint8_t, 16> uuidBytes(const std::string& text);

private:
    bool accessibleUL() { return isDatabaseAccessible(); }

    std::shared_ptr<QJSilo> fHandlerSilo;
    FinishedInsertHandler fHandler;
};
