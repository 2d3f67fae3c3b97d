#pragma once
// The sedentary timer's log, shared by its files: subsystem "com.veltrix.vantaged.Motion", category
// "Motion".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJSedentaryTimerLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Motion");
    return log;
}
