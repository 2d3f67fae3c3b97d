#pragma once
// QJSqliteDatabase: the one object through which the daemon reaches SQLite 3. Every history, region,
// calibration, cache and location database of every component is one of these (or derives from it).
//
// A database is described by SqliteProperties (protection class, which database, read-only, row counts,
// optional explicit path); the path rule turns them into a file name that carries the data-protection
// class ("cache_encryptedC.db"). Connections are shared per path through QJSqliteDatabaseManager: every
// database object on one path uses one connection and one recursive connection mutex, which every
// operation here holds for its duration (transactions and statement objects hold it until they end).
//
// A database is used on its owner's silo; its connection may be shared with objects on other silos,
// which the connection mutex serialises. Corruption found on a writable database deletes its files and
// ends the process (the daemon is restarted on demand and creates the database afresh).
//
// Table and column names given to the schema helpers are checked against a strict identifier pattern
// (letters, digits and "_", not starting with a digit) before they are put into SQL; values always go
// through bound parameters.
#include "Daemon/Core/Sqlite/QJSqliteStatement.h"
#include "Platform/Core/PVData.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;
class Mutex;

class QJSqliteDatabase {
public:
    enum SqlitePropertyProtection : int32_t {
        kSqlitePropertyProtectionNone = 0,
        kSqlitePropertyProtectionClassA = 1, // complete protection
        kSqlitePropertyProtectionClassB = 2, // complete unless open
        kSqlitePropertyProtectionClassC = 3, // complete until first user authentication
    };
    enum SqlitePropertyPersistence : int32_t {
        kSqlitePropertyPersistenceNone = 0, // in memory: ":memory:"
        kSqlitePropertyPersistenceCache = 1,
        kSqlitePropertyPersistenceConsolidated = 2,
        kSqlitePropertyPersistenceLockCache = 3,
        kSqlitePropertyPersistenceGyroCal = 4,
        kSqlitePropertyPersistenceTimezone = 5,
        kSqlitePropertyPersistenceSensorRecorder = 6,
    };

    struct SqliteProperties {
        int32_t protection = kSqlitePropertyProtectionNone;
        int32_t persistence = kSqlitePropertyPersistenceNone;
        // Read-only databases live in the framework's support directory, never get the bookkeeping tables
        // and are never deleted on corruption.
        bool readOnly = false;
        // Keep <table>Counts and its triggers beside every table made by createTableIfNecessary.
        bool maintainRowCounts = false;
        // Used unchanged when set; otherwise the path rule computes it.
        std::string path;
    };

    enum ColumnType : int32_t {
        kColumnTypeInteger = 1,
        kColumnTypeFloat = 2,
        kColumnTypeText = 3,
        kColumnTypeBlob = 4,
        kColumnTypeNull = 5,
    };
    // One column of a table description; a description ends with an entry whose name is null.
    struct ColumnInfo {
        const char* name;
        int32_t type;
        bool primaryKey;
        bool autoIncrement;
    };

    // The SQLite result codes owners compare step results with (the layer keeps sqlite3.h to itself).
    static constexpr int kResultOk = 0;
    static constexpr int kResultRow = 100;
    static constexpr int kResultDone = 101;

    // Results of reduceFreePages.
    enum : int {
        kReduceFreePagesDone = 0,
        kReduceFreePagesLimited = 1,
        kReduceFreePagesReadOnly = 2,
        kReduceFreePagesDisabled = 3,
        kReduceFreePagesFailed = 4,
    };

    // Opens at once (see openDatabase); never fails: a database that could not be opened exists with
    // isOpen() false.
    explicit QJSqliteDatabase(const SqliteProperties& properties);
    // Finalizes the owned statements, rolls back a transaction the object still has open (so that no
    // BEGIN is left on the shared connection), and releases the connection.
    virtual ~QJSqliteDatabase();
    QJSqliteDatabase(const QJSqliteDatabase&) = delete;
    QJSqliteDatabase& operator=(const QJSqliteDatabase&) = delete;

    // ---- opening, identity, errors ----

    // Opens, or after a failed open tries again (owners call it once the device has been unlocked). A
    // protection class that the key bag refuses now (SQLITE_AUTH, 23) is only a warning.
    void openDatabase();
    bool isOpen() const { return fDb != nullptr; }
    std::string getPath() const { return fPath; }
    std::optional<std::string> getUUID() const { return fUUID; }
    const SqliteProperties& getProperties() const { return fProperties; }
    // The raw connection for owners that need SQLite directly (R*Tree modules, custom functions); hold
    // the connection mutex (lock()) while using it. Null while closed.
    sqlite3* getHandle() const { return fDb; }

    static std::string getDatabasePath(const SqliteProperties& properties);

    // One step. Anything but a row or the end is logged and goes through handleSqlError before the
    // caller sees it, as in executeStatement, so a read never takes corruption for "no row".
    int step(sqlite3_stmt* statement);
    static int step(sqlite3* db, sqlite3_stmt* statement);
    int64_t lastInsertRowId();
    int64_t changes();
    void lock();
    void unlock();
    // The caller must hold the connection mutex.
    std::string getCurrentErrorMessage();
    QJSqliteError makeError();

    // Corruption (SQLITE_CORRUPT, SQLITE_NOTADB) on a writable database deletes it and ends the process;
    // on a read-only one it is logged. Every other code returns at once.
    static void handleSqlError(sqlite3* db, const std::string& path, bool readOnly, int rc);
    void handleSqlError(int rc);
    static void displaySqlResult(const char* function, int rc, sqlite3_stmt* statement);
    void logStmtStatus(sqlite3_stmt* statement, bool reset);
    // Resets the database through its connection (emptying it in place); when that fails, closes db and
    // removes the file and its "-journal", "-wal" and "-shm" companions.
    static void deleteDatabase(sqlite3* db, const std::string& path);

    // ---- statements ----

    // The caller holds the connection mutex and owns the result (null when closed or on failure).
    sqlite3_stmt* prepareStatementNoCache(const char* sql);
    static sqlite3_stmt* prepare(sqlite3* db, const char* sql);
    // Makes the database the statement's owner: finalized when the database goes.
    void cacheStatement(sqlite3_stmt* statement);
    // A new owned statement per call: call once and keep the pair.
    QJSqliteCachedStatement getStatement(const char* sql);
    QJSqliteCachedStatement getInsertStatement(const char* table, const char* const* columns, bool orReplace);
    std::unique_ptr<QJSqliteFinalizingStatement> createStatement(const char* sql);
    // Null for a missing table, an empty column list or a name that is not a plain identifier.
    std::unique_ptr<QJSqliteFinalizingStatement>
    createInsertStatement(const char* table, const char* const* columns, bool orReplace);
    void finalizeStatement(sqlite3_stmt* statement);
    static void finalize(sqlite3* db, sqlite3_stmt* statement);
    // Steps once and resets; true only when the step gave SQLITE_DONE and the reset succeeded.
    bool executeStatement(sqlite3_stmt* statement);
    // Prepares, executes and finalizes one statement that returns no rows.
    bool executeSql(const char* sql);

    // Binding (indexes from 1). Text and blobs are copied by SQLite, so the caller's buffer may go away
    // before the statement runs.
    static bool bind(sqlite3_stmt* statement, int index, const char* value);
    static bool bind(sqlite3_stmt* statement, int index, const std::string& value);
    static bool bind(sqlite3_stmt* statement, int index, int32_t value);
    static bool bind(sqlite3_stmt* statement, int index, uint32_t value);
    static bool bind(sqlite3_stmt* statement, int index, double value);
    static bool bind(sqlite3_stmt* statement, int index, int64_t value);
    static bool bind(sqlite3_stmt* statement, int index, long long value);
    static bool bind(sqlite3_stmt* statement, int index, const PVDataRef& value);
    static bool bindBlob(sqlite3_stmt* statement, int index, const void* bytes, size_t length);
    static bool bindZeroBlob(sqlite3_stmt* statement, int index, int bytes);
    static bool bindNull(sqlite3_stmt* statement, int index);

    // Opens the blob (for writing unless readOnly), hands it to callback and closes it; the close result,
    // or the open result when the open failed. An empty callback throws std::bad_function_call.
    int withBlob(const char* database, const char* table, const char* column, int64_t row, bool readOnly,
                 const std::function<void(sqlite3_blob*)>& callback);

    // ---- transactions ----

    // Counted transactions, one level: beginTransaction locks the connection mutex and keeps it until the
    // matching endTransaction or rollback. A failed END that leaves the transaction open keeps it counted
    // (and the mutex held) and answers the failure, so the caller can roll back.
    int beginTransaction();
    int endTransaction();
    int rollback();
    int32_t transactionCount() const { return fTransactionCount; }
    // A scoped exclusive transaction; throws QJNoSqliteConnectionError when closed.
    QJSqliteTransaction openTransaction();

    // ---- schema ----

    static const char* columnTypeName(int32_t type);
    static int32_t columnTypeFromName(const char* name);
    // Letters, digits and "_", not starting with a digit, at most 128 characters.
    static bool isValidIdentifier(const char* name);

    // True when the table was created or re-created. The schema is checked only when the software version
    // changed since the table's last check; specificToSerialNumber drops tables made by another device.
    bool createTableIfNecessary(const char* table, const ColumnInfo* columns, const char* const* indexColumns,
                                bool specificToSerialNumber);
    bool createOrCheckTable(const char* table, const ColumnInfo* columns, const char* const* indexColumns,
                            bool skipRowCounts);
    // True when the table exists afterwards.
    bool createTable(const char* table, const ColumnInfo* columns);
    static std::string buildColumnDefinitions(const ColumnInfo* columns, bool withTypes,
                                              bool inlinePrimaryKey);
    static std::string primaryKeyClause(const ColumnInfo* columns);
    static std::string joinColumnNames(const char* const* names);
    void dropTable(const char* table);
    void dropTables(const char* const* tables);
    bool tableExists(const char* table);
    std::string getCreateSql(const char* type, const char* name);
    bool tableHasAutoincrement(const char* table);
    bool getColumnInfo(const char* table, const char* column, ColumnInfo& out);
    // Re-creates the table through a temporary copy, atomically: any failed step leaves the table and its
    // rows as they were and answers false.
    bool fixPrimaryKey(const char* table, const ColumnInfo* columns);
    void createIndex(const char* table, const char* const* indexColumns);
    void dropIndex(const char* name);
    void dropTrigger(const char* name);

    bool getTableInfo(const char* table, std::string& version, std::string& serialNumber);
    bool insertTableInfoRow(const char* table);
    bool recordTableVersion(const char* table);
    bool deleteTableInfoRow(const char* table);
    bool tableVersionIsOlderThan(const char* table, const char* version);
    static int compareVersions(const char* a, const char* b);

    // Uncached statements over checked names (null after the "Invalid parameters" fault).
    std::unique_ptr<QJSqliteFinalizingStatement>
    createSelectStatement(const char* table, const char* const* columns, const char* key);
    std::unique_ptr<QJSqliteFinalizingStatement> createDeleteStatement(const char* table, const char* key);
    std::unique_ptr<QJSqliteFinalizingStatement>
    createUpdateStatement(const char* table, const char* const* columns, const char* key);

    // ---- maintenance ----

    bool vacuum();
    static bool vacuum(sqlite3* db);
    bool incrementalVacuum(int64_t pages);
    static bool incrementalVacuum(sqlite3* db, int64_t pages);
    // One of the kReduceFreePages results; maxPages bounds the work of one call.
    int reduceFreePages(int64_t maxPages);
    // The free-page policy: how many of freeCount free pages of a file of pageCount pages to reclaim now
    // (0: nothing to do; -1: the counts are unusable).
    static int64_t freePagesToReclaim(int64_t pageCount, int64_t freeCount);
    static bool setIncrementalVacuumEnabled(sqlite3* db, const SqliteProperties& properties, bool enabled);
    // Copies this database into destinationPath (a file under the root, made 0600), replacing its content.
    bool backupToFile(const char* destinationPath);
    // Copies this database beside databasePath, as that path without its extension followed by
    // "-<suffix>.db", and returns the copy's path. The suffix comes from the caller and names a file: only
    // letters, digits, '-' and '_', 1 to 64 of them; any other is refused with an error line (nothing is
    // written), as is a failed copy.
    std::optional<std::string> backupBeside(const std::string& databasePath, const std::string& suffix);
    static bool isSafeFileNameSuffix(const std::string& suffix);

private:
    struct Impl;

    void initUUID();
    bool createTableInfoTable();
    void maintainRowCounts(const char* table);
    bool runSql(const std::string& sql);
    int64_t readPragmaInt(const char* pragma);
    bool checkNames(const char* what, const char* table, const char* const* columns);
    bool checkColumnNames(const char* table, const ColumnInfo* columns);

    sqlite3* fDb = nullptr;
    Mutex* fConnectionMutex = nullptr;
    // The owned statements and the diagnostics observation; shared with the notification handler so that
    // a dump arriving while the database goes away finds it gone.
    std::shared_ptr<Impl> fImpl;
    bool* fTableInfoChecked = nullptr;
    SqliteProperties fProperties;
    std::string fPath;
    int32_t fTransactionCount = 0;
    std::optional<std::string> fUUID;
};
