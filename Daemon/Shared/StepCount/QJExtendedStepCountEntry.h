#pragma once
// One step-count update as the step-distance estimator leaves it (notification 1 of
// "QJStepCountNotifier"): the epoch's time, the entry with its distance and pace filled in, and what the
// estimator derived for the fusion.
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"

#include <cstdint>

struct QJExtendedStepCountEntry {
    double startTime = 0; // the epoch's time: the entry's start, absolute (s)
    QJStepCountEntry entry;
    double totalCalibratedDistance = 0; // m
    double rawPace = 0;                 // the entry's raw pace, s/m
    uint32_t incrementalSteps = 0;
    double activeTimeDelta = 0; // s
    double firstStepTime = 0;
    double lastStepTime = 0;
    double odometerSpeed = -1; // m/s; the fusion fills it
    bool rawPaceJump = false;
    double calibratedDistanceDelta = 0; // m
};
