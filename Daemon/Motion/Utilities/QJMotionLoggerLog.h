#pragma once
// The motion logger's accessory log, shared by its files: subsystem "com.veltrix.vantaged.Motion", category
// "Accessory".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJMotionLoggerAccessoryLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Accessory");
    return log;
}
