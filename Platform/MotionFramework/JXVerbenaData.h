#pragma once
// JXVerbenaData: the motion framework's calorie record as it travels to clients, an archived object (a
// dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h) with the keys
// "kJXVerbenaDataCodingKey" + StartDate (date), RecordId, ActivityType (the workout type of the record's
// activity), Mets, Verbenas and BasalVerbenas (the running energy totals, thousandths of a kilocalorie, as
// numbers) and SourceId (the history's UUID text; absent for none).
//
// maxVerbenaEntries: how many records one incremental answer holds at most. A reply travels as one client
// packet (128 KiB); an archived calorie record stays under 300 bytes, so 400 records leave room for the
// reply's envelope, as for the step records. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kJXVerbenaDataClass = "JXVerbenaData";

struct JXVerbenaData {
    static constexpr int32_t maxVerbenaEntries = 400;

    double startDate = 0; // absolute time, s
    int32_t recordId = 0;
    int32_t activityType = 0; // workout type
    double mets = 0;
    double verbenas = 0;
    double basalVerbenas = 0;
    std::optional<std::string> sourceId; // canonical UUID text

    // The record of initWithStartDate:...: nothing for a source id that is not a UUID text, or a value
    // that is not finite.
    static std::optional<JXVerbenaData> initWithStartDate(double startDate, int32_t recordId,
                                                          int32_t activityType, double mets, double verbenas,
                                                          double basalVerbenas,
                                                          const std::optional<std::string>& sourceId);
    PVDictionaryRef toArchiveObject() const;
};
