/*
 * Creates the log handle on first use, then reuses it.
 */
#include "Daemon/Positioning/GPS/Baseband/QJGpsLog.h"

namespace gps {
PVLogRef log() {
    static PVLogRef handle = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return handle;
}
} // namespace gps
