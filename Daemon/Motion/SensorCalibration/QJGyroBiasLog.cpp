/*
 * Creates the gyro log handle on first use and keeps it.
 */
#include "Daemon/Motion/SensorCalibration/QJGyroBiasLog.h"

PVLogRef QJGyroBiasLogHandle() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Gyro");
    return log;
}
