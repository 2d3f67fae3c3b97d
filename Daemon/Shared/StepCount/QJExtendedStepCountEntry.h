#pragma once
// One step-count update as the step-distance estimator leaves it (notification 1 of
// "QJStepCountNotifier").
#include <cstdint>

struct QJExtendedStepCountEntry {
    double startTime = 0;   // the update's time stamp, absolute (s)
    uint32_t count = 0;     // cumulative steps
    double rawDistance = 0; // of the update, m
    double cadence = 0;     // current, steps per second
    bool isArmConstrained = false;
    double rawPace = 0; // current, seconds per metre
    uint32_t incrementalSteps = 0;
    double activeTime = 0; // of the update, s
    double firstStepTime = 0;
    double lastStepTime = 0;
    double odometerSpeed = 0;
};
