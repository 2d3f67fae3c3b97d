#pragma once
// An exercise-minute record of the calorimetry notifier.
struct QJExerciseMinuteData {
    double startTime = 0; // absolute time (s)
};
