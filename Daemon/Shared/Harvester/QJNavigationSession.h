#pragma once
// QJNavigationSession: the harvest controller's record of the running navigation session (times in
// absolute seconds, durations in seconds; a start time of -1 means not running). Owned by value by its
// controller; the controller's update handlers fill it.
#include <vector>

class QJHarvestController;

struct QJNavigationSession {
    struct BatteryState {
        double time;
        float level;
        bool charging;
    };

    explicit QJNavigationSession(QJHarvestController& owner) : owner(owner) {}

    // Running from a start time above 0 until the session ends (start time back to -1).
    bool isActive() const { return startTime > 0; }

    QJHarvestController& owner;
    double startTime = -1;
    double duration = 0;
    double automotiveActivityStartTime = -1;
    double automotiveActivityDuration = 0;
    double vehicleConnectedStartTime = -1;
    double isVehicleConnectedDuration = 0;
    double gpsDuration = 0;
    double proactiveGpsStartTime = -1;
    double proactiveGpsDuration = 0;
    bool mapsUsed = false;
    double batteryStateTime = -1;
    float batteryLevel = 0;
    bool charging = false;
    std::vector<BatteryState> batteryStates;
};
