/*
 * Starts from the least-squares slope and refits it round by round, weighting each pair by the
 * inverse of its distance from the current line.
 */
#include "Daemon/Positioning/Cell/QJRobustRatio.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr float kFloor = 0.0001f;
}

float QJRobustRatio(const std::vector<std::pair<float, float>>& xy, int rounds) {
    float sxy = 0, sxx = 0;
    for (const auto& [x, y] : xy) {
        sxy += x * y;
        sxx += x * x;
    }
    float slope = sxy / std::max(sxx, kFloor);
    for (int round = 0; round < std::max(rounds, 1); ++round) {
        float swxy = 0, swxx = 0;
        for (const auto& [x, y] : xy) {
            // A residual of 2 weighs 0.5; the floor caps an exact fit at about 10000 where it
            // would divide by zero.
            const float w = 1.0f / std::max(std::fabs(y - slope * x), kFloor);
            swxy += w * x * y;
            swxx += w * x * x;
        }
        slope = swxy / std::max(swxx, kFloor);
    }
    return slope;
}
