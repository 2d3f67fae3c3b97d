#pragma once
// The health-assessment log: subsystem "com.veltrix.vantaged.Motion", category "Health", every line also
// to the legacy log when that is enabled (faults and errors at its level 0, the rest at 2), as the other
// motion services write theirs. Shared by the detectors and the assessment service.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline PVLogRef JXHealthLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Health");
    return log;
}

#define JX_HEALTH_LOG(type, format, ...)                                                                     \
    QJ_COMMON_LOG(JXHealthLog(), (type), ((type) == kPVLogTypeFault || (type) == kPVLogTypeError ? 0 : 2),   \
                  format __VA_OPT__(, ) __VA_ARGS__)
#define JX_HEALTH_DEFAULT(format, ...) JX_HEALTH_LOG(kPVLogTypeDefault, format __VA_OPT__(, ) __VA_ARGS__)
#define JX_HEALTH_ERROR(format, ...) JX_HEALTH_LOG(kPVLogTypeError, format __VA_OPT__(, ) __VA_ARGS__)
#define JX_HEALTH_FAULT(format, ...) JX_HEALTH_LOG(kPVLogTypeFault, format __VA_OPT__(, ) __VA_ARGS__)
