#pragma once
// The user's body metrics as the calorimetry publishes them (its notification 2) and the motion models
// read them. A plain record, copied by value; each holder starts from the values below unless it names
// its own defaults (the heart-rate notifier's and the mediator's: 1.7 m, 68.03 kg, 65 to 180 bpm).
#include <cstdint>

struct QJBodyMetrics {
    uint32_t gender = 0;
    float heightM = 0;
    float weightKg = 0;
    float vo2max = 0; // METs
    float age = 30;   // years
    float hrmin = 65; // beats per minute
    float hrmax = 0;
    float hronset = 65;
    float pal = 0; // physical activity level
    uint32_t condition = 0;
    float runningVo2max = 0; // METs
};
