#pragma once
// Stand-in for the metrics subsystem's elevation aggregator, until that subsystem comes: a collector that
// keeps what it is fed (the health-data-submission flag, the coprocessor's flight data, the mediator's
// workout events and the companion notifier's paired-device connection) so that the feeds can be checked. It
// exists only with a barometer. Any thread.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"

#include <cstdint>
#include <mutex>
#include <vector>

class QJElevationMTXAggregator {
public:
    struct FlightData {
        uint16_t flags = 0;
        uint8_t state = 0;
        uint32_t activitySession = 0;
        float pressureAmplitude = 0;
        double wallTime = 0; // absolute seconds
    };

    // The process's one collector when the device has a barometer, else null.
    static QJElevationMTXAggregator* instance(bool hasBarometer);

    void setHealthDataSubmissionAllowed(bool allowed);
    bool healthDataSubmissionAllowed() const;
    void addFlightData(const FlightData& data);
    void addWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    // The paired device's connection and whether its model is a listed one.
    void updateCompanionConnection(bool connected, bool listedModel);
    bool companionConnected() const;
    bool companionListedModel() const;
    // What it was fed since the last take (and forgets it).
    std::vector<FlightData> takeFlightData();
    std::vector<QJMotionStateMediator_Type::WorkoutEvent> takeWorkoutEvents();

private:
    mutable std::mutex fLock;
    bool fHealthDataSubmissionAllowed = false;
    bool fCompanionConnected = false, fCompanionListedModel = false;
    std::vector<FlightData> fFlightData;
    std::vector<QJMotionStateMediator_Type::WorkoutEvent> fWorkoutEvents;
};
