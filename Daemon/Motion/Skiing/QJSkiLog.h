#pragma once
// The ski service's log: subsystem ".Motion", category "Skiing", every line mirrored to the legacy log
// when that is enabled.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline const PVLogRef& QJSkiLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Skiing");
    return log;
}

#define QJ_SKI_LOG(type, format, ...)                                                                        \
    QJ_COMMON_LOG(QJSkiLog(), (type), ((type) == kPVLogTypeFault ? 0 : 2), format __VA_OPT__(, ) __VA_ARGS__)
