#pragma once
// The turn detector's summary of how the wrist turns, as the workout predictor buffers it.
#include <cstdint>

struct QJWorkoutPredictorTurnDetector {
    struct Turn {
        double time = 0; // absolute time (s)
        float crownHeadingStdDev = 0;
        float crownHeading = 0;
        float crownHeadingNetChange = 0;
        float crownHeadingTotalChange = 0;
    };
};
