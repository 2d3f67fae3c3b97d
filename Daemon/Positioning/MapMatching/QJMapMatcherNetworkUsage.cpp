/*
 * Decides whether map tiles may be fetched over the network. The setters store an input, let
 * update() derive the answer from the whole state and log it, with the thermal vote able to veto
 * everything else. The order of calls matters, since update() leaves the earlier answer alone in
 * one case.
 */
#include "Daemon/Positioning/MapMatching/QJMapMatcherNetworkUsage.h"

#include "Daemon/Positioning/MapMatching/QJMapMatchingLog.h"

namespace {

// In the countryside tiles are few and far between: matching there need not fetch them.
constexpr int32_t kRuralSignalEnvironment = 1;

} // namespace

// The foreground branch is reached only with battery saver on or rural signal, so one of them
// alone permits loading and both together refuse it. Rural signal alone in the background changes
// nothing.
void QJMapMatcherNetworkUsage::update() {
    bool rural = signalEnv == kRuralSignalEnvironment;
    if (!thermalVoteToAllow)
        allowNetworkUsage = false;
    else if (!batterySaverMode && !rural)
        allowNetworkUsage = true;
    else if (isMapsForeground)
        allowNetworkUsage = !(batterySaverMode && rural);
    else if (batterySaverMode)
        allowNetworkUsage = false;
    // otherwise the previous answer stands
}

void QJMapMatcherNetworkUsage::log() const {
    QJ_COMMON_LOG(qjMapMatchingPositionLog(), kPVLogTypeDebug, 2,
                  "QJMM,AllowNetworkUsage,%d,batterySaverMode,%d,thermalVoteToAllow,%d,signalEnv,%d,"
                  "isMapsForeground,%d",
                  int(allowNetworkUsage), int(batterySaverMode), int(thermalVoteToAllow), signalEnv,
                  int(isMapsForeground));
}

void QJMapMatcherNetworkUsage::updateWithThermalLevel(int32_t level) {
    QJ_COMMON_LOG(qjMapMatchingPositionLog(), kPVLogTypeDebug, 2, "QJMM,updateWithThermalLevel,%d", level);
    // Only crossings move the vote: with thresholds 5 and 3, levels 2, 6, 4, 3 give allow, refuse,
    // refuse, allow. The tests need the old thermalLevel, so it is replaced after them.
    if (level > highThreshold && thermalLevel <= highThreshold) {
        thermalVoteToAllow = false;
        allowNetworkUsage = false;
    } else if (level <= lowThreshold && thermalLevel > lowThreshold) {
        thermalVoteToAllow = true;
    }
    thermalLevel = level;
    update();
    // Lifts the refusal update() gives in the foreground when battery saver and rural signal
    // coincide.
    if (thermalVoteToAllow && isMapsForeground)
        allowNetworkUsage = true;
    log();
}

void QJMapMatcherNetworkUsage::setMapsForeground(bool foreground) {
    if (foreground != isMapsForeground) {
        isMapsForeground = foreground;
        update();
        if (isMapsForeground && thermalVoteToAllow)
            allowNetworkUsage = true;
    }
    log();
}

void QJMapMatcherNetworkUsage::setBatterySaverMode(bool enabled) {
    batterySaverMode = enabled;
    update();
    log();
}

void QJMapMatcherNetworkUsage::setSignalEnvironment(int32_t environment) {
    signalEnv = environment;
    update();
    log();
}
