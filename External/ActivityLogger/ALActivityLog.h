#pragma once
// The activity log's records as the daemon hands them to the activity logger ("QJActivityLogger"): an
// entry with its timestamp and, among its optional parts, the sedentary alarm data. Plain values; they
// cross silos as their dictionary form. The logger itself belongs to the motion loggers and is not in
// the daemon yet, so nothing receives them.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>

struct ALQJSedentaryAlarmData {
    double firedTime = 0;
    int32_t type = 0;
    bool didWake = false;
    bool regularEntry = true;
};

struct ALActivityLog {
    double timestamp = 0;
    std::optional<ALQJSedentaryAlarmData> sedentaryAlarmData;

    PVDictionaryRef toDictionary() const;
};
