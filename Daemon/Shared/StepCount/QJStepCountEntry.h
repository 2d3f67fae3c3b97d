#pragma once
// The step-count record of the step-count service (notification 0 of "QJStepCountNotifier").
#include <cstdint>
#include <string>

struct QJStepCountEntry {
    double timestamp = 0;
    double startTime = 0; // absolute time (s)
    double firstStepTime = 0;
    uint32_t count = 0;
    double distance = 0;
    double rawDistance = 0;
    uint32_t floorsAscended = 0;
    uint32_t floorsDescended = 0;
    double pace = 0;
    double cadence = 0;
    double activeTime = 0;
    int32_t recordId = 0;
    std::string sourceId; // UUID string
    uint8_t isOdometerDistance = 0;
    uint8_t isOdometerPace = 0;
    double paceCopy = 0;
    double paceLowerBound = 0;
    double paceUpperBound = 0;
    int32_t pushCount = 0;
    int32_t workoutType = 0;
    uint8_t armConstrainedState = 0;
    uint32_t elevationAscended = 0;
    uint32_t elevationDescended = 0;
    uint8_t distanceSource = 0;
};
