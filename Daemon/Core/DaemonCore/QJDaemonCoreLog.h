#pragma once
// The log handles of the daemon core and the process entry (internal to the library).
#include "Platform/Log/PVLog.h"

inline PVLogRef QJDaemonCoreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

// Callback tracing of the core's timers and notifications.
inline PVLogRef QJDaemonCoreNotifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return log;
}
