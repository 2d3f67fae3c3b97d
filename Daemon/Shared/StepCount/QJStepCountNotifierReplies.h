#pragma once
// The value answers of the step-count notifier's protocol.
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Platform/Core/PVArray.h"
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <cstdint>
#include <vector>

struct QJStepCountQueryAnswer {
    QJStepDistance distance;
    double start = 0; // as used: moved later to the oldest record
    double stop = 0;
};

struct QJPedometerDataAnswer {
    int32_t result = 0;
    std::vector<QJStepCountEntry> records;
};
