#pragma once
// The barometer's factory records in the device registry (the entry whose "name" is "pressure"): the
// temperature-compensation table (QJNonlinearPrtt), the offset record "pressure-offset-calibration"
// ("SPPO": int32 version, the factory-calibrated temperature as int32 1/256 degree at byte 16) and the
// acceleration sensitivity "pressure-accel-sensitivity" (seven int32, the second to fourth x, y, z in
// 16.16 fixed point). Plain functions, any thread.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"

#include <cstddef>
#include <cstdint>

namespace QJPressureInertialCompensation {
struct HWRegType {
    int32_t values[7] = {0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF, 0x0FFFFFFF};
};
static_assert(sizeof(HWRegType) == 28);

// {message type 0, values 2, 3 and 4 / 65536}.
QJPressureBias_Type::PressureInertialFit inertialFit(const HWRegType& record);
} // namespace QJPressureInertialCompensation

namespace QJPressureFactoryData {

constexpr float kDefaultFactoryTemperature = 38.0f;

// The first size bytes of the property of the registry entry named node into out; false (out untouched)
// with the log line of the failure.
bool readRecord(const char* node, const char* property, void* out, size_t size);
template <class T> bool readFactoryData(const char* node, const char* property, T& out) {
    return readRecord(node, property, &out, sizeof out);
}

// The factory-calibrated temperature of an SPPO record: false (temperature untouched) when it holds 3
// bytes or fewer; 38 when shorter than 20 bytes or outside [10, 70]. Other versions than 2 and 5 are only
// logged.
bool parseOffsetRecord(const uint8_t* bytes, size_t length, float& temperature);
// The registry's SPPO record through parseOffsetRecord; a missing one leaves temperature untouched.
void readFactoryTemperature(float& temperature);

} // namespace QJPressureFactoryData
