/*
 * Writes and reads back small rows through the recorder base class. The constructor creates the
 * table and keeps a cached insert statement in fInsert; insertRecordUL binds a record to it and
 * steps it, and readRecord turns a result row back into a record. The column order in
 * prepareSQLStatements, the bind indexes and the column numbers in readRecord have to change
 * together.
 */
#pragma once
// A recorder instance for the tests and the benchmark: one record per interval with a step count, stored
// in "StepTestHistory" of the class-C cache database, the way the feature recorders are written.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"

#include <sqlite3.h>

#include <string>
#include <vector>

struct QJStepTestRecord {
    int64_t id = 0;
    double startTime = 0;
    int32_t count = 0;
};

class QJStepTestRecorderDb
    : public QJActivityRecorderDb<QJStepTestRecord, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<QJStepTestRecord, QJActivityDB::ClassCDataProtectionPolicy>;
    static constexpr const char* kTable = "StepTestHistory";

    explicit QJStepTestRecorderDb(bool inMemoryOnly = false)
        : Base("QJStepTestRecorderDb", inMemoryOnly, 2.56f, "",
               QJSqliteDatabase::kSqlitePropertyPersistenceCache) {
        // prepareSQLStatements runs under fMutex. Called from this constructor, the virtual call
        // reaches this class's own version, which the base constructor could not do.
        MutexLock hold(fMutex);
        prepareSQLStatements();
    }
    // Detached here, while this class's overrides and fInsert still exist; in the base destructor
    // they would be gone.
    ~QJStepTestRecorderDb() override { detachLockStateHandler(); }

    std::string getTableName() override { return kTable; }

    void prepareSQLStatements() override {
        if (!fDb || !fDb->isOpen())
            return;
        static const QJSqliteDatabase::ColumnInfo kColumns[] = {
            {"id", QJSqliteDatabase::kColumnTypeInteger, true, true},
            {"startTime", QJSqliteDatabase::kColumnTypeFloat, false, false},
            {"count", QJSqliteDatabase::kColumnTypeInteger, false, false},
            {nullptr, 0, false, false},
        };
        static const char* const kIndex[] = {"startTime", nullptr};
        fDb->createTableIfNecessary(kTable, kColumns, kIndex, false);
        // id is left out, so the id of a record passed in is not stored.
        static const char* const kInserted[] = {"startTime", "count", nullptr};
        fInsert = fDb->getInsertStatement(kTable, kInserted, false);
    }

    void insertRecordUL(const QJStepTestRecord& record, bool) override {
        // Null when the database was not open or preparing failed; the record is then dropped
        // without a count.
        auto statement = fInsert.makeStatement();
        if (!statement)
            return;
        sqlite3_stmt* s = statement->getStatement();
        // Indexes 1 and 2 follow kInserted. Only a finished step raises fInserted.
        if (QJSqliteDatabase::bind(s, 1, record.startTime) && QJSqliteDatabase::bind(s, 2, record.count) &&
            fDb->step(s) == SQLITE_DONE)
            ++fInserted;
    }

    void readRecord(sqlite3_stmt* s, QJStepTestRecord& record) override {
        // Result columns count from 0, while bind parameters count from 1.
        record.id = sqlite3_column_int64(s, 0);
        record.startTime = sqlite3_column_double(s, 1);
        record.count = sqlite3_column_int(s, 2);
    }

    std::vector<QJStepTestRecord> allRecords() {
        std::vector<QJStepTestRecord> records;
        getAllRecords(records);
        return records;
    }
    std::vector<double> startTimes() {
        std::vector<double> times;
        for (const QJStepTestRecord& record : allRecords())
            times.push_back(record.startTime);
        return times;
    }
    int32_t bufferLimit() const { return fBufferLimit; }
    int inserted() const { return fInserted; }

private:
    QJSqliteCachedStatement fInsert;
    int fInserted = 0;
};
