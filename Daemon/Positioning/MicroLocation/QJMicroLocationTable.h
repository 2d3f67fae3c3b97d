#pragma once
// QJMicroLocationTable: what the four micro-location tables share: the connection they run on (not
// owned: the micro-location database owns both), the "valid" flag that initTable sets to whether the
// table exists, and the statements of one table object, each prepared once on first use and finalized
// with the object. Used on the micro-location silo.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include <string>
#include <utility>
#include <vector>

struct sqlite3_stmt;

class QJMicroLocationTable {
public:
    QJMicroLocationTable(const QJMicroLocationTable&) = delete;
    QJMicroLocationTable& operator=(const QJMicroLocationTable&) = delete;

    bool isValid() const { return fValid; }
    const char* tableName() const { return fDescription.name; }
    // Creates the table if necessary (with its count table: the database keeps row counts) and sets
    // "valid" to whether it exists; not connected: "valid" false.
    void initTable();

protected:
    struct Description {
        const char* name;
        const QJSqliteDatabase::ColumnInfo* columns; // ends with an entry without a name
        const char* const* indexColumns;             // null: no index
        // Whether a table of a closed database says so as a warning (else at debug level).
        bool warnWhenNotConnected;
        // Whether the debug line of a table made or found hides its name (the recording events' does).
        enum class NamePrivacy { kPublic, kPrivate } createdName = NamePrivacy::kPublic;
    };

    // Runs initTable.
    QJMicroLocationTable(QJSqliteDatabase& database, const Description& description);
    ~QJMicroLocationTable();

    // Logs the warning (default level and legacy log) when the table is not valid.
    bool checkValid(const char* warning) const;
    // The statement of this object for sql, prepared on first use; null when it cannot be prepared.
    sqlite3_stmt* prepared(const std::string& sql);
    // Binds rows (uint64, as SQLite's 64-bit integer) to parameter 1 of the deletion statement and runs
    // it; "Error getting a prepared statement" when it cannot be prepared.
    bool deleteRows(const std::string& sql, uint64_t rows);

    QJSqliteDatabase& fDatabase;
    bool fValid = false;

private:
    Description fDescription;
    std::vector<std::pair<std::string, sqlite3_stmt*>> fStatements;
};
