#pragma once
// The vehicle state the workout predictor hands to its stop detector: 2 in a vehicle with the arm
// possibly constrained, 4 connected to a vehicle; other values stop nothing.
#include <cstdint>

struct QJWorkoutPredictorVehicular {
    static constexpr int32_t kInVehicle = 2, kConnectedVehicle = 4;
    int32_t state = 0;
};
