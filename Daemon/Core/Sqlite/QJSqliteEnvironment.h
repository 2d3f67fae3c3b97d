#pragma once
// What the SQLite layer asks of the rest of the daemon, behind one small seam: the directories its files
// live in (the daemon cache's directory and the framework's support directory), the software version and
// serial number that the TableInfo rows carry (the platform description), the wait between open attempts,
// and failure switches for the open and for the commit of a counted transaction (a full disk). The defaults
// are the daemon's own answers; tests replace single members (a member left empty keeps the default) and call
// reset() when done.
//
// Any thread. set() and reset() are meant for a test's own thread while no database is being opened.
#include <functional>
#include <string>

struct QJSqliteEnvironment {
    // The daemon cache's store directory, with a trailing "/": where every writable database lives.
    std::function<std::string()> storeDirectory;
    // The location framework's read-only "Support/" directory, with a trailing "/".
    std::function<std::string()> supportDirectory;
    // The software version written into TableInfo rows (a new one makes every schema be checked again).
    std::function<std::string()> softwareVersion;
    // The device's serial number, for tables scoped to the device that created them.
    std::function<std::string()> serialNumber;
    // Waits between two attempts to open a connection after a transient failure.
    std::function<void(double seconds)> sleep;
    // Consulted before each attempt to open a connection: a non-zero SQLite result code makes the attempt
    // fail with it (tests reach the retry and failure paths this way). Empty: no failure.
    std::function<int(const std::string& path)> openFault;
    // Consulted at the end of each counted transaction (QJSqliteDatabase::endTransaction): a non-zero
    // SQLite result code (SQLITE_FULL for a full disk) makes the commit fail with it, the transaction
    // rolled back as SQLite ends one whose journal it could not write. Empty: no failure.
    std::function<int(const std::string& path)> commitFault;

    // The members in force, defaults filled in.
    static QJSqliteEnvironment current();
    // Replaces the members that are set in environment; the others keep their current values.
    static void set(const QJSqliteEnvironment& environment);
    // Back to the defaults.
    static void reset();
};
