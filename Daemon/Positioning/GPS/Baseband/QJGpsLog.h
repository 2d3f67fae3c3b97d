/*
 * Five macros, one per level, send the caller's format and arguments to QJ_COMMON_LOG with the
 * handle from gps::log().
 */
#pragma once
// The log of the baseband GPS components: the positioning log, category "Gnss", every line mirrored to the
// legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace gps {
// The same handle comes back on each call, so the macros can call it for each line.
PVLogRef log();
}

// __VA_OPT__ adds the comma only when arguments follow the format, so a bare GPS_LOG_FAULT("text")
// still expands to a valid call.
#define GPS_LOG_FAULT(format, ...)                                                                           \
    QJ_COMMON_LOG(gps::log(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define GPS_LOG_ERROR(format, ...)                                                                           \
    QJ_COMMON_LOG(gps::log(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define GPS_LOG(format, ...)                                                                                 \
    QJ_COMMON_LOG(gps::log(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define GPS_LOG_INFO(format, ...)                                                                            \
    QJ_COMMON_LOG(gps::log(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define GPS_LOG_DEBUG(format, ...)                                                                           \
    QJ_COMMON_LOG(gps::log(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
