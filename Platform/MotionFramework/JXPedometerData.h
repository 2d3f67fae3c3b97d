#pragma once
// The motion framework's pedometer records as they travel to and from clients, as archived objects (a
// dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h):
//   JXPedometerData {"kJXPedometerDataCodingKeyStartDate": date, "...EndDate": date, "...Steps",
//     "...Distance", "...RecordId", "...Pushes", "...WorkoutType", "...DistanceSource": numbers, and the
//     optional "...FloorsAscended", "...FloorsDescended", "...CurrentPace", "...CurrentCadence",
//     "...ActiveTime", "...IsOdometerDistance", "...IsOdometerPace", "...ElevationAscended",
//     "...ElevationDescended" (numbers) and "...SourceId" (the source database's UUID as its canonical
//     36-character text)}
//   JXPedometerEvent {"kJXPedometerEventCodingKeyDate": date, "...Type": number}
// An absent optional field is left out of the archive. Decoding (fromArchiveObject) is of client input:
// it accepts only an object of its own class whose fields all have their kind (dates and numbers finite,
// counts whole numbers in their range, the source identifier a UUID) and answers nothing otherwise. Plain
// values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>
#include <string>

constexpr const char* kJXPedometerDataClass = "JXPedometerData";
constexpr const char* kJXPedometerEventClass = "JXPedometerEvent";

// Whether text is a UUID in its canonical 8-4-4-4-12 hexadecimal form.
bool JXIsUUIDString(const std::string& text);

struct JXPedometerData {
    // A reply travels as one client packet (limit 128 KiB = 131072 bytes). One archived record is a keyed
    // archive of eighteen fields with their keys and a 36-character identifier: under 300 bytes. 400
    // records are then at most 120,000 bytes, which leaves room for the reply's own envelope.
    static constexpr int32_t maxPedometerEntries = 400;

    double startDate = 0; // absolute time, s
    double endDate = 0;
    uint32_t steps = 0;
    double distance = 0; // m
    std::optional<uint32_t> floorsAscended, floorsDescended;
    int32_t recordId = 0;
    std::optional<double> currentPace, currentCadence, activeTime;
    std::string sourceId; // a UUID; empty: none
    std::optional<bool> isOdometerDistance, isOdometerPace;
    uint32_t pushes = 0;
    uint32_t workoutType = 0;
    std::optional<uint32_t> elevationAscended, elevationDescended;
    uint8_t distanceSource = 0;

    bool operator==(const JXPedometerData&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXPedometerData> fromArchiveObject(const PVTypeRef& object);
};

struct JXPedometerEvent {
    double date = 0; // absolute time, s
    int32_t type = 0;

    bool operator==(const JXPedometerEvent&) const = default;
    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXPedometerEvent> fromArchiveObject(const PVTypeRef& object);
};
