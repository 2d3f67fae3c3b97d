#pragma once
// The log handle of the launch-time stand-ins (internal to the library).
#include "Platform/Log/PVLog.h"

inline PVLogRef QJStandInLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}
