#pragma once
// QJExerciseMinuteRecorderDb: the exercise-minute history, the table "ExerciseMinuteHistory" (id, start)
// of the daemon's class-C database: every awarded minute for a week. The calorimetry notifier stores each
// minute the estimator awards, expires the old ones (rules of expiry only) and answers clients with the
// minutes since the last one they know. Every operation does nothing while the database cannot be opened
// (the device is locked). Threads: the public operations take the template's mutex; the finished-insert
// handler runs asynchronously on its silo.
#include "Daemon/Core/Sqlite/QJHistoryRecorderDb.h"
#include "Daemon/Motion/Workout/QJExerciseMinuteData.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class QJSilo;

class QJExerciseMinuteRecorderDb : public QJHistoryRecorderDb<QJExerciseMinuteData> {
public:
    static constexpr const char* kTable = "ExerciseMinuteHistory";
    static constexpr int32_t kResultDone = 100;
    static constexpr int32_t kResultGenericError = 103;
    static constexpr int32_t kResultNotAvailable = 109;

    explicit QJExerciseMinuteRecorderDb(bool inMemoryOnly);
    ~QJExerciseMinuteRecorderDb() override;

    // The base's, with a broken pairing reported at this recorder's own source line.
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler);

    // The minutes from the client's newest (returned again while it exists), or all of them when the
    // client's history does not match this database; 100, 103 without a database identifier, 109 while
    // not accessible.
    int32_t queryExerciseMinuteDataSince(QJExerciseMinuteData& mostRecent,
                                         std::vector<QJExerciseMinuteData>& records);

    // Expiry only: the last rule's age; -1 for rules that aggregate or while not accessible.
    long aggregateRecords(const QJAggregationRules& rules) override;
    void getAllRecords(std::vector<QJExerciseMinuteData>& out) override;
    void deleteRecordsAfterInsertUL(const QJExerciseMinuteData& record) override;
    void shiftRecordsByUL(double seconds) override;
    int32_t getNumberOfRecords() override;
    void prepareSQLStatements() override;
    void insertRecordUL(const QJExerciseMinuteData& record, bool notify) override;
    void readRecord(sqlite3_stmt* row, QJExerciseMinuteData& record) override;

    int32_t internalRecordCount() const { return fRecordCount; }
};
