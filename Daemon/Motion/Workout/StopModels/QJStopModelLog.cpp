/*
 * Creates the stop models' shared log once and returns it.
 */
#include "Daemon/Motion/Workout/StopModels/QJStopModelLog.h"

PVLogRef QJStopModelLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}
