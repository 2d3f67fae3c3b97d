#pragma once
// QJSwimPersistence: the swim history, the tables "SwimHistory" (swim records) and "SwimDistributions"
// (learned strokes-per-turn distributions) of the daemon's class-C cache database. Swim records are
// written only through insertEntries (the template's sanitising store path is not used: records carry
// running totals of their own and are never shifted); clients read a session, everything since a record
// they hold, or the newest record. The distributions are cut back to their newest 75 once 100 are
// stored.
//
// Threads: used from the swim notifier's silo; the template's unlock path runs under its mutex, which the
// public operations take as well.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/MotionFramework/QJSwimEntry.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

class QJSwimPersistence : public QJActivityRecorderDb<QJSwimEntry, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJSwimEntry, QJActivityDB::ClassCDataProtectionPolicy>;
    using Uuid = std::array<uint8_t, 16>;
    static constexpr int32_t kResultDone = 100;
    static constexpr int32_t kResultInvalidParameter = 107;
    static constexpr int32_t kResultNotAvailable = 109;
    static constexpr const char* kTable = "SwimHistory";
    static constexpr const char* kDistributionTable = "SwimDistributions";

    explicit QJSwimPersistence(bool inMemoryOnly);
    ~QJSwimPersistence() override;

    // The canonical text form (upper case) and its parse (either case); nothing for text that is not one.
    static std::string uuidString(const Uuid& uuid);
    static std::optional<Uuid> parseUuid(const std::string& text);

    void insertEntries(const std::vector<QJSwimEntry>& entries);
    int32_t getMostRecentEntry(QJSwimEntry& out);
    // The newest count records, oldest first.
    int32_t getEntries(int32_t count, std::vector<QJSwimEntry>& out);
    int32_t getEntries(const Uuid& session, std::vector<QJSwimEntry>& out);
    int32_t querySince(const QJSwimEntry& record, std::vector<QJSwimEntry>& out);
    // The answer to a client's history query.
    int32_t queryUsingRecord(const QJSwimEntry& record, std::vector<QJSwimEntry>& out);
    long aggregateRecordsInternal(const QJAggregationRules& rules, double now);

    void storeDistribution(const QJSwimStrokesPerTurnDistribution& distribution);
    bool insertDistribution(const QJSwimStrokesPerTurnDistribution& distribution);
    void purgeDistributions(int32_t maxRecords, int32_t recordsToRetain);
    int32_t countDistributions();
    // Newest first; rows of a style outside 0 to 5 are skipped.
    std::vector<QJSwimStrokesPerTurnDistribution> getDistributions();
    void deleteAllDistributions();

    std::string getTableName() override { return kTable; }
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJSwimEntry>& out) override;
    int32_t getNumberOfRecords() override;
    void deleteAllRecordsUL() override;
    void deleteRecordsAfterInsertUL(const QJSwimEntry&) override {}
    void shiftRecordsByUL(double) override {}
    int getMostRecentRecordUL(QJSwimEntry&) override { return 2; }
    void prepareSQLStatements() override;
    void insertRecordUL(const QJSwimEntry& entry, bool) override;
    void readRecord(sqlite3_stmt* row, QJSwimEntry& entry) override;

private:
    // False when an older table could not be brought up to date: it is left as it is for the next start.
    bool alterTableIfNecessaryUL();
    // Steps sql (its "?" bound to values) inside a transaction, each row stamped with the database's id.
    int32_t readEntriesUL(const std::string& sql, const std::vector<double>& values,
                          std::vector<QJSwimEntry>& out);
    Uuid databaseUuidUL();
};
