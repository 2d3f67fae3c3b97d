#pragma once
// The navigation math library's batch GNSS smoother (namespace egret): a fixed-interval Rauch-Tung-
// Striebel smoother of earth-centred position and velocity over a window of fixes, with a constant-
// velocity model whose white-acceleration densities are the configuration's process noises
// (docs/Smoothing.md gives every option's meaning). One object per call site, one thread.
#include "Platform/NavMath/EGGnssSample.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace egret {

struct BatchedGNSSDataSmootherConfig {
    bool use_input_vantaged_data_file = false;
    std::string input_vantaged_data_file;
    bool load_batched_data_from_vantaged = false;
    bool use_input_ascii_batched_data_file = false;
    std::string input_ascii_batched_data_file;
    bool save_results_to_disk = false;
    std::string save_results_path;
    bool load_matlab_inputs = false;
    std::string load_matlab_inputs_path;
    std::string temp_writable_path;
    bool use_truth_reference = false;
    std::string truth_reference_filename;
    bool enable_data_editing = false;
    double data_editing_sigma_threshold = 5.0;
    double horizontal_position_process_noise = 0.4;
    double vertical_position_process_noise = 40.0;
    double velocity_sigma_fudge_factor = 1.0;
    double vertical_speed_limit = 50.0;
    double minimum_single_component_speed_standard_deviation = 0.353553390593274;
    double mimimum_driving_speed_that_requires_speed_uncertainty_inflation = 10.0;
    double minimum_driving_speed_standard_deviation = 2.82842712474619;
};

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
