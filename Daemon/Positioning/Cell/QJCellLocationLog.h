#pragma once
// The cell location provider's log, shared by its files: subsystem "com.veltrix.vantaged.Position", category
// "Cell".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJCellLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Cell");
    return log;
}
