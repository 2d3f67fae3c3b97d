#pragma once
// The odometers' logs, shared by their files: the barometer's (subsystem "com.veltrix.vantaged.Motion",
// category "Pressure") and the GNSS odometer's ("com.veltrix.vantaged.Position", "Gnss").
#include "Platform/Log/PVLog.h"

inline PVLogRef QJOdometerPressureLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}

inline PVLogRef QJOdometerGnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}
