#pragma once
// The positioning logic's log lines: subsystem "com.veltrix.vantaged.Position", category "WifiPosition".
// WIFI1_LOG writes the unified log and the same text to the legacy log (category "Generic", priority 2);
// WIFI1_ULOG the unified log only (structured messages). Hardware addresses and positions are private.
#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace QJ::Wifi1 {
PVLogRef positionLog();
}

#define WIFI1_LOG(type, format, ...)                                                                         \
    QJ_COMMON_LOG(::QJ::Wifi1::positionLog(), (type), 2, format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI1_LOG_LEVEL(type, legacyLevel, format, ...)                                                      \
    QJ_COMMON_LOG(::QJ::Wifi1::positionLog(), (type), (legacyLevel), format __VA_OPT__(, ) __VA_ARGS__)
#define WIFI1_ULOG(type, format, ...)                                                                        \
    PVLOG_WITH_TYPE(::QJ::Wifi1::positionLog(), (type), format __VA_OPT__(, ) __VA_ARGS__)

#include "Platform/Log/PVAssert.h"

// A broken invariant of the logic, logged with the condition's own text.
#define WIFI1_ASSERT(cond, conditionText, message)                                                           \
    do {                                                                                                     \
        if (__builtin_expect(!(cond), 0))                                                                    \
            PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, (conditionText), (message));               \
    } while (0)
