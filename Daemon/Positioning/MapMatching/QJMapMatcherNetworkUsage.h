#pragma once
// QJMapMatcherNetworkUsage: whether map matching may load map tiles over the network, from the thermal
// level (a vote with hysteresis between two thresholds), battery saver, the signal environment and
// whether a location application is in the foreground. A plain value the location filter controller
// holds and calls on its silo; after each call it passes !allowNetworkUsage to its engines.
#include <cstdint>

struct QJMapMatcherNetworkUsage {
    int32_t thermalLevel = -1;
    int32_t highThreshold = 5; // "MapMatchingNetworkUsageThermalLevelHighThreshold"
    int32_t lowThreshold = 3;  // "MapMatchingNetworkUsageThermalLevelLowThreshold"
    bool thermalVoteToAllow = true;
    bool batterySaverMode = false;
    bool isMapsForeground = false;
    bool allowNetworkUsage = true;
    int32_t signalEnv = 0; // 0 unknown, 1 rural, 2 urban, 3 dense urban, 4 dense urban canyon, 5 marine

    void updateWithThermalLevel(int32_t level);
    // Logs the state also when nothing changed.
    void setMapsForeground(bool foreground);
    void setBatterySaverMode(bool enabled);
    void setSignalEnvironment(int32_t environment);
    // Recomputes allowNetworkUsage from the vote, battery saver, rural signal and the foreground.
    void update();
    void log() const;
};
