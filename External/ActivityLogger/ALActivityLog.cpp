#include "External/ActivityLogger/ALActivityLog.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"

PVDictionaryRef ALActivityLog::toDictionary() const {
    PVDictionary::Map entry{{"timestamp", PVNumber::createDouble(timestamp)}};
    if (sedentaryAlarmData)
        entry.emplace(
            "sedentaryAlarmData",
            PVDictionary::create({{"firedTime", PVNumber::createDouble(sedentaryAlarmData->firedTime)},
                                  {"type", PVNumber::createSInt32(sedentaryAlarmData->type)},
                                  {"didWake", PVBoolean::create(sedentaryAlarmData->didWake)},
                                  {"regularEntry", PVBoolean::create(sedentaryAlarmData->regularEntry)}}));
    if (motionState)
        entry.emplace(
            "motionState",
            PVDictionary::create(
                {{"motion", PVDictionary::create(
                                {{"type", PVNumber::createSInt64(motionState->motion.type)},
                                 {"confidence", PVNumber::createSInt64(motionState->motion.confidence)}})},
                 {"regularEntry", PVBoolean::create(motionState->regularEntry)}}));
    if (stepCountData)
        entry.emplace(
            "stepCountData",
            PVDictionary::create({{"count", PVNumber::createUInt64(stepCountData->count)},
                                  {"distance", PVNumber::createDouble(stepCountData->distance)},
                                  {"floorsAscended", PVNumber::createUInt64(stepCountData->floorsAscended)},
                                  {"floorsDescended", PVNumber::createUInt64(stepCountData->floorsDescended)},
                                  {"pace", PVNumber::createDouble(stepCountData->pace)}}));
    return PVDictionary::create(std::move(entry));
}
