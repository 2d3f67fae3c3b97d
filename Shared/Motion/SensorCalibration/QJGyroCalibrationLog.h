#pragma once
// The log of the gyro calibration database and its device-motion client: subsystem
// "com.veltrix.vantaged.Motion", category "Generic".
#include "Platform/Log/PVLog.h"

inline PVLogRef QJGyroCalibrationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Generic");
    return log;
}
