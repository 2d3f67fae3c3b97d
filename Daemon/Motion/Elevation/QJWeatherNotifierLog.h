#pragma once
// The weather notifier's log, shared by its files: subsystem "com.veltrix.vantaged.Motion", category
// "Pressure".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJWeatherNotifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}
