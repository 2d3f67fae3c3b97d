#pragma once
// The daemon status service's logs: its own lines on ".Utility" ("Utility"), the callback activities on
// ".Core" ("Notifier").
#include "Platform/Log/PVLog.h"

inline PVLogRef QJDaemonStatusLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

inline PVLogRef QJDaemonStatusNotifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
