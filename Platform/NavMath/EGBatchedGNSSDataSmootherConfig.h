#pragma once
// egret::BatchedGNSSDataSmootherConfig: the batch GNSS smoother's options (docs/Smoothing.md gives their
// meaning) with their construction defaults, and `load`, which reads them from the configuration text
// with the fallbacks of an absent or unreadable option. The path options are only stored: nothing in the
// daemon opens a file through them.
#include "Platform/NavMath/EGConfigLoader.h"

namespace egret {

struct BatchedGNSSDataSmootherConfig : public ConfigLoader<256u> {
    // Reads every option from text(); false (with a log line naming it) when a required one is missing.
    // Options read before the failure keep their new values.
    bool load() override;

    bool use_input_vantaged_data_file = false;
    char input_vantaged_data_file[256] = {};
    bool load_batched_data_from_vantaged = false;
    bool use_input_ascii_batched_data_file = false;
    char input_ascii_batched_data_file[256] = {};
    bool save_results_to_disk = false;
    char save_results_path[256] = {};
    bool load_matlab_inputs = false;
    char load_matlab_inputs_path[256] = {};
    char temp_writable_path[256] = {};
    bool use_truth_reference = false;
    char truth_reference_filename[256] = {};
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

} // namespace egret
