/*
 * Creates the pressure log on first use and gives every caller that handle.
 */
#include "Shared/Motion/SensorCalibration/QJPressureLog.h"

PVLogRef QJPressureLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pressure");
    return log;
}
