#pragma once
// JXMotionAlarm: the motion framework's motion alarm, as clients send and receive it and as the motion
// alarm database stores it: a time alarm (type 15) or an activity alarm on trigger 0 to 14 or 16.
// A plain value; its dictionary form is what travels in client messages.
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>

struct JXMotionAlarm {
    enum State : int32_t {
        kUnknown = 0,
        kReadyToFire = 1,
        kPending0 = 2,
        kPending9 = 11,
        kExpired = 12,
        kStateMax = 13,
    };
    static constexpr uint32_t kTypeTime = 15;
    static constexpr uint32_t kTypeMax = 16;

    std::string name;
    std::string bundleId;
    uint32_t type = 0;
    uint32_t duration = 0; // seconds
    bool repeats = false;
    uint64_t alarmId = 0; // the database row; 0: not stored
    int32_t state = kUnknown;

    bool operator==(const JXMotionAlarm&) const = default;

    // The client's encoding; nullopt (with a log line) for anything that is not a well-formed alarm.
    static std::optional<JXMotionAlarm> fromDictionary(const PVTypeRef& value);
    PVDictionaryRef toDictionary() const;
};

// "Unknown", "ReadyToFire", "Pending0" to "Pending9", "Expired", "StateMax"; null above 13 (a negative
// state reads as a large number and is null too). The names are static: log lines only read them.
const char* QJMotionAlarmStateName(uint32_t state);
