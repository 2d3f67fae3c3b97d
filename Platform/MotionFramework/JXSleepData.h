#pragma once
// JXSleepData: the motion framework's sleep-history event as it travels to and from spring-tracking
// clients, an archived object (a dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h)
// with the keys "kJXSleepDataCodingKey" + RecordId (a whole number of 0..2^64-1), SourceId (the UUID text
// of the history's database, empty for none), StartDate (a date) and EventType (a whole number).
//
// Decoding (fromArchiveObject) is of client input: it accepts only an object of its own class with every
// field of its kind and answers nothing otherwise; the conversion to an entry (convertToSpringTrackerEntry)
// answers nothing for a source text that is neither empty nor a UUID, a start that is not finite or an
// event type outside 32 bits. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"
#include "Platform/MotionFramework/QJSpringTrackerEntry.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kJXSleepDataClass = "JXSleepData";
// The payload keys of the spring-tracking query and its answer.
constexpr const char* kJXSpringKeyDataArray = "JXSpringKeyDataArray";
constexpr const char* kJXSpringKeyDataRecord = "JXSpringKeyDataRecord";

struct JXSleepData {
    uint64_t recordId = 0;
    std::string sourceId; // UUID text; empty: none
    double startDate = 0; // absolute time, s
    int64_t eventType = 0;

    bool operator==(const JXSleepData&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXSleepData> fromArchiveObject(const PVTypeRef& object);

    static JXSleepData initWithSpringTrackerEntry(const QJSpringTrackerEntry& entry);
    std::optional<QJSpringTrackerEntry> convertToSpringTrackerEntry() const;
};
