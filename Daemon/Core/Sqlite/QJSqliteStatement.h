#pragma once
// The small classes that go with QJSqliteDatabase's statement interface:
//   QJSqliteError, QJNoSqliteConnectionError   the exceptions of the layer (thrown only by the scoped
//                                              transaction and openTransaction; caught near the call)
//   QJSqliteStatement                          holds the database's connection mutex for its lifetime
//   QJSqliteFinalizingStatement                owns its prepared statement and finalizes it at the end
//   QJSqliteResettingStatement                 borrows a statement the database owns; resets it at the end
//   QJSqliteCachedStatement                    a (database, owned statement) pair kept by owners
//   QJSqliteTransaction                        a scoped exclusive transaction: commits when its scope ends
//                                              normally, rolls back when an exception leaves it
// Statement objects and transactions are used on the thread that made them; the connection mutex they
// hold keeps other users of the same connection (other silos) waiting meanwhile.
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Dispatch/PVSmallBlocks.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;
class QJSqliteDatabase;

class QJSqliteError : public std::runtime_error {
public:
    QJSqliteError(const std::string& message, int code, const std::string& path);

    // From the connection's current error: its message and code, and the file name of its "main"
    // database ("Path unavailable" without one).
    static QJSqliteError fromConnection(sqlite3* db);
    // As fromConnection, and logged as a "#sqlitetransaction error" with the connection's autocommit
    // state; a corrupt writable database is deleted and the process ends before anything is returned.
    static QJSqliteError forTransaction(sqlite3* db);

    const std::string& message() const { return fMessage; }
    int code() const { return fCode; }
    const std::string& path() const { return fPath; }

private:
    std::string fMessage;
    int32_t fCode;
    std::string fPath;
};

class QJNoSqliteConnectionError : public std::runtime_error {
public:
    QJNoSqliteConnectionError() : std::runtime_error("No valid connection to QJSqliteDatabase database.") {}
    explicit QJNoSqliteConnectionError(const char* what) : std::runtime_error(what) {}
};

// Statement objects are made and freed around every row a cached statement steps: their blocks are
// recycled rather than taken from malloc each time.
class QJSqliteStatement : public pvsmallblocks::Recycled<QJSqliteStatement> {
public:
    // Locks the database's connection mutex (released by the destructor). statement may be null.
    QJSqliteStatement(QJSqliteDatabase* database, sqlite3_stmt* statement);
    virtual ~QJSqliteStatement();
    QJSqliteStatement(const QJSqliteStatement&) = delete;
    QJSqliteStatement& operator=(const QJSqliteStatement&) = delete;

    sqlite3_stmt* getStatement() const { return fStatement; }
    // The SQL text as prepared (empty without a statement). Read from the statement when asked: a cached
    // statement is wrapped for every row stored, and almost nobody asks.
    std::string getSql() const;
    QJSqliteDatabase* getDatabase() const { return fDatabase; }

protected:
    QJSqliteDatabase* fDatabase;
    sqlite3_stmt* fStatement;
};

class QJSqliteFinalizingStatement final : public QJSqliteStatement {
public:
    using QJSqliteStatement::QJSqliteStatement;
    ~QJSqliteFinalizingStatement() override;
};

class QJSqliteResettingStatement final : public QJSqliteStatement {
public:
    using QJSqliteStatement::QJSqliteStatement;
    ~QJSqliteResettingStatement() override;
};

struct QJSqliteCachedStatement {
    QJSqliteCachedStatement() = default;
    QJSqliteCachedStatement(QJSqliteDatabase* database, sqlite3_stmt* statement)
        : fDatabase(database), fStatement(statement) {}

    // A resetting statement over the pair (holding the connection while it lives); null when either half
    // is missing.
    std::unique_ptr<QJSqliteResettingStatement> makeStatement() const;
    bool isValid() const { return fDatabase && fStatement; }

    QJSqliteDatabase* fDatabase = nullptr;
    sqlite3_stmt* fStatement = nullptr;
};

class QJSqliteTransaction {
public:
    // Locks mutex and begins an exclusive transaction; throws QJSqliteError when BEGIN fails (the lock is
    // released as the exception leaves). A null db is a broken invariant.
    QJSqliteTransaction(sqlite3* db, Mutex& mutex);
    // Rolls back when an exception is leaving the scope; otherwise commits, and when the commit fails rolls
    // back and lets the commit's QJSqliteError propagate.
    ~QJSqliteTransaction() noexcept(false);
    QJSqliteTransaction(const QJSqliteTransaction&) = delete;
    QJSqliteTransaction& operator=(const QJSqliteTransaction&) = delete;

    // Either ends the transaction; the destructor then leaves it alone.
    void commit();
    // Never throws; a failure is logged (and a corrupt database handled).
    void rollback();

private:
    void beginTransaction();

    sqlite3* fDb;
    MutexLock fLock;
    int32_t fUncaughtExceptions;
    bool fOpen = false;
};
