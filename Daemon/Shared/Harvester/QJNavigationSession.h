#pragma once
// QJNavigationSession: the harvest controller's record of the running navigation session, from the first
// of automotive activity or a vehicle connection until both have ended, with how long GNSS ran meanwhile
// and the battery states seen; one metric per session (times in absolute seconds, durations in seconds; a
// start time of -1 means not running). Owned by value by its controller, which drives it on its silo.
#include <vector>

#include "Daemon/Shared/Harvester/Common/QJHarvestInterfaces.h"

struct QJNavigationSession {
    struct BatteryState {
        double time;
        float level;
        bool charging;
    };
    // Two battery states with the same charging flag closer than this count once.
    static constexpr double kBatteryStateInterval = 300;

    explicit QJNavigationSession(QJHarvestSystemInterface::Controller& owner) : owner(owner) {}

    // Running from a start time above 0 until the session ends (start time back to -1).
    bool isActive() const { return startTime > 0; }

    void startAutomotiveActivity();
    void stopAutomotiveActivity();
    void startVehicleConnected();
    void stopVehicleConnected();
    void addGpsDuration(double seconds);
    void onGpsRegistered();
    void onGpsUnregistered();
    void setMapsUsed() { mapsUsed = true; }
    void addBatteryState(bool isCharging, float level);

    QJHarvestSystemInterface::Controller& owner;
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
    // The last battery notification (time -1: none yet), kept between sessions.
    double batteryStateTime = -1;
    float batteryLevel = 0;
    bool charging = false;
    std::vector<BatteryState> batteryStates;

private:
    void start();
    void stop();
    void appendKnownBatteryState(double now);
};
