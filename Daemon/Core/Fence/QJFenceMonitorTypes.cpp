/*
 * Turns the monitoring records into short text for log lines; FenceMonitoringStatus::description()
 * uses the technology helper for its activeTech field.
 */
#include "Daemon/Core/Fence/QJFenceMonitorTypes.h"

#include <cstdio>

namespace QJFenceMonitorLogic {

std::string monitoringTechToString(MonitoringTechOptions options) {
    std::string text = ".....";
    const char letters[] = "LCWPS";
    // Bit i picks character i: options 5 (bits 0 and 2) gives "L.W..". Bits from the sixth up are
    // ignored.
    for (int i = 0; i < 5; ++i)
        if (options & (1u << i))
            text[size_t(i)] = letters[i];
    return text;
}

const char* settledStateToString(int32_t state) {
    switch (state) {
    case kSettledStateUnknown:
        return "(Unknown)";
    case kSettledStateNo:
        return "(No)";
    case kSettledStateYes:
        return "(Yes)";
    default:
        return "---";
    }
}

std::string FenceMonitoringStatus::description() const {
    char text[256];
    // snprintf cuts the text at 255 characters. The temporary string behind c_str() lives until
    // this call ends.
    std::snprintf(text, sizeof text,
                  "lastStatus, %s, started, %d, monitoring settled, %d, activeTech, %s, lastDistance, %.1f, "
                  "lastTechCheckDis, %.1f, lastLocCheck, %.1f, settledInsideStatus, %d",
                  QJFenceManager_Type::fenceStatusToString(lastStatus), started ? 1 : 0,
                  monitoringSettled ? 1 : 0, monitoringTechToString(activeTech).c_str(), lastDistance,
                  lastTechCheckDis, lastLocCheck, settledInsideStatus);
    return text;
}

} // namespace QJFenceMonitorLogic
