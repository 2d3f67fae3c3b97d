#pragma once
// What the motion calibration sync store ("QJMotionSyncStore") answers of the paired device's copy of a
// pedometer table: its bins and the date of the record's last change, each absent without a copy; and the
// blocks other services run with the working store on its silo.
#include "Platform/Core/PVType.h"
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <functional>
#include <optional>
#include <vector>

class QJMotionSyncStore;

struct QJRemotePedometerCalibration {
    std::optional<double> lastUpdate; // absolute time, s
    std::optional<std::vector<JXPedometerBin>> bins;
};

using QJMotionSyncStoreBlock = std::function<void(QJMotionSyncStore&)>;
// A block whose result the reply of doAsyncOnMotionSyncStoreWithReply carries (null without a store).
using QJMotionSyncStoreResultBlock = std::function<PVTypeRef(QJMotionSyncStore&)>;
