/*
 * Converts activity-log entries between their forms by way of ALActivityLog, and keeps no state
 * between calls. Two functions produce bytes, one from a mediator override and one from a
 * dictionary; the third turns bytes back into text. Failure shows as an empty optional or as
 * false.
 */
#include "Daemon/Motion/Utilities/QJActivityLogRecords.h"

#include "External/ActivityLogger/ALActivityLog.h"
#include "External/ActivityLogger/ALMotionState.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/PB/PBReader.h"

namespace QJActivityLogRecords {

QJActivityLogRecord activityOverride(double now, const QJMotionStateMediator_Type::MotionOverride& o) {
    ALActivityLog log;
    log.setTimestamp(now);
    ALActivityOverrideMsg& message = log.mutableActivityOverrideMsg();
    message.setOverrideAction(o.state);
    ALQJMotionActivity& activity = message.mutableActivity();
    const QJMotionActivity& a = o.activity;
    activity.setType(int32_t(a.type));
    activity.setConfidence(int32_t(a.confidence));
    activity.setMountedState(int32_t(a.mountedState));
    activity.setMountedConfidence(int32_t(a.mountedConfidence));
    activity.setExitState(a.exitC);
    activity.setEstExitTime(a.exitTime);
    activity.setStartTime(a.startTime);
    // The activity's own time, separate from the entry's time stamp, which is now.
    activity.setTimestamp(a.timestamp);
    // The encoded part can be none while the text is present, so a caller tests it before writing.
    return {log.checkedData(), log.formattedText()};
}

std::optional<std::vector<uint8_t>> encode(const PVDictionaryRef& entry) {
    // Every entry carries its time stamp; a dictionary without one is something else.
    if (!entry || !entry->valueForKeyAs<PVNumber>("timestamp"))
        return std::nullopt;
    const std::shared_ptr<ALActivityLog> log = ALActivityLog::fromDictionary(*entry);
    // An entry from another silo is written only with every required record in place.
    if (!log)
        return std::nullopt;
    return log->checkedData();
}

bool formatText(const uint8_t* bytes, size_t length, std::string& text) {
    ALActivityLog log;
    PB::Reader reader(bytes, length);
    if (!log.readFrom(reader))
        return false;
    // Assigned only after the read has succeeded, so the caller's string is unchanged on false.
    text = log.formattedText();
    return true;
}

} // namespace QJActivityLogRecords
