/*
 * Opens one SQLite database for its owner on a connection that other users may share, and handles
 * that connection's errors. The constructor works out the path, gets the connection and its mutex
 * from QJSqliteDatabaseManager, then sets up the TableInfo and DatabaseIdentifier tables if the
 * database is writable. Errors from stepping or opening go through handleSqlError(), which deletes
 * a corrupt writable database and then fails an assertion. Impl holds the prepared statements
 * under a lock of its own, so that a diagnostics dump can read them without the connection mutex.
 * The destructor detaches the dump first, then finalizes, rolls back and gives the connection
 * back.
 */
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabaseImpl.h"
#include "Daemon/Core/Sqlite/QJSqliteDatabaseManager.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Notify/PVNotify.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"

#include <sqlite3.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

using namespace QJSqliteInternal;

namespace QJSqliteInternal {

// The handle is made at the first call and kept for the life of the process; the language makes
// that first call safe from several threads.
PVLogRef databaseLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Database");
    return log;
}

PVLogRef coreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// Both ends start at the same reading, so seconds() is 0 until stop() has run.
Stopwatch::Stopwatch() : begin(PVMachAbsoluteTime()), end(begin) {}

// Moves only the end, so a second call stretches the same span rather than starting a new one.
void Stopwatch::stop() {
    end = PVMachAbsoluteTime();
}

// The difference is divided by 1e9, so a span of 2,500,000,000 gives 2.5.
double Stopwatch::seconds() const {
    return double(end - begin) / 1e9;
}

} // namespace QJSqliteInternal

namespace {

constexpr const char* kDumpDiagnosticsNotification = "com.veltrix.vantaged.DumpDiagnostics";

// The row with a null name ends the list; a new column goes before it.
const QJSqliteDatabase::ColumnInfo kTableInfoColumns[] = {
    {"TableName", QJSqliteDatabase::kColumnTypeText, true, false},
    {"SoftwareVersion", QJSqliteDatabase::kColumnTypeText, false, false},
    {"SerialNumber", QJSqliteDatabase::kColumnTypeText, false, false},
    {nullptr, 0, false, false},
};

const QJSqliteDatabase::ColumnInfo kDatabaseIdentifierColumns[] = {
    {"id", QJSqliteDatabase::kColumnTypeInteger, true, false},
    {"uuid", QJSqliteDatabase::kColumnTypeText, false, false},
    {nullptr, 0, false, false},
};
const char* const kDatabaseIdentifierIndex[] = {"uuid", nullptr};

// The suffix keeps databases of different protection classes in separate files. Without
// protection, only the writable cache gets a suffix; the read-only one and the other kinds keep
// the bare name. An unknown class is logged and gets the bare name as well.
const char* protectionSuffix(const QJSqliteDatabase::SqliteProperties& properties) {
    switch (properties.protection) {
    case QJSqliteDatabase::kSqlitePropertyProtectionNone:
        return !properties.readOnly &&
                       properties.persistence == QJSqliteDatabase::kSqlitePropertyPersistenceCache
                   ? "_unencrypted"
                   : "";
    case QJSqliteDatabase::kSqlitePropertyProtectionClassA:
        return "_encryptedA";
    case QJSqliteDatabase::kSqlitePropertyProtectionClassB:
        return "_encryptedB";
    case QJSqliteDatabase::kSqlitePropertyProtectionClassC:
        return "_encryptedC";
    default:
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"unknown protection type\", \"protection\":%{public}d}", "",
                    properties.protection);
        return "";
    }
}

// The part of the file name before the protection suffix. The directory is joined on as it is, so
// it has to bring its own trailing slash.
std::string baseName(const QJSqliteDatabase::SqliteProperties& properties, const std::string& directory) {
    switch (properties.persistence) {
    case QJSqliteDatabase::kSqlitePropertyPersistenceCache: {
        if (!properties.readOnly)
            return "cache";
        struct stat info;
        // lstat() does not follow links, so a symbolic link named factory.db counts as present
        // even if its target is gone.
        return lstat((directory + "factory.db").c_str(), &info) == 0 ? "factory" : "factory_minimum";
    }
    case QJSqliteDatabase::kSqlitePropertyPersistenceConsolidated:
        return "consolidated";
    case QJSqliteDatabase::kSqlitePropertyPersistenceLockCache:
        return "lockCache";
    case QJSqliteDatabase::kSqlitePropertyPersistenceGyroCal:
        return "gyroCal";
    case QJSqliteDatabase::kSqlitePropertyPersistenceTimezone:
        return "timezone";
    case QJSqliteDatabase::kSqlitePropertyPersistenceSensorRecorder:
        return "sensorRecorder";
    default:
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"unknown persistence type\", \"persistence\":%{public}d}", "",
                    properties.persistence);
        return "";
    }
}

// Removes one file of a database; a file that is not there needs no removal.
void removeFile(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return;
    // Kept at once, because the logging calls below may change errno.
    const int error = errno;
    PVLOG_FAULT(databaseLog(),
                "{\"msg%{public}.0s\":\"could not remove file\", \"path\":%{public, location:escape_only}s, "
                "\"errno\":%{public}d, \"error\":%{public, location:escape_only}s}",
                "", path.c_str(), error, strerror(error));
}

} // namespace

QJSqliteDatabase::QJSqliteDatabase(const SqliteProperties& properties)
    : fImpl(std::make_shared<Impl>()), fProperties(properties) {
    // Set before the open, which registers the dump handler: dump() does nothing while owner is
    // null.
    fImpl->owner = this;
    openDatabase();
}

QJSqliteDatabase::~QJSqliteDatabase() {
    // A dump on its way finds the owner gone from here on.
    std::vector<sqlite3_stmt*> statements;
    PVNotifyToken token;
    {
        std::lock_guard<std::mutex> guard(fImpl->mutex);
        fImpl->owner = nullptr;
        // Taken out of the shared list here, so that the finalizing below needs only the
        // connection mutex and not the list's lock.
        statements.swap(fImpl->statements);
        token = fImpl->token;
    }
    // Cancelled after the list's lock is released, since a dump that is just running needs that
    // lock to finish.
    if (token != kPVNotifyTokenNone)
        PVNotify::cancel(token);
    // With no connection there is no mutex to take and nothing to release.
    if (!fDb)
        return;
    {
        MutexLock hold(*fConnectionMutex);
        for (sqlite3_stmt* statement : statements)
            finalize(fDb, statement);
        if (fTransactionCount > 0) {
            // The connection is shared: a BEGIN left open would swallow every other user's writes until
            // the connection closes, and then lose them.
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Database destroyed inside its transaction; rolling back\", "
                        "\"path\":%{public, location:escape_only}s, \"count\":%{public}d}",
                        "", fPath.c_str(), fTransactionCount);
            // SQLite can end a transaction by itself after some errors, such as a full disk.
            // Autocommit is then on again, and a ROLLBACK would only fail.
            if (!sqlite3_get_autocommit(fDb)) {
                int rc = sqlite3_exec(fDb, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK)
                    handleSqlError(rc);
            }
            // Gives back one lock for each open transaction level. With a count of 2 it unlocks
            // twice; the lock taken by hold is separate and goes at the end of the block.
            for (; fTransactionCount > 0; --fTransactionCount)
                fConnectionMutex->unlock();
        }
    }
    // Comes after the statements are finalized and after hold has let go of the mutex, which was
    // handed out together with the connection.
    QJSqliteDatabaseManager::instance().releaseConnection(fDb);
    fDb = nullptr;
    fConnectionMutex = nullptr;
    fTableInfoChecked = nullptr;
}

// Builds directory, base name, suffix and ".db": a writable class-C cache becomes
// "cache_encryptedC.db" in the store directory. It also creates the directory, open to its owner
// only. If that fails, the path is still returned and the failure shows up when the database is
// opened.
std::string QJSqliteDatabase::getDatabasePath(const SqliteProperties& properties) {
    const char* suffix = protectionSuffix(properties);
    if (properties.persistence == kSqlitePropertyPersistenceNone)
        return ":memory:";
    const QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    const std::string directory =
        properties.readOnly ? environment.supportDirectory() : environment.storeDirectory();
    std::string error;
    if (!directory.empty() && !PVRoot::makeDirectories(directory, 0700, &error))
        PVLOG_FAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"could not create path\", \"path\":%{public, location:escape_only}s}", "",
            directory.c_str());
    return directory + baseName(properties, directory) + suffix + ".db";
}

// Does nothing if already open, so it can be called again after a failed attempt. A failure leaves
// fDb null but keeps fPath, and the next attempt then asks for the same file.
void QJSqliteDatabase::openDatabase() {
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"open\", \"path\":%{public, location:escape_only}s, "
                "\"protection\":%{public}d, "
                "\"persistence\":%{public}d}",
                "", fProperties.path.c_str(), fProperties.protection, fProperties.persistence);
    if (fDb)
        return;
    // A path known before the open (explicit, or computed by an earlier attempt) is checked against the
    // connection's; one computed now is only reported.
    const bool pathKnown = !fProperties.path.empty() || !fPath.empty();
    if (!fProperties.path.empty())
        fPath = fProperties.path;
    else if (fPath.empty())
        fPath = getDatabasePath(fProperties);

    QJSqliteDatabaseManager::Connection connection;
    int rc = QJSqliteDatabaseManager::instance().getConnection(fProperties, fPath, connection);
    if (rc != SQLITE_OK) {
        // A refused authorization is logged at a lower level and skips the error handling, so the
        // file is left alone.
        if (rc == SQLITE_AUTH) {
            PVLOG_DEFAULT(databaseLog(),
                          "{\"msg%{public}.0s\":\"#warning Could not open database\", \"path\":%{public, "
                          "location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                          "", fPath.c_str(), QJ_SQLITE_RC(rc));
        } else {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Could not open database\", \"path\":%{public, "
                        "location:escape_only}s, "
                        "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                        "", fPath.c_str(), QJ_SQLITE_RC(rc));
            // There is no usable connection to reset, hence the null: a file found corrupt here is
            // removed by its path.
            handleSqlError(nullptr, fPath, fProperties.readOnly, rc);
        }
        fDb = nullptr;
    } else {
        fDb = connection.db;
        fConnectionMutex = connection.mutex;
        // Points at a flag that belongs to the connection, so what one user has checked holds for
        // the others that share it.
        fTableInfoChecked = connection.tableInfoChecked;
        if (pathKnown && fPath != connection.path)
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Requested filename\", \"expected\":%{public, location:escape_only}s, "
                "\"actual\":%{public, location:escape_only}s}",
                "", fPath.c_str(), connection.path.c_str());
        if (!pathKnown) {
            fPath = connection.path;
            PVLOG_INFO(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Returned database\", \"path\":%{public, location:escape_only}s}", "",
                fPath.c_str());
        }
        if (!fProperties.readOnly) {
            // Held over both the test and the setting of the flag, so two users of the connection
            // cannot both find it unset and create the table.
            MutexLock hold(*fConnectionMutex);
            // Once per connection; a check that could not make the table is tried again at the next open.
            if (!*fTableInfoChecked)
                *fTableInfoChecked = createTableInfoTable();
            initUUID();
        }
    }

    std::lock_guard<std::mutex> guard(fImpl->mutex);
    // Reached after a failed open too. The token test keeps a repeated open from registering a
    // second handler.
    if (fImpl->token == kPVNotifyTokenNone) {
        // The handler holds only a weak reference, so it does not keep Impl alive. Once lock()
        // succeeds, Impl outlasts the dump even if the database object is destroyed meanwhile.
        std::weak_ptr<Impl> weak = fImpl;
        fImpl->token =
            // On the posting thread, like the logs' own dumps: the statement counters are in the legacy
            // log by the time the dump request is answered.
            PVNotify::observeImmediately(kDumpDiagnosticsNotification, [weak](PVNotifyToken) {
                if (auto impl = weak.lock())
                    impl->dump();
            });
    }
}

// Success is judged by whether the table exists afterwards, not by what createOrCheckTable()
// reports.
bool QJSqliteDatabase::createTableInfoTable() {
    createOrCheckTable("TableInfo", kTableInfoColumns, nullptr, true);
    return tableExists("TableInfo");
}

// Reads the database's identifier, or stores a new random one if the table has no row. If a
// statement cannot be prepared or the insert fails, fUUID stays unset and the database remains
// open without it.
void QJSqliteDatabase::initUUID() {
    createTableIfNecessary("DatabaseIdentifier", kDatabaseIdentifierColumns, kDatabaseIdentifierIndex, false);
    sqlite3_stmt* select = prepareStatementNoCache("SELECT * FROM DatabaseIdentifier;");
    if (!select) {
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"#warning Failed to create UUID select statement\"}", "");
        return;
    }
    if (step(select) == SQLITE_ROW) {
        // Column 0 is id and column 1 is uuid, in the order of kDatabaseIdentifierColumns; SELECT
        // * depends on that order. A NULL value is kept as an empty string, which still counts as
        // set, so no second row is added.
        const unsigned char* text = sqlite3_column_text(select, 1);
        fUUID = text ? reinterpret_cast<const char*>(text) : "";
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"initUUID\", \"path\":%{public, location:escape_only}s, "
                      "\"uuid\":%{private, location:escape_only}s}",
                      "", fPath.c_str(), fUUID->c_str());
    }
    // Finalized before the insert, so that no read is left open on the table about to be written.
    finalize(fDb, select);
    if (fUUID)
        return;

    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    sqlite3_stmt* insert = prepareStatementNoCache("INSERT INTO DatabaseIdentifier (uuid) VALUES (?);");
    if (!insert) {
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"#warning Failed to create UUID insert statement\"}", "");
        return;
    }
    if (bind(insert, 1, uuid) && step(insert) == SQLITE_DONE) {
        fUUID = uuid;
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"UUID initialized\", \"path\":%{public, location:escape_only}s, "
                      "\"uuid\":%{private, location:escape_only}s}",
                      "", fPath.c_str(), uuid.c_str());
    } else {
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"Failed to initialize DB UUID\", \"path\":%{public, "
                      "location:escape_only}s}",
                      "", fPath.c_str());
    }
    finalize(fDb, insert);
}

int QJSqliteDatabase::step(sqlite3_stmt* statement) {
    return step(fDb, statement);
}

// Row and done are the two good results. Everything else, a busy database included, is logged and
// returned to the caller, after handleSqlError() has dealt with corruption.
int QJSqliteDatabase::step(sqlite3* db, sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        // Runs first because it records errno, which the error handling could overwrite.
        displaySqlResult("sqlite3_step()", rc, statement);
        // sqlite3_db_readonly() gives 1 for read-only, 0 for writable and -1 for an unknown name,
        // so only a definite 1 protects the file from deletion.
        handleSqlError(db, fileNameOf(db), sqlite3_db_readonly(db, "main") == 1, rc);
    }
    return rc;
}

// The value belongs to the shared connection, not to this object. A caller gets its own row for
// certain only if it holds the connection from the insert until this call. 0 means no database, or
// no insert yet.
int64_t QJSqliteDatabase::lastInsertRowId() {
    if (!fDb)
        return 0;
    MutexLock hold(*fConnectionMutex);
    return sqlite3_last_insert_rowid(fDb);
}

// As with lastInsertRowId(), another user's statement may have run in between unless the caller
// holds the connection throughout.
int64_t QJSqliteDatabase::changes() {
    if (!fDb)
        return 0;
    MutexLock hold(*fConnectionMutex);
    return sqlite3_changes(fDb);
}

// Without a connection both lock() and unlock() do nothing. A pair has to see the same
// fConnectionMutex, so the database must not be opened or destroyed between the two.
void QJSqliteDatabase::lock() {
    if (fConnectionMutex)
        fConnectionMutex->lock();
}

void QJSqliteDatabase::unlock() {
    if (fConnectionMutex)
        fConnectionMutex->unlock();
}

// The caller must already hold the connection, because the next call by another user would replace
// the message. It is returned as a string of its own, since SQLite reuses its buffer.
std::string QJSqliteDatabase::getCurrentErrorMessage() {
    if (!fDb)
        return "No database";
    if (!fConnectionMutex->__assertOwned())
        PVAssertFail(__FILE__, __LINE__, "getCurrentErrorMessage", "(*fConnectionMutex).__assertOwned()");
    return sqlite3_errmsg(fDb);
}

// Takes the mutex itself, unlike getCurrentErrorMessage(), but describes whatever error the
// connection saw last. To get the error of a given statement, hold the connection from that
// statement on.
QJSqliteError QJSqliteDatabase::makeError() {
    if (!fDb)
        return QJSqliteError("No database", SQLITE_MISUSE, fPath);
    MutexLock hold(*fConnectionMutex);
    return QJSqliteError::fromConnection(fDb);
}

void QJSqliteDatabase::handleSqlError(int rc) {
    handleSqlError(fDb, fPath, fProperties.readOnly, rc);
}

void QJSqliteDatabase::handleSqlError(sqlite3* db, const std::string& path, bool readOnly, int rc) {
    // Extended codes keep the primary one in the low byte: SQLITE_CORRUPT_INDEX is 779, and 779 &
    // 0xff is 11, SQLITE_CORRUPT. Comparing the whole code would miss such cases.
    const int primary = rc & 0xff;
    if (primary != SQLITE_CORRUPT && primary != SQLITE_NOTADB)
        return;
    // A read-only database is not this process's to rebuild, so it is reported and kept.
    if (readOnly) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"handleSqlError on read-only db\", \"path\":%{public, "
                    "location:escape_only}s, "
                    "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                    "", path.c_str(), QJ_SQLITE_RC(rc));
        return;
    }
    PVLOG_FAULT(databaseLog(),
                "{\"msg%{public}.0s\":\"database error; deleting and exiting\", \"path\":%{public, "
                "location:escape_only}s, "
                "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                "", path.c_str(), QJ_SQLITE_RC(rc));
    // The deletion comes before the assertion, so that the next start does not meet the same
    // corrupt file.
    deleteDatabase(db, path);
    PVAssertFail(__FILE__, __LINE__, "handleSqlError", "0", "Killing vantaged to resolve corrupted database");
}

// Tries a reset through the connection first and removes the files only if that fails or there is
// no connection. The fallback closes db, so no caller may use it after that.
void QJSqliteDatabase::deleteDatabase(sqlite3* db, const std::string& path) {
    if (db) {
        // Resetting empties the database in place, journals included, while the connection stays valid.
        bool reset = sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr) == SQLITE_OK &&
                     sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr) == SQLITE_OK;
        // Cleared even when the VACUUM failed: while the setting is on, any later VACUUM would
        // empty the database again.
        sqlite3_db_config(db, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
        // The reset lands in the file itself, not in a write-ahead log that could be lost.
        if (reset)
            reset = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
                    SQLITE_OK;
        if (reset) {
            PVLOG_DEFAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Database reset through its connection\", \"path\":%{public, "
                "location:escape_only}s}",
                "", path.c_str());
            return;
        }
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Could not delete the database through its connection\", "
                    "\"path\":%{public, "
                    "location:escape_only}s}",
                    "", path.c_str());
    }
    PVLOG_FAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Falling back to file deletion\", \"path\":%{public, location:escape_only}s}",
        "", path.c_str());
    if (db)
        sqlite3_close(db);
    // Only our own files: never a relative name (":memory:") or anything outside the root.
    if (path.empty() || path[0] != '/' || !PVRoot::contains(path))
        return;
    // The side files have to go with the main one. A journal or write-ahead log left behind could
    // be applied to a new database of the same name.
    removeFile(path);
    removeFile(path + "-journal");
    removeFile(path + "-wal");
    removeFile(path + "-shm");
}

void QJSqliteDatabase::displaySqlResult(const char* function, int rc, sqlite3_stmt* statement) {
    // Read before any other call can change it.
    const int error = errno;
    const char* query = statement ? sqlite3_sql(statement) : nullptr;
    // Reduced to the primary code so that all I/O errors count as severe: SQLITE_IOERR_SHORT_READ
    // is 522, and 522 & 0xff is 10, SQLITE_IOERR.
    const int primary = rc & 0xff;
    const bool severe = primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_CANTOPEN ||
                        primary == SQLITE_NOTADB;
    PVLOG_WITH_TYPE(databaseLog(), severe ? kPVLogTypeFault : kPVLogTypeDefault,
                    "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"function\":%{public, "
                    "location:escape_only}s, "
                    "\"errno\":%{public}d, \"rc\":" QJ_SQLITE_RC_FORMAT
                    ", \"query\":%{private, location:escape_only}s}",
                    "", severe ? "displaySqlResult" : "#warning displaySqlResult", function, error,
                    QJ_SQLITE_RC(rc), query);
}

// With reset, SQLite sets each counter back to zero once it is read; without it, the counts go on
// growing. The first counter counts steps within full scans, so one scan of a long table can
// already give a large number.
void QJSqliteDatabase::logStmtStatus(sqlite3_stmt* statement, bool reset) {
    const int fullScans = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, reset ? 1 : 0);
    const int sorts = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_SORT, reset ? 1 : 0);
    QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDebug, 2,
                  "Query: %s, full table scans: %d, sorts: %d, File: %s", sqlite3_sql(statement), fullScans,
                  sorts, fPath.c_str());
}

void QJSqliteDatabase::Impl::dump() {
    // Under the list's own lock: a statement cannot be finalized while it is being read here.
    std::lock_guard<std::mutex> guard(mutex);
    // The destructor clears owner under this same mutex. It therefore waits for a running dump,
    // and an owner found here stays valid to the end of the loop.
    if (!owner)
        return;
    for (sqlite3_stmt* statement : statements)
        owner->logStmtStatus(statement, false);
}
