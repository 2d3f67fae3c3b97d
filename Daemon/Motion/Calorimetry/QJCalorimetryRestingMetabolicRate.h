#pragma once
// The resting metabolic rate of the calorimetry, in kilocalories per kilogram of body weight per hour,
// from the body metrics (gender, height, weight, age, condition) and the activity code of the interval:
// capped, and for activity codes from 3 on held to a floor.
#include <cstdint>

struct QJBodyMetrics;

float QJCalorimetryRestingMetabolicRate(const QJBodyMetrics& bodyMetrics, uint32_t activity);
