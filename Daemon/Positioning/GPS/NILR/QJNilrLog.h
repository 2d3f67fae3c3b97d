#pragma once
// The log of the network-initiated location controller and its reports: the positioning subsystem's
// category "Gnss", every line also to the legacy log (priority 0 for errors and faults, 2 below).
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline PVLogRef QJNilrGnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

#define NICT_LOG(type, format, ...)                                                                          \
    QJ_COMMON_LOG(QJNilrGnssLog(), (type), ((type) == kPVLogTypeError || (type) == kPVLogTypeFault) ? 0 : 2, \
                  format __VA_OPT__(, ) __VA_ARGS__)
