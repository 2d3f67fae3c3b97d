#pragma once
// QJHistoryRecorderDb<T>: what the recorder databases of one history table each (calories, exercise
// minutes, step counts, stride calibration, elevation, sedentary alarms, workload calibration) share on
// the recorder template: the class-C cache database with records every 2.56 s unless told otherwise, the
// cached insert and newest-row statements (none while the database cannot be opened, the device being
// locked: every operation then does nothing), reading the newest row, emptying the table, and the
// finished-insert handler that gets a copy of each stored record on its silo. A table that runs its
// statements one-off (workload calibration) keeps its own newest-row read and emptying.
//
// Threads: as the template's; the UL operations expect fMutex held. A subclass's destructor calls
// detachLockStateHandler() and then releaseStatements(), so that no unlock reaches it half torn down.
#include "Daemon/Core/Sqlite/QJActivityRecorderDb.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJSilo.h"

#include <functional>
#include <memory>
#include <string>

template <class T>
class QJHistoryRecorderDb : public QJActivityRecorderDb<T, QJActivityDB::ClassCDataProtectionPolicy> {
public:
    using Base = QJActivityRecorderDb<T, QJActivityDB::ClassCDataProtectionPolicy>;
    using FinishedInsertHandler = std::function<void(const T&)>;

    // Both or neither; one without the other is a broken invariant. A recorder whose failure names its
    // own source declares its own setFinishedInsertHandler over setFinishedInsertHandlerAt.
    void setFinishedInsertHandler(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler) {
        setFinishedInsertHandlerAt(std::move(silo), std::move(handler), __FILE__, __LINE__, __PRETTY_FUNCTION__);
    }

    // 0 the newest row by start time (decoded), 1 none, 2 failure or not accessible.
    int getMostRecentRecordUL(T& out) override {
        if (!accessibleUL())
            return 2;
        auto s = fSqlMostRecent.makeStatement();
        return s ? readOneUL(s->getStatement(), out) : 2;
    }

    void deleteAllRecordsUL() override {
        if (!accessibleUL())
            return;
        this->fDb->executeSql(("DELETE FROM " + std::string(fTable)).c_str());
        this->fDb->reduceFreePages(INT64_MAX);
        this->fRecordCount = 0;
    }

protected:
    // table: the history table. log: where the handler fault goes; handlerFault: its line (none: only
    // the assertion). recordInterval: the template's, for a table not recorded every 2.56 s.
    QJHistoryRecorderDb(const char* name, const char* table, bool inMemoryOnly, PVLogRef log,
                        const char* handlerFault, float recordInterval = 2.56f)
        : Base(name, inMemoryOnly, recordInterval, "", QJSqliteDatabase::kSqlitePropertyPersistenceCache),
          fTable(table), fLog(log), fHandlerFault(handlerFault) {}

    // The check and the store of setFinishedInsertHandler; a failed check names file, line and function.
    void setFinishedInsertHandlerAt(std::shared_ptr<QJSilo> silo, FinishedInsertHandler handler, const char* file,
                                    int line, const char* function) {
        const bool paired = (silo != nullptr && handler != nullptr) || (silo == nullptr && handler == nullptr);
        if (!paired) {
            // The recorder's own constant line: public, as it was where each recorder logged it itself.
            if (fHandlerFault)
                PVLOG_FAULT(fLog, "%{public}s", fHandlerFault);
            static constexpr const char* kPaired =
                "(silo != nullptr && handler != nullptr)||(silo == nullptr && handler == nullptr)";
            PVAssertFail(file, line, function, kPaired, kPaired);
        }
        MutexLock hold(this->fMutex);
        fFinishedInsertSilo = std::move(silo);
        fFinishedInsertHandler = std::move(handler);
    }

    bool accessibleUL() {
        return this->isDatabaseAccessible() && fSqlInsert.isValid() && fSqlMostRecent.isValid();
    }
    // Steps a prepared statement once: 0 a row (decoded), 1 done, 2 failure.
    int readOneUL(sqlite3_stmt* statement, T& out) {
        const int rc = this->fDb->step(statement);
        if (rc == QJSqliteDatabase::kResultRow) {
            this->readRecord(statement, out);
            return 0;
        }
        return rc == QJSqliteDatabase::kResultDone ? 1 : 2;
    }
    // Whether a stored record goes to a finished-insert handler; notifyInsertedUL hands it a copy on its
    // silo once the record is committed.
    bool hasFinishedInsertHandlerUL() const { return fFinishedInsertSilo && fFinishedInsertHandler; }
    void notifyInsertedUL(const T& stored) {
        if (hasFinishedInsertHandlerUL())
            this->afterCommitUL([silo = fFinishedInsertSilo, handler = fFinishedInsertHandler, stored] {
                silo->async([handler, stored] { handler(stored); });
            });
    }
    // Drops the handler and the statements (the destructor's, after detachLockStateHandler).
    void releaseStatements() {
        MutexLock hold(this->fMutex);
        fFinishedInsertHandler = nullptr;
        fFinishedInsertSilo.reset();
        fSqlInsert = {};
        fSqlMostRecent = {};
    }

    const char* const fTable;
    QJSqliteCachedStatement fSqlInsert;
    QJSqliteCachedStatement fSqlMostRecent;

private:
    PVLogRef fLog;
    const char* fHandlerFault;
    std::shared_ptr<QJSilo> fFinishedInsertSilo;
    FinishedInsertHandler fFinishedInsertHandler;
};
