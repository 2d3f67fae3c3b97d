#pragma once
// The motion framework's elevation records that travel to clients, as archived objects (a dictionary
// naming its class under "$class", Platform/IPC/PVKeyedArchive.h):
//   JXSignificantElevationSample {"kJXSignificantElevationSampleCodingKeyStartDate": date,
//     "...EndDate": date, "...ElevationAscended": number, "...ElevationDescended": number} (centimetres)
//   JXMotionTimeRange {"kJXMotionTimeRangeCodingKeyStartDate": date, "...EndDate": date}
// Decoding (fromArchiveObject) is of client input: it accepts only an object of its own class whose
// fields all have their kind (dates finite, counts whole numbers from 0 to 2^32 - 1) and answers nothing
// otherwise. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>

constexpr const char* kJXSignificantElevationSampleClass = "JXSignificantElevationSample";
constexpr const char* kJXMotionTimeRangeClass = "JXMotionTimeRange";

struct JXSignificantElevationSample {
    double startDate = 0; // absolute time, s
    double endDate = 0;
    uint32_t elevationAscended = 0; // cm
    uint32_t elevationDescended = 0;

    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXSignificantElevationSample> fromArchiveObject(const PVTypeRef& object);
};

struct JXMotionTimeRange {
    double startDate = 0; // absolute time, s
    double endDate = 0;

    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXMotionTimeRange> fromArchiveObject(const PVTypeRef& object);
};
