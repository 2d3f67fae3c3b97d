/*
 * Fills the smoother's options from text already held by the ConfigLoader base. load does not read
 * the file itself, so loadFile or setText has to come first. Switches are read before the paths
 * that depend on them, and numeric tuning comes last. The first missing required option ends the
 * load, leaving later options at their previous values.
 */
#include "Platform/NavMath/EGBatchedGNSSDataSmootherConfig.h"

#include "Platform/Log/PVLog.h"

#include <charconv>
#include <cstring>

namespace egret {
namespace {

// The log handle is created on first use and then kept for the life of the process.
PVLogRef smootherLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

// A value counts only when the whole text converts.
bool toDouble(const char* text, double& out) {
    const char* end = text + std::strlen(text);
    double value = 0;
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || ptr != end || ptr == text)
        return false;
    out = value;
    return true;
}

// Matching is exact and case-sensitive; for other text such as "True" out keeps the caller's
// value.
bool toBool(const char* text, bool& out) {
    if (!std::strcmp(text, "true") || !std::strcmp(text, "1")) {
        out = true;
        return true;
    }
    if (!std::strcmp(text, "false") || !std::strcmp(text, "0")) {
        out = false;
        return true;
    }
    return false;
}

} // namespace

bool BatchedGNSSDataSmootherConfig::load() {
    char value[256];
    auto readBool = [&](const char* name, bool& field) {
        // Set first, so an absent or unrecognised value ends as false, whatever the field held
        // before.
        field = false;
        if (readOption(value, name, "false"))
            toBool(value, field);
    };
    // Absent: the fallback; present but not a number: the fallback too.
    auto readDouble = [&](const char* name, double& field, double fallback) {
        field = fallback;
        if (readOption(value, name, ""))
            toDouble(value, field);
    };
    // A required path fails only when its line is absent; a line with an empty value counts as
    // present. The copy relies on value and field both being 256 bytes.
    auto readPath = [&](const char* name, char(&field)[256], bool required, const char* message) {
        if (readOption(value, name, "")) {
            std::memcpy(field, value, sizeof value);
            return true;
        }
        field[0] = '\0';
        if (required)
            PVLOG_WITH_TYPE(smootherLog(), kPVLogTypeError, "%{public}s", message);
        return !required;
    };

    readBool("use_input_vantaged_data_file", use_input_vantaged_data_file);
    // The switch read just above decides whether this path is required, so the two reads must stay
    // in this order.
    if (!readPath("input_vantaged_data_file", input_vantaged_data_file, use_input_vantaged_data_file,
                  "Invalid input_vantaged_batched_data_file"))
        return false;
    readBool("load_batched_data_from_vantaged", load_batched_data_from_vantaged);
    readBool("use_input_ascii_batched_data_file", use_input_ascii_batched_data_file);
    if (!readPath("input_ascii_batched_data_file", input_ascii_batched_data_file,
                  use_input_ascii_batched_data_file, "Invalid input_ascii_batched_data_file"))
        return false;
    readBool("save_results_to_disk", save_results_to_disk);
    if (!readPath("save_results_path", save_results_path, save_results_to_disk, "Invalid save_results_path"))
        return false;
    readBool("load_matlab_inputs", load_matlab_inputs);
    if (!readPath("load_matlab_inputs_path", load_matlab_inputs_path, load_matlab_inputs,
                  "Invalid load_matlab_inputs_path"))
        return false;
    // Required regardless of the switches: without it, load stops before the numeric options.
    if (!readPath("temp_writable_path", temp_writable_path, true, "Invalid temp_writable_path"))
        return false;
    readBool("use_truth_reference", use_truth_reference);
    if (!readPath("truth_reference_filename", truth_reference_filename, use_truth_reference,
                  "Invalid truth_reference_filename"))
        return false;
    readBool("enable_data_editing", enable_data_editing);
    // With editing off the threshold keeps its previous value. With it on, the number is
    // mandatory, and a malformed one fails the load instead of falling back quietly.
    if (enable_data_editing) {
        data_editing_sigma_threshold = 3.0;
        if (!readOption(value, "data_editing_sigma_threshold", "") ||
            !toDouble(value, data_editing_sigma_threshold)) {
            data_editing_sigma_threshold = 3.0;
            PVLOG_WITH_TYPE(smootherLog(), kPVLogTypeError, "Invalid data_editing_sigma_threshold");
            return false;
        }
    }
    // These fallbacks can differ from the construction defaults: horizontal noise is 0.4 in a
    // fresh object but 1.0 after loading a text without the option, and vertical noise goes from
    // 40.0 to 0.1.
    readDouble("horizontal_position_process_noise", horizontal_position_process_noise, 1.0);
    readDouble("vertical_position_process_noise", vertical_position_process_noise, 0.1);
    readDouble("velocity_sigma_fudge_factor", velocity_sigma_fudge_factor, 1.0);
    readDouble("vertical_speed_limit", vertical_speed_limit, 50.0);
    readDouble("minimum_single_component_speed_standard_deviation",
               minimum_single_component_speed_standard_deviation, 0.353553390593274);
    readDouble("mimimum_driving_speed_that_requires_speed_uncertainty_inflation",
               mimimum_driving_speed_that_requires_speed_uncertainty_inflation, 10.0);
    readDouble("minimum_driving_speed_standard_deviation", minimum_driving_speed_standard_deviation,
               2.82842712474619);
    return true;
}

} // namespace egret
