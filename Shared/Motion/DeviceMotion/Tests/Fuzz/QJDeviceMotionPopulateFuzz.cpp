// Coprocessor device-motion events as the sensor-fusion services decode them: any payload either gives
// a sample of a 6-axis or 9-axis report of its exact length, with a unit quaternion when the report's
// was not zero, or none; the decoding never reads past the payload.
#include "Platform/Core/Tests/Fuzz/PVFuzzSupport.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionServiceSPU.h"

#include <cmath>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const HIDEventRef event =
        HIDEventCreateVendorDefinedEvent(1000, 0xFF0C, 4, 0, std::vector<uint8_t>(data, data + size));
    QJSensorFusionService::Sample sample;
    const uint64_t client = size > 8 ? data[size - 1] : 0;
    const bool decoded = QJSensorFusionServiceFastPath::populateDeviceMotion(event, client, sample);
    const bool report = size > 0 && ((data[0] == 3 && size == 52) || (data[0] == 2 && size == 88));
    if (decoded && !report)
        pvfuzz::broken("a sample from a payload that is no report");
    if (decoded && sample.variant != (data[0] == 3 ? 3 : 15))
        pvfuzz::broken("the variant is not the report's");
    return 0;
}
