#pragma once
// The QMI client layer's log: subsystem "com.veltrix.vantaged.Position", category "Gnss", every line
// mirrored to the legacy log ("Generic") with a newline, at legacy level 0 for faults and errors and 2
// for the rest.
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline PVLogRef QJQmiGnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// The baseband-integrated controller's other two categories: its fix and state lines, its emergency lines.
inline PVLogRef QJZephyrQjxLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "GeneralQJX");
    return log;
}
inline PVLogRef QJZephyrEmergencyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return log;
}

#define QJ_QMI_FAULT(format, ...)                                                                            \
    QJ_COMMON_LOG(QJQmiGnssLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_QMI_ERROR(format, ...)                                                                            \
    QJ_COMMON_LOG(QJQmiGnssLog(), kPVLogTypeError, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_QMI_DEFAULT(format, ...)                                                                          \
    QJ_COMMON_LOG(QJQmiGnssLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define QJ_QMI_DEBUG(format, ...)                                                                            \
    QJ_COMMON_LOG(QJQmiGnssLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
