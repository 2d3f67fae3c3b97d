// Statements, binding, blobs, transactions and errors of the SQLite layer.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabaseImpl.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Platform/Log/PVAssert.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <exception>

using namespace QJSqliteInternal;

// In-memory and temporary databases have no file, and SQLite then answers null or an empty name.
// Both come back as "", so callers need only one test.
std::string QJSqliteInternal::fileNameOf(sqlite3* db) {
    const char* name = db ? sqlite3_db_filename(db, "main") : nullptr;
    return name && *name ? name : "";
}

namespace {

// sqlite3_db_readonly answers 1 for read-only, 0 for writable and -1 when the connection has no
// such database. Comparing with 1 keeps -1 from passing as read-only.
bool isReadOnly(sqlite3* db) {
    return db && sqlite3_db_readonly(db, "main") == 1;
}

const char* queryOf(sqlite3_stmt* statement) {
    return statement ? sqlite3_sql(statement) : nullptr;
}

} // namespace

// ---- errors ----

QJSqliteError::QJSqliteError(const std::string& message, int code, const std::string& path)
    : std::runtime_error(message), fMessage(message), fCode(int32_t(code)), fPath(path) {}

// Must run before other SQLite calls on the connection, since those can replace its current error.
// The message and path are copied, so the object stays usable after the connection moves on. A
// null db gives "No database" with SQLITE_MISUSE.
QJSqliteError QJSqliteError::fromConnection(sqlite3* db) {
    std::string path = fileNameOf(db);
    if (path.empty())
        path = "Path unavailable";
    return QJSqliteError(db ? sqlite3_errmsg(db) : "No database", db ? sqlite3_errcode(db) : SQLITE_MISUSE,
                         path);
}

QJSqliteError QJSqliteError::forTransaction(sqlite3* db) {
    QJSqliteError error = fromConnection(db);
    // Zero means a transaction is still open on the connection. Without a connection the log shows
    // 1, as for none open.
    const int autocommit = db ? sqlite3_get_autocommit(db) : 1;
    int rc = error.code();
    PVLOG_FAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"#sqlitetransaction error\", \"path\":%{public, location:escape_only}s, "
        "\"rc\":" QJ_SQLITE_RC_FORMAT
        ", \"errmsg\":%{private, location:escape_only}s, \"autocommit\":%{public}d}",
        "", error.path().c_str(), QJ_SQLITE_RC(rc), error.message().c_str(), autocommit);
    // The file name is asked for again because error.path() may hold the text "Path unavailable",
    // which is no file name.
    QJSqliteDatabase::handleSqlError(db, fileNameOf(db), isReadOnly(db), rc);
    return error;
}

// ---- statement objects ----

QJSqliteStatement::QJSqliteStatement(QJSqliteDatabase* database, sqlite3_stmt* statement)
    : fDatabase(database), fStatement(statement) {
    // A null database is accepted and locks nothing; the destructor tests the same pointer, which
    // keeps lock and unlock paired.
    if (fDatabase)
        fDatabase->lock();
}

std::string QJSqliteStatement::getSql() const {
    const char* sql = queryOf(fStatement);
    return sql ? sql : "";
}

// Runs after the derived destructors, so the finalize or reset they do still happens under the
// connection mutex.
QJSqliteStatement::~QJSqliteStatement() {
    if (fDatabase)
        fDatabase->unlock();
}

QJSqliteFinalizingStatement::~QJSqliteFinalizingStatement() {
    if (!fStatement)
        return;
    // sqlite3_finalize reports the failure of the last step, not a failure to free: the statement
    // is gone whatever rc says. The pointer is therefore cleared at once, and displaySqlResult
    // gets null instead of a freed statement.
    int rc = sqlite3_finalize(fStatement);
    fStatement = nullptr;
    if (rc != SQLITE_OK) {
        QJSqliteDatabase::displaySqlResult("sqlite3_finalize()", rc, nullptr);
        if (fDatabase)
            fDatabase->handleSqlError(rc);
    }
}

QJSqliteResettingStatement::~QJSqliteResettingStatement() {
    if (!fStatement)
        return;
    // The result repeats an error of the last step, so a failure here does not stop the clearing
    // of the bindings below.
    int rc = sqlite3_reset(fStatement);
    if (rc != SQLITE_OK) {
        QJSqliteDatabase::displaySqlResult("sqlite3_reset()", rc, fStatement);
        if (fDatabase)
            fDatabase->handleSqlError(rc);
    }
    // sqlite3_reset keeps the bound values. Without this call, a use that binds only parameter 1
    // would store the previous row's value for parameter 2; once cleared, an unbound parameter is
    // NULL.
    rc = sqlite3_clear_bindings(fStatement);
    if (rc != SQLITE_OK) {
        QJSqliteDatabase::displaySqlResult("sqlite3_clear_bindings()", rc, fStatement);
        if (fDatabase)
            fDatabase->handleSqlError(rc);
    }
}

// Wrappers of one pair share a single sqlite3_stmt. Let one go before making the next, or its
// destructor resets the statement and clears the bindings while the other is using them.
std::unique_ptr<QJSqliteResettingStatement> QJSqliteCachedStatement::makeStatement() const {
    if (!isValid())
        return nullptr;
    return std::make_unique<QJSqliteResettingStatement>(fDatabase, fStatement);
}

// ---- scoped transaction ----

QJSqliteTransaction::QJSqliteTransaction(sqlite3* db, Mutex& mutex)
    : fDb(db), fLock(mutex), fUncaughtExceptions(int32_t(std::uncaught_exceptions())) {
    if (!db)
        PVAssertFail(__FILE__, __LINE__, "QJSqliteTransaction", "db != nullptr", "invalid db pointer");
    // When this throws, the object was never completed and its destructor does not run, so no
    // rollback is tried for a transaction that never began. Only the finished members are
    // destroyed, fLock among them.
    beginTransaction();
}

// Destructors are noexcept by default, and a commit error thrown from one would then end the
// process. fLock is released after the body, so commit and rollback both run under the mutex, even
// when the error propagates.
QJSqliteTransaction::~QJSqliteTransaction() noexcept(false) {
    if (!fOpen)
        return;
    // The count is compared with the one saved at construction, not with zero, so a transaction
    // made during unwinding can still commit: made at 1 and ended at 1 it commits, ended at 2 it
    // rolls back.
    if (std::uncaught_exceptions() > fUncaughtExceptions) {
        rollback();
        return;
    }
    try {
        commit();
    } catch (const QJSqliteError&) {
        // A failed COMMIT can leave the transaction open, for instance when the database is busy,
        // and the next holder of the mutex could then not begin its own.
        rollback();
        throw;
    }
}

void QJSqliteTransaction::beginTransaction() {
    // EXCLUSIVE takes the database's write lock at once, so a busy database shows up here and not
    // halfway through the caller's changes.
    if (sqlite3_exec(fDb, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
        QJ_COMMON_LOG(databaseLog(), kPVLogTypeError, 0,
                      "#sqlitetransaction, begin exclusive transaction failed");
        throw QJSqliteError::forTransaction(fDb);
    }
    fOpen = true;
}

void QJSqliteTransaction::commit() {
    if (sqlite3_exec(fDb, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        QJ_COMMON_LOG(databaseLog(), kPVLogTypeError, 0, "#sqlitetransaction, commit failed");
        // fOpen is still true here. If the exception leaves the scope, the destructor rolls back;
        // if the caller catches it inside the scope, the destructor tries the commit again.
        throw QJSqliteError::forTransaction(fDb);
    }
    fOpen = false;
}

void QJSqliteTransaction::rollback() {
    QJ_COMMON_LOG(databaseLog(), kPVLogTypeInfo, 2, "rollback #sqlitetransaction");
    // Cleared before the statement runs and whatever it answers, so the destructor makes no second
    // attempt.
    fOpen = false;
    // SQLite may already have ended the transaction after a serious error, and ROLLBACK then fails
    // because none is active. forTransaction is called for its logging and error handling; the
    // error it returns is dropped, not thrown.
    if (sqlite3_exec(fDb, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
        QJ_COMMON_LOG(databaseLog(), kPVLogTypeError, 0, "#sqlitetransaction, rollback transaction failed");
        (void)QJSqliteError::forTransaction(fDb);
    }
}

// ---- preparing ----

sqlite3_stmt* QJSqliteDatabase::prepareStatementNoCache(const char* sql) {
    if (!fDb)
        return nullptr;
    // The caller must already hold the mutex, as getStatement and createStatement do through
    // ConnectionHold. The statement comes back unrecorded, so the caller has to cache it or
    // finalize it.
    if (!fConnectionMutex->__assertOwned())
        PVAssertFail(__FILE__, __LINE__, "prepareStatementNoCache", "(*fConnectionMutex).__assertOwned()");
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"Preparing statement for database\", \"query\":%{private, "
                "location:escape_only}s, "
                "\"path\":%{public, location:escape_only}s}",
                "", sql, fPath.c_str());
    sqlite3_stmt* statement = prepare(fDb, sql);
    PVLOG_DEBUG(databaseLog(), "{\"msg%{public}.0s\":\"Prepared statement\", \"statement\":\"%{public}p\"}",
                "", static_cast<void*>(statement));
    return statement;
}

// The caller owns the result. Text without any SQL in it, such as a lone comment, prepares with
// SQLITE_OK and a null statement, so null does not prove that an error was logged.
sqlite3_stmt* QJSqliteDatabase::prepare(sqlite3* db, const char* sql) {
    if (!db || !sql)
        return nullptr;
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, int(strlen(sql)), &statement, nullptr);
    if (rc == SQLITE_OK)
        return statement;
    PVLOG_FAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Could not prepare statement\", \"query\":%{private, location:escape_only}s, "
        "\"rc\":" QJ_SQLITE_RC_FORMAT ", \"errmsg\":%{private, location:escape_only}s}",
        "", sql, QJ_SQLITE_RC(rc), sqlite3_errmsg(db));
    // SQLite sets the pointer to null when preparing fails, and finalizing null does nothing. The
    // error text was read above, before later calls could change it.
    sqlite3_finalize(statement);
    handleSqlError(db, fileNameOf(db), isReadOnly(db), rc);
    return nullptr;
}

void QJSqliteDatabase::cacheStatement(sqlite3_stmt* statement) {
    if (!fConnectionMutex || !fConnectionMutex->__assertOwned())
        PVAssertFail(__FILE__, __LINE__, "cacheStatement", "(*fConnectionMutex).__assertOwned()");
    // A failed prepare may be passed straight in; null never enters the list.
    if (!statement)
        return;
    // This lock guards the statement list only. It is taken after the connection mutex, here and
    // in finalizeStatement; the opposite order could deadlock.
    std::lock_guard<std::mutex> guard(fImpl->mutex);
    fImpl->statements.push_back(statement);
}

// Prepares and records a new statement on each call, without looking for an earlier one with the
// same text, so callers should ask once and keep the pair. When preparing fails, the pair is
// returned with a null statement and isValid() is false.
QJSqliteCachedStatement QJSqliteDatabase::getStatement(const char* sql) {
    if (!fDb)
        return {this, nullptr};
    // Spans both calls below, since each asserts that the connection mutex is owned.
    ConnectionHold hold(*this);
    sqlite3_stmt* statement = prepareStatementNoCache(sql);
    cacheStatement(statement);
    return {this, statement};
}

namespace {

// INSERT [OR REPLACE ]INTO <table> (<c1>, ...) VALUES (?, ...), or nothing for bad parameters.
bool buildInsertSql(const char* table, const char* const* columns, bool orReplace, std::string& sql) {
    // The column list ends at a null pointer. A list with nothing before it is refused, because
    // SQLite does not accept an empty pair of parentheses here.
    if (!table || !columns || !columns[0]) {
        PVLOG_FAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Invalid parameters\", \"table\":%{private, location:escape_only}s, "
            "\"columnNames[0]\":%{public, location:escape_only}s}",
            "", table, columns ? columns[0] : nullptr);
        return false;
    }
    sql = orReplace ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
    // Names cannot be bound as parameters, so they go into the text as they stand; both callers
    // run checkNames first.
    sql += table;
    sql += " (" + QJSqliteDatabase::joinColumnNames(columns) + ") VALUES (";
    // Writes one placeholder per column, with a comma before each but the first: {"a", "b", "c",
    // nullptr} gives "?, ?, ?". Parameter n belongs to the nth column counted from 1, which is the
    // order to bind in.
    for (const char* const* column = columns; *column; ++column)
        sql += column == columns ? "?" : ", ?";
    sql += ")";
    return true;
}

} // namespace

QJSqliteCachedStatement QJSqliteDatabase::getInsertStatement(const char* table, const char* const* columns,
                                                             bool orReplace) {
    std::string sql;
    if (!checkNames("getInsertStatement", table, columns) || !buildInsertSql(table, columns, orReplace, sql))
        return {this, nullptr};
    return getStatement(sql.c_str());
}

// The new object takes its own lock before hold lets go, so the connection stays held from
// preparing until the object is destroyed. A failed prepare still gives an object, one with a null
// statement, so test getStatement() and not the pointer.
std::unique_ptr<QJSqliteFinalizingStatement> QJSqliteDatabase::createStatement(const char* sql) {
    ConnectionHold hold(*this);
    return std::make_unique<QJSqliteFinalizingStatement>(this, prepareStatementNoCache(sql));
}

std::unique_ptr<QJSqliteFinalizingStatement>
QJSqliteDatabase::createInsertStatement(const char* table, const char* const* columns, bool orReplace) {
    std::string sql;
    // Bad names give a null pointer here, unlike a failed prepare, so callers have to test the
    // result first and its getStatement() second.
    if (!checkNames("createInsertStatement", table, columns) ||
        !buildInsertSql(table, columns, orReplace, sql))
        return nullptr;
    return createStatement(sql.c_str());
}

void QJSqliteDatabase::finalizeStatement(sqlite3_stmt* statement) {
    ConnectionHold hold(*this);
    bool found = false;
    {
        std::lock_guard<std::mutex> guard(fImpl->mutex);
        auto it = std::find(fImpl->statements.begin(), fImpl->statements.end(), statement);
        if (it != fImpl->statements.end()) {
            // Taken off the list before it is freed, so the list holds no dead pointer. Copies of
            // the QJSqliteCachedStatement keep the old address and still answer isValid(), so they
            // must not be used afterwards.
            fImpl->statements.erase(it);
            found = true;
        }
    }
    // A pointer that is not listed may have been finalized before, and finalizing it again would
    // touch freed memory. It is logged and left alone.
    if (!found) {
        PVLOG_FAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Could not find prepared statement\", \"statement\":\"%{public}p\"}", "",
            static_cast<void*>(statement));
        return;
    }
    finalize(fDb, statement);
}

void QJSqliteDatabase::finalize(sqlite3* db, sqlite3_stmt* statement) {
    // The result repeats an earlier failure of the statement, which is freed in either case. It is
    // only logged and does not go to handleSqlError.
    int rc = sqlite3_finalize(statement);
    if (rc != SQLITE_OK)
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"#warning Finalized statement previously failed\", "
                      "\"rc\":" QJ_SQLITE_RC_FORMAT ", \"errmsg\":%{private, location:escape_only}s}",
                      "", QJ_SQLITE_RC(rc), db ? sqlite3_errmsg(db) : "no database");
}

// ---- executing ----

bool QJSqliteDatabase::executeStatement(sqlite3_stmt* statement) {
    if (!fDb || !statement)
        return false;
    ConnectionHold hold(*this);
    int rc = sqlite3_step(statement);
    // Only SQLITE_DONE counts as success. A query that yields a row answers SQLITE_ROW, which is
    // reported and returns false, so this method suits statements without results.
    const bool stepped = rc == SQLITE_DONE;
    if (!stepped) {
        displaySqlResult("sqlite3_step()", rc, statement);
        handleSqlError(rc);
    }
    // Needed after a failure too, or the statement would stay active and could keep its lock on
    // the database. It can repeat the step's error, so one failure may be displayed twice. The
    // bindings are kept.
    rc = sqlite3_reset(statement);
    if (rc != SQLITE_OK) {
        displaySqlResult("sqlite3_reset()", rc, statement);
        handleSqlError(rc);
    }
    return stepped && rc == SQLITE_OK;
}

bool QJSqliteDatabase::executeSql(const char* sql) {
    if (!fDb)
        return false;
    auto statement = createStatement(sql);
    // createStatement always gives an object, so only the statement inside needs the test. It is
    // finalized on return, after executeStatement has reset it.
    return statement->getStatement() && executeStatement(statement->getStatement());
}

bool QJSqliteDatabase::runSql(const std::string& sql) {
    return executeSql(sql.c_str());
}

// ---- binding ----

#define QJ_BIND_FAILED(valueFormat, ...)                                                                     \
    PVLOG_FAULT(databaseLog(),                                                                               \
                "{\"msg%{public}.0s\":\"Could not bind\", \"value\":" valueFormat ", \"index\":%{public}d, " \
                "\"rc\":" QJ_SQLITE_RC_FORMAT ", \"query\":%{private, location:escape_only}s}",              \
                "", __VA_ARGS__, index, QJ_SQLITE_RC(rc), queryOf(statement))

// Parameter indexes start at 1; an index outside the statement's range fails with SQLITE_RANGE. A
// null value is no failure: it binds SQL NULL.
bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, const char* value) {
    // Copied by SQLite: the caller's text may be gone before the statement runs.
    int rc = sqlite3_bind_text(statement, index, value, value ? int(strlen(value)) : 0, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("%{private, location:escape_only}s", value);
    return rc == SQLITE_OK;
}

bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, const std::string& value) {
    // The length comes from the string, so embedded zero bytes are kept. data() is not null even
    // for an empty string, which is stored as empty text and not as NULL.
    int rc = sqlite3_bind_text(statement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("%{private, location:escape_only}s", value.c_str());
    return rc == SQLITE_OK;
}

bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, int32_t value) {
    int rc = sqlite3_bind_int(statement, index, value);
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("%{private}d", value);
    return rc == SQLITE_OK;
}

bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, uint32_t value) {
    int rc = sqlite3_bind_int(statement, index, int(value));
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("%{private}u", value);
    return rc == SQLITE_OK;
}

bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, double value) {
    int rc = sqlite3_bind_double(statement, index, value);
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("\"%{private}f\"", value);
    return rc == SQLITE_OK;
}

bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, int64_t value) {
    int rc = sqlite3_bind_int64(statement, index, value);
    if (rc != SQLITE_OK)
        QJ_BIND_FAILED("%{private}lld", static_cast<long long>(value));
    return rc == SQLITE_OK;
}

// long long and int64_t are distinct types here. Without this overload a long long argument would
// be ambiguous between the numeric ones.
bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, long long value) {
    return bind(statement, index, static_cast<int64_t>(value));
}

// A null reference is stored as SQL NULL, so a missing value needs no separate call.
bool QJSqliteDatabase::bind(sqlite3_stmt* statement, int index, const PVDataRef& value) {
    return value ? bindBlob(statement, index, value->bytes(), value->length()) : bindNull(statement, index);
}

bool QJSqliteDatabase::bindBlob(sqlite3_stmt* statement, int index, const void* bytes, size_t length) {
    int rc = sqlite3_bind_blob64(statement, index, bytes, sqlite3_uint64(length), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) {
        // Only the length goes into the log, not the contents.
        const std::string description = "{length = " + std::to_string(length) + "}";
        QJ_BIND_FAILED("%{private, location:escape_only}@", description.c_str());
    }
    return rc == SQLITE_OK;
}

namespace {

// The bind failure of a value that has no text of its own.
bool bindFailedWithoutValue(sqlite3_stmt* statement, int index, int rc) {
    PVLOG_FAULT(databaseLog(),
                "{\"msg%{public}.0s\":\"Could not bind\", \"index\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT
                ", \"query\":%{private, location:escape_only}s}",
                "", index, QJ_SQLITE_RC(rc), queryOf(statement));
    return false;
}

} // namespace

// Reserves a blob of the given size filled with zeros. Its contents can be written afterwards
// through withBlob with readOnly false, without holding them all in memory.
bool QJSqliteDatabase::bindZeroBlob(sqlite3_stmt* statement, int index, int bytes) {
    const int rc = sqlite3_bind_zeroblob(statement, index, bytes);
    return rc == SQLITE_OK || bindFailedWithoutValue(statement, index, rc);
}

bool QJSqliteDatabase::bindNull(sqlite3_stmt* statement, int index) {
    const int rc = sqlite3_bind_null(statement, index);
    return rc == SQLITE_OK || bindFailedWithoutValue(statement, index, rc);
}

#undef QJ_BIND_FAILED

// ---- blobs ----

int QJSqliteDatabase::withBlob(const char* database, const char* table, const char* column, int64_t row,
                               bool readOnly, const std::function<void(sqlite3_blob*)>& callback) {
    // Tested before the connection, so an empty callback throws even when the database is closed.
    if (!callback)
        throw std::bad_function_call();
    if (!fDb)
        return SQLITE_MISUSE;
    ConnectionHold hold(*this);
    PVLOG_DEBUG(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Opening a blob for read\", \"tableName\":%{private, location:escape_only}s, "
        "\"colname\":%{private, location:escape_only}s, \"row\":%{private}llu}",
        "", table, column, static_cast<unsigned long long>(row));
    sqlite3_blob* blob = nullptr;
    // The flag is 1 for writing and 0 for reading. The handle is tied to this one row.
    int rc = sqlite3_blob_open(fDb, database, table, column, row, readOnly ? 0 : 1, &blob);
    if (rc != SQLITE_OK) {
        PVLOG_INFO(databaseLog(),
                   "{\"msg%{public}.0s\":\"failed to open blob\", \"rc\":" QJ_SQLITE_RC_FORMAT "}", "",
                   QJ_SQLITE_RC(rc));
        handleSqlError(rc);
        if (blob)
            sqlite3_blob_close(blob);
        return rc;
    }
    // The handle stays owned by this method: the callback must neither close it nor keep it. The
    // callback has no way to report through the result, which is that of the close.
    callback(blob);
    // Closing frees the handle even when it returns an error, so it is not tried again.
    rc = sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) {
        PVLOG_ERROR(databaseLog(), "{\"msg%{public}.0s\":\"error when closing blob\", \"code\":%{public}d}",
                    "", rc);
        handleSqlError(rc);
    }
    return rc;
}

// ---- counted transactions ----

int QJSqliteDatabase::beginTransaction() {
    if (!fDb)
        return SQLITE_MISUSE;
    // Stays locked after the return. endTransaction or rollback releases it, and has to run on the
    // same thread.
    fConnectionMutex->lock();
    int rc = sqlite3_exec(fDb, "BEGIN TRANSACTION", nullptr, nullptr, nullptr);
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"beginTransaction\", \"path\":%{public, location:escape_only}s, "
                "\"count\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                "", fPath.c_str(), fTransactionCount, QJ_SQLITE_RC(rc));
    // Counted even when BEGIN failed, because the mutex is held in that case too. The caller must
    // then call rollback to give both back, as QJSqliteRunTransactionStep does.
    ++fTransactionCount;
    return rc;
}

int QJSqliteDatabase::endTransaction() {
    if (!fDb)
        return SQLITE_MISUSE;
    // Tested before anything is undone: without a matching beginTransaction there is no lock of
    // this thread to release.
    if (fTransactionCount <= 0) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"endTransaction without a transaction\", \"path\":%{public, "
                    "location:escape_only}s}",
                    "", fPath.c_str());
        return SQLITE_MISUSE;
    }
    int rc = SQLITE_OK;
    if (const int fault = QJSqliteEnvironment::current().commitFault(fPath)) {
        // The switch's full disk: the commit fails and the transaction ends without its changes.
        sqlite3_exec(fDb, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        rc = fault;
        PVLOG_ERROR(databaseLog(),
                    "{\"msg%{public}.0s\":\"endTransaction failed\", \"path\":%{public, "
                    "location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                    "", fPath.c_str(), QJ_SQLITE_RC(rc));
    } else {
        rc = sqlite3_exec(fDb, "END TRANSACTION", nullptr, nullptr, nullptr);
    }
    // Autocommit is off while a transaction is open. A busy commit leaves it open: the count stays
    // 1 and the mutex stays held. If SQLite rolled back by itself, the code goes on below, the
    // count drops to 0 and the error is still returned. Callers therefore look at
    // transactionCount() before they roll back.
    if (rc != SQLITE_OK && !sqlite3_get_autocommit(fDb)) {
        // The transaction is still open: it stays counted, the connection stays held, and the caller
        // learns that nothing was committed (it rolls back or tries again).
        PVLOG_FAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"endTransaction failed; the transaction is still open\", "
            "\"path\":%{public, location:escape_only}s, \"count\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT
            "}",
            "", fPath.c_str(), fTransactionCount, QJ_SQLITE_RC(rc));
        handleSqlError(rc);
        return rc;
    }
    --fTransactionCount;
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"endTransaction\", \"path\":%{public, location:escape_only}s, "
                "\"count\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                "", fPath.c_str(), fTransactionCount, QJ_SQLITE_RC(rc));
    // A count above zero is logged but does not stop the release: the unlock pairs with one
    // beginTransaction.
    if (fTransactionCount != 0) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeFault, 0, "Assert Failed, %s, %d, %s", __FILE__,
                      __LINE__, "fTransactionCount == 0");
        QJCommonLogFlush();
    }
    fConnectionMutex->unlock();
    return rc;
}

int QJSqliteDatabase::rollback() {
    if (!fDb)
        return SQLITE_MISUSE;
    int rc = sqlite3_exec(fDb, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
    // Lowered whatever ROLLBACK answered. After a failed BEGIN the count is 1 and ROLLBACK fails
    // because nothing is active, yet the count reaches 0 and the mutex is released.
    --fTransactionCount;
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"rollbackTransaction\", \"path\":%{public, location:escape_only}s, "
                "\"count\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                "", fPath.c_str(), fTransactionCount, QJ_SQLITE_RC(rc));
    if (fTransactionCount == 0) {
        fConnectionMutex->unlock();
        return rc;
    }
    // Reached when the count does not land on zero, for instance at -1 after a rollback without a
    // begin. The mutex is not released on this path.
    PVAssertFail(__FILE__, __LINE__, "rollback", "fTransactionCount == 0",
                 "We should only have one transaction at a time and thus should be back at zero");
}

// The transaction cannot be copied, so it is built directly in the caller's variable, and its
// scope there decides when it commits. It does not touch fTransactionCount.
QJSqliteTransaction QJSqliteDatabase::openTransaction() {
    if (!fDb)
        throw QJNoSqliteConnectionError();
    return QJSqliteTransaction(fDb, *fConnectionMutex);
}
