#pragma once
// The motion framework's pedometer-data class as far as the daemon needs it now: the most records one
// record-query reply may carry.
#include <cstdint>

namespace JXPedometerData {
// A reply travels as one client packet (limit 128 KiB = 131072 bytes). One archived record is a keyed
// archive of about twenty numeric fields and a 36-character identifier: under 300 bytes with its keys. 400
// records are then at most 120,000 bytes, which leaves room for the reply's own envelope.
constexpr int32_t maxPedometerEntries = 400;
} // namespace JXPedometerData
