#pragma once
// The activity log's records as the logger handles them: the encoded bytes of an entry handed in through
// the protocol, the activity-override entry the logger builds itself, and a record's text form.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Platform/Core/PVDictionary.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct QJActivityLogRecord {
    std::optional<std::vector<uint8_t>> encoded; // none: the entry cannot be encoded
    std::string text;
};

namespace QJActivityLogRecords {
// The entry of an activity override at absolute time now.
QJActivityLogRecord activityOverride(double now, const QJMotionStateMediator_Type::MotionOverride& motionOverride);
// An entry in its dictionary form, encoded; none when it is not an activity-log entry.
std::optional<std::vector<uint8_t>> encode(const PVDictionaryRef& entry);
// The text form of a record's bytes; false when they do not decode.
bool formatText(const uint8_t* bytes, size_t length, std::string& text);
} // namespace QJActivityLogRecords
