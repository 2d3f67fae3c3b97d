/*
 * Converts a location to and from its byte record through one table of offsets, which keeps both
 * directions in step.
 */
#include "Platform/LocationFramework/PVLocation.h"

#include <cstring>

namespace PVLocationFramework {

namespace {
// Copies bytes instead of casting the pointer, because offsets such as 4 and 12 aren't multiples
// of 8 and a double may need that alignment.
double readDouble(const uint8_t* record, size_t offset) {
    double value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}
void writeDouble(uint8_t* record, size_t offset, double value) {
    std::memcpy(record + offset, &value, sizeof value);
}

struct Field {
    size_t offset;
    double Location::*member;
};
// Each entry covers 8 bytes. Bytes 0-3, 52-59, 68-75 and 84-139 belong to no entry: ignored when
// reading, 0 when writing.
constexpr Field kFields[] = {
    {4, &Location::latitude},  {12, &Location::longitude},        {20, &Location::horizontalAccuracy},
    {28, &Location::altitude}, {36, &Location::verticalAccuracy}, {44, &Location::speed},
    {60, &Location::course},   {76, &Location::timestamp}};
} // namespace

Location Location::fromRecord(const uint8_t* record, size_t length) {
    Location l;
    if (!record || length < kRecordSize)
        return l;
    for (const Field& f : kFields)
        l.*f.member = readDouble(record, f.offset);
    return l;
}

std::vector<uint8_t> Location::toRecord() const {
    std::vector<uint8_t> record(kRecordSize, 0);
    for (const Field& f : kFields)
        writeDouble(record.data(), f.offset, this->*f.member);
    return record;
}

} // namespace PVLocationFramework
