// Fuzz target of the sensor-trace parser: any bytes are refused or read whole, never half-read, and what
// is read keeps the trace's rules.
#include "Platform/HID/PVHIDTrace.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    pvsim::HID::TraceParseResult result = pvsim::HID::parseTrace(text);
    if (!result.ok() && (!result.trace.samples.empty() || !result.trace.sensors.empty()))
        std::abort();
    double last = 0;
    for (const auto& sample : result.trace.samples) {
        if (sample.offset < last || sample.sensor >= result.trace.sensors.size() ||
            sample.values.size() > pvsim::HID::kTraceMaxValues)
            std::abort();
        // A sample is values or a vendor-defined payload of a sensor of that event type, never both.
        if (sample.values.empty() == sample.payload.empty() ||
            sample.payload.size() > pvsim::HID::kTraceMaxPayloadBytes ||
            (!sample.payload.empty() &&
             result.trace.sensors[sample.sensor].eventType != pvsim::HID::kTraceVendorEventType))
            std::abort();
        for (double value : sample.values)
            if (!std::isfinite(value))
                std::abort();
        last = sample.offset;
    }
    return 0;
}
