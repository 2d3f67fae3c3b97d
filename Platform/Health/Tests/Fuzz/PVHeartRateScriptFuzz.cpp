// Fuzz target of the simulated heart-rate script reader: every line of the input through
// pvsim::HeartRate::parseScriptLine. A line read has a time within 0..1e6 s and either a sample with
// finite values, an error, or neither (no data).
#include "Platform/Health/PVHeartRateManager.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos)
            end = text.size();
        pvsim::HeartRate::ScriptSample sample;
        std::string why;
        if (pvsim::HeartRate::parseScriptLine(text.substr(begin, end - begin), sample, why)) {
            if (!(sample.at >= 0 && sample.at <= 1e6) || (sample.data && sample.error))
                std::abort();
            if (sample.data && (!std::isfinite(sample.data->heartRate) || !std::isfinite(sample.data->confidence)))
                std::abort();
        } else if (why.empty()) {
            std::abort();
        }
        begin = end + 1;
    }
    return 0;
}
