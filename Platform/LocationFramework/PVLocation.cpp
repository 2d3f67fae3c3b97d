#include "Platform/LocationFramework/PVLocation.h"

#include <cstring>

namespace PVLocationFramework {

namespace {
double readDouble(const uint8_t* record, size_t offset) {
    double value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}
} // namespace

Location Location::fromRecord(const uint8_t* record, size_t length) {
    Location l;
    if (!record || length < kRecordSize)
        return l;
    l.latitude = readDouble(record, 4);
    l.longitude = readDouble(record, 12);
    l.horizontalAccuracy = readDouble(record, 20);
    l.altitude = readDouble(record, 28);
    l.verticalAccuracy = readDouble(record, 36);
    l.speed = readDouble(record, 44);
    l.course = readDouble(record, 60);
    l.timestamp = readDouble(record, 76);
    return l;
}

} // namespace PVLocationFramework
