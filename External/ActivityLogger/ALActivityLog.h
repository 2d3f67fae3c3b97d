#pragma once
// The activity log's records as the daemon hands them to the activity logger ("QJActivityLogger"): an
// entry with its timestamp and, among its optional parts, the sedentary alarm data, the motion state and
// the step count.
// Plain values; they cross silos as their dictionary form. The logger itself belongs to the motion loggers
// and is not in the daemon yet, so nothing receives them.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>

struct ALQJSedentaryAlarmData {
    double firedTime = 0;
    int32_t type = 0;
    bool didWake = false;
    bool regularEntry = true;
};

// A motion as the coprocessor classified it: its type bits and confidence, not mapped.
struct ALQJMotion {
    uint32_t type = 0;
    uint32_t confidence = 0;
};

struct ALQJMotionState {
    ALQJMotion motion;
    bool regularEntry = true;
};

// A stored step-count record's totals.
struct ALQJStepCountEntry {
    uint32_t count = 0;
    double distance = 0; // m
    uint32_t floorsAscended = 0;
    uint32_t floorsDescended = 0;
    double pace = 0; // s/m
};

struct ALActivityLog {
    double timestamp = 0;
    std::optional<ALQJSedentaryAlarmData> sedentaryAlarmData;
    std::optional<ALQJMotionState> motionState;
    std::optional<ALQJStepCountEntry> stepCountData;

    PVDictionaryRef toDictionary() const;
};
