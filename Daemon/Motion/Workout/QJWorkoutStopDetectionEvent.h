#pragma once
// QJWorkoutStopDetectionEvent: what a stop model answers each epoch and what the stop detector reports. A
// reason of 0 is no stop and carries the largest finite double as its time; any other reason is a stop
// with the time the workout is taken to have ended (absolute seconds). Plain value.
#include <cfloat>
#include <cstdint>

struct QJWorkoutStopDetectionEvent {
    // The stop reasons this system produces (6 is not used).
    enum Reason : int32_t {
        kNoStop = 0,
        kModelStop = 1,        // a model's own stop (machines, outdoor cycling, swimming)
        kWalkingStop = 2,      // step cadence (pedestrian) or steps in a yoga workout
        kOffWrist = 3,         // off the wrist for more than 60 s
        kCharging = 4,         // charger connected
        kHeartRate = 5,        // low heart-rate exertion
        kNoLabel = 7,          // no usable workout label
        kConnectedVehicle = 8, // connected to a vehicle
        kVehicleSpeed = 9,     // GPS speed of a vehicle in a pedestrian workout
        kGeoFence = 10,        // left the workout geofence
        kConstrainedArm = 11,  // arm constrained at vehicle speed
        kHeadingBackstop = 12, // heading and exertion backstop of the cycle and stair models
    };

    int32_t reason = kNoStop;
    double timestamp = DBL_MAX;

    static QJWorkoutStopDetectionEvent none() { return {}; }
    static QJWorkoutStopDetectionEvent stop(int32_t reason, double timestamp) { return {reason, timestamp}; }
    bool isStop() const { return reason != kNoStop; }
};
