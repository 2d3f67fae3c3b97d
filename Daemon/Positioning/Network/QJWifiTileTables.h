#pragma once
// What the two Wi-Fi tile tables share (internal to qj_network): their log lines (the positioning log,
// "com.veltrix.vantaged.Position"/"WifiPosition"; the connection texts also go to the legacy log's
// "Generic"), their open parameters (class B, the cache database; an empty path is its default file)
// and the opening of one table.
#include "Daemon/Core/Sqlite/QJSqliteDatabase.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <memory>
#include <string>

PVLogRef QJWifiTileTablesLog();

#define WIFITILE_LOG_INFO(format, ...) PVLOG_INFO(QJWifiTileTablesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILE_ERROR(format, ...) PVLOG_ERROR(QJWifiTileTablesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILE_FAULT(format, ...) PVLOG_FAULT(QJWifiTileTablesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILE_LEGACY_ERROR(format, ...)                                                                   \
    QJ_COMMON_LOG(QJWifiTileTablesLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)

QJSqliteDatabase::SqliteProperties QJWifiTileTablesProperties(const std::string& path);
// The database with the table made (or found); null, with the open texts logged, otherwise.
std::unique_ptr<QJSqliteDatabase> QJWifiTileOpenTable(const std::string& path, const char* table,
                                                      const QJSqliteDatabase::ColumnInfo* columns);
