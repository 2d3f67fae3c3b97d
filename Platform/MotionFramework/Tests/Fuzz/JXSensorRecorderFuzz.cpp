// libFuzzer target: the text of a sensor recording, read for both sensors over every time. Every sample
// read is finite and the samples come in time order.
#include "Platform/MotionFramework/JXSensorRecorder.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const double inf = std::numeric_limits<double>::infinity();
    for (auto kind : {JXSensorRecorderKind::Accelerometer, JXSensorRecorderKind::Gyroscope}) {
        const JXSensorRecorderParse parse = JXSensorRecorderParseText(text, kind, -inf, inf);
        double last = -inf;
        for (const auto& s : parse.samples) {
            if (!std::isfinite(s.startTime) || !std::isfinite(s.x) || !std::isfinite(s.y) ||
                !std::isfinite(s.z) || s.startTime < last)
                std::abort();
            last = s.startTime;
        }
    }
    return 0;
}
