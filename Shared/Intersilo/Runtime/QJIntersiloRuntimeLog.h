#pragma once
// The log handles of the intersilo runtime (internal to the library).
#include "Platform/Log/PVLog.h"

inline PVLogRef QJIntersiloCoreLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "Core");
    return log;
}

inline PVLogRef QJIntersiloRecordReplayLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Core", "RecordReplay");
    return log;
}
