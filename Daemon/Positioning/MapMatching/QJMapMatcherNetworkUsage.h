#pragma once
// QJMapMatcherNetworkUsage: whether map matching may use the network, from the thermal level (with
// hysteresis between two thresholds), battery saver mode, the signal environment and whether the maps
// application is in the foreground. A plain record; its owner sets the initial values and calls it on its
// own silo.
#include <cstdint>

struct QJMapMatcherNetworkUsage {
    int32_t thermalLevel = -1;
    int32_t highThreshold = 5;
    int32_t lowThreshold = 3;
    bool thermalVote = true;
    bool batterySaverMode = false;
    bool mapsForeground = false;
    bool allowNetworkUsage = true;
    int32_t signalEnvironment = 0;

    void updateWithThermalLevel(int32_t level);
    void setMapsForeground(bool foreground);
    void setBatterySaverMode(bool enabled);
    void setSignalEnvironment(int32_t environment);

private:
    void applyRule();
    void logState() const;
};
