#include "Daemon/Core/Sqlite/QJSqliteDatabaseManager.h"

#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Daemon/Core/Utilities/QJCommonFile.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"

#include <sqlite3.h>

#include <cerrno>

using namespace QJSqliteInternal;

// Owns what the raw pointers in a handed-out Connection refer to. It stays at one heap address
// behind the map's unique_ptr, so those pointers hold until the entry is erased.
struct QJSqliteDatabaseManager::Entry {
    Connection connection;
    // Successful getConnection calls not yet matched by releaseConnection; the connection is
    // closed when this drops to 0.
    int32_t users = 0;
    // The statement trace is given this string's address as its context, so the string must not
    // move or be replaced while tracing is on.
    std::string path;
    std::unique_ptr<BasicMutex> mutex;
    // Starts false and is one flag for the path: every user's Connection points to the same bool.
    std::unique_ptr<bool> tableInfoChecked;
};

namespace {

// Runs one pragma and logs it with its own text (without the semicolon) as the message.
int runPragma(sqlite3* db, const char* pragma) {
    int rc = sqlite3_exec(db, pragma, nullptr, nullptr, nullptr);
    std::string text(pragma);
    if (!text.empty() && text.back() == ';')
        text.pop_back();
    PVLOG_INFO(databaseLog(),
               "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}", "",
               text.c_str(), QJ_SQLITE_RC(rc));
    return rc;
}

// The low byte of an extended result code is its primary code. SQLITE_IOERR_READ is 266, and 266 &
// 0xff gives 10, SQLITE_IOERR, so every I/O variant counts.
bool isTransient(int rc) {
    return (rc & 0xff) == SQLITE_IOERR || (rc & 0xff) == SQLITE_FULL;
}

// SQLite passes the prepared statement in p for both event types registered here. For a profile
// event x points to the elapsed nanoseconds; for a statement event it is SQL text, which is why x
// is read as a number only in the profile branch.
int traceCallback(unsigned type, void* context, void* p, void* x) {
    const std::string* name = static_cast<const std::string*>(context);
    sqlite3_stmt* statement = static_cast<sqlite3_stmt*>(p);
    // This is the SQL as it was prepared, with its placeholders, so bound values do not appear in
    // the trace.
    const char* sql = statement ? sqlite3_sql(statement) : nullptr;
    if (type == SQLITE_TRACE_STMT) {
        PVLOG_DEBUG(databaseLog(),
                    "{\"msg%{public}.0s\":\"sqlite3_trace\", \"query\":%{private, location:escape_only}s}",
                    "", sql);
    } else if (type == SQLITE_TRACE_PROFILE) {
        const unsigned long long elapsed =
            x ? static_cast<unsigned long long>(*static_cast<sqlite3_int64*>(x)) : 0;
        const std::string queue = PVDispatchCurrentQueueLabels();
        PVLOG_DEBUG(
            databaseLog(),
            "{\"msg%{public}.0s\":\"sqlite3_profile\", \"db_ptr\":\"%{public}p\", "
            "\"db_name\":%{public, location:escape_only}s, \"query\":%{private, location:escape_only}s, "
            "\"elapsed_ns\":%{public}llu, \"queue\":%{public, location:escape_only}s}",
            "", static_cast<void*>(statement ? sqlite3_db_handle(statement) : nullptr), name->c_str(), sql,
            elapsed, queue.c_str());
    }
    return 0;
}

// The result of getExact is not looked at: value starts as the fallback and keeps it unless the
// call writes to it.
bool readBoolSetting(const char* key, bool fallback) {
    bool value = fallback;
    QJDaemonSettings::instance()->getExact(key, value);
    return value;
}

} // namespace

QJSqliteDatabaseManager& QJSqliteDatabaseManager::instance() {
    static QJSqliteDatabaseManager* manager = new QJSqliteDatabaseManager; // reached until the process ends
    return *manager;
}

QJSqliteDatabaseManager::QJSqliteDatabaseManager()
    : fMutex(std::make_unique<BasicMutex>("SqliteDatabaseManager", true, true)) {
    readSettings();
}

// Defined here because destroying the map needs the complete Entry type, which the header only
// declares.
QJSqliteDatabaseManager::~QJSqliteDatabaseManager() = default;

void QJSqliteDatabaseManager::readSettings() {
    MutexLock hold(*fMutex);
    fUseSecureDelete = readBoolSetting("_SqliteDatabaseUseSecureDelete", false);
    // Must follow the line above, whose result is the fallback here. With neither setting present,
    // secure delete is off and incremental vacuum on; with only secure delete turned on,
    // incremental vacuum goes off. Connections already open are not changed.
    fUseIncrementalVacuum = readBoolSetting("_SqliteDatabaseUseIncrementalVacuum", !fUseSecureDelete);
}

int QJSqliteDatabaseManager::getConnection(const QJSqliteDatabase::SqliteProperties& properties,
                                           Connection& out) {
    return getConnection(properties, QJSqliteDatabase::getDatabasePath(properties), out);
}

// The path alone selects the entry. A later user gets the connection as the first one opened it,
// even if its own properties differ, for example in readOnly, and objects that both use ":memory:"
// share one database.
int QJSqliteDatabaseManager::getConnection(const QJSqliteDatabase::SqliteProperties& properties,
                                           const std::string& path, Connection& out) {
    MutexLock hold(*fMutex);
    PVLOG_INFO(databaseLog(),
               "{\"msg%{public}.0s\":\"Opening database\", \"path\":%{public, location:escape_only}s}", "",
               path.c_str());
    Entry* entry = nullptr;
    for (int attempt = 0; !entry; ++attempt) {
        // Looked up again after every wait: another thread may have opened the path meanwhile.
        auto found = fConnections.find(path);
        if (found != fConnections.end()) {
            entry = found->second.get();
            break;
        }
        sqlite3* db = nullptr;
        int rc = openDatabase(properties, path, db);
        if (rc == SQLITE_OK) {
            auto created = std::make_unique<Entry>();
            created->mutex = std::make_unique<BasicMutex>(path.c_str(), true, true);
            created->tableInfoChecked = std::make_unique<bool>(false);
            created->path = path;
            created->connection = {db, created->mutex.get(), created->tableInfoChecked.get(), path};
            // Taken before the move below; moving the unique_ptr hands over ownership but leaves
            // the Entry where it is, so the pointer stays good.
            entry = created.get();
            fConnections.emplace(path, std::move(created));
            // The statement trace carries private data: only with the development setting on.
            if (readBoolSetting("_SqliteTrace", false)) {
                unsigned mask = SQLITE_TRACE_STMT;
                if (PVLogTypeEnabled(databaseLog(), kPVLogTypeDebug))
                    mask |= SQLITE_TRACE_PROFILE;
                sqlite3_trace_v2(db, mask, traceCallback, &entry->path);
            }
            break;
        }
        // openDatabase sets db back to null whenever it fails, so a handle left here means that
        // rule was broken.
        if (db)
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"openDatabase failed to open a connection and then to clean up "
                "after itself\"}",
                "");
        // Attempts count from 0 and the limit is 3, so a lasting transient error gives four opens
        // with three waits, 15 seconds in all, before its code is returned. Any other error
        // returns at once.
        if (!isTransient(rc) || attempt >= kOpenRetryLimit)
            return rc;
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"#warning Retrying database open\", \"path\":%{public, "
                      "location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT ", \"attempt\":%{public}d}",
                      "", path.c_str(), QJ_SQLITE_RC(rc), attempt + 1);
        // Wait without the mutex so that every other database goes on meanwhile (unless a caller up the
        // stack holds it too, which nothing in the layer does).
        const bool release = fMutex->__assertLockCount(1);
        // The mutex is recursive, so one unlock frees it only at a lock count of 1. At a deeper
        // count the wait goes on with the mutex held, and release remembers whether to lock again.
        if (release)
            fMutex->unlock();
        QJSqliteEnvironment::current().sleep(kOpenRetryDelaySeconds);
        if (release)
            fMutex->lock();
    }
    out = entry->connection;
    ++entry->users;
    PVLOG_INFO(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Reference count increased\", \"path\":%{public, location:escape_only}s, "
        "\"referenceCount\":%{public}d}",
        "", path.c_str(), entry->users);
    return SQLITE_OK;
}

void QJSqliteDatabaseManager::releaseConnection(sqlite3* db) {
    MutexLock hold(*fMutex);
    // The map is keyed by path but callers hand back the handle, hence the search. A handle that
    // no entry holds changes nothing.
    for (auto it = fConnections.begin(); it != fConnections.end(); ++it) {
        Entry& entry = *it->second;
        if (entry.connection.db != db)
            continue;
        --entry.users;
        PVLOG_INFO(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Reference count decreased\", \"path\":%{public, location:escape_only}s, "
            "\"referenceCount\":%{public}d}",
            "", entry.path.c_str(), entry.users);
        if (entry.users > 0)
            return;
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Destroying database\", \"path\":%{public, location:escape_only}s}", "",
            entry.path.c_str());
        // sqlite3_close refuses with SQLITE_BUSY and leaves the connection open while statements
        // are unfinalized. sqlite3_close_v2 accepts that state and puts off the real close.
        int rc = sqlite3_close(db);
        if (rc != SQLITE_OK) {
            // A statement someone still holds: the connection closes once it is finalized.
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Connection still has statements; closing when they are finalized\", "
                "\"path\":%{public, location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT "}",
                "", entry.path.c_str(), QJ_SQLITE_RC(rc));
            sqlite3_close_v2(db);
        }
        // Also destroys the connection mutex and the checked flag, so the last user must have
        // unlocked the mutex and stopped using both before it releases.
        fConnections.erase(it);
        return;
    }
}

int QJSqliteDatabaseManager::openDatabase(const QJSqliteDatabase::SqliteProperties& properties,
                                          const std::string& path, sqlite3*& db) {
    if (!fMutex->__assertOwned())
        PVAssertFail(__FILE__, __LINE__, "openDatabase", "(fMutex).__assertOwned()");
    db = nullptr;
    const bool readOnly = properties.readOnly;
    // The platform's protection open flags are not SQLite's: the class is applied by prepareFile instead.
    const int flags = (readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) |
                      SQLITE_OPEN_NOFOLLOW;
    const bool isProtected = properties.protection >= QJSqliteDatabase::kSqlitePropertyProtectionClassA &&
                             properties.protection <= QJSqliteDatabase::kSqlitePropertyProtectionClassC;
    // The legacy line carries the signature that log's readers match, not the compiler's spelling of it.
    if (properties.protection == QJSqliteDatabase::kSqlitePropertyProtectionClassA)
        QJ_COMMON_LOG_SIGNED("int QJSqliteDatabaseManager::openDatabase(QJSqliteDatabase::SqliteProperties, "
                             "const std::string &, sqlite3 *&)",
                             databaseLog(), kPVLogTypeFault, 0, "Attempted to open an encrypted database");

    // From here each step runs only while rc is still SQLITE_OK, so the caller receives the code
    // of the first failure. A nonzero answer from openFault takes the place of the real open.
    int rc = prepareDatabaseFile(properties, path);
    if (rc == SQLITE_OK)
        rc = QJSqliteEnvironment::current().openFault(path);
    if (rc == SQLITE_OK)
        rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    // The lookaside buffers (64K) are set on each connection before it is first used, the one moment SQLite
    // allows it whatever else in the process already uses SQLite (the library-wide setting is refused,
    // with SQLITE_MISUSE, once SQLite is initialised).
    if (rc == SQLITE_OK) {
        // 125 slots of 512 bytes make 64000 bytes, and the null buffer lets SQLite allocate them
        // itself. A refusal is only logged, since the connection works without them.
        const int lookaside = sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 512, 125);
        if (lookaside != SQLITE_OK)
            PVLOG_ERROR(databaseLog(),
                        "{\"msg%{public}.0s\":\"Can't set the sqlite lookaside buffers size to 64K\", "
                        "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                        "", QJ_SQLITE_RC(lookaside));
    }
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"openDatabase\", \"rc\":" QJ_SQLITE_RC_FORMAT
                  ", \"path\":%{public, location:escape_only}s}",
                  "", QJ_SQLITE_RC(rc), path.c_str());

    // The result is not looked at, so a database whose vacuum mode could not be set still opens.
    if (rc == SQLITE_OK && !readOnly)
        QJSqliteDatabase::setIncrementalVacuumEnabled(db, properties, fUseIncrementalVacuum);
    if (rc == SQLITE_OK)
        rc = runPragma(db, "pragma page_size = 4096;");
    if (rc == SQLITE_OK && !readOnly)
        rc = runPragma(db, "pragma journal_mode=WAL;");
    // Only classes A to C get an explicit choice; an unprotected database keeps SQLite's built-in
    // default.
    if (rc == SQLITE_OK && isProtected) {
        rc = sqlite3_exec(db, fUseSecureDelete ? "pragma secure_delete = 1;" : "pragma secure_delete = 0;",
                          nullptr, nullptr, nullptr);
        PVLOG_INFO(databaseLog(),
                   "{\"msg%{public}.0s\":\"pragma secure_delete\", \"useSecureDelete\":%{public}hhd, "
                   "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                   "", fUseSecureDelete, QJ_SQLITE_RC(rc));
    }
    // A positive cache size counts pages: 5 pages of 4096 bytes are about 20 KB here, against
    // about 400 KB for the 100 pages of a writable database.
    if (rc == SQLITE_OK && readOnly)
        rc = runPragma(db, "pragma cache_size = 5;");
    if (rc == SQLITE_OK && !readOnly) {
        rc = runPragma(db, "pragma cache_size = 100;");
        if (rc == SQLITE_OK)
            rc = runPragma(db, "pragma cache_spill = 1000;");
    }
    // SQLite fires delete triggers for rows removed by INSERT OR REPLACE only when this is on. Row
    // counts kept by triggers would otherwise go wrong on every replaced row.
    if (rc == SQLITE_OK)
        rc = runPragma(db, "pragma recursive_triggers = true;");
    if (rc == SQLITE_OK) {
        sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
        // A negative limit changes nothing and returns the current value. Reading it back matters
        // because SQLite silently lowers a request above its compiled-in maximum.
        const int actual = sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, -1);
        if (actual != 10)
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Trigger depth\", \"expected\":%{public}d, \"actual\":%{public}d}", "",
                10, actual);
        int extended = sqlite3_extended_result_codes(db, 1);
        if (extended != SQLITE_OK)
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Failed to enable extended result codes\", \"rc\":" QJ_SQLITE_RC_FORMAT
                "}",
                "", QJ_SQLITE_RC(extended));
    }
    // Before anything of the owner's runs: no trigger or view of someone else's may.
    if (rc == SQLITE_OK)
        rc = refuseForeignSchema(db, readOnly, path);
    if (rc == SQLITE_OK) {
        // An in-memory database has no file to mark.
        if (!readOnly && path != ":memory:")
            QJCommonSetFileProtectionClass(path.c_str(), platformProtectionClass(properties.protection));
        return SQLITE_OK;
    }

    // Copied before the logging and closing below can overwrite it.
    const int error = errno;
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"failed to obtain database handle\", \"errno\":%{public}d, "
                  "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                  "", error, QJ_SQLITE_RC(rc));
    // sqlite3_open_v2 usually hands back a handle even when it fails, and that handle must be
    // closed as well.
    if (db) {
        int closed = sqlite3_close(db);
        if (closed != SQLITE_OK)
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Failed to close partially opened database\", "
                        "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                        "", QJ_SQLITE_RC(closed));
        db = nullptr;
    }
    return rc;
}

int QJSqliteDatabaseManager::userCount(const std::string& path) {
    MutexLock hold(*fMutex);
    // find, unlike operator[], adds no empty entry for an unknown path; releaseConnection
    // dereferences every entry it passes.
    auto found = fConnections.find(path);
    return found == fConnections.end() ? 0 : found->second->users;
}

bool QJSqliteDatabaseManager::isLockedByCurrentThread() const {
    return fMutex->__assertOwned();
}
