#pragma once
// The pedometer tables' log, shared by their files: subsystem "com.veltrix.vantaged.Motion", category
// "Pedometer".
#include "Platform/Log/PVLog.h"

inline PVLogRef JXPedometerTableLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}
