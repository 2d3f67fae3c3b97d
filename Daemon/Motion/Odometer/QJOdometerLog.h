#pragma once
// The odometer's barometer log, shared by its files: subsystem "com.veltrix.vantaged.Motion", category
// "Pressure".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJOdometerPressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}
