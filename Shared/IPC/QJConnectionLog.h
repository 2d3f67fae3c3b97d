#pragma once
// The unified-log handle of the client connections: subsystem "com.veltrix.vantaged.Core", category
// "Client". Any thread.
#include "Platform/Log/PVLog.h"

inline PVLogRef QJConnectionLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Client");
    return log;
}
