#pragma once
// The routine monitor's records beside its visits (QJSignificantVisit): a location of interest (type 0
// home, 1 work, others, and its identifier) and the location a query is made for.
#include <cstdint>
#include <string>
#include <vector>

struct QJRoutineLocationOfInterest {
    int32_t type = -1;
    double latitude = 0;
    double longitude = 0;
    std::string identifier; // UUID text; empty when the monitor gives none
};

struct QJRoutineLocation {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    double timestamp = 0;
};

using QJRoutineLocationsOfInterest = std::vector<QJRoutineLocationOfInterest>;
