#pragma once
// The log handle of location streaming and the streaming-aware provider ("#Stream" lines): subsystem
// "com.veltrix.vantaged.Core", category "Core".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJStreamingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
