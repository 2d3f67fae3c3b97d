/*
 * Makes each map-matching log handle on its first use and keeps it in a function-local static, so
 * concurrent first callers share one handle and later calls return the same one.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"

PVLogRef qjMapMatcherLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "MapMatcher");
    return log;
}

PVLogRef qjMapMatchingGnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

PVLogRef qjMapMatchingPositionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

PVLogRef qjMapMatchingLegacyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}
