#pragma once
// The logs of network-initiated location: the positioning subsystem's categories "Gnss" (the controller,
// its sessions and reports) and "Emergency", and the controller's line macro, every line also to the legacy
// log (priority 0 for errors and faults, 2 below).
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

namespace QJNilr {
PVLogRef gnssLog();      // "Gnss" of the positioning subsystem
PVLogRef emergencyLog(); // "Emergency" of the positioning subsystem
} // namespace QJNilr

#define NICT_LOG(type, format, ...)                                                                          \
    QJ_COMMON_LOG(QJNilr::gnssLog(), (type), ((type) == kPVLogTypeError || (type) == kPVLogTypeFault) ? 0 : 2, \
                  format __VA_OPT__(, ) __VA_ARGS__)
