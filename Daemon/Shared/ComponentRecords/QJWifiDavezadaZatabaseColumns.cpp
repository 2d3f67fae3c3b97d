/*
 * Describes the Wi-Fi access-point table as a static column list and creates the table from it.
 */
#include "Daemon/Shared/ComponentRecords/QJWifiDavezadaZatabaseColumns.h"

namespace {
constexpr int32_t kInteger = QJSqliteDatabase::kColumnTypeInteger;
constexpr int32_t kFloat = QJSqliteDatabase::kColumnTypeFloat;
} // namespace

// The list is passed on without a length and ends at the entry with the null name, so a new column
// goes before that entry, and the array size must grow both here and in the header.
const QJSqliteDatabase::ColumnInfo kQJWifiDavezadaZatabaseColumns[16] = {
    {"MAC", kInteger, true, false},
    {"Channel", kInteger, false, false},
    {"InfoMask", kInteger, false, false},
    {"Timestamp", kFloat, false, false},
    {"Latitude", kFloat, false, false},
    {"Longitude", kFloat, false, false},
    {"HorizontalAccuracy", kFloat, false, false},
    {"Altitude", kFloat, false, false},
    {"VerticalAccuracy", kFloat, false, false},
    {"Speed", kFloat, false, false},
    {"Course", kFloat, false, false},
    {"Confidence", kInteger, false, false},
    {"Score", kInteger, false, false},
    {"Reach", kInteger, false, false},
    {"FenceForeignKey", kInteger, true, false},
    {nullptr, QJSqliteDatabase::kColumnTypeNull, false, false},
};

bool QJWifiDavezadaZatabaseCreateTable(QJSqliteDatabase& database, const char* table) {
    // The open check comes first, so a closed database gives false without an attempt to create.
    return database.isOpen() &&
           database.createTableIfNecessary(table, kQJWifiDavezadaZatabaseColumns, nullptr, false);
}
