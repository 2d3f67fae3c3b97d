#pragma once
// What the motion sync store ("QJMotionSyncStore") answers of the calibrations received from the paired
// device: the table's bins and the date of their last update, each absent while the store holds no copy.
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <optional>
#include <vector>

struct QJRemotePedometerCalibration {
    std::optional<double> lastUpdate; // absolute time, s
    std::optional<std::vector<JXPedometerBin>> bins;
};
