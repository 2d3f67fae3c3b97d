#pragma once
// JXMarigoldData: a heart-rate sample that a privileged client provides itself, as an archived object (a
// dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h) with the numbers
// "kJXMarigoldDataCodingKeyHeartRate" (beats per minute), "kJXMarigoldDataCodingKeyConfidence" (0 to 1;
// 0 when absent) and "kJXMarigoldDataCodingKeyTimestamp" (the sample's machine time, s since boot).
//
// Decoding is of client input: an object of another class, a heart rate that is missing, not a number,
// not finite or outside (0, 250], a confidence that is not a number or outside [0, 1], and a time stamp
// that is missing, not a number or not finite are refused with the reason. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <optional>
#include <string>

constexpr const char* kJXMarigoldDataClass = "JXMarigoldData";

struct JXMarigoldData {
    static constexpr double kMaximumHeartRate = 250;

    double heartRate = 0;
    double confidence = 0;
    double timestamp = 0;

    PVDictionaryRef toArchiveObject() const;
    // The sample, or nothing with why (a line for the log) set.
    static std::optional<JXMarigoldData> fromArchiveObject(const PVTypeRef& object, std::string* why = nullptr);
};
