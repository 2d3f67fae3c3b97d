#pragma once
// The watch's barometer summary that the mediator hands to the workout predictor (from the
// coprocessor's watch-elevation record).
#include <cstdint>

struct QJWorkoutPredictorWatchPressure {
    double startTime = 0; // absolute time (s)
    uint16_t status = 0;  // bit 12: failure state
    float averagePressure = 0;

    bool failureState() const { return (status & 0x1000) != 0; }
};
