/*
 * Gives the tile code one shared log handle and a macro for each level that passes it on.
 */
#pragma once
// The Wi-Fi tile search's log lines: the positioning log, "com.veltrix.vantaged.Position"/"WifiPosition".
#include "Platform/Log/PVLog.h"

PVLogRef QJWifiTilesLog();

// __VA_OPT__ drops the comma when there are no arguments, so a bare format string compiles too.
#define WIFITILES_LOG_DEBUG(format, ...) PVLOG_DEBUG(QJWifiTilesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILES_LOG_INFO(format, ...) PVLOG_INFO(QJWifiTilesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILES_LOG_ERROR(format, ...) PVLOG_ERROR(QJWifiTilesLog(), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFITILES_LOG_FAULT(format, ...) PVLOG_FAULT(QJWifiTilesLog(), format __VA_OPT__(, ) __VA_ARGS__)
