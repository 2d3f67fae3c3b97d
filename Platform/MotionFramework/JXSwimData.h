#pragma once
// JXSwimData: the motion framework's swim record as it travels to and from clients, an archived object (a
// dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h) with the keys
// "kJXSwimDataCodingKey" + RecordId (a whole number of 0..2^64-1), SessionId and SourceId (UUID texts,
// empty for none), StartDate and EndDate (dates), Timestamp (motion time), Pace, Distance and PoolLength
// (numbers), EntryType, Style, NumberOfStrokes, TotalLaps, Segment and WindowStyle (whole numbers),
// StrokeRate, StrokeLength and MedianTurnsPerSession (numbers).
//
// Decoding (fromArchiveObject) is of client input: it accepts only an object of its own class with every
// field of its kind and answers nothing otherwise; the values are checked by the conversion to a swim entry
// (convertToSwimEntry), which answers nothing for an identifier text that is neither empty nor a UUID, a
// number that is not finite, a whole number outside 32 bits, an entry type outside 0..4, a style outside
// 0..5 or a single-precision field beyond the float range. initWithSwimEntry answers nothing for an entry
// with a value that is not finite. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"
#include "Platform/MotionFramework/QJSwimEntry.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kJXSwimDataClass = "JXSwimData";
// The payload keys of the swim messages.
constexpr const char* kJXSwimKeyDataArray = "JXSwimKeyDataArray";
constexpr const char* kJXSwimKeyDataRecord = "JXSwimKeyDataRecord";

struct JXSwimData {
    uint64_t recordId = 0;
    std::string sessionId; // UUID text; empty: none
    std::string sourceId;  // the database the record was read from; empty: none
    double startDate = 0;  // absolute time, s
    double endDate = 0;
    double timestamp = 0; // motion time, s
    double pace = 0;
    double distance = 0; // m, running total
    double poolLength = 0;
    int64_t entryType = 0;
    int64_t style = 0;
    int64_t numberOfStrokes = 0;
    int64_t totalLaps = 0;
    int64_t segment = 0;
    int64_t windowStyle = 0;
    double strokeRate = 0;
    double strokeLength = 0;
    double medianTurnsPerSession = 0;

    bool operator==(const JXSwimData&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXSwimData> fromArchiveObject(const PVTypeRef& object);

    static std::optional<JXSwimData> initWithSwimEntry(const QJSwimEntry& entry);
    std::optional<QJSwimEntry> convertToSwimEntry() const;
    // One line for the logs.
    std::string description() const;
};
