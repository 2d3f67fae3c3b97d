/*
 * Creates the micro-location log handle on first use and reuses it.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"

PVLogRef QJMicroLocationLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Microlocation");
    return log;
}
