#pragma once
// JXExerciseMinuteData: the motion framework's exercise-minute record class as the exercise-minute
// history needs it: how many records one incremental answer holds at most. A record (id, start,
// identifier with their keys) archives to well under 300 bytes, so the calorie records' 400 also fit one
// client packet here.
#include <cstdint>

struct JXExerciseMinuteData {
    static constexpr int32_t maxExerciseMinuteDataEntries = 400;
};
