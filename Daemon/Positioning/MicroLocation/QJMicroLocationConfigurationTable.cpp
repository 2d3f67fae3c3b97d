/*
 * Writes, reads and trims stored configurations through SQLite statements. An Entry copies its
 * time and type out of its message, so the columns used for sorting and filtering mirror the blob;
 * reading goes the other way and rebuilds the Entry from the blob and the type text. Each
 * operation first checks that the table is valid, then uses the shared table helpers to run its
 * statement.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationConfigurationTable.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationTableSupport.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

using namespace QJMicroLocationTableSupport;
using namespace QJMicroDavezadaZatabaseColumns;

namespace {

// RowId is a plain column here, never written and never read: the table has no primary key.
const QJSqliteDatabase::ColumnInfo kColumns[] = {
    {"GenerationTimestamp", QJSqliteDatabase::kColumnTypeFloat, false, false},
    {"YKLOIType", QJSqliteDatabase::kColumnTypeText, false, false},
    {"ConfigurationType", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {"Configuration", QJSqliteDatabase::kColumnTypeBlob, false, false},
    {"RowId", QJSqliteDatabase::kColumnTypeInteger, false, false},
    {nullptr, 0, false, false},
};

// Insert and select share this order, and the numbers below depend on it: YKLOIType is column 1
// when read, counted from 0, and parameter 2 when bound, counted from 1.
const std::string kColumnList = "GenerationTimestamp, YKLOIType, ConfigurationType, Configuration, RowId";
const std::string kInsert =
    "INSERT OR REPLACE INTO MicroLocationConfiguration (" + kColumnList + ") VALUES (?, ?, ?, ?, ?)";

using Entry = QJMicroLocationConfigurationTable::Entry;

Entry readEntry(sqlite3_stmt* statement) {
    // Time and type come from the message itself, so entry and message always agree.
    QJMicroLocationProto::Configuration configuration;
    std::string loiType = convertText(statement, 1);
    convertMessage(statement, 3, configuration);
    return Entry(std::move(loiType), configuration);
}

} // namespace

QJMicroLocationConfigurationTable::Entry::Entry(std::string loi,
                                                const QJMicroLocationProto::Configuration& message)
    : generationTime(message.timestamp()), loiType(std::move(loi)), configurationType(message.type()),
      configuration(message) {}

QJMicroLocationConfigurationTable::QJMicroLocationConfigurationTable(QJSqliteDatabase& database)
    : QJMicroLocationTable(database, {kTableName, kColumns, nullptr, false}) {}

bool QJMicroLocationConfigurationTable::insertOrReplace(const std::vector<Entry>& entries) {
    if (!checkValid("#Warning Table is not valid so we can't insert or replace"))
        return false;
    // Parameter 5 (RowId) stays unbound.
    return insertEach(
        fDatabase, prepared(kInsert), kInsert, entries, BindWording::kFor, 4,
        [](const Entry& entry) -> const google::protobuf::Message& { return entry.configuration.get(); },
        [](sqlite3_stmt* s, const Entry& entry) {
            // The message itself is parameter 4, named by the 4 passed to insertEach. A bind that
            // fails skips the ones after it and makes this return false.
            return QJSqliteDatabase::bind(s, 1, entry.generationTime) &&
                   QJSqliteDatabase::bind(s, 2, entry.loiType) &&
                   QJSqliteDatabase::bind(s, 3, entry.configurationType);
        });
}

// The inner SELECT yields at most one row, the newest, so the outer ordering changes nothing and
// the front entry is the answer.
std::optional<Entry>
QJMicroLocationConfigurationTable::getMostRecentWifiChannelHistogramForLOIType(const std::string& loiType) {
    if (!checkValid("#Warning Table is not valid so we can't get the most recent wifi channel histogram"))
        return std::nullopt;
    // The type is bound, never written into the statement.
    sqlite3_stmt* statement =
        prepared("SELECT * FROM (SELECT " + kColumnList +
                 " FROM MicroLocationConfiguration WHERE YKLOIType=? AND "
                 "ConfigurationType=0  ORDER BY GenerationTimestamp DESC LIMIT 1) ORDER "
                 "BY GenerationTimestamp");
    if (!statement || !QJSqliteDatabase::bind(statement, 1, loiType))
        return std::nullopt;
    std::vector<Entry> entries = readRows<Entry>(fDatabase, statement, readEntry);
    if (entries.empty())
        return std::nullopt;
    return std::move(entries.front());
}

bool QJMicroLocationConfigurationTable::deleteOldestRows(uint64_t rows) {
    if (!checkValid("#Warning Table is not valid so we can't deleteOldestRows"))
        return false;
    // Rows are matched by time, so more than the given number can go: with times 10, 20, 20, 30
    // and a limit of 2, the subquery gives 10 and 20, and three rows are deleted.
    return deleteRows(
        "DELETE FROM MicroLocationConfiguration WHERE GenerationTimestamp IN (SELECT "
        "GenerationTimestamp FROM MicroLocationConfiguration ORDER BY GenerationTimestamp LIMIT ?)",
        rows);
}
