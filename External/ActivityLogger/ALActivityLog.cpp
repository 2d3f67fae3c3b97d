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
    if (strideCalData)
        entry.emplace(
            "strideCalData",
            PVDictionary::create({{"recordId", PVNumber::createSInt32(strideCalData->recordId)},
                                  {"startTime", PVNumber::createDouble(strideCalData->startTime)},
                                  {"pacebin", PVNumber::createUInt64(strideCalData->pacebin)},
                                  {"kvalue", PVNumber::createDouble(strideCalData->kvalue)},
                                  {"kvalueTrack", PVNumber::createDouble(strideCalData->kvalueTrack)},
                                  {"score", PVNumber::createDouble(strideCalData->score)},
                                  {"endTime", PVNumber::createDouble(strideCalData->endTime)},
                                  {"distance", PVNumber::createDouble(strideCalData->distance)},
                                  {"steps", PVNumber::createSInt32(strideCalData->steps)},
                                  {"session", PVNumber::createSInt32(strideCalData->session)},
                                  {"speed", PVNumber::createDouble(strideCalData->speed)},
                                  {"regularEntry", PVBoolean::create(strideCalData->regularEntry)}}));
    return PVDictionary::create(std::move(entry));
}
