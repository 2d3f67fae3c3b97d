#pragma once
// One stride-calibration record: a calibration track with its K values, speed and grade (the table
// "StrideCalHistory"). Handed to the owner as a 104-byte data item: the fields at natural alignment,
// little-endian, the padding zero.
#include <array>
#include <cstddef>
#include <cstdint>

struct QJStrideCalEntry {
    int32_t recordId = 0;
    double startTime = 0; // absolute time (s)
    uint32_t pacebin = 0;
    double kvalue = 0;
    double kvalueTrack = 0;
    double score = 0;
    double endTime = 0;
    double distance = 0; // m, GNSS
    int32_t steps = 0;
    int32_t session = 0;
    double speed = 0; // raw pedometer distance / duration
    double percentGrade = 0;
    int32_t gpsSource = 0;
    double timestamp = 0; // not stored

    static constexpr size_t kDataItemSize = 104;
    std::array<uint8_t, kDataItemSize> toDataItem() const;
};
