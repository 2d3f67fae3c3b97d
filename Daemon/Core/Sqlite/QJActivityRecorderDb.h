#pragma once
// QJActivityRecorderDb<T, DataProtectionPolicy>: the template of the time-stamped feature histories
// (<Feature>RecorderDb: step counts, floors, exercise minutes...). It owns a QJSqliteDatabase whose file
// follows the policy's protection class and the persistence value (every class-C recorder of persistence
// 1 shares "cache_encryptedC.db", one table each, over one connection), keeps records in memory while the
// database cannot be opened (the device is locked) or the clock is implausible, moves them into the
// database once it can, guards against clock jumps when storing, and gives default queries over one table
// whose rows carry "id" and "startTime".
//
// T is stored by value; the template reads its `startTime` (absolute time, double) and leaves the rest to
// the instance, which creates its table and statements in prepareSQLStatements, binds in insertRecordUL
// and reads a row in readRecord.
//
// Threads: addSuspectRecord, setDatabaseAccessible and the default queries and expiry take fMutex;
// operations ending in "UL" expect it held. fMutex is recursive: the hooks run under it
// (prepareSQLStatements from setDatabaseAccessible, the UL operations from the storing path) and call the
// recorders' own public operations, which take it again (the step-count history counts its rows with
// countRecords). The lock-state handler runs on the key-bag notification queue and takes fMutex through
// setDatabaseAccessible, which replaces fDb and stores the buffer: a default run on the owner's silo
// without fMutex read the pointer as it changed and ran against a database opened but not yet filled. The
// database's own connection mutex serialises the SQL of every recorder in the same file. A derived
// class's destructor calls detachLockStateHandler() first, so that no unlock callback reaches it while it
// is being torn down.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Process/PVTransaction.h"
#include "Platform/Time/PVTime.h"

#include <array>
#include <atomic>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3_stmt;

// Records younger than the next rule's age are kept at this rule's interval; a last rule whose interval is
// the largest finite double expires what is older than its age.
struct QJAggregationRule {
    double age;
    double interval;
};
using QJAggregationRules = std::vector<QJAggregationRule>;

namespace QJActivityDB {

// Watches the key bag's lock state for a recorder. The handler reads the owner and callback under the
// policy's mutex and holds it while the callback runs, so that detaching (or destroying the policy)
// waits for a callback in progress and no callback starts afterwards.
class BasicDataProtectionPolicy {
public:
    // Called with the owner and whether the device is now unlocked; true: stop observing for good.
    using LockStateCallback = std::function<bool(void* owner, bool unlocked)>;

    BasicDataProtectionPolicy();
    virtual ~BasicDataProtectionPolicy();
    BasicDataProtectionPolicy(const BasicDataProtectionPolicy&) = delete;
    BasicDataProtectionPolicy& operator=(const BasicDataProtectionPolicy&) = delete;

    // A null owner or an empty callback detaches.
    void setLockStateHandler(void* owner, LockStateCallback callback);
    // The handler of the lock-status notification.
    void onLockStatusChanged();
    bool isObservingLockStatus() const;
    // Whether the calling thread holds the policy's mutex (the callback runs with it held).
    bool isLockedByCurrentThread() const;

private:
    struct State;
    std::shared_ptr<State> fState;
};

class ClassBDataProtectionPolicy : public BasicDataProtectionPolicy {
public:
    static constexpr int32_t kProtection = QJSqliteDatabase::kSqlitePropertyProtectionClassB;
};

class ClassCDataProtectionPolicy : public BasicDataProtectionPolicy {
public:
    static constexpr int32_t kProtection = QJSqliteDatabase::kSqlitePropertyProtectionClassC;
};

// ---- what the template's defaults share (QJActivityRecorderDb.cpp) ----

constexpr double kValidTimeMin = 441763200.0;  // 2015-01-01 00:00:00 UTC
constexpr double kValidTimeMax = 3628972800.0; // 2116-01-01 00:00:00 UTC
constexpr int32_t kDefaultBufferLimit = 12000;
constexpr double kTimeJumpSeconds = 604800.0;
constexpr double kRecentPastSeconds = 10.0;

PVLogRef motionLog();
// lastCheckFailed is shared by the recorders of one record type: the notice is logged once per run of
// invalid times.
bool checkValidTime(double time, std::atomic<bool>& lastCheckFailed);
int32_t estimateRecordsNeeded(const QJAggregationRules& rules, float recordInterval);
bool isExpirationRule(const QJAggregationRule& rule);
// The thinning walk over a history's start times (oldest first) by rising-age rules: which rows go and
// how many stay. The first row is the reference and stays unless the expiration rule takes it; each
// later row stays when no rule applies to its age or it starts at least the applicable rule's interval
// after the last row that stayed. retained 0 means every row expired: the owner keeps one aged row.
struct ThinningPlan {
    std::vector<size_t> marked;
    long retained = 0;
};
ThinningPlan planThinning(const std::vector<double>& startTimes, const QJAggregationRules& rules, double now);
// The error line of a failed read during the thinning walk, after rowsRead rows.
void logThinningReadFailure(size_t rowsRead);
// Ends the process when table is empty (an instance used a default it must override); false, with a
// fault, when it is not a plain identifier.
bool requireTableName(const std::string& table, const char* operation);
// Steps sql (its "?" bound to values in order): with all, every row, else the first; each row goes to
// row. 0 a row was read (first only), 1 no (more) rows, 2 the statement or a bind or step failed.
int readRows(QJSqliteDatabase& db, const std::string& sql, const std::vector<double>& values, bool all,
             const std::function<void(sqlite3_stmt*)>& row);
// Runs one statement that returns no rows; true when it finished.
bool runStatement(QJSqliteDatabase& db, const std::string& sql, const std::vector<double>& values);
// SELECT COUNT(*) of table; -1 when it cannot be read.
int32_t countRows(QJSqliteDatabase& db, const std::string& table);
// Adds each of columns (up to the null name) that table lacks, each in its own transaction, filling the
// old rows with "UPDATE <table> SET <column>" followed by fill(column) (" = 0;" for instance). The table
// must exist. A column that cannot be added (a full disk) ends the walk with Failed and a fault, so that no
// later column lands before it: the caller then leaves the table as it is, neither recorded as current
// nor handed to the table check (which would drop it with its rows), for the next start to try again.
enum class ColumnMigration { Unchanged, Changed, Failed };
ColumnMigration addMissingColumns(QJSqliteDatabase& db, const char* table,
                                  const QJSqliteDatabase::ColumnInfo* columns,
                                  const std::function<std::string(const std::string& column)>& fill);
bool migrateAutoincrement(QJSqliteDatabase& db, const char* table,
                          const QJSqliteDatabase::ColumnInfo* columns, const char** indexColumns);
// The canonical 36-character text form of a uuid as histories store it (upper case), and its parse
// (either case); nothing for text that is not one.
std::string uuidText(const std::array<uint8_t, 16>& uuid);
std::optional<std::array<uint8_t, 16>> parseUuidText(const std::string& text);
// Whether the key bag reports the device unlocked now.
bool isDeviceUnlocked();
// "ActivityInMemoryBufferSize" of the settings (kDefaultBufferLimit when missing), logged.
int32_t readBufferLimit();

// The template's lines, each on the ".Motion" subsystem and, where it has one, the legacy log.
void logDatabaseCanBeOpened(const std::string& name);
void logBufferOverflow();
void logInsertingEntries(const std::string& name, size_t count);
void logFlushFailed(const std::string& name);
void logAlreadyOpened(const std::string& name, size_t buffered);
void logUnreadableAfterUnlock(const std::string& name);
void logReadMostRecentFailed();
// Logs the jump and asks for a stack snapshot.
void logTimeJump(double stored, double incoming);
void logRecentPast(double incoming);
void logSubstantialPast(double shift);
// An aggregation whose rules do not end with the expiration rule.
void logMissingExpirationRecord();

} // namespace QJActivityDB

template <class T> struct QJActivityRecorderInvalidTime {
    static inline std::atomic<bool> lastCheckFailed{false};
};

template <class T, class DataProtectionPolicy> class QJActivityRecorderDb {
public:
    QJActivityRecorderDb(const char* name, bool inMemoryOnly, float recordInterval, const std::string path,
                         const QJSqliteDatabase::SqlitePropertyPersistence persistence);
    virtual ~QJActivityRecorderDb();
    QJActivityRecorderDb(const QJActivityRecorderDb&) = delete;
    QJActivityRecorderDb& operator=(const QJActivityRecorderDb&) = delete;

    virtual long aggregateRecords(const QJAggregationRules& rules);
    virtual void getAllRecords(std::vector<T>& records);
    virtual int getEntriesByTimeRange(std::vector<T>& records, double start, double end);
    virtual void mergeRecord(T& last, const T& record);
    virtual void sanitizeAndStoreRecordUL(const T& record, bool inTransaction);
    virtual std::string getTableName();
    virtual void deleteAllRecordsUL();
    virtual void deleteRecordsAfterInsertUL(const T& record);
    virtual void shiftRecordsByUL(double seconds);
    virtual int getMostRecentRecordUL(T& record);
    virtual int32_t getNumberOfRecords();
    virtual void prepareSQLStatements() {}
    virtual void insertRecordUL(const T&, bool) {}
    virtual void readRecord(sqlite3_stmt*, T&) {}
    virtual bool canMergeRecord(const T&, const T&) { return false; }
    virtual void willInsertRecord(const T&, T&, const T&) {}
    // A recorder that works its stored values out from running state (raw counters and their offsets)
    // keeps that state before a transaction and takes it back when the commit fails: the same records
    // are worked out again at the next try, from the same state.
    virtual void saveRunningStateUL() {}
    virtual void restoreRunningStateUL() {}

    // The entry of every new record.
    void addSuspectRecord(const T& record);
    bool isValidTime(const PVAbsoluteTime& time) const;
    bool isDatabaseAccessible();
    // Run when the device reports unlocked: opens the database and stores what was buffered.
    bool setDatabaseAccessible();
    int32_t estimateRecordsNeeded(const QJAggregationRules& rules);
    bool migrateDbConstraints(const char* table, const QJSqliteDatabase::ColumnInfo* columns,
                              const char** indexColumns);
    void detachLockStateHandler() { fPolicy.setLockStateHandler(nullptr, nullptr); }

    size_t bufferedRecordCount() {
        MutexLock hold(fMutex);
        return fBuffer.size();
    }
    bool holdsInMemoryTransaction() {
        MutexLock hold(fMutex);
        return fInMemoryTransaction.has_value();
    }
    QJSqliteDatabase* getDatabase() const { return fDb.get(); }

protected:
    void openDatabaseUL(const std::string& path);
    // Stores the buffer inside one counted transaction, in arrival order, and releases the keep-alive.
    // False when the commit failed: the buffer and the keep-alive are kept for the next try.
    bool flushBufferUL();
    // Hands a stored record over (a finished-insert handler's delivery): at once outside a buffer flush,
    // after its commit inside one. A flush whose commit fails stored nothing, so it hands nothing over and
    // counts nothing: the next flush stores, counts and hands over the same records once.
    void afterCommitUL(std::function<void()> deliver) {
        if (fFlushing)
            fAfterCommit.push_back(std::move(deliver));
        else
            deliver();
    }
    bool requireTable(const char* operation) {
        return QJActivityDB::requireTableName(getTableName(), operation);
    }

    std::unique_ptr<QJSqliteDatabase> fDb;
    std::string fName;
    BasicMutex fMutex;
    bool fDiscardRecords = false;
    std::deque<T> fBuffer;
    int32_t fRecordCount = 0;
    float fRecordInterval;
    QJSqliteDatabase::SqlitePropertyPersistence fPersistence;
    T fLastRecord{};
    int32_t fBufferLimit = QJActivityDB::kDefaultBufferLimit;
    std::optional<PVTransaction> fInMemoryTransaction;
    DataProtectionPolicy fPolicy;

private:
    void holdInMemoryTransactionUL();
    bool fFlushing = false;
    bool fStoreFailing = false; // the last commit of records failed
    std::vector<std::function<void()>> fAfterCommit;
    // The most-recent-record query runs for every stored record: prepared once per database.
    QJSqliteCachedStatement fMostRecentStatement;
    std::string fMostRecentTable; // the table name last found to be a plain identifier
};

// ---- implementation ----

template <class T, class P>
QJActivityRecorderDb<T, P>::QJActivityRecorderDb(
    const char* name, bool inMemoryOnly, float recordInterval, const std::string path,
    const QJSqliteDatabase::SqlitePropertyPersistence persistence)
    : fName(name ? name : ""), fMutex(fName.c_str(), true, true), fRecordInterval(recordInterval),
      fPersistence(persistence) {
    {
        MutexLock hold(fMutex);
        if (inMemoryOnly) {
            QJSqliteDatabase::SqliteProperties properties;
            properties.path = ":memory:";
            fDb = std::make_unique<QJSqliteDatabase>(properties);
        } else {
            openDatabaseUL(path);
            fBufferLimit = QJActivityDB::readBufferLimit();
        }
        if (!isDatabaseAccessible())
            holdInMemoryTransactionUL();
        fLastRecord.startTime = -1.0;
    }
    // Installed outside fMutex: the handler takes the policy's mutex and then fMutex.
    fPolicy.setLockStateHandler(this, [](void* owner, bool unlocked) {
        return unlocked && static_cast<QJActivityRecorderDb*>(owner)->setDatabaseAccessible();
    });
    // An unlock told between the refused open and the handler's installation found no one to tell, and
    // the next comes only after the device has been locked again: look once more now that it would be
    // heard. The derived class prepares its statements after this, as it does after any open.
    MutexLock hold(fMutex);
    if (!inMemoryOnly && fDb && !fDb->isOpen() && QJActivityDB::isDeviceUnlocked()) {
        openDatabaseUL(path);
        if (isDatabaseAccessible())
            fInMemoryTransaction.reset();
    }
}

template <class T, class P> QJActivityRecorderDb<T, P>::~QJActivityRecorderDb() {
    detachLockStateHandler();
    MutexLock hold(fMutex);
    fInMemoryTransaction.reset();
    fBuffer.clear();
    fMostRecentStatement = {};
    fDb.reset();
}

template <class T, class P> void QJActivityRecorderDb<T, P>::holdInMemoryTransactionUL() {
    if (fInMemoryTransaction)
        return;
    char transactionName[47];
    snprintf(transactionName, sizeof transactionName, "%s.InMemoryTransaction", fName.c_str());
    fInMemoryTransaction.emplace(transactionName, PVTransactionKind::kUnsavedData);
}

template <class T, class P> void QJActivityRecorderDb<T, P>::openDatabaseUL(const std::string& path) {
    QJSqliteDatabase::SqliteProperties properties;
    properties.protection = P::kProtection;
    properties.persistence = fPersistence;
    properties.path = path;
    fMostRecentStatement = {};
    // The new object is made before the old one goes, so a shared connection stays open across.
    fDb = std::make_unique<QJSqliteDatabase>(properties);
    if (isDatabaseAccessible())
        QJActivityDB::logDatabaseCanBeOpened(fName);
}

template <class T, class P> bool QJActivityRecorderDb<T, P>::isValidTime(const PVAbsoluteTime& time) const {
    return QJActivityDB::checkValidTime(time, QJActivityRecorderInvalidTime<T>::lastCheckFailed);
}

template <class T, class P> bool QJActivityRecorderDb<T, P>::isDatabaseAccessible() {
    const PVAbsoluteTime now = PVAbsoluteTimeGetCurrent();
    return isValidTime(now) && fDb && fDb->isOpen();
}

template <class T, class P> void QJActivityRecorderDb<T, P>::addSuspectRecord(const T& record) {
    MutexLock hold(fMutex);
    if (!isValidTime(record.startTime))
        return;
    // Records buffered while the clock was implausible go first, in order. While they cannot be stored
    // the new record joins them: stored ahead of older ones it would be taken for a clock jump.
    if (isDatabaseAccessible() && (fBuffer.empty() || flushBufferUL())) {
        sanitizeAndStoreRecordUL(record, false);
        return;
    }
    if (fDiscardRecords)
        return;
    // The limit is a setting and may be 0 or less: only a record that is there can be dropped.
    if (!fBuffer.empty() && int64_t(fBuffer.size()) > int64_t(fBufferLimit)) {
        fBuffer.pop_front();
        QJActivityDB::logBufferOverflow();
    }
    fBuffer.push_back(record);
    holdInMemoryTransactionUL();
}

template <class T, class P> bool QJActivityRecorderDb<T, P>::flushBufferUL() {
    if (!fBuffer.empty()) {
        QJActivityDB::logInsertingEntries(fName, fBuffer.size());
        const int32_t countBefore = fRecordCount;
        saveRunningStateUL();
        fDb->beginTransaction();
        fFlushing = true;
        for (const T& record : fBuffer)
            sanitizeAndStoreRecordUL(record, true);
        fFlushing = false;
        std::vector<std::function<void()>> deliveries = std::move(fAfterCommit);
        fAfterCommit.clear();
        // A commit that fails stored nothing, whether SQLite left the transaction open (rolled back here)
        // or ended it itself: the buffer and its keep-alive stay until a later flush stores them, and
        // neither the count nor a finished-insert handler hears of them before then.
        if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
            if (fDb->transactionCount() > 0)
                fDb->rollback();
            // Said once while the failures last (a full disk fails every try, at every record).
            if (!fStoreFailing)
                QJActivityDB::logFlushFailed(fName);
            fStoreFailing = true;
            fRecordCount = countBefore;
            fLastRecord = T{};
            fLastRecord.startTime = -1.0;
            restoreRunningStateUL();
            holdInMemoryTransactionUL();
            return false;
        }
        fStoreFailing = false;
        fBuffer.clear();
        for (auto& deliver : deliveries)
            deliver();
    }
    fInMemoryTransaction.reset();
    return true;
}

template <class T, class P> bool QJActivityRecorderDb<T, P>::setDatabaseAccessible() {
    MutexLock hold(fMutex);
    if (isDatabaseAccessible()) {
        QJActivityDB::logAlreadyOpened(fName, fBuffer.size());
        // Records buffered while the clock was implausible, or kept by a failed flush: stored now. A
        // flush that fails again keeps the policy watching, so the next unlock tries once more.
        return fBuffer.empty() || flushBufferUL();
    }
    openDatabaseUL("");
    prepareSQLStatements();
    if (isDatabaseAccessible())
        return flushBufferUL();
    if (fDb && fDb->isOpen()) {
        // Open, but the clock is not plausible yet: keep buffering; the next record with a good clock
        // stores the buffer first.
        return false;
    }
    QJActivityDB::logUnreadableAfterUnlock(fName);
    fDiscardRecords = true;
    fBuffer.clear();
    fInMemoryTransaction.reset();
    return false;
}

template <class T, class P>
void QJActivityRecorderDb<T, P>::sanitizeAndStoreRecordUL(const T& record, bool inTransaction) {
    if (fLastRecord.startTime > 0 && canMergeRecord(fLastRecord, record)) {
        mergeRecord(fLastRecord, record);
        return;
    }
    if (!inTransaction) {
        // A record on its own is stored as a flush of one: handed over only once it is committed, and
        // kept in the buffer when the commit fails (a full disk), to be worked out and stored again,
        // from the same base, at the next try. Handed over before its commit, a lost record left the
        // clients' totals ahead of what the next record was worked out from.
        fBuffer.push_back(record);
        flushBufferUL();
        return;
    }
    T mostRecent{};
    const int status = getMostRecentRecordUL(mostRecent);
    if (status == 1) {
        insertRecordUL(record, true);
    } else if (status != 0) {
        QJActivityDB::logReadMostRecentFailed();
        return;
    } else {
        const double stored = mostRecent.startTime;
        const double incoming = record.startTime;
        if (std::fabs(incoming - stored) > QJActivityDB::kTimeJumpSeconds)
            QJActivityDB::logTimeJump(stored, incoming);
        if (incoming >= stored) {
            willInsertRecord(mostRecent, fLastRecord, record);
            insertRecordUL(record, true);
        } else if (stored - incoming < QJActivityDB::kRecentPastSeconds) {
            QJActivityDB::logRecentPast(incoming);
            deleteRecordsAfterInsertUL(record);
        } else {
            const double shift = incoming - stored - double(fRecordInterval);
            QJActivityDB::logSubstantialPast(shift);
            shiftRecordsByUL(shift);
            willInsertRecord(mostRecent, fLastRecord, record);
            insertRecordUL(record, true);
        }
    }
    fLastRecord = record;
}

template <class T, class P>
long QJActivityRecorderDb<T, P>::aggregateRecords(const QJAggregationRules& rules) {
    MutexLock hold(fMutex);
    const bool named = requireTable("aggregateRecords");
    const std::string table = getTableName();
    if (!named)
        return -1;
    if (rules.empty() || !QJActivityDB::isExpirationRule(rules.back())) {
        QJActivityDB::logMissingExpirationRecord();
        return -1;
    }
    if (!isDatabaseAccessible())
        return -1;
    long result = -1;
    fDb->beginTransaction();
    if (QJActivityDB::runStatement(*fDb, "DELETE FROM " + table + " WHERE startTime < ?",
                                   {PVAbsoluteTimeGetCurrent() - rules.back().age}))
        result = getNumberOfRecords();
    // A failed commit deleted nothing, whether SQLite left the transaction open or ended it itself.
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk) {
        if (fDb->transactionCount() > 0)
            fDb->rollback();
        result = -1;
    }
    fDb->reduceFreePages(INT64_MAX);
    return result;
}

template <class T, class P> void QJActivityRecorderDb<T, P>::getAllRecords(std::vector<T>& records) {
    MutexLock hold(fMutex);
    const bool named = requireTable("getAllRecords");
    const std::string table = getTableName();
    if (!isDatabaseAccessible() || !named)
        return;
    records.clear();
    fDb->beginTransaction();
    QJActivityDB::readRows(*fDb, "SELECT * from " + table + " ORDER BY id ASC", {}, true,
                           [&](sqlite3_stmt* row) {
                               T record{};
                               readRecord(row, record);
                               records.push_back(record);
                           });
    if (fDb->endTransaction() != QJSqliteDatabase::kResultOk && fDb->transactionCount() > 0)
        fDb->rollback();
}

template <class T, class P>
int QJActivityRecorderDb<T, P>::getEntriesByTimeRange(std::vector<T>& records, double start, double end) {
    MutexLock hold(fMutex);
    const bool named = requireTable("getEntriesByTimeRange");
    const std::string table = getTableName();
    if (!isDatabaseAccessible() || !named)
        return 2;
    return QJActivityDB::readRows(
        *fDb, "SELECT * FROM " + table + " WHERE startTime > ? and startTime <= ? ORDER BY rowid ASC",
        {start, end}, true, [&](sqlite3_stmt* row) {
            T record{};
            readRecord(row, record);
            records.push_back(record);
        });
}

template <class T, class P> void QJActivityRecorderDb<T, P>::mergeRecord(T& last, const T& record) {
    last = record;
}

template <class T, class P> std::string QJActivityRecorderDb<T, P>::getTableName() {
    return {};
}

template <class T, class P> void QJActivityRecorderDb<T, P>::deleteAllRecordsUL() {
    const bool named = requireTable("deleteAllRecordsUL");
    const std::string table = getTableName();
    if (!fDb || !fDb->isOpen() || !named)
        return;
    QJActivityDB::runStatement(*fDb, "DELETE FROM " + table, {});
    fDb->reduceFreePages(INT64_MAX);
}

template <class T, class P> void QJActivityRecorderDb<T, P>::deleteRecordsAfterInsertUL(const T& record) {
    const bool named = requireTable("deleteRecordsAfterInsertUL");
    const std::string table = getTableName();
    if (!isDatabaseAccessible() || !named)
        return;
    insertRecordUL(record, true);
    QJActivityDB::runStatement(*fDb, "DELETE FROM " + table + " WHERE startTime > ?", {record.startTime});
    fDb->reduceFreePages(INT64_MAX);
}

template <class T, class P> void QJActivityRecorderDb<T, P>::shiftRecordsByUL(double seconds) {
    const bool named = requireTable("shiftRecordsByUL");
    const std::string table = getTableName();
    if (!isDatabaseAccessible() || !named)
        return;
    QJActivityDB::runStatement(*fDb, "UPDATE " + table + " SET startTime = startTime + ?", {seconds});
}

template <class T, class P> int QJActivityRecorderDb<T, P>::getMostRecentRecordUL(T& record) {
    // Runs for every record stored: the name is checked once for as long as it stays the same.
    std::string table = getTableName();
    bool named = !table.empty() && table == fMostRecentTable;
    if (!named && (named = QJActivityDB::requireTableName(table, "getMostRecentRecordUL")))
        fMostRecentTable = table;
    if (!isDatabaseAccessible() || !named)
        return 2;
    if (!fMostRecentStatement.isValid())
        fMostRecentStatement =
            fDb->getStatement(("SELECT * FROM " + table + " ORDER BY ROWID DESC LIMIT 1").c_str());
    auto statement = fMostRecentStatement.makeStatement();
    if (!statement)
        return 2;
    const int rc = fDb->step(statement->getStatement());
    if (rc == QJSqliteDatabase::kResultDone)
        return 1;
    if (rc != QJSqliteDatabase::kResultRow)
        return 2; // handled (corruption included) by step()
    readRecord(statement->getStatement(), record);
    return 0;
}

template <class T, class P> int32_t QJActivityRecorderDb<T, P>::getNumberOfRecords() {
    MutexLock hold(fMutex);
    const bool named = requireTable("getNumberOfRecords");
    const std::string table = getTableName();
    if (!isDatabaseAccessible() || !named)
        return -1;
    return QJActivityDB::countRows(*fDb, table);
}

template <class T, class P>
int32_t QJActivityRecorderDb<T, P>::estimateRecordsNeeded(const QJAggregationRules& rules) {
    return QJActivityDB::estimateRecordsNeeded(rules, fRecordInterval);
}

template <class T, class P>
bool QJActivityRecorderDb<T, P>::migrateDbConstraints(const char* table,
                                                      const QJSqliteDatabase::ColumnInfo* columns,
                                                      const char** indexColumns) {
    if (!fDb || !fDb->isOpen())
        return false;
    return QJActivityDB::migrateAutoincrement(*fDb, table, columns, indexColumns);
}
