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
        // The tier-2 classifier's results carry a Confidence (its confidence model's answer, 1 low, 2
        // high); the labeler's labels carry 1 confident, 0 not. Nothing reads the former; the predictor
        // reads only the labels'.
        int32_t confidence = 0;
    };
};
