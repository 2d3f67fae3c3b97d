#pragma once
// The daemon status service's logs: its own lines on ".Utility" ("Utility"), written with QJ_COMMON_LOG so
// that they also go to the legacy log ("Generic"), and the callback activities on ".Core" ("Notifier").
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

inline PVLogRef QJDaemonStatusLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

inline PVLogRef QJDaemonStatusNotifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
