#pragma once
// The factory gyro temperature table ("GYTT") that seeds the gyro calibration database: a little-endian
// byte string, a uint16 version (must be 2) at byte 0, then records of four int16 values each
// (temperature, bias x, y, z) in units of 1/256. Rules the reader follows: nothing is read past the
// data; trailing bytes that do not make a whole 8-byte record are ignored; a record of four zeros is
// skipped (a zero temperature with any bias is kept); a missing value, a value that is not data, data
// shorter than 2 bytes or another version give no records, with an error line. Any thread.
#include "Platform/Core/PVType.h"
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

using QJGyroFactoryRecords = std::vector<std::pair<float, QJMotionTypeRotationRate>>;

namespace QJGyroFactoryTable {

constexpr uint16_t kVersion = 2;
constexpr size_t kRecordSize = 8;

// Appends the records of a table value (the "GYTTOverride" setting or the registry's property) in table
// order; false when the value gave no table.
bool parse(const PVTypeRef& value, QJGyroFactoryRecords& out);
bool parse(const uint8_t* bytes, size_t length, QJGyroFactoryRecords& out);

// The table to use: override when given, else the "gyro-temp-table" property of the registry entry whose
// "name" is "gyro" (the device profile's).
bool read(const PVTypeRef& override, QJGyroFactoryRecords& out);

} // namespace QJGyroFactoryTable
