#pragma once
// QJSqliteDatabaseManager: the process-wide owner of SQLite connections. A QJSqliteDatabase never opens a
// file itself; it asks the manager for the connection of its path. One connection per path, shared by
// every database object on it and counted by users; the last release closes it.
//
// A new connection is opened with a fixed sequence of pragmas after the checks that stand in for the
// platform's SQLite extensions: the file must lie under the daemon's root and is never reached through a
// symbolic link; a writable file is created 0600; its data-protection class is checked against the key
// bag (a class that cannot be read now answers SQLITE_AUTH, 23) and recorded on the file. Transient
// failures (SQLITE_IOERR, SQLITE_FULL) are retried a bounded number of times, waiting without the
// manager's mutex held, so other databases are not blocked meanwhile.
//
// Any thread; the manager's recursive mutex guards the map and every open and release.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <map>
#include <memory>
#include <string>

class BasicMutex;

class QJSqliteDatabaseManager {
public:
    struct Connection {
        sqlite3* db = nullptr;
        Mutex* mutex = nullptr;
        bool* tableInfoChecked = nullptr;
        std::string path;
    };

    // Waits between open attempts after a transient failure, and how many waits there are at most.
    static constexpr double kOpenRetryDelaySeconds = 5.0;
    static constexpr int kOpenRetryLimit = 3;

    // Created on first use, never destroyed.
    static QJSqliteDatabaseManager& instance();

    // SQLite result code; on 0, out is filled and the caller is one more user of the connection.
    int getConnection(const QJSqliteDatabase::SqliteProperties& properties, Connection& out);
    int getConnection(const QJSqliteDatabase::SqliteProperties& properties, const std::string& path,
                      Connection& out);
    void releaseConnection(sqlite3* db);
    // One attempt at a new connection with the pragma sequence; the caller holds the manager's mutex.
    int openDatabase(const QJSqliteDatabase::SqliteProperties& properties, const std::string& path,
                     sqlite3*& db);

    bool useIncrementalVacuum() const { return fUseIncrementalVacuum; }
    bool useSecureDelete() const { return fUseSecureDelete; }
    // Reads "_SqliteDatabaseUseSecureDelete" and "_SqliteDatabaseUseIncrementalVacuum" (done once at
    // creation; tests call it again after changing them).
    void readSettings();

    // Users of the connection of path (0 when there is none).
    int userCount(const std::string& path);
    // Whether the calling thread holds the manager's mutex (tests check the retry wait with it).
    bool isLockedByCurrentThread() const;

private:
    struct Entry;

    QJSqliteDatabaseManager();
    ~QJSqliteDatabaseManager();

    std::map<std::string, std::unique_ptr<Entry>> fConnections;
    std::unique_ptr<BasicMutex> fMutex;
    bool fUseSecureDelete = false;
    bool fUseIncrementalVacuum = true;
};
