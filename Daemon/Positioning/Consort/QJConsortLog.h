#pragma once
// The consort monitor's log, shared by its files: subsystem "com.veltrix.vantaged.Utility", category
// "Utility".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJConsortLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}
