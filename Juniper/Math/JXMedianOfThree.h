#pragma once
// The median of three floats without sorting: max(min(a, b), min(max(a, b), c)).
#include <algorithm>

inline float medianOfThree(float a, float b, float c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}
