/*
 * Creates each of the two log handles on its first use and returns that same handle afterwards.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"

namespace emergency {
PVLogRef log() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return handle;
}
PVLogRef gnssLog() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}
} // namespace emergency
