/*
 * Creates a database table on construction, then prepares, reuses and finalizes the SQL statements
 * that run on it. Initialization sets the valid flag that checkValid reports; prepared and
 * deleteRows do not test it, so that check is left to their callers. The free functions at the end
 * supply the variable parts of selections: time bounds, placeholder lists and UUIDs.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationTable.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationTableSupport.h"

#include <charconv>
#include <cmath>

QJMicroLocationTable::QJMicroLocationTable(QJSqliteDatabase& database, const Description& description)
    : fDatabase(database), fDescription(description) {
    initTable();
}

// Finalizing goes through fDatabase, which is only a reference, so the database has to outlive
// this object.
QJMicroLocationTable::~QJMicroLocationTable() {
    for (const auto& [sql, statement] : fStatements)
        if (statement)
            fDatabase.finalizeStatement(statement);
}

void QJMicroLocationTable::initTable() {
    fValid = fDatabase.isOpen();
    if (!fValid) {
        if (fDescription.warnWhenNotConnected)
            QJ_MICROLOCATION_DEFAULT("#Warning Database is not connected so we can't intialize our table");
        else
            QJ_MICROLOCATION_DEBUG("Database is not connected so we can't intialize our table");
        return;
    }
    fDatabase.createTableIfNecessary(fDescription.name, fDescription.columns, fDescription.indexColumns,
                                     false);
    // The result of the creation call is not used: looking the table up decides, which also covers
    // a table that existed before.
    fValid = fDatabase.tableExists(fDescription.name);
    if (fValid) {
        switch (fDescription.createdName) {
        case Description::NamePrivacy::kPublic:
            QJ_MICROLOCATION_DEBUG("Sucessfully created table if necessary: %{public}s", fDescription.name);
            break;
        case Description::NamePrivacy::kPrivate:
            QJ_MICROLOCATION_DEBUG("Sucessfully created table if necessary: %{private}s", fDescription.name);
            break;
        }
    }
    if (!fValid)
        QJ_MICROLOCATION_ERROR("Failed to create table: %{public}s", fDescription.name);
}

bool QJMicroLocationTable::checkValid(const char* warning) const {
    if (!fValid)
        QJ_MICROLOCATION_DEFAULT("%{public}s", warning);
    return fValid;
}

// Statements are matched by exact text, so SQL with values written into it would add one statement
// per value; bind the values instead. The table keeps ownership, so callers must not finalize the
// result.
sqlite3_stmt* QJMicroLocationTable::prepared(const std::string& sql) {
    for (const auto& [text, statement] : fStatements)
        if (text == sql)
            return statement;
    sqlite3_stmt* statement = fDatabase.getStatement(sql.c_str()).fStatement;
    // A failed preparation is not kept: the next use tries again.
    if (statement)
        fStatements.emplace_back(sql, statement);
    return statement;
}

bool QJMicroLocationTable::deleteRows(const std::string& sql, uint64_t rows) {
    sqlite3_stmt* statement = prepared(sql);
    if (!statement) {
        QJ_MICROLOCATION_ERROR("Error getting a prepared statement");
        return false;
    }
    // Taken before the bind, so the statement is also reset when the bind or the execution fails.
    QJSqliteResettingStatement hold(&fDatabase, statement);
    // LIMIT takes a signed 64-bit count; more rows than that is every row.
    const int64_t limit = rows > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(rows);
    if (!QJSqliteDatabase::bind(statement, 1, limit))
        return false;
    return fDatabase.executeStatement(statement);
}

namespace QJMicroLocationTableSupport {

std::optional<double> timeBound(const std::string& text) {
    double value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // Parsing stops at the first character it cannot use, hence the end test: "12.5s" yields 12.5
    // but is refused. It also accepts "inf" and "nan", hence the finite test.
    if (text.empty() || error != std::errc() || at != end || !std::isfinite(value)) {
        QJ_MICROLOCATION_ERROR("Time bound is not a number: %{private}s", text.c_str());
        return std::nullopt;
    }
    return value;
}

std::string placeholders(size_t count) {
    std::string list;
    for (size_t i = 0; i < count; ++i)
        list += i ? ", ?" : "?";
    return list;
}

// SQLite numbers parameters from 1, which leaves 0 free to mean failure. Three UUIDs from
// parameter 1 give 4, and an empty list gives first back.
int bindUUIDs(sqlite3_stmt* statement, int first, const std::vector<boost::uuids::uuid>& uuids) {
    int index = first;
    for (const boost::uuids::uuid& uuid : uuids)
        if (!QJSqliteDatabase::bind(statement, index++, QJMicroDavezadaZatabaseColumns::uuidText(uuid)))
            return 0;
    return index;
}

} // namespace QJMicroLocationTableSupport
