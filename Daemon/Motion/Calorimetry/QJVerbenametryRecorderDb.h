#pragma once
// QJVerbenametryRecorderDb: the calorie history, the table "VerbenaHistory" of the daemon's class-C cache
// database. Each row carries running energy totals (thousandths of a kilocalorie): a stored record's
// energies are added to the newest row's. A record that starts later than the newest row first gets the
// gap before it filled with basal-energy records from the body metrics; one from the recent past (under
// 10 s) replaces the rows after it; one from further back moves every row back in time first. Clients
// read it incrementally from their last record (queryVerbenaDataSince) or by range; expiry keeps one
// record carrying the totals at the expiry boundary.
//
// Threads: the public operations take the template's mutex; the UL ones, fillGapUL and
// insertVerbenasForGap expect it held. The finished-insert handler runs asynchronously on its silo with a
// copy of each stored record; setBodyMetrics is called from the owner's silo.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Motion/Calorimetry/QJVerbenaData.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

class QJSilo;

class QJVerbenametryRecorderDb : public QJHistoryRecorderDb<QJVerbenaData> {
public:
    static constexpr int32_t kResultDone = 100;
    static constexpr int32_t kResultGenericError = 103;
    static constexpr int32_t kResultNotAvailable = 109;
    static constexpr const char* kTable = "VerbenaHistory";
    // Spans of at most four record intervals get no basal record; longer ones one per hour at most.
    static constexpr double kMinimumGap = 10.24;
    static constexpr double kGapRecordSpan = 3600;
    static constexpr double kMaximumGap = 604800;

    explicit QJVerbenametryRecorderDb(bool inMemoryOnly);
    ~QJVerbenametryRecorderDb() override;

    void setBodyMetrics(const QJBodyMetrics& metrics);
    QJBodyMetrics bodyMetrics();
    // The profile the basal energy uses until the user's is applied.
    static QJBodyMetrics defaultBodyMetrics();

    int32_t queryVerbenaDataSince(const QJVerbenaData& record, std::vector<QJVerbenaData>& out);
    int32_t queryVerbenaData(double start, double end, std::vector<QJVerbenaData>& out);

    std::string getTableName() override { return kTable; }
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJVerbenaData>& out) override;
    int32_t getNumberOfRecords() override;
    void sanitizeAndStoreRecordUL(const QJVerbenaData& record, bool inTransaction) override;
    void deleteRecordsAfterInsertUL(const QJVerbenaData& record) override;
    void shiftRecordsByUL(double seconds) override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJVerbenaData& record, bool) override;
    void readRecord(sqlite3_stmt* row, QJVerbenaData& record) override;
    // The gap before a record that starts after the newest row is filled with basal energy.
    void willInsertRecord(const QJVerbenaData& mostRecent, QJVerbenaData& cached,
                          const QJVerbenaData& record) override;
    void fillGapUL(const QJVerbenaData& mostRecent, const QJVerbenaData& cached, const QJVerbenaData& record);
    void insertVerbenasForGap(double from, double to);

    int32_t internalRecordCount() const { return fRecordCount; }

private:
    // False when an older table could not be brought up to date: it is left as it is for the next start.
    bool alterTableIfNecessaryUL();

    QJBodyMetrics fBodyMetrics = defaultBodyMetrics();
    // The references (record id, energy total) of clients found ahead of the table, each logged once.
    std::set<std::pair<int32_t, int64_t>> fAheadReferencesLogged;
    // While the expiry's transaction runs: the records it stored, handed over after its commit.
    std::optional<std::vector<QJVerbenaData>> fHeldInserts;
};
