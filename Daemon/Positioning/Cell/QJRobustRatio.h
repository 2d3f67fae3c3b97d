#pragma once
// QJRobustRatio: the least-absolute-deviation slope of y on x through the origin over (x, y) pairs, found
// by reweighted least squares from the least-squares slope. A single outlier barely moves it, where it
// would pull the least-squares slope. Float arithmetic; no state; any thread.
#include <cstddef>
#include <utility>
#include <vector>

// rounds: at least 1 (0 counts as 1). Without pairs (or with x all 0) the slope is 0.
float QJRobustRatio(const std::vector<std::pair<float, float>>& xy, int rounds = 30);
