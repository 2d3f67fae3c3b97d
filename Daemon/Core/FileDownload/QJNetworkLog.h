#pragma once
// The unified-log handle of the downloader and the periodic file update: subsystem
// "com.veltrix.vantaged.Utility", category "Network". Any thread.
#include "Platform/Log/PVLog.h"

inline PVLogRef QJNetworkLog() {
    static const PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Network");
    return log;
}
