/*
 * Creates the log on the first call and returns the same handle afterwards.
 */
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTilesLog.h"

PVLogRef QJWifiTilesLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "WifiPosition");
    return log;
}
