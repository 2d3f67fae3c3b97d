#pragma once
// The barometer's factory temperature-compensation table ("temp-compensation-table", 222 bytes: 111
// little-endian 16-bit words) and its linear fit. Word 1: base pressure (unsigned, 1/256 kPa); word 2: the
// first temperature and word 3 the step (unsigned, 1/256 degree); words 10 to 109: 100 signed offsets
// (1/64 Pa, -32768 for none). Point i lies at first + i * step with base * 1000 + offset_i Pa; points above
// 60 degrees and points without value are left out. Plain functions, any thread.
#include "Daemon/Motion/SensorCalibration/QJCalibrationNotifiers_Type.h"

#include <cstddef>
#include <cstdint>

namespace QJNonlinearPrtt {

struct Syscfg {
    uint8_t bytes[222] = {};
};
static_assert(sizeof(Syscfg) == 222);

constexpr float kMaximumTemperature = 60.0f;

// Message type 14, slope = the median of the pairwise slopes of the kept points (Pa per degree; pairs of
// equal temperature are skipped, 0 when no pair remains), offset = slope * referenceTemperature, maximum
// temperature 60.
QJPressureBias_Type::PressureBiasFit computeBiasFit(const Syscfg& table, float referenceTemperature);

} // namespace QJNonlinearPrtt
