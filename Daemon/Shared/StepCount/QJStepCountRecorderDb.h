#pragma once
// QJStepCountRecorderDb: the step-count history, the table "StepCountHistory" of the daemon's class-C cache
// database. Entries come in with the coprocessor's raw running counters; the recorder keeps offsets so that
// the stored totals (steps, pushes, floors, active time, elevations) never step backwards across a
// coprocessor or daemon restart, and an implausible jump of a counter adds nothing. Range queries
// interpolate between neighbouring rows; queryStepCountSince answers a client that last saw a given record;
// aggregateRecords thins old rows and expires the oldest.
//
// Threads: the public operations take the template's (recursive) mutex; the UL ones expect it held. The
// finished-insert handler runs asynchronously on its silo with a copy of each stored record.
// resetRunningState, setPushMode and setActivityType are called from the owner's silo and do not lock.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"

#include <cfloat>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QJSilo;

class QJStepCountRecorderDb : public QJHistoryRecorderDb<QJStepCountEntry> {
public:
    enum QueryTimeType : int32_t { StartTime = 0, FirstStepTime = 1 };
    // Results of queryStepCountSince.
    static constexpr int32_t kResultDone = 100;
    static constexpr int32_t kResultNoIdentifier = 103;
    static constexpr int32_t kResultNotAccessible = 109;
    static constexpr uint32_t kUnsetCount = 0xFFFFFFFFu;
    static constexpr uint32_t kDefaultActivityType = 26;
    static constexpr const char* kTable = "StepCountHistory";

    explicit QJStepCountRecorderDb(bool inMemoryOnly);
    ~QJStepCountRecorderDb() override;

    // The next sample re-anchors every offset to the stored totals: what the counters gained since the
    // last sample is not added (the coprocessor dropped records, or the steps of a paused session).
    void resetRunningState();
    // Steps or pushes from the next sample on, as at a change of workout or of the user's wheelchair use.
    // The coprocessor's counter runs on through the change, so the last raw count is kept and the next
    // sample's steps are added (to the pushes in push mode). A change of mode re-anchors the floors,
    // active time and elevations, which push mode holds at the stored row. The next entry is stored, not
    // held as a repeat.
    void setPushMode(bool pushMode);
    void setActivityType(uint32_t type) { fActivityType = type; }
    // Both or neither (neither clears them); one without the other is a broken invariant, reported with
    // this recorder's source.
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler);
    // The next stored totals start again from 0.
    void requestReset();
    // deleteAllRecordsUL under the recorder's mutex. The entries held for the database while it is locked
    // go too, with the keep-alive that holds them: kept, they would be stored at the unlock, after the
    // reset, with the totals it cleared.
    void deleteAllRecords() {
        MutexLock hold(fMutex);
        deleteAllRecordsUL();
        fBuffer.clear();
        fInMemoryTransaction.reset();
    }

    QJStepDistance queryStepCount(double startTime, double endTime, QueryTimeType type);
    int32_t queryStepCountSince(const QJStepCountEntry& since, std::vector<QJStepCountEntry>& out);
    int getOldestRecordStartTime(double& out);
    std::optional<std::string> getDatabaseIdentifier();
    int32_t countRecords();
    // The count, for the aggregator's logs (takes the mutex).
    int32_t getNumberOfRecords() override { return countRecords(); }

    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJStepCountEntry>& out) override;
    void deleteRecordsAfterInsertUL(const QJStepCountEntry& entry) override;
    void shiftRecordsByUL(double seconds) override;
    int getOldestRecordUL(QJStepCountEntry& out);
    void prepareSQLStatements() override;
    void insertRecordUL(const QJStepCountEntry& entry, bool applyOffsets) override;
    void readRecord(sqlite3_stmt* row, QJStepCountEntry& entry) override;
    // A repeat without a first-step time is held instead of stored.
    bool canMergeRecord(const QJStepCountEntry& prev, const QJStepCountEntry& next) override;
    // The held repeat is stored before a changed entry when it is more than 1 s newer than the latest row.
    void willInsertRecord(const QJStepCountEntry& mostRecent, QJStepCountEntry& prev,
                          const QJStepCountEntry& next) override;
    bool searchListUL(QueryTimeType type, double time, QJStepCountEntry& before, QJStepCountEntry& after);

    int32_t internalRecordCount() const { return fRecordCount; }

protected:
    // The raw counters and offsets the stored totals are worked out from, kept across a failed commit.
    void saveRunningStateUL() override;
    void restoreRunningStateUL() override;

private:
    struct RunningState {
        bool resetCountRequested, resetFloorsRequested;
        uint32_t lastRawCount, lastRawFloorsAscended, lastRawFloorsDescended;
        double lastRawActiveTime;
        int32_t offset, floorsAscendedOffset, floorsDescendedOffset;
        double activeTimeOffset;
        uint32_t lastRawElevationAscended, lastRawElevationDescended;
        int32_t elevationAscendedOffset, elevationDescendedOffset;
    };
    RunningState runningStateUL() const;

    // False when an older table could not be brought up to date: it is left as it is for the next start.
    bool alterTableIfNecessaryUL();
    // 2: the stored values could not be worked out (nothing is stored).
    int computeStoredValuesUL(const QJStepCountEntry& entry, QJStepCountEntry& stored);
    int getCountOffsetUL(uint32_t current, QJStepCountEntry& mru);
    void getFloorsElevationAndActiveTimeOffsetUL(const QJStepCountEntry& entry, const QJStepCountEntry& mru);
    void appendRowsFromUL(int64_t firstId, const std::string& identifier, std::vector<QJStepCountEntry>& out);

    bool fResetCountRequested = false;
    bool fResetFloorsRequested = false;
    uint32_t fLastRawCount = kUnsetCount;
    uint32_t fLastRawFloorsAscended = kUnsetCount;
    uint32_t fLastRawFloorsDescended = kUnsetCount;
    double fLastRawActiveTime = DBL_MAX;
    int32_t fOffset = 0;
    int32_t fFloorsAscendedOffset = 0;
    int32_t fFloorsDescendedOffset = 0;
    double fActiveTimeOffset = 0;
    bool fPushMode = false;
    uint32_t fActivityType = kDefaultActivityType;
    uint32_t fLastRawElevationAscended = kUnsetCount;
    uint32_t fLastRawElevationDescended = kUnsetCount;
    int32_t fElevationAscendedOffset = 0;
    int32_t fElevationDescendedOffset = 0;
    RunningState fSavedRunningState{};
};
