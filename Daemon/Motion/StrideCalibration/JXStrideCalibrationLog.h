#pragma once
// The stride calibration's log: subsystem of the motion area, category "Pedometer".
#include "Platform/Log/PVLog.h"

inline const PVLogRef& strideCalibrationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}
