#pragma once
// Shared by the SQLite layer's own sources only: log handles, the result-code argument of the log
// formats, and the preparation of database files. Not part of the layer's interface.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <cstdint>
#include <string>

namespace QJSqliteInternal {

// "com.veltrix.vantaged.Utility", category "Database": every line of the layer unless said otherwise.
PVLogRef databaseLog();
// "com.veltrix.vantaged.Core", category "Core": the vacuum lines.
PVLogRef coreLog();

// Seconds between two readings of the monotonic clock, and the readings, for the "elapsed" lines.
struct Stopwatch {
    Stopwatch();
    void stop();
    uint64_t begin;
    uint64_t end;
    double seconds() const;
};

// Holds a database's connection mutex for a scope (nothing while the database is closed).
class ConnectionHold {
public:
    explicit ConnectionHold(QJSqliteDatabase& database) : fDatabase(database) { fDatabase.lock(); }
    ~ConnectionHold() { fDatabase.unlock(); }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

private:
    QJSqliteDatabase& fDatabase;
};

// The file name of the connection's "main" database ("" for none, and for an in-memory database).
std::string fileNameOf(sqlite3* db);

// The platform's numbered data-protection class (PVDataProtectionClass) of a database's protection value;
// anything unknown is the class of no protection.
int platformProtectionClass(int32_t protection);

// What the platform's SQLite does for its protection open flags, done around stock SQLite before a file
// is opened: the path must lie under the root and reach no symbolic link (nor may its journals be one),
// the file's data-protection class (the one recorded on it, else the requested one) must be readable now
// (SQLITE_AUTH otherwise), and a writable file is created, or kept, 0600, so that the journals SQLite
// makes beside it get the same mode. ":memory:" needs nothing. An SQLite result code.
int prepareDatabaseFile(const QJSqliteDatabase::SqliteProperties& properties, const std::string& path);

// A text column of the statement's current row ("" for NULL).
std::string columnText(sqlite3_stmt* statement, int column);

// The text of a row-count trigger of table (increment: the insert one, else the delete one), as the
// layer creates it and as SQLite keeps it in sqlite_master (which drops an "IF NOT EXISTS").
std::string rowCountTriggerSql(const std::string& table, bool increment, bool ifNotExists = false);

// Run on a connection just opened: every trigger and view of the file that the layer did not make (only
// the row-count triggers are ours) is dropped with a line, before any statement can run it; a read-only
// database holding one is refused (SQLITE_CANTOPEN). SQLite's own defences are set first: functions with
// side effects are not taken from the schema, and the schema cannot be written behind SQLite's back.
int refuseForeignSchema(sqlite3* db, bool readOnly, const std::string& path);

} // namespace QJSqliteInternal

// Log formats show a result code as %{public, location:SqliteResult}.*P, which takes a byte count and a
// pointer to the 4-byte code: QJ_SQLITE_RC(rc) gives both for an int variable.
static_assert(sizeof(int) == sizeof(int32_t));
#define QJ_SQLITE_RC(rc) int(sizeof(int32_t)), static_cast<const void*>(&(rc))
#define QJ_SQLITE_RC_FORMAT "%{public, location:SqliteResult}.*P"
