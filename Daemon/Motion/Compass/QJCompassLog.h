#pragma once
// The unified-log handle of the compass and the geomagnetic model: subsystem
// "com.veltrix.vantaged.Motion", category "Compass".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJCompassLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Compass");
    return log;
}
