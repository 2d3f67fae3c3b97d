#pragma once
// JXSkiData: the motion framework's ski record as it travels to and from clients, an archived object (a
// dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h) with the keys
// "kJXSkiDataCodingKey" + RecordId (a whole number of 0..2^64-1), SourceId and SessionId (UUID texts, empty
// for none), StartDate and EndDate (dates), Distance, AverageSpeed, MaxSpeed, Slope and ElevationDescent
// (numbers).
//
// Decoding (fromArchiveObject) is of client input: it accepts only an object of its own class with every
// field of its kind and answers nothing otherwise; the values themselves are checked by the conversion
// to a ski entry (convertToSkiEntry), which answers nothing for an identifier text that is neither empty
// nor a UUID, or a time or measure that is not a finite number. initWithSkiEntry answers nothing for an entry
// with a value that is not finite. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"
#include "Platform/MotionFramework/QJSkiEntry.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kJXSkiDataClass = "JXSkiData";
// The payload keys of the ski messages.
constexpr const char* kJXSkiKeyDataArray = "JXSkiKeyDataArray";
constexpr const char* kJXSkiKeyDataRecord = "JXSkiKeyDataRecord";

struct JXSkiData {
    uint64_t recordId = 0;
    std::string sourceId; // UUID text; empty: none
    std::string sessionId;
    double startDate = 0; // absolute time, s
    double endDate = 0;
    double distance = 0;
    double averageSpeed = 0;
    double maxSpeed = 0;
    double slope = 0;
    double elevationDescent = 0;

    bool operator==(const JXSkiData&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXSkiData> fromArchiveObject(const PVTypeRef& object);

    static std::optional<JXSkiData> initWithSkiEntry(const QJSkiEntry& entry);
    std::optional<QJSkiEntry> convertToSkiEntry() const;
};

// The canonical text of a UUID (upper-case hexadecimal, 8-4-4-4-12), and back: any case; false, bytes
// untouched, for anything else.
std::string JXUUIDText(const uint8_t (&bytes)[16]);
bool JXUUIDFromText(const std::string& text, uint8_t (&bytes)[16]);
