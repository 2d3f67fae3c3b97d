// Schema management and space maintenance of QJSqliteDatabase: TableInfo bookkeeping, schema checks,
// tables, indexes, triggers, row counts, vacuuming and copying a database into another file.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"

#include "Daemon/Core/Sqlite/QJSqliteDatabaseManager.h"
#include "Daemon/Core/Sqlite/QJSqliteEnvironment.h"
#include "Daemon/Core/Sqlite/QJSqliteInternal.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Process/PVTransaction.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

using namespace QJSqliteInternal;

namespace {

// Given to reduceFreePages after a drop: the smaller of the wanted pages and this limit is then
// the wanted number itself.
constexpr int64_t kNoPageLimit = INT64_MAX;
// Counted in bytes. Names built from a table name pass the same check, for instance the trigger
// names maintainRowCounts hands to dropTrigger, so their suffix counts toward the limit too.
constexpr size_t kMaxIdentifierLength = 128;

// A single integer pragma of the connection; -1 when it cannot be read.
int64_t pragmaInt(sqlite3* db, const char* pragma) {
    sqlite3_stmt* statement = QJSqliteDatabase::prepare(db, pragma);
    if (!statement)
        return -1;
    int64_t value = -1;
    if (QJSqliteDatabase::step(db, statement) == SQLITE_ROW)
        value = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return value;
}

// The list ends at the entry whose name is null, and columns itself must not be null; createTable
// tests that before it calls.
int primaryKeyCount(const QJSqliteDatabase::ColumnInfo* columns) {
    int count = 0;
    for (const QJSqliteDatabase::ColumnInfo* column = columns; column->name; ++column)
        count += column->primaryKey ? 1 : 0;
    return count;
}

// With no primary key declared, the table keeps SQLite's implicit rowid. The single row inserted
// into a fresh table gets rowid 1, which is the row the triggers update.
const QJSqliteDatabase::ColumnInfo kCountsColumns[] = {
    {"Count", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, 0, false, false},
};

} // namespace

// ---- names and types ----

const char* QJSqliteDatabase::columnTypeName(int32_t type) {
    switch (type) {
    case kColumnTypeInteger:
        return "INTEGER";
    case kColumnTypeFloat:
        return "FLOAT";
    case kColumnTypeText:
        return "TEXT";
    case kColumnTypeBlob:
        return "BLOB";
    default:
        return "NULL";
    }
}

int32_t QJSqliteDatabase::columnTypeFromName(const char* name) {
    // The position plus one is returned as the type, so "INTEGER" gives 1 and "BLOB" gives 4; the
    // order of the array is part of the mapping. The match is exact and case-sensitive, and a null
    // or unknown name reads as the NULL type.
    static const char* const kNames[] = {"INTEGER", "FLOAT", "TEXT", "BLOB", "NULL"};
    for (int32_t i = 0; name && i < 5; ++i)
        if (strcmp(name, kNames[i]) == 0)
            return i + 1;
    return kColumnTypeNull;
}

// Table and column names cannot be bound as SQL parameters, so they are pasted into the statement
// text, and this check keeps quotes, spaces and separators out of it. "_a1" passes, while "1a",
// "a-b" and an empty name do not.
bool QJSqliteDatabase::isValidIdentifier(const char* name) {
    if (!name || !*name || strlen(name) > kMaxIdentifierLength)
        return false;
    if (!(isalpha(static_cast<unsigned char>(*name)) || *name == '_'))
        return false;
    // isalpha and isalnum depend on the locale, so bytes from 0x80 up are refused explicitly. The
    // loop starts at the first character again for that reason.
    for (const char* c = name; *c; ++c)
        if (!(isalnum(static_cast<unsigned char>(*c)) || *c == '_') || static_cast<unsigned char>(*c) >= 0x80)
            return false;
    return true;
}

namespace {

// Always false, so that a check can log and refuse in one return statement.
bool refuseName(const char* what, const char* name) {
    PVLOG_FAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Refusing a name that is not a plain identifier\", \"operation\":%{public, "
        "location:escape_only}s, \"name\":%{private, location:escape_only}s}",
        "", what, name);
    return false;
}

} // namespace

// A null table or a null list is skipped and not refused, which lets a caller check only one of
// the two. The list ends at a null pointer, and the first bad name stops the check.
bool QJSqliteDatabase::checkNames(const char* what, const char* table, const char* const* columns) {
    if (table && !isValidIdentifier(table))
        return refuseName(what, table);
    for (const char* const* column = columns; column && *column; ++column)
        if (!isValidIdentifier(*column))
            return refuseName(what, *column);
    return true;
}

bool QJSqliteDatabase::checkColumnNames(const char* table, const ColumnInfo* columns) {
    if (table && !isValidIdentifier(table))
        return refuseName("table", table);
    for (const ColumnInfo* column = columns; column && column->name; ++column)
        if (!isValidIdentifier(column->name))
            return refuseName(table ? table : "table", column->name);
    return true;
}

// Builds three kinds of text from one list. Names alone give "Id, Name"; with types, "Id INTEGER,
// Name TEXT"; with the inline key as well, "Id INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT" when
// Id carries both flags. Only the first key column gets the inline words, since SQLite accepts one
// PRIMARY KEY per table; a composite key needs primaryKeyClause instead.
std::string QJSqliteDatabase::buildColumnDefinitions(const ColumnInfo* columns, bool withTypes,
                                                     bool inlinePrimaryKey) {
    std::string text;
    bool keyWritten = false;
    for (const ColumnInfo* column = columns; column && column->name; ++column) {
        if (!text.empty())
            text += ", ";
        text += column->name;
        if (withTypes) {
            text += " ";
            text += columnTypeName(column->type);
        }
        if (inlinePrimaryKey && column->primaryKey && !keyWritten) {
            keyWritten = true;
            text += " PRIMARY KEY";
            if (column->autoIncrement)
                text += " AUTOINCREMENT";
        }
    }
    return text;
}

// The leading comma lets the result follow the column definitions directly. Key columns A and B
// give ", PRIMARY KEY (A, B)", and a list without a key gives an empty string.
std::string QJSqliteDatabase::primaryKeyClause(const ColumnInfo* columns) {
    std::string keys;
    for (const ColumnInfo* column = columns; column && column->name; ++column) {
        if (!column->primaryKey)
            continue;
        if (!keys.empty())
            keys += ", ";
        keys += column->name;
    }
    return keys.empty() ? keys : ", PRIMARY KEY (" + keys + ")";
}

std::string QJSqliteDatabase::joinColumnNames(const char* const* names) {
    std::string text;
    for (const char* const* name = names; name && *name; ++name) {
        if (!text.empty())
            text += ", ";
        text += *name;
    }
    return text;
}

// Returns -1, 0 or 1. Components compare as numbers and not as text, so "1.10" is newer than
// "1.9". A null string reads like an empty one and equals "0".
int QJSqliteDatabase::compareVersions(const char* a, const char* b) {
    // Each component is a decimal integer followed by one separator of any kind; a string that has run out
    // reads 0, so "1.2" equals "1.2.0".
    auto next = [](const char*& p) -> long long {
        if (!p || !*p)
            return 0;
        long long value = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            // The value sticks at LLONG_MAX instead of overflowing, so two components that are
            // both too large compare as equal.
            value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (*p - '0');
            ++p;
        }
        if (*p)
            ++p;
        return value;
    };
    const char* p = a ? a : "";
    const char* q = b ? b : "";
    // The loop runs until both strings are used up. Each turn consumes at least one character of a
    // string that has any left, even when that character is no digit, so it ends for any input.
    while (*p || *q) {
        const long long x = next(p);
        const long long y = next(q);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

// ---- tables ----

bool QJSqliteDatabase::createTableIfNecessary(const char* table, const ColumnInfo* columns,
                                              const char* const* indexColumns, bool specificToSerialNumber) {
    // Returns true only when the table was created or re-created. False covers a refusal, a
    // failure and also the ordinary case of a table kept as it is, so a caller cannot read it as
    // an error. The TableInfo row is what saves the schema check: while it carries the current
    // software version and the table exists, the columns are not compared.
    PVLOG_DEFAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"createTableIfNecessary\", \"table\":%{private, location:escape_only}s, "
        "\"specificToSerialNumber\":%{public}hhd}",
        "", table, specificToSerialNumber);
    if (!table) {
        PVLOG_FAULT(databaseLog(), "{\"msg%{public}.0s\":\"Must provide a table name\"}", "");
        return false;
    }
    if (fProperties.readOnly || !fDb)
        return false;
    if (!checkColumnNames(table, columns) || !checkNames("createTableIfNecessary", nullptr, indexColumns))
        return false;
    // The hold covers the whole decision, so the row, the table and the schema are seen in one
    // state. Calls below, such as dropTable, take the hold again on the same thread, so it has to
    // allow nesting.
    ConnectionHold hold(*this);

    std::string version, serialNumber;
    bool found = getTableInfo(table, version, serialNumber);
    bool exists = tableExists(table);
    if (!exists && found) {
        PVLOG_FAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Table does not exist but its metadata does\", \"table\":%{private, "
            "location:escape_only}s}",
            "", table);
        // A row without its table would claim a schema check that no longer applies. With found
        // and both strings reset, the rest proceeds as for a table never seen before.
        deleteTableInfoRow(table);
        found = false;
        version.clear();
        serialNumber.clear();
    }

    const QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    // Tells whether the TableInfo row that was read still describes the table in the file; it
    // turns false when the table is dropped below, although version keeps its old text.
    bool retained = found;
    if (specificToSerialNumber) {
        const std::string device = environment.serialNumber();
        if (found && serialNumber != device) {
            PVLOG_DEFAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"#warning Table was created by a different device (serial numbers do "
                "not match). Deleting\", \"table\":%{private, location:escape_only}s, "
                "\"expected\":%{private, "
                "location:escape_only}s, \"actual\":%{private, location:escape_only}s}",
                "", table, device.c_str(), serialNumber.c_str());
            // dropTable removes the TableInfo row as well, so exists and retained both have to
            // follow. The table is then created empty for this device further down.
            dropTable(table);
            exists = false;
            retained = false;
        } else if (found) {
            PVLOG_DEBUG(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Table was created by this device (serial numbers match). Keeping\", "
                "\"table\":%{private, location:escape_only}s}",
                "", table);
        } else if (exists) {
            PVLOG_DEBUG(databaseLog(),
                        "{\"msg%{public}.0s\":\"Table was created by an unknown device (table info missing). "
                        "Deleting\", "
                        "\"table\":%{private, location:escape_only}s}",
                        "", table);
            // Without a row nothing tells which device wrote the data, so a table scoped to one
            // device is dropped here too. No row was found, so retained is already false.
            dropTable(table);
            exists = false;
        }
    }

    const std::string current = environment.softwareVersion();
    // All four conditions count. If another device's table was just dropped, version may still
    // equal current, and only retained and exists keep the method from returning without a table.
    // An empty recorded version is not taken as a match.
    if (!version.empty() && version == current && retained && exists) {
        PVLOG_DEBUG(databaseLog(),
                    "{\"msg%{public}.0s\":\"The QJ version has not changed since "
                    "QJSqliteDatabase::createTableIfNecessary() "
                    "was last invoked for this pair, so not creating table\", \"path\":%{public, "
                    "location:escape_only}s, "
                    "\"table\":%{private, location:escape_only}s}",
                    "", fPath.c_str(), table);
        return false;
    }
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"The QJ version has changed since "
                "QJSqliteDatabase::createTableIfNecessary() was "
                "last invoked for this pair. Checking schema\", \"path\":%{public, location:escape_only}s, "
                "\"table\":%{private, location:escape_only}s}",
                "", fPath.c_str(), table);
    // This row serves a table that passes the check and is kept. When the columns differ,
    // createOrCheckTable calls dropTable, which deletes the row again, and so it is written a
    // second time below.
    insertTableInfoRow(table);
    const bool created = createOrCheckTable(table, columns, indexColumns, false);
    if (!tableExists(table)) {
        // Not recorded as checked, so that the next call tries again instead of trusting the row.
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Could not create table; it is tried again next time\", "
                    "\"table\":%{private, "
                    "location:escape_only}s}",
                    "", table);
        deleteTableInfoRow(table);
        return false;
    }
    // Restores the row that the drop inside createOrCheckTable may have removed. Without it the
    // next call would find a table with no recorded version, and one scoped to a device would be
    // dropped.
    if (created)
        insertTableInfoRow(table);
    return created;
}

bool QJSqliteDatabase::createOrCheckTable(const char* table, const ColumnInfo* columns,
                                          const char* const* indexColumns, bool skipRowCounts) {
    // Returns true when the table was created or re-created and false when it already matched or
    // something failed. A mismatch costs the table its rows, since it is dropped and made again
    // empty; nothing is migrated here.
    if (!columns || !columns->name) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Need at least one column in table\", \"table\":%{private, "
                    "location:escape_only}s}",
                    "", table);
        return false;
    }
    if (!table || !fDb || !checkColumnNames(table, columns) ||
        !checkNames("createOrCheckTable", nullptr, indexColumns))
        return false;
    ConnectionHold hold(*this);

    bool different = false;
    int rows = 0;
    {
        // The inner block destroys the statement before the table is dropped or created below,
        // because SQLite can refuse a DROP TABLE while a read on the connection is still pending.
        const std::string pragma = std::string("PRAGMA table_info(") + table + ")";
        auto statement = createStatement(pragma.c_str());
        bool countDiffers = false;
        const ColumnInfo* expected = columns;
        while (statement->getStatement() && step(statement->getStatement()) == SQLITE_ROW) {
            ++rows;
            // The table has more columns than the list asks for, and expected already stands on
            // the terminating entry, so the loop must stop before it reads or advances past it.
            if (!expected->name) {
                countDiffers = true;
                break;
            }
            sqlite3_stmt* s = statement->getStatement();
            const std::string name = columnText(s, 1);
            const std::string type = columnText(s, 2);
            const bool primaryKey = sqlite3_column_int(s, 5) > 0;
            if (name != expected->name || type != columnTypeName(expected->type) ||
                primaryKey != expected->primaryKey) {
                PVLOG_DEFAULT(
                    databaseLog(),
                    "{\"msg%{public}.0s\":\"#warning Existing table's column does not match expected\", "
                    "\"table\":%{private, location:escape_only}s, \"index\":%{public}d, \"expected "
                    "name\":%{public, location:escape_only}s, \"expected type\":%{public, "
                    "location:escape_only}s, "
                    "\"expected primary key\":%{public}hhd, \"actual name\":%{public, "
                    "location:escape_only}s, "
                    "\"actual type\":%{public, location:escape_only}s, \"actual primary key\":%{public}hhd}",
                    "", table, rows - 1, expected->name, columnTypeName(expected->type), expected->primaryKey,
                    name.c_str(), type.c_str(), primaryKey);
                different = true;
            }
            ++expected;
        }
        // A name still left in expected means the table has fewer columns than requested. A table
        // that does not exist ends here too: no row was read, expected still points at the first
        // column, and different becomes true.
        if (countDiffers || expected->name) {
            PVLOG_DEFAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"#warning Existing table's schema does not have the same number of "
                "columns as the requested schema\", \"table\":%{private, location:escape_only}s}",
                "", table);
            different = true;
        }
    }

    if (different) {
        if (rows > 0) {
            PVLOG_DEFAULT(databaseLog(),
                          "{\"msg%{public}.0s\":\"#warning Table exists but does not have matching schema\", "
                          "\"table\":%{private, location:escape_only}s}",
                          "", table);
            dropTable(table);
        }
        if (!createTable(table, columns))
            return false;
    }
    // The counts are rebuilt even when the schema matched, so they start from a real count of the
    // rows. This comes after the create step because the count and the triggers need the table.
    if (!skipRowCounts && fProperties.maintainRowCounts)
        maintainRowCounts(table);
    if (indexColumns && indexColumns[0])
        createIndex(table, indexColumns);
    return different;
}

bool QJSqliteDatabase::createTable(const char* table, const ColumnInfo* columns) {
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"Creating table\", \"table\":%{private, location:escape_only}s}", "",
                table);
    if (!table || !columns || !columns->name || !checkColumnNames(table, columns))
        return false;
    std::string sql = std::string("CREATE TABLE ") + table + " (";
    // One key column is written inline, the form SQLite requires for AUTOINCREMENT. With two or
    // more, the key moves to a clause at the end, as in "A INTEGER, B TEXT, PRIMARY KEY (A, B)",
    // and the autoIncrement flags are not written.
    if (primaryKeyCount(columns) <= 1)
        sql += buildColumnDefinitions(columns, true, true);
    else
        sql += buildColumnDefinitions(columns, true, false) + primaryKeyClause(columns);
    sql += ")";
    return runSql(sql);
}

void QJSqliteDatabase::dropTable(const char* table) {
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"Dropping table\", \"table\":%{private, location:escape_only}s}", "",
                  table);
    if (!table || !fDb || !checkNames("dropTable", table, nullptr))
        return;
    ConnectionHold hold(*this);
    // The row goes along with the table; otherwise createTableIfNecessary would find metadata for
    // a table that does not exist.
    deleteTableInfoRow(table);
    runSql(std::string("DROP TABLE IF EXISTS ") + table);
    // A dropped table's pages go to SQLite's free list and the file does not shrink by itself
    // unless it is in full auto-vacuum mode. This hands part of them back without a page limit.
    reduceFreePages(kNoPageLimit);
}

// The drops share one transaction, and the free pages are reduced once at the end, where a loop
// over dropTable would do that for each table. The array must end with a null pointer.
void QJSqliteDatabase::dropTables(const char* const* tables) {
    if (!fDb || !tables)
        return;
    ConnectionHold hold(*this);
    beginTransaction();
    for (const char* const* table = tables; *table; ++table) {
        PVLOG_DEFAULT(databaseLog(),
                      "{\"msg%{public}.0s\":\"Dropping table\", \"table\":%{private, location:escape_only}s}",
                      "", *table);
        // An invalid name skips that one table; the others are still dropped.
        if (!checkNames("dropTables", *table, nullptr))
            continue;
        deleteTableInfoRow(*table);
        runSql(std::string("DROP TABLE IF EXISTS ") + *table);
    }
    // Rolls back only when the commit failed and a transaction is still counted as open, so that
    // it does not stay open after this method returns.
    if (endTransaction() != SQLITE_OK && fTransactionCount > 0)
        rollback();
    // Comes after the transaction has ended, so the pages released by the drops are already on the
    // free list.
    reduceFreePages(kNoPageLimit);
}

bool QJSqliteDatabase::tableExists(const char* table) {
    if (!table || !fDb)
        return false;
    ConnectionHold hold(*this);
    // sqlite_master lists tables, indexes, triggers and views together, and this query asks by
    // name alone; getCreateSql narrows by type as well. The name is bound as a value here and
    // therefore needs no identifier check.
    auto statement = createStatement("SELECT name FROM sqlite_master WHERE name=?");
    sqlite3_stmt* s = statement->getStatement();
    return s && bind(s, 1, table) && step(s) == SQLITE_ROW;
}

// Gives the text SQLite stored for the object. An empty result stands for an absent object, a
// failed query and an object without SQL text alike; createIndex, dropTrigger and
// maintainRowCounts use it as their test for existence.
std::string QJSqliteDatabase::getCreateSql(const char* type, const char* name) {
    if (!type || !name || !fDb)
        return {};
    ConnectionHold hold(*this);
    auto statement = createStatement("SELECT sql FROM sqlite_master WHERE Type=? AND Name=?");
    sqlite3_stmt* s = statement->getStatement();
    if (!s || !bind(s, 1, type) || !bind(s, 2, name) || step(s) != SQLITE_ROW)
        return {};
    return columnText(s, 0);
}

bool QJSqliteDatabase::tableHasAutoincrement(const char* table) {
    return getCreateSql("table", table).find("AUTOINCREMENT") != std::string::npos;
}

bool QJSqliteDatabase::getColumnInfo(const char* table, const char* column, ColumnInfo& out) {
    // out is set before any check, so a caller that gets false still reads an empty name and the
    // NULL type, not leftovers.
    out = {"", kColumnTypeNull, false, false};
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"getColumnInfo\", \"table\":%{private, location:escape_only}s, "
                "\"name\":%{public, "
                "location:escape_only}s}",
                "", table, column);
    if (!table || !column || !fDb || !checkNames("getColumnInfo", table, nullptr))
        return false;
    ConnectionHold hold(*this);
    bool found = false;
    const std::string pragma = std::string("PRAGMA table_info(") + table + ")";
    auto statement = createStatement(pragma.c_str());
    sqlite3_stmt* s = statement->getStatement();
    while (s && step(s) == SQLITE_ROW) {
        const std::string name = columnText(s, 1);
        if (name != column)
            continue;
        const std::string type = columnText(s, 2);
        const bool primaryKey = sqlite3_column_int(s, 5) != 0;
        PVLOG_DEBUG(databaseLog(),
                    "{\"msg%{public}.0s\":\"getColumnInfo\", \"index\":%{public}u, \"name\":%{public, "
                    "location:escape_only}s, \"type\":%{public, location:escape_only}s, "
                    "\"isPrimaryKey\":%{public}hhd}",
                    "", unsigned(sqlite3_column_int(s, 0)), name.c_str(), type.c_str(), primaryKey);
        out = {column, columnTypeFromName(type.c_str()), primaryKey, false};
        found = true;
    }
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"getColumnInfo\", \"table\":%{private, location:escape_only}s, "
                  "\"name\":%{public, "
                  "location:escape_only}s, \"isFound\":%{public}hhd}",
                  "", table, column, found);
    return found;
}

// Re-creates the table with the key given in columns and carries its rows through a temporary
// copy. The column names select the data, so each of them must exist in the old table, and an old
// column missing from the list is not carried over.
bool QJSqliteDatabase::fixPrimaryKey(const char* table, const ColumnInfo* columns) {
    PVLOG_DEBUG(databaseLog(),
                "{\"msg%{public}.0s\":\"Re-recreating table to fix primary key\", \"table\":%{private, "
                "location:escape_only}s}",
                "", table);
    if (!columns || !columns->name || !table || !fDb || !checkColumnNames(table, columns))
        return false;
    ConnectionHold hold(*this);
    const std::string t = table;
    const std::string copy = t + "_tmp";
    const std::string names = buildColumnDefinitions(columns, false, false);
    // A savepoint makes the six steps one: a copy that fails never costs the table its rows.
    if (!runSql("SAVEPOINT fixPrimaryKey"))
        return false;
    // The && chain stops at the first step that fails. The temporary copy already has the
    // requested key, so rows that collide under it fail the first INSERT, before the original
    // table is dropped. The copy writes the key as a clause, while createTable writes a single key
    // inline.
    const bool ok = runSql("CREATE TEMPORARY TABLE " + copy + " (" +
                           buildColumnDefinitions(columns, true, false) + primaryKeyClause(columns) + ")") &&
                    runSql("INSERT INTO " + copy + " SELECT " + names + " FROM " + t) &&
                    runSql("DROP TABLE " + t) && createTable(table, columns) &&
                    runSql("INSERT INTO " + t + " SELECT " + names + " FROM " + copy) &&
                    runSql("DROP TABLE " + copy);
    if (ok)
        return runSql("RELEASE fixPrimaryKey");
    PVLOG_FAULT(databaseLog(),
                "{\"msg%{public}.0s\":\"Could not re-create table to fix its primary key; left as it was\", "
                "\"table\":%{private, location:escape_only}s}",
                "", table);
    // ROLLBACK TO undoes the steps but leaves the savepoint on SQLite's stack, so RELEASE has to
    // follow; without it the savepoint, and any transaction it started, would stay open.
    runSql("ROLLBACK TO fixPrimaryKey");
    runSql("RELEASE fixPrimaryKey");
    return false;
}

// ---- indexes and triggers ----

void QJSqliteDatabase::createIndex(const char* table, const char* const* indexColumns) {
    if (!table || !fDb || !checkNames("createIndex", table, indexColumns))
        return;
    ConnectionHold hold(*this);
    // The index name is derived from the table name, so this method keeps one index per table:
    // calling it again with other columns replaces the first index.
    const std::string index = std::string(table) + "Index";
    const std::string columns = joinColumnNames(indexColumns);
    const std::string sql = "CREATE INDEX " + index + " ON " + table + " (" + columns + ")";
    const std::string existing = getCreateSql("index", index.c_str());
    // Compares the whole statement text with what SQLite stored. Any difference, even only in the
    // order of the columns, leads to a drop and a rebuild, so the wording of sql has to stay
    // stable or existing indexes are rebuilt once.
    if (existing == sql) {
        PVLOG_DEBUG(databaseLog(),
                    "{\"msg%{public}.0s\":\"Index already exists; not re-creating\", \"index\":%{private, "
                    "location:escape_only}s}",
                    "", index.c_str());
        return;
    }
    if (!existing.empty()) {
        PVLOG_DEBUG(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Index already exists but is different; dropping\", \"index\":%{private, "
            "location:escape_only}s, \"actual\":%{private, location:escape_only}s, \"expected\":%{private, "
            "location:escape_only}s}",
            "", index.c_str(), existing.c_str(), sql.c_str());
        // The old index has to go first, since CREATE INDEX fails while the name is in use.
        dropIndex(index.c_str());
    } else {
        PVLOG_DEBUG(databaseLog(),
                    "{\"msg%{public}.0s\":\"Index does not exist; creating\", \"index\":%{private, "
                    "location:escape_only}s}",
                    "", index.c_str());
    }
    auto statement = createStatement(sql.c_str());
    if (!statement->getStatement()) {
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"#warning Couldn't create index statement\", \"table\":%{private, "
            "location:escape_only}s, \"columns\":%{public, location:escape_only}s}",
            "", table, columns.c_str());
        return;
    }
    executeStatement(statement->getStatement());
}

void QJSqliteDatabase::dropIndex(const char* name) {
    if (!name || !fDb || !checkNames("dropIndex", name, nullptr))
        return;
    ConnectionHold hold(*this);
    auto statement = createStatement((std::string("DROP INDEX ") + name).c_str());
    if (!statement->getStatement()) {
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"#warning Couldn't create drop index statement\", \"index\":%{private, "
            "location:escape_only}s}",
            "", name);
        return;
    }
    executeStatement(statement->getStatement());
}

void QJSqliteDatabase::dropTrigger(const char* name) {
    if (!name || !fDb || !checkNames("dropTrigger", name, nullptr))
        return;
    ConnectionHold hold(*this);
    // The trigger is looked up first because a plain DROP TRIGGER on a missing name fails to
    // prepare. maintainRowCounts calls this before it has ever made the triggers, so a missing one
    // is an ordinary case.
    if (getCreateSql("trigger", name).empty()) {
        PVLOG_DEBUG(
            databaseLog(),
            "{\"msg%{public}.0s\":\"Trigger does not exist\", \"trigger\":%{public, location:escape_only}s}",
            "", name);
        return;
    }
    auto statement = createStatement((std::string("DROP TRIGGER ") + name).c_str());
    if (!statement->getStatement()) {
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"#warning Couldn't create drop trigger statement\", \"trigger\":%{public, "
            "location:escape_only}s}",
            "", name);
        return;
    }
    executeStatement(statement->getStatement());
}

// Rebuilds the count table and its two triggers from nothing on each call. The table name must not
// be null, which createOrCheckTable has tested before, and the name is pasted into SQL here, so it
// must already have passed the identifier check.
void QJSqliteDatabase::maintainRowCounts(const char* table) {
    const std::string t = table;
    const std::string counts = t + "Counts";
    const std::string increment = t + "IncrementRowCount";
    const std::string decrement = t + "DecrementRowCount";
    // The triggers go first, because they refer to the count table that is dropped next; an insert
    // made in between would otherwise run a trigger whose target is gone.
    dropTrigger(increment.c_str());
    dropTrigger(decrement.c_str());
    if (!getCreateSql("table", counts.c_str()).empty())
        dropTable(counts.c_str());
    createTable(counts.c_str(), kCountsColumns);

    // Stays 0 when the count cannot be read; the failure is logged and the rebuild goes on from 0.
    int64_t count = 0;
    {
        auto statement = createStatement(("SELECT COUNT(*) FROM " + t).c_str());
        sqlite3_stmt* s = statement->getStatement();
        if (!s)
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Couldn't create select count statement\", \"table\":%{private, "
                "location:escape_only}s}",
                "", table);
        else if (step(s) != SQLITE_ROW)
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Couldn't get row count for\", \"table\":%{private, "
                        "location:escape_only}s}",
                        "", table);
        else
            count = sqlite3_column_int64(s, 0);
    }
    {
        auto statement =
            createStatement(("INSERT INTO " + counts + " VALUES (" + std::to_string(count) + ")").c_str());
        if (!statement->getStatement()) {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Couldn't prepare row count insertion statement\"}", "");
            // Leaves before the triggers are made: their UPDATE on rowid 1 would find no row and
            // count nothing.
            return;
        }
        executeStatement(statement->getStatement());
    }
    // Made last, after the starting count is stored. With 7 rows in the table the count row starts
    // at 7, an insert makes it 8 and a delete brings it back to 7. IF NOT EXISTS is not kept in
    // the stored text, so the triggers still match isOwnTrigger at the next open.
    const std::string triggers[] = {rowCountTriggerSql(t, true, true), rowCountTriggerSql(t, false, true)};
    for (const std::string& sql : triggers) {
        auto statement = createStatement(sql.c_str());
        if (!statement->getStatement()) {
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Couldn't create add count trigger statement\", \"table\":%{private, "
                "location:escape_only}s}",
                "", table);
            continue;
        }
        executeStatement(statement->getStatement());
    }
}

// ---- TableInfo ----

bool QJSqliteDatabase::getTableInfo(const char* table, std::string& version, std::string& serialNumber) {
    // The two output strings are written only when a row is found; on false they keep what the
    // caller put in them.
    if (!table || !fDb)
        return false;
    ConnectionHold hold(*this);
    auto statement = createStatement("SELECT SoftwareVersion, SerialNumber FROM TableInfo WHERE TableName=?");
    sqlite3_stmt* s = statement->getStatement();
    if (!s || !bind(s, 1, table))
        return false;
    int rc = step(s);
    const bool found = rc == SQLITE_ROW;
    if (found) {
        version = columnText(s, 0);
        serialNumber = columnText(s, 1);
    }
    PVLOG_DEBUG(
        databaseLog(),
        "{\"msg%{public}.0s\":\"version and serial number\", \"table\":%{private, location:escape_only}s, "
        "\"path\":%{public, location:escape_only}s, \"rc\":" QJ_SQLITE_RC_FORMAT ", \"version\":%{public, "
        "location:escape_only}s, \"serial number\":%{private, location:escape_only}s}",
        "", table, fPath.c_str(), QJ_SQLITE_RC(rc), found ? version.c_str() : "",
        found ? serialNumber.c_str() : "");
    return found;
}

bool QJSqliteDatabase::insertTableInfoRow(const char* table) {
    if (!table || !fDb)
        return false;
    ConnectionHold hold(*this);
    const QJSqliteEnvironment environment = QJSqliteEnvironment::current();
    auto statement = createStatement(
        "INSERT OR REPLACE INTO TableInfo (TableName, SoftwareVersion, SerialNumber) VALUES (?, ?, ?)");
    sqlite3_stmt* s = statement->getStatement();
    // The chain stops at the first failure, so a row is written only when the three values were
    // bound. The version and serial number come from the environment's copy and are asked for at
    // each call.
    const bool ok = s && bind(s, 1, table) && bind(s, 2, environment.softwareVersion()) &&
                    bind(s, 3, environment.serialNumber()) && executeStatement(s);
    PVLOG_DEBUG(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Created row in TableInfo\", \"table\":%{private, location:escape_only}s}", "",
        table);
    return ok;
}

bool QJSqliteDatabase::recordTableVersion(const char* table) {
    if (!table || !fDb)
        return false;
    ConnectionHold hold(*this);
    // Changes only the version and leaves the serial number alone, unlike insertTableInfoRow,
    // which writes the whole row. An UPDATE that matches no row is no error to SQLite, so a true
    // result does not prove that the table has a row.
    auto statement = createStatement("UPDATE TableInfo SET SoftwareVersion=?WHERE TableName=?");
    sqlite3_stmt* s = statement->getStatement();
    return s && bind(s, 1, QJSqliteEnvironment::current().softwareVersion()) && bind(s, 2, table) &&
           executeStatement(s);
}

bool QJSqliteDatabase::deleteTableInfoRow(const char* table) {
    if (!table || !fDb)
        return false;
    ConnectionHold hold(*this);
    auto statement = createStatement("DELETE FROM TableInfo WHERE TableName=?");
    sqlite3_stmt* s = statement->getStatement();
    // Deleting a row that is not there also succeeds, so callers need not look for it first.
    return s && bind(s, 1, table) && executeStatement(s);
}

// A table without a readable row counts as older than any version, so a caller that upgrades on
// true also does so for unknown tables. Equal versions give false, and "1.2" is not older than
// "1.2.0".
bool QJSqliteDatabase::tableVersionIsOlderThan(const char* table, const char* version) {
    std::string stored, serialNumber;
    if (!getTableInfo(table, stored, serialNumber))
        return true;
    return compareVersions(stored.c_str(), version) < 0;
}

namespace {

bool invalidParameters(const char* table, const char* firstColumn, const char* key) {
    PVLOG_FAULT(
        databaseLog(),
        "{\"msg%{public}.0s\":\"Invalid parameters\", \"table\":%{private, location:escape_only}s, "
        "\"columnNames[0]\":%{public, location:escape_only}s, \"key\":%{public, location:escape_only}s}",
        "", table, firstColumn, key);
    return false;
}

} // namespace

std::unique_ptr<QJSqliteFinalizingStatement>
QJSqliteDatabase::createSelectStatement(const char* table, const char* const* columns, const char* key) {
    // The column list needs at least one name, since "SELECT  FROM" is no valid SQL. A null result
    // means refused parameters or names, so the pointer has to be tested before the statement
    // inside it is used.
    if (!table || !columns || !columns[0] || !key) {
        invalidParameters(table, columns ? columns[0] : nullptr, key);
        return nullptr;
    }
    if (!checkNames("createSelectStatement", table, columns) ||
        !checkNames("createSelectStatement", key, nullptr))
        return nullptr;
    // The names are pasted in after the check, while the key's value stays a parameter for the
    // caller to bind at index 1.
    return createStatement(
        ("SELECT " + joinColumnNames(columns) + " FROM " + table + " WHERE " + key + "=?").c_str());
}

std::unique_ptr<QJSqliteFinalizingStatement> QJSqliteDatabase::createDeleteStatement(const char* table,
                                                                                     const char* key) {
    if (!table || !key) {
        invalidParameters(table, nullptr, key);
        return nullptr;
    }
    if (!checkNames("createDeleteStatement", table, nullptr) ||
        !checkNames("createDeleteStatement", key, nullptr))
        return nullptr;
    // With the table T and the key Id this is "DELETE FROM T WHERE Id=?". The caller binds the
    // value at index 1, and each row carrying that value is deleted.
    return createStatement((std::string("DELETE FROM ") + table + " WHERE " + key + "=?").c_str());
}

std::unique_ptr<QJSqliteFinalizingStatement>
QJSqliteDatabase::createUpdateStatement(const char* table, const char* const* columns, const char* key) {
    if (!table || !columns || !columns[0] || !key) {
        invalidParameters(table, columns ? columns[0] : nullptr, key);
        return nullptr;
    }
    if (!checkNames("createUpdateStatement", table, columns) ||
        !checkNames("createUpdateStatement", key, nullptr))
        return nullptr;
    std::string sql = std::string("UPDATE ") + table + " SET ";
    // Parameters are numbered in the order written: the columns first and the key last. For the
    // columns A and B with the key Id, A is parameter 1, B is 2 and the value of Id is 3.
    for (const char* const* column = columns; *column; ++column)
        sql += std::string(column == columns ? "" : ", ") + *column + "=?";
    sql += std::string("WHERE ") + key + "=?";
    return createStatement(sql.c_str());
}

// ---- maintenance ----

bool QJSqliteDatabase::vacuum() {
    if (!fDb)
        return false;
    ConnectionHold hold(*this);
    return vacuum(fDb);
}

// Works on a bare connection and takes no hold itself; the overload without arguments takes it
// first. setIncrementalVacuumEnabled calls this one directly with the connection it was given.
bool QJSqliteDatabase::vacuum(sqlite3* db) {
    PVTransaction keepAlive("com.veltrix.vantaged.QJSqliteDatabase.vacuum");
    const std::string path = fileNameOf(db);
    long long pages = pragmaInt(db, "pragma page_count;");
    long long freePages = pragmaInt(db, "pragma freelist_count;");
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"start vacuum\", \"page_count\":%{public}lld, "
                  "\"freelist_count\":%{public}lld, "
                  "\"path\":%{public, location:escape_only}s}",
                  "", pages, freePages, path.c_str());
    bool ok;
    // Mode 2 is SQLite's incremental auto-vacuum, where the free pages can be cut off without
    // rewriting the file. In the other modes VACUUM rebuilds the whole database, which takes
    // longer, needs extra disk space and fails inside an open transaction.
    if (pragmaInt(db, "pragma auto_vacuum;") == 2) {
        Stopwatch watch;
        ok = incrementalVacuum(db, 0);
        watch.stop();
        pages = pragmaInt(db, "pragma page_count;");
        freePages = pragmaInt(db, "pragma freelist_count;");
        PVLOG_DEFAULT(
            coreLog(),
            "{\"msg%{public}.0s\":\"incremental_vacuum\", \"event\":%{public, location:escape_only}s, "
            "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\", "
            "\"page_count\":%{public}lld, \"freelist_count\":%{public}lld, \"path\":%{public, "
            "location:escape_only}s}",
            "", "elapsed", static_cast<unsigned long long>(watch.begin),
            static_cast<unsigned long long>(watch.end), watch.seconds(), pages, freePages, path.c_str());
    } else {
        Stopwatch watch;
        int rc = sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr);
        watch.stop();
        ok = rc == SQLITE_OK;
        pages = pragmaInt(db, "pragma page_count;");
        freePages = pragmaInt(db, "pragma freelist_count;");
        PVLOG_DEFAULT(
            coreLog(),
            "{\"msg%{public}.0s\":\"vacuum\", \"event\":%{public, location:escape_only}s, "
            "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\", "
            "\"rc\":" QJ_SQLITE_RC_FORMAT ", \"page_count\":%{public}lld, \"freelist_count\":%{public}lld, "
            "\"path\":%{public, location:escape_only}s}",
            "", "elapsed", static_cast<unsigned long long>(watch.begin),
            static_cast<unsigned long long>(watch.end), watch.seconds(), QJ_SQLITE_RC(rc), pages, freePages,
            path.c_str());
    }
    // In WAL mode the vacuum's changes may still sit in the log, so the main file shrinks only
    // once they are moved over; the truncate mode also cuts the log to zero bytes. The result is
    // only logged, and the method's answer depends on the vacuum alone.
    int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    PVLOG_DEFAULT(coreLog(),
                  "{\"msg%{public}.0s\":\"wal_checkpoint\", \"path\":%{public, location:escape_only}s, "
                  "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                  "", path.c_str(), QJ_SQLITE_RC(rc));
    return ok;
}

bool QJSqliteDatabase::incrementalVacuum(int64_t pages) {
    if (!fDb)
        return false;
    ConnectionHold hold(*this);
    return incrementalVacuum(fDb, pages);
}

bool QJSqliteDatabase::incrementalVacuum(sqlite3* db, int64_t pages) {
    Stopwatch watch;
    const std::string pragma = "pragma incremental_vacuum(" + std::to_string(pages) + ");";
    int rc = sqlite3_exec(db, pragma.c_str(), nullptr, nullptr, nullptr);
    PVLOG_DEFAULT(databaseLog(), "{\"msg%{public}.0s\":\"incrementalVacuum\", \"result\":%{public}d}", "",
                  rc);
    watch.stop();
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"incrementalVacuum\", \"event\":%{public, location:escape_only}s, "
                  "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\", "
                  "\"pages\":%{public}lld, \"path\":%{public, location:escape_only}s}",
                  "", "elapsed", static_cast<unsigned long long>(watch.begin),
                  static_cast<unsigned long long>(watch.end), watch.seconds(), static_cast<long long>(pages),
                  fileNameOf(db).c_str());
    return rc == SQLITE_OK;
}

// Returns how many free pages to give back, 0 for not worth it and -1 when a count could not be
// read.
int64_t QJSqliteDatabase::freePagesToReclaim(int64_t pageCount, int64_t freeCount) {
    if (freeCount == 0)
        return 0;
    if (pageCount < 0 || freeCount < 0)
        return -1;
    const int64_t used = pageCount - freeCount;
    const double loadFactor = pageCount == 0 ? 1.0 : double(used) / double(pageCount);
    // Up to 511 free pages are left for reuse in a file more than 85% full. Of 1000 pages with 100
    // free the load is 0.9 and nothing is reclaimed; of 10000 with 600 free the load is 0.94, but
    // the free list is too long, so 480 go.
    if (freeCount <= 511 && loadFactor > 0.85)
        return 0;
    // A sparse file comes down to about twice its used pages; otherwise most of the free pages go (at
    // least one: a single free page is all of them).
    const int64_t pages = loadFactor < 0.4 ? freeCount - used : int64_t(double(freeCount) * 0.8);
    return std::max<int64_t>(pages, 1);
}

int QJSqliteDatabase::reduceFreePages(int64_t maxPages) {
    Stopwatch watch;
    // The work sits in a lambda so that each early return still reaches the timing line below. The
    // connection hold ends with the lambda, before that line is written.
    auto reduce = [&]() -> int {
        if (fProperties.readOnly) {
            PVLOG_FAULT(databaseLog(),
                        "{\"msg%{public}.0s\":\"Attempt to reduceFreePages on readonly database\", "
                        "\"path\":%{public, "
                        "location:escape_only}s}",
                        "", fPath.c_str());
            return kReduceFreePagesReadOnly;
        }
        if (!QJSqliteDatabaseManager::instance().useIncrementalVacuum()) {
            PVLOG_DEBUG(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Attempt to reduceFreePages with incremental vacuum disabled\", "
                "\"path\":%{public, location:escape_only}s}",
                "", fPath.c_str());
            return kReduceFreePagesDisabled;
        }
        if (!fDb)
            return kReduceFreePagesFailed;
        ConnectionHold hold(*this);
        const long long pages = pragmaInt(fDb, "pragma page_count;");
        const long long freePages = pragmaInt(fDb, "pragma freelist_count;");
        const double loadFactor = pages == 0 ? 1.0 : double(pages - freePages) / double(pages);
        PVLOG_DEFAULT(
            databaseLog(),
            "{\"msg%{public}.0s\":\"reduceFreePages\", \"path\":%{public, location:escape_only}s, "
            "\"page_count\":%{public}lld, \"freelist_count\":%{public}lld, \"loadFactor\":\"%{public}f\"}",
            "", fPath.c_str(), pages, freePages, loadFactor);
        // The page counts are read and used under one hold, so other users of the connection
        // cannot change the free list between the decision and the vacuum.
        const int64_t wanted = freePagesToReclaim(pages, freePages);
        if (wanted < 0) {
            PVLOG_FAULT(
                databaseLog(),
                "{\"msg%{public}.0s\":\"Cannot reduceFreePages\", \"path\":%{public, location:escape_only}s}",
                "", fPath.c_str());
            return kReduceFreePagesFailed;
        }
        if (wanted == 0)
            return kReduceFreePagesDone;
        // A limit of 0 pages must not become "pragma incremental_vacuum(0)", which frees every page.
        if (maxPages <= 0)
            return kReduceFreePagesLimited;
        // Takes the smaller of the two numbers. With 160 pages wanted and a limit of 50, 50 are
        // freed and the result is kReduceFreePagesLimited, which tells the caller that more could
        // be reclaimed.
        if (!incrementalVacuum(fDb, std::min(wanted, maxPages)))
            return kReduceFreePagesFailed;
        return maxPages < wanted ? kReduceFreePagesLimited : kReduceFreePagesDone;
    };
    const int result = reduce();
    watch.stop();
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"reduceFreePages\", \"event\":%{public, location:escape_only}s, "
                  "\"begin_mach\":%{public}llu, \"end_mach\":%{public}llu, \"elapsed_s\":\"%{public}.09f\"}",
                  "", "elapsed", static_cast<unsigned long long>(watch.begin),
                  static_cast<unsigned long long>(watch.end), watch.seconds());
    return result;
}

bool QJSqliteDatabase::setIncrementalVacuumEnabled(sqlite3* db, const SqliteProperties& properties,
                                                   bool enabled) {
    int rc = sqlite3_exec(db, enabled ? "pragma auto_vacuum = 2;" : "pragma auto_vacuum = 0;", nullptr,
                          nullptr, nullptr);
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"setIncrementalVacuumEnabled\", \"enabled\":%{public}hhd, "
                  "\"rc\":" QJ_SQLITE_RC_FORMAT "}",
                  "", enabled, QJ_SQLITE_RC(rc));
    const int desired = enabled ? 2 : 0;
    const int actual = int(pragmaInt(db, "pragma auto_vacuum;"));
    if (actual == desired)
        return rc == SQLITE_OK;
    // An existing file changes its mode only with a full vacuum; the three large shared files wait for a
    // maintenance window instead of paying for it at open.
    const bool deferred = (properties.protection == 2 && properties.persistence == 1) ||
                          (properties.protection == 3 && properties.persistence == 1) ||
                          (properties.protection == 0 && properties.persistence == 2);
    const bool vacuumNow = !deferred;
    PVLOG_DEFAULT(databaseLog(),
                  "{\"msg%{public}.0s\":\"Actual auto-vacuum state does not match desired state\", "
                  "\"actual\":%{public}d, "
                  "\"expected\":%{public}d, \"vacuumNow\":%{public}hhd}",
                  "", actual, desired, vacuumNow);
    if (vacuumNow)
        vacuum(db);
    return rc == SQLITE_OK && actual >= 0;
}

// Accepts 1 to 64 ASCII letters, digits, "-" and "_". The ranges are spelled out so that the
// locale plays no part, and the dot is left out, which rules out ".." as well as a second
// extension.
bool QJSqliteDatabase::isSafeFileNameSuffix(const std::string& suffix) {
    if (suffix.empty() || suffix.size() > 64)
        return false;
    for (const char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_'))
            return false;
    return true;
}

std::optional<std::string> QJSqliteDatabase::backupBeside(const std::string& databasePath,
                                                          const std::string& suffix) {
    // The suffix becomes part of a file name: a separator or ".." would put the copy anywhere.
    if (!isSafeFileNameSuffix(suffix)) {
        PVLOG_ERROR(databaseLog(),
                    "{\"msg%{public}.0s\":\"Refusing a dump name outside letters, digits, - and _\", "
                    "\"length\":%{public}zu}",
                    "", suffix.size());
        return std::nullopt;
    }
    std::string path = databasePath;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    // Only a dot after the last slash starts an extension. With the suffix "dump", "/d/cache.db"
    // becomes "/d/cache-dump.db", and "/d.x/cache" becomes "/d.x/cache-dump.db" with the dot in
    // its folder left alone.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        path.erase(dot);
    path += "-" + suffix + ".db";
    if (!backupToFile(path.c_str()))
        return std::nullopt;
    return path;
}

bool QJSqliteDatabase::backupToFile(const char* destinationPath) {
    if (!destinationPath)
        PVAssertFail(__FILE__, __LINE__, "backupToFile", "dstName", "Destination name should not be NULL");
    if (!fDb)
        return false;
    // Held until the copy is finished, so other threads that take this hold wait for the whole
    // backup.
    ConnectionHold hold(*this);
    sqlite3* destination = nullptr;
    // The copy's path goes through the same preparation as a database opened for writing, with
    // default properties: it must lie under the root, pass no symbolic link and be no special
    // file. A missing file is created there with mode 0600 before SQLite opens it.
    int rc = prepareDatabaseFile(SqliteProperties{}, destinationPath);
    if (rc == SQLITE_OK)
        rc = sqlite3_open_v2(destinationPath, &destination,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Unable to open\", \"path\":%{private, location:escape_only}s}",
                    "", destinationPath);
        // sqlite3_open_v2 usually hands back a connection even when it fails, and that has to be
        // closed as well. It is null when the preparation refused the path before the open.
        if (destination)
            sqlite3_close(destination);
        return false;
    }
    // The standard online backup: the destination's pages are replaced by this database's.
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", fDb, "main");
    if (!backup) {
        rc = sqlite3_errcode(destination);
    } else {
        // The argument -1 copies all remaining pages in one call, and success is reported as
        // SQLITE_DONE, which is turned into SQLITE_OK for the tests that follow.
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        // Must run after a failed step too, as it releases the backup object. Its own code is used
        // only when the step succeeded, so the first error is the one logged.
        const int finished = sqlite3_backup_finish(backup);
        if (rc == SQLITE_OK)
            rc = finished;
    }
    if (rc != SQLITE_OK)
        PVLOG_FAULT(databaseLog(),
                    "{\"msg%{public}.0s\":\"Did not successfully finish backup\", \"rc\":" QJ_SQLITE_RC_FORMAT
                    "}",
                    "", QJ_SQLITE_RC(rc));
    // Comes after sqlite3_backup_finish, because SQLite does not close a connection with an
    // unfinished backup on it. On failure the destination file is left in place, and the false
    // result says not to use it.
    sqlite3_close(destination);
    return rc == SQLITE_OK;
}
