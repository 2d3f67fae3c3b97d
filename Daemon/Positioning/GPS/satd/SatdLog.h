#pragma once
// The log of the GNSS daemon client, its utilities and the daemon-backed device: the positioning log,
// category "Gnss", every line mirrored to the legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace satd {
PVLogRef log();
}

// Legacy levels follow the daemon's pairs: fault and error 0, default, info and debug 2.
#define SATD_LOG_FAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(satd::log(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define SATD_LOG_ERROR(format, ...)                                                                          \
    QJ_COMMON_LOG(satd::log(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define SATD_LOG(format, ...)                                                                                \
    QJ_COMMON_LOG(satd::log(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SATD_LOG_INFO(format, ...)                                                                           \
    QJ_COMMON_LOG(satd::log(), kPVLogTypeInfo, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define SATD_LOG_DEBUG(format, ...)                                                                          \
    QJ_COMMON_LOG(satd::log(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

// A line written for another function: its legacy copy carries that function's signature (a shared helper
// logging on behalf of the operation that called it).
#define SATD_LOG_FOR(signature, type, legacyLevel, format, ...)                                              \
    do {                                                                                                     \
        PVLOG_WITH_TYPE(satd::log(), (type), format __VA_OPT__(, ) __VA_ARGS__);                             \
        if (QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, (legacyLevel)))                                \
            QJCommonLogWrite("Generic", 1, 1, (legacyLevel), (signature),                                    \
                             format "\n" __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)
