#pragma once
// The routine monitor's records beside its visits (QJSignificantVisit): a location of interest (type 0
// home, 1 work, others, its identifier, uncertainty and visit count), a location of interest as the routine service learned it
// (with its uncertainty, how its type was decided and the confidence), and the location a query is made
// for.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QJRoutineLocationOfInterest {
    int32_t type = -1;
    double latitude = 0;
    double longitude = 0;
    std::string identifier; // UUID text; empty when the monitor gives none
    double uncertainty = 0; // metres
    size_t visitCount = 0;  // visits the routine service has seen there
};

struct QJRoutineLocation {
    double latitude = 0;
    double longitude = 0;
    double horizontalAccuracy = -1;
    double timestamp = 0;
};

using QJRoutineLocationsOfInterest = std::vector<QJRoutineLocationOfInterest>;
// The location of interest at a location; nullopt when there is none (or no routine manager).
using QJRoutineLocationOfInterestAt = std::optional<QJRoutineLocationOfInterest>;

struct QJRoutineLearnedLocationOfInterest {
    double latitude = 0;    // degrees
    double longitude = 0;   // degrees
    double uncertainty = 0; // metres
    int32_t type = -1;      // 0 home, 1 work, others
    int32_t typeSource = 0; // how the type was decided (the routine service's own codes)
    double confidence = 0;  // 0 to 1
};

// nullopt: no routine manager is available to answer.
using QJRoutineLearnedLocationsOfInterest = std::optional<std::vector<QJRoutineLearnedLocationOfInterest>>;
