// The smoother configuration's text reader over arbitrary text: every option read stays terminated
// within its field, and load never reads past the text.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Platform/NavMath/EGBatchedGNSSDataSmootherConfig.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    egret::BatchedGNSSDataSmootherConfig config;
    config.setText(std::string(reinterpret_cast<const char*>(data), size));
    config.load();
    for (const char* field :
         {config.input_vantaged_data_file, config.input_ascii_batched_data_file, config.save_results_path,
          config.load_matlab_inputs_path, config.temp_writable_path, config.truth_reference_filename})
        if (strnlen(field, 256) == 256)
            pvfuzz::broken("a path option is not terminated");
    char out[256];
    config.readOption(out, "temp_writable_path", "");
    if (strnlen(out, 256) == 256)
        pvfuzz::broken("an option value is not terminated");
    return 0;
}
