#pragma once
// The navigation math library's batch GNSS smoother (namespace egret): a fixed-interval Rauch-Tung-
// Striebel smoother of earth-centred position and velocity over a window of fixes, with a constant-
// velocity model whose white-acceleration densities are the configuration's process noises
// (docs/Smoothing.md gives every option's meaning). One object per call site, one thread.
#include "Platform/NavMath/EGBatchedGNSSDataSmootherConfig.h"
#include "Platform/NavMath/EGGnssSample.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace egret {

class BatchedGNSSDataSmoother {
public:
    using State = std::array<double, 6>;       // x, y, z (m), vx, vy, vz (m/s), earth-centred
    using Covariance = std::array<double, 36>; // row-major, position block first

    void Configure(const BatchedGNSSDataSmootherConfig& config) { fConfig = config; }
    const BatchedGNSSDataSmootherConfig& config() const { return fConfig; }

    // 0 and health 0 on success, with one output per point in the points' order. Health 1: a covariance
    // lost positive definiteness; result -1: no points or an unusable coordinate.
    int Run(const stGPSsa* points, std::size_t count, int& health, std::vector<double>& unused,
            std::vector<double>& timeOfWeekSeconds, std::vector<int>& weeks, std::vector<State>& states,
            std::vector<Covariance>& covariances, std::size_t& accepted, std::vector<int>& flags);

    // The smoothed and the forward-only positions of the last successful Run (the filter's own check).
    const std::vector<State>& lastFilteredStates() const { return fFiltered; }

private:
    BatchedGNSSDataSmootherConfig fConfig;
    std::vector<State> fFiltered;
};

} // namespace egret
