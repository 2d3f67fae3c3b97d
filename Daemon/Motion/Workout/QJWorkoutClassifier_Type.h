#pragma once
// The workout classifiers' result record (tier-2 classifier output and the labeler's labels).
#include <cstdint>

struct QJWorkoutClassifier_Type {
    struct QJWorkoutClassifierResult {
        double startTime = 0;    // absolute time (s)
        int32_t workoutType = 0; // the motion framework's workout numbering
        int32_t secondary = 0;   // the secondary model's answer
    };
};
