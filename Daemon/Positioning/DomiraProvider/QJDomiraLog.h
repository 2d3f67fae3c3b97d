#pragma once
// The home-accessory provider's log: "com.veltrix.vantaged.Utility", "Utility", each line also to the
// legacy log.
#include "Daemon/Core/Utilities/QJCommonLog.h"

inline PVLogRef QJDomiraLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

// Faults and errors are legacy level 0, the rest level 2.
#define QJ_DOMIRA_LOG(type, format, ...)                                                                     \
    QJ_COMMON_LOG(QJDomiraLog(), (type), ((type) == kPVLogTypeFault || (type) == kPVLogTypeError) ? 0 : 2,   \
                  format __VA_OPT__(, ) __VA_ARGS__)
