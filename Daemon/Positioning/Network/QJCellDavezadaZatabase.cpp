#include "Daemon/Positioning/Network/QJCellDavezadaZatabase.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <sqlite3.h>

#include <vector>

using namespace QJTelephonyService_Type;

namespace {

PVLogRef cellDbLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Database");
    return log;
}

// Each line also goes to the legacy log: faults at level 0, the others at level 2.
#define CELL_DB_FAULT(...) QJ_COMMON_LOG(cellDbLog(), kPVLogTypeFault, 0, __VA_ARGS__)
#define CELL_DB_DEFAULT(...) QJ_COMMON_LOG(cellDbLog(), kPVLogTypeDefault, 2, __VA_ARGS__)
#define CELL_DB_DEBUG(...) QJ_COMMON_LOG(cellDbLog(), kPVLogTypeDebug, 2, __VA_ARGS__)

enum class Outcome { kFound, kNotFound, kBindFailed, kPrepareFailed };

// The three tables differ only in their key columns, the values bound to them and the texts of their
// log lines; the statements are built and run here once for all of them.
struct KeyColumns {
    std::vector<const char*> names; // the key columns, in schema order
    bool logsInsertStatement;       // its debug line; the CDMA table has none
};

void createTable(QJDavezadaZatabase& table, QJSqliteDatabase& db, const KeyColumns& keys) {
    if (!table.isDatabaseValid()) {
        CELL_DB_DEFAULT("#Warning Database is not valid; not initializing");
        return;
    }
    std::vector<QJSqliteDatabase::ColumnInfo> columns;
    for (const char* name : keys.names)
        columns.push_back({name, QJSqliteDatabase::kColumnTypeInteger, true, false});
    for (const auto& column : QJDavezadaZatabase::kPositionColumns)
        columns.push_back(column);
    columns.push_back({nullptr, QJSqliteDatabase::kColumnTypeNull, false, false});
    db.createTableIfNecessary(table.getTableName().c_str(), columns.data(), nullptr, false);
}

std::string whereClause(const std::vector<const char*>& names) {
    std::string where;
    for (size_t i = 0; i < names.size(); ++i)
        where += std::string(i ? " AND " : "") + names[i] + "=?";
    return where;
}

bool bindAll(sqlite3_stmt* s, const std::vector<int32_t>& values) {
    for (size_t i = 0; i < values.size(); ++i)
        if (!QJSqliteDatabase::bind(s, static_cast<int>(i) + 1, values[i]))
            return false;
    return true;
}

Outcome findRow(QJDavezadaZatabase& table, QJSqliteDatabase& db, const std::vector<const char*>& names,
                const std::vector<int32_t>& values, int64_t& rowId) {
    if (!table.isDatabaseValid())
        return Outcome::kNotFound;
    std::string sql = "SELECT ROWID FROM " + table.getTableName() + " WHERE " + whereClause(names) + " ";
    auto statement = db.createStatement(sql.c_str());
    if (!statement || !statement->getStatement() || !bindAll(statement->getStatement(), values))
        return Outcome::kBindFailed;
    if (db.step(statement->getStatement()) != QJSqliteDatabase::kResultRow)
        return Outcome::kNotFound;
    rowId = sqlite3_column_int64(statement->getStatement(), 0);
    return Outcome::kFound;
}

Outcome insertKey(QJDavezadaZatabase& table, QJSqliteDatabase& db, QJSqliteCachedStatement& cached,
                  const KeyColumns& keys, const std::vector<int32_t>& values, int64_t& rowId) {
    if (!table.isDatabaseValid())
        return Outcome::kPrepareFailed;
    if (!cached.isValid()) {
        std::string columns, marks;
        for (size_t i = 0; i < keys.names.size(); ++i) {
            columns += std::string(i ? ", " : "") + keys.names[i];
            marks += i ? ", ?" : "?";
        }
        std::string sql =
            "INSERT OR REPLACE INTO " + table.getTableName() + " (" + columns + ") VALUES (" + marks + ")";
        if (keys.logsInsertStatement)
            CELL_DB_DEBUG("CELL_LOC: fInsertStatement [%{public}s]", sql.c_str());
        cached = db.getStatement(sql.c_str());
    }
    auto statement = cached.makeStatement();
    if (!statement)
        return Outcome::kPrepareFailed;
    if (!bindAll(statement->getStatement(), values))
        return Outcome::kBindFailed;
    if (db.step(statement->getStatement()) != QJSqliteDatabase::kResultDone)
        return Outcome::kBindFailed;
    rowId = db.lastInsertRowId();
    return Outcome::kFound;
}

Outcome readKey(QJDavezadaZatabase& table, QJSqliteDatabase& db, const std::vector<const char*>& names,
                int64_t rowId, std::vector<int32_t>& values) {
    if (!table.isDatabaseValid())
        return Outcome::kNotFound;
    std::string columns;
    for (size_t i = 0; i < names.size(); ++i)
        columns += std::string(i ? ", " : "") + names[i];
    auto statement = db.createStatement(
        ("SELECT " + columns + " FROM " + table.getTableName() + " WHERE ROWID=?").c_str());
    if (!statement || !statement->getStatement() ||
        !QJSqliteDatabase::bind(statement->getStatement(), 1, rowId))
        return Outcome::kBindFailed;
    if (db.step(statement->getStatement()) != QJSqliteDatabase::kResultRow)
        return Outcome::kNotFound;
    values.clear();
    for (size_t i = 0; i < names.size(); ++i)
        values.push_back(sqlite3_column_int(statement->getStatement(), static_cast<int>(i)));
    return Outcome::kFound;
}

void markFound(QJDaemonLocation& location, int32_t cellIdentity) {
    location.integrity = 50;
    location.type = cellIdentity == -1 ? kQJLocationTypeLAC : kQJLocationTypeCell;
}

// The position of a cell's row, marked as found; shared by the three tables.
template <class Table, class Record>
bool cellLocation(Table& table, const Record& cell, int32_t identity, QJDaemonLocation& location) {
    int64_t rowId = 0;
    if (!table.getLocation(cell, rowId) || !table.QJDavezadaZatabase::getLocation(rowId, location))
        return false;
    markFound(location, identity);
    return true;
}

// The second step of a store. A key row left without its position would read back as a position at 0°, 0°
// with accuracy 0, so a failed write takes the row away again.
bool writePosition(QJDavezadaZatabase& table, int64_t rowId, const QJDaemonLocation& location) {
    if (table.QJDavezadaZatabase::setLocation(rowId, location))
        return true;
    table.clearLocation(rowId);
    return false;
}

template <class Table, class Record> bool clearCell(Table& table, const Record& cell) {
    int64_t rowId = 0;
    return table.getLocation(cell, rowId) && table.clearLocation(rowId);
}

const KeyColumns kGsmKeys{{"MCC", "MNC", "LAC", "CI", "UARFCN", "PSC"}, true};
const KeyColumns kCdmaKeys{{"MCC", "SID", "NID", "BSID", "ZONEID", "BANDCLASS", "CHANNEL", "PNOFFSET"},
                           false};
const KeyColumns kLteKeys{{"MCC", "MNC", "TAC", "CI", "UARFCN", "PID"}, true};
const std::vector<const char*> kLteLookup{"MCC", "MNC", "TAC", "CI"};

std::vector<int32_t> gsmValues(const Cell& c) {
    return {c.MCC, c.MNC, c.LAC, c.CI, c.UARFCN, c.PSC};
}
std::vector<int32_t> cdmaValues(const CdmaCell& c) {
    return {c.MCC, c.SID, c.NID, c.BSID, c.ZONEID, c.BANDCLASS, c.CHANNEL, c.PNOFFSET};
}
std::vector<int32_t> lteValues(const LteCell& c) {
    return {c.MCC, c.MNC, c.TAC, c.CI, c.UARFCN, c.PID};
}

void logCdmaBind(const char* prefix, const CdmaCell& c) {
    CELL_DB_FAULT(
        "%{public}s could not bind %{private}d %{private}d %{private}d %{private}d %{private}d %d %d %d %d",
        prefix, c.MCC, c.MNC, c.SID, c.NID, c.BSID, c.ZONEID, c.BANDCLASS, c.CHANNEL, c.PNOFFSET);
}

} // namespace

// ---- GSM/UMTS and TD-SCDMA ----

QJCellDavezadaZatabase::QJCellDavezadaZatabase(const std::string& tableName,
                                               const QJSqliteDatabase::SqliteProperties& properties,
                                               double maxAge)
    : QJDavezadaZatabase(properties, maxAge), fTableName(tableName) {
    createTable(*this, *fDb, kGsmKeys);
    if (isDatabaseValid())
        prepareStatements();
}

bool QJCellDavezadaZatabase::getLocation(const Cell& cell, int64_t& rowId) {
    Outcome o = findRow(*this, *fDb, kGsmKeys.names, gsmValues(cell), rowId);
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("failed to bind %{private}s", cell.toString().c_str());
    return o == Outcome::kFound;
}

bool QJCellDavezadaZatabase::setLocation(const Cell& cell, const QJDaemonLocation& location) {
    int64_t rowId = 0;
    Outcome o = insertKey(*this, *fDb, fInsertStatement, kGsmKeys, gsmValues(cell), rowId);
    if (o == Outcome::kPrepareFailed)
        CELL_DB_FAULT("Could not prepare cached insert statement");
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("failed to bind %{private}s", cell.toString().c_str());
    return o == Outcome::kFound && writePosition(*this, rowId, location);
}

bool QJCellDavezadaZatabase::getLocation(int64_t rowId, Cell& cell) {
    std::vector<int32_t> v;
    Outcome o = readKey(*this, *fDb, kGsmKeys.names, rowId, v);
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("could not bind");
    if (o != Outcome::kFound)
        return false;
    cell.MCC = v[0];
    cell.MNC = v[1];
    cell.LAC = v[2];
    cell.CI = v[3];
    cell.UARFCN = v[4];
    cell.PSC = v[5];
    return true;
}

bool QJCellDavezadaZatabase::getCellLocation(const Cell& cell, QJDaemonLocation& location) {
    return cellLocation(*this, cell, cell.CI, location);
}

bool QJCellDavezadaZatabase::clearCellLocation(const Cell& cell) {
    return clearCell(*this, cell);
}

// ---- CDMA ----

QJCdmaCellDavezadaZatabase::QJCdmaCellDavezadaZatabase(const std::string& tableName,
                                                       const QJSqliteDatabase::SqliteProperties& properties,
                                                       double maxAge)
    : QJDavezadaZatabase(properties, maxAge), fTableName(tableName) {
    createTable(*this, *fDb, kCdmaKeys);
    if (isDatabaseValid())
        prepareStatements();
}

QJCdmaCellDavezadaZatabase::~QJCdmaCellDavezadaZatabase() {
    CELL_DB_DEBUG("Delete QJCdmaCellDavezadaZatabase");
}

bool QJCdmaCellDavezadaZatabase::getLocation(const CdmaCell& cell, int64_t& rowId) {
    Outcome o = findRow(*this, *fDb, kCdmaKeys.names, cdmaValues(cell), rowId);
    if (o == Outcome::kBindFailed)
        logCdmaBind("GET", cell);
    return o == Outcome::kFound;
}

bool QJCdmaCellDavezadaZatabase::setLocation(const CdmaCell& cell, const QJDaemonLocation& location) {
    int64_t rowId = 0;
    Outcome o = insertKey(*this, *fDb, fInsertStatement, kCdmaKeys, cdmaValues(cell), rowId);
    if (o == Outcome::kPrepareFailed)
        CELL_DB_FAULT("Could not prepare cached insert statement");
    if (o == Outcome::kBindFailed)
        logCdmaBind("SET", cell);
    return o == Outcome::kFound && writePosition(*this, rowId, location);
}

bool QJCdmaCellDavezadaZatabase::getLocation(int64_t rowId, CdmaCell& cell) {
    std::vector<int32_t> v;
    Outcome o = readKey(*this, *fDb, kCdmaKeys.names, rowId, v);
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("could not bind");
    if (o == Outcome::kBindFailed)
        return false;
    cell = CdmaCell{};
    if (o != Outcome::kFound)
        return false;
    cell.MCC = v[0];
    cell.SID = v[1];
    cell.NID = v[2];
    cell.BSID = v[3];
    cell.ZONEID = v[4];
    cell.BANDCLASS = v[5];
    cell.CHANNEL = v[6];
    cell.PNOFFSET = v[7];
    CELL_DB_DEBUG("getCell SID %{private}d NID %{private}d", cell.SID, cell.NID);
    return true;
}

bool QJCdmaCellDavezadaZatabase::getCellLocation(const CdmaCell& cell, QJDaemonLocation& location) {
    return cellLocation(*this, cell, cell.BSID, location);
}

bool QJCdmaCellDavezadaZatabase::clearCellLocation(const CdmaCell& cell) {
    return clearCell(*this, cell);
}

// ---- LTE ----

QJLteCellDavezadaZatabase::QJLteCellDavezadaZatabase(const std::string& tableName,
                                                     const QJSqliteDatabase::SqliteProperties& properties,
                                                     double maxAge)
    : QJDavezadaZatabase(properties, maxAge), fTableName(tableName) {
    createTable(*this, *fDb, kLteKeys);
    if (isDatabaseValid())
        prepareStatements();
}

bool QJLteCellDavezadaZatabase::getLocation(const LteCell& cell, int64_t& rowId) {
    Outcome o = findRow(*this, *fDb, kLteLookup, {cell.MCC, cell.MNC, cell.TAC, cell.CI}, rowId);
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("CELL_LOC: failed to bind %{private}s", cell.toString().c_str());
    return o == Outcome::kFound;
}

bool QJLteCellDavezadaZatabase::setLocation(const LteCell& cell, const QJDaemonLocation& location) {
    int64_t rowId = 0;
    Outcome o = insertKey(*this, *fDb, fInsertStatement, kLteKeys, lteValues(cell), rowId);
    if (o == Outcome::kPrepareFailed)
        CELL_DB_FAULT("Could not prepare cached insert statement");
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("CELL_LOC: failed to bind %{private}s", cell.toString().c_str());
    if (o != Outcome::kFound)
        return false;
    CELL_DB_DEBUG("CELL_CEN: adding cell, %{private}s, rowid, %lld", cell.toString().c_str(),
                  static_cast<long long>(rowId));
    return writePosition(*this, rowId, location);
}

bool QJLteCellDavezadaZatabase::getLocation(int64_t rowId, LteCell& cell) {
    std::vector<int32_t> v;
    Outcome o = readKey(*this, *fDb, kLteLookup, rowId, v);
    if (o == Outcome::kBindFailed)
        CELL_DB_FAULT("could not bind");
    if (o != Outcome::kFound)
        return false;
    cell.MCC = v[0];
    cell.MNC = v[1];
    cell.TAC = v[2];
    cell.CI = v[3];
    return true;
}

bool QJLteCellDavezadaZatabase::getCellLocation(const LteCell& cell, QJDaemonLocation& location) {
    return cellLocation(*this, cell, cell.CI, location);
}

bool QJLteCellDavezadaZatabase::clearCellLocation(const LteCell& cell) {
    return clearCell(*this, cell);
}

std::string QJCellDavezadaZatabase::getKeyColumnList() {
    std::string list;
    for (const char* name : kGsmKeys.names) {
        if (!list.empty())
            list += ", ";
        list += name;
    }
    return list;
}
