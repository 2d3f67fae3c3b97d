#pragma once
// JXFitnessMachineData: the readings of a connected fitness machine that a client forwards, as an
// archived object (a dictionary naming its class under "$class", Platform/IPC/PVKeyedArchive.h) with
// the keys "kJXFitnessMachineDataCodingKey" + StartDate (date), ElapsedTime, Calories, Distance,
// ElevationAscended, StrideCount, StrokeCount, Floors, Speed, Cadence, Power, Incline, Resistance and
// VerticalSpeed (numbers). Every reading is optional: a missing one, one of the wrong kind, a
// non-finite number or a count that is not a whole 32-bit number is not set. Decoding is of client
// input and answers nothing for an object of another class. Plain values, any thread.
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVType.h"

#include <cstdint>
#include <optional>

constexpr const char* kJXFitnessMachineDataClass = "JXFitnessMachineData";

struct JXFitnessMachineData {
    std::optional<double> startDate; // absolute time, s
    std::optional<double> elapsedTime, calories, distance, elevationAscended;
    std::optional<int32_t> strideCount, strokeCount, floors;
    std::optional<double> speed, cadence, power, incline, resistance, verticalSpeed;

    PVDictionaryRef toArchiveObject() const;
    static std::optional<JXFitnessMachineData> fromArchiveObject(const PVTypeRef& object);
};
