#pragma once
// PVLocationFramework::Location: the location framework's public location value, built from the
// daemon's 140-byte location record (little-endian, 4-byte packing). Only the fields clients read are
// kept. A plain value; any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace PVLocationFramework {

class Location {
public:
    static constexpr size_t kRecordSize = 140;
    Location() = default;
    // A record shorter than kRecordSize gives the default (invalid) location.
    static Location fromRecord(const uint8_t* record, size_t length);
    // The record of the kept fields (every other byte 0), as fromRecord reads it.
    std::vector<uint8_t> toRecord() const;

    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    double horizontalAccuracy = -1;
    double verticalAccuracy = -1;
    double speed = -1;
    double course = -1;
    double timestamp = -1; // absolute time (s)
};

} // namespace PVLocationFramework
