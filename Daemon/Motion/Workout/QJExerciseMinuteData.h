#pragma once
// An exercise-minute record of the calorimetry notifier: its row id in the exercise-minute history (0
// before it is stored), its start and the identifier of the database it was read from.
#include <cstdint>
#include <string>

struct QJExerciseMinuteData {
    int32_t recordId = 0;
    double startTime = 0; // absolute time (s)
    std::string identifier;
};
