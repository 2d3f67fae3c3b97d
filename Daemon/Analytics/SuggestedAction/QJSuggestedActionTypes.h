#pragma once
// The suggested-action manager's records: a predicted application as its clients receive it (the routine
// monitor relays them to the routine daemon), a location of interest as the manager reads the routine
// monitor's answer, and a tile's application recommendation as the tiles server answers it.
#include "Daemon/Shared/Context/QJRoutineMonitorTypes.h"
#include "Daemon/Shared/Tiles/QJTilesManagerServerTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QJPredictedApplication {
    std::string title;
    std::string developer;
    uint64_t storeItemIdentifier = 0;
    std::string bundleIdentifier;
    std::vector<uint8_t> icon;
    int32_t installationState = 0;             // 2: installed
    std::optional<QJRoutineLocation> location; // where the prediction was made; none for a beacon's
    double distance = -1;                      // metres; -1 unknown
    double startDate = 0;                      // absolute time
    std::optional<double> endDate;
    double confidence = 0;
};
using QJPredictedApplications = std::vector<QJPredictedApplication>;

// A place the routine service learned, with what the manager needs to tell whether the device is at it.
struct QJSuggestedActionPlace {
    double latitude = 0;
    double longitude = 0;
    double uncertainty = 0; // metres
    int32_t type = -1;      // -1 untyped
    size_t visitCount = 0;
};
using QJSuggestedActionPlaces = std::vector<QJSuggestedActionPlace>;
