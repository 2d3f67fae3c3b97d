#pragma once
// The routine monitor's records as the motion-state service reads them: a visit (arrival and departure
// dates, absent when 0 or less), a location of interest (type 0 home, 1 work, others) and the platform
// location object a query is made for.
#include <cstdint>
#include <string>
#include <vector>

struct QJRoutineVisit {
    double arrivalDate = 0;
    double departureDate = 0;
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    bool hasArrivalDate() const { return arrivalDate > 0; }
    bool hasDepartureDate() const { return departureDate > 0; }
};

struct QJRoutineLocationOfInterest {
    int32_t type = -1;
    double latitude = 0;
    double longitude = 0;
};

struct QJRoutineLocation {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    double timestamp = 0;
};

using QJRoutineLocationsOfInterest = std::vector<QJRoutineLocationOfInterest>;
