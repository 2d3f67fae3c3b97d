#pragma once
// The workout classifiers' result record (tier-2 classifier output and the labeler's labels).
#include <cstdint>

struct QJWorkoutClassifier_Type {
    enum Confidence : int32_t {
        kConfidenceLow = 1,
        kConfidenceHigh = 2,
    };
    struct QJWorkoutClassifierResult {
        double startTime = 0;    // absolute time (s)
        int32_t workoutType = 0; // the motion framework's workout numbering
        int32_t confidence = 0;  // a Confidence (the tier-2 confidence model's answer)
    };
};
