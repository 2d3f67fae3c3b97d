#include "Daemon/Positioning/MapMatching/QJMapMatcherNetworkUsage.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace {

PVLogRef mapMatchingLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// Signal environment 1: the one in which matching without the network is preferred.
constexpr int32_t kRestrictedSignalEnvironment = 1;

} // namespace

void QJMapMatcherNetworkUsage::applyRule() {
    bool restricted = signalEnvironment == kRestrictedSignalEnvironment;
    if (!thermalVote)
        allowNetworkUsage = false;
    else if (!batterySaverMode && !restricted)
        allowNetworkUsage = true;
    else if (mapsForeground)
        allowNetworkUsage = !(batterySaverMode && restricted);
    else if (batterySaverMode)
        allowNetworkUsage = false;
    // otherwise the previous answer stands
}

void QJMapMatcherNetworkUsage::logState() const {
    QJ_COMMON_LOG(mapMatchingLog(), kPVLogTypeDebug, 2,
                  "QJMM,AllowNetworkUsage,%d,batterySaverMode,%d,thermalVoteToAllow,%d,signalEnv,%d,"
                  "isMapsForeground,%d",
                  int(allowNetworkUsage), int(batterySaverMode), int(thermalVote), signalEnvironment,
                  int(mapsForeground));
}

void QJMapMatcherNetworkUsage::updateWithThermalLevel(int32_t level) {
    QJ_COMMON_LOG(mapMatchingLog(), kPVLogTypeDebug, 2, "QJMM,updateWithThermalLevel,%d", level);
    if (level > highThreshold && thermalLevel <= highThreshold) {
        thermalVote = false;
        allowNetworkUsage = false;
    } else if (level <= lowThreshold && thermalLevel > lowThreshold) {
        thermalVote = true;
    }
    thermalLevel = level;
    applyRule();
    if (thermalVote && mapsForeground)
        allowNetworkUsage = true;
    logState();
}

void QJMapMatcherNetworkUsage::setMapsForeground(bool foreground) {
    if (foreground == mapsForeground)
        return;
    mapsForeground = foreground;
    applyRule();
    if (thermalVote && mapsForeground)
        allowNetworkUsage = true;
    logState();
}

void QJMapMatcherNetworkUsage::setBatterySaverMode(bool enabled) {
    batterySaverMode = enabled;
    applyRule();
    logState();
}

void QJMapMatcherNetworkUsage::setSignalEnvironment(int32_t environment) {
    signalEnvironment = environment;
    applyRule();
    logState();
}
