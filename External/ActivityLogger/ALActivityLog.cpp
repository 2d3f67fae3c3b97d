#include "External/ActivityLogger/ALActivityLog.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"

namespace {

void put(PVDictionary::Map& m, const char* key, const std::optional<float>& v) {
    if (v)
        m.emplace(key, PVNumber::createDouble(*v));
}
void put(PVDictionary::Map& m, const char* key, const std::optional<uint32_t>& v) {
    if (v)
        m.emplace(key, PVNumber::createUInt64(*v));
}
void put(PVDictionary::Map& m, const char* key, const std::optional<int32_t>& v) {
    if (v)
        m.emplace(key, PVNumber::createSInt32(*v));
}

PVDictionaryRef sessionDictionary(const ALQJSessionMarigold& s) {
    PVDictionary::Map m{{"startTime", PVNumber::createDouble(s.startTime)},
                        {"activityType", PVNumber::createSInt32(s.activityType)},
                        {"nMarigold", PVNumber::createUInt64(s.nMarigold)}};
    put(m, "firstMarigoldStartTime", s.firstMarigoldStartTime);
    put(m, "meanMarigold", s.meanMarigold);
    put(m, "nInterpolatedMarigold", s.nInterpolatedMarigold);
    put(m, "nSampleAndHoldMarigold", s.nSampleAndHoldMarigold);
    put(m, "onsetReason", s.onsetReason);
    put(m, "userMaxMarigold", s.userMaxMarigold);
    put(m, "nGoodMarigold", s.nGoodMarigold);
    put(m, "maxGoodMarigold", s.maxGoodMarigold);
    put(m, "meanGoodMarigold", s.meanGoodMarigold);
    put(m, "minGoodMarigold", s.minGoodMarigold);
    put(m, "nDropout", s.nDropout);
    put(m, "longestDropout", s.longestDropout);
    put(m, "totalDropoutTime", s.totalDropoutTime);
    put(m, "nHighMarigold", s.nHighMarigold);
    put(m, "nLowMarigold", s.nLowMarigold);
    put(m, "nVeryHighMarigold", s.nVeryHighMarigold);
    put(m, "nVeryLowMarigold", s.nVeryLowMarigold);
    put(m, "onsetMarigold", s.onsetMarigold);
    put(m, "persistedMinHR", s.persistedMinHR);
    return PVDictionary::create(std::move(m));
}

} // namespace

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
    if (allDayHeartRate)
        entry.emplace(
            "allDayHeartRate",
            PVDictionary::create({{"startTime", PVNumber::createDouble(allDayHeartRate->startTime)},
                                  {"mode", PVNumber::createSInt32(allDayHeartRate->mode)},
                                  {"confidence", PVNumber::createDouble(allDayHeartRate->confidence)},
                                  {"heartRate", PVNumber::createDouble(allDayHeartRate->heartRate)}}));
    if (sessionMarigoldData)
        entry.emplace("sessionMarigoldData", sessionDictionary(*sessionMarigoldData));
    auto number = [](double v) { return PVNumber::createDouble(v); };
    auto integer = [](int32_t v) { return PVNumber::createSInt32(v); };
    if (calorieData) {
        PVDictionary::Map c{{"activityType", integer(calorieData->activityType)},
                            {"isStanding", PVBoolean::create(calorieData->isStanding)},
                            {"userMets", number(calorieData->userMets)},
                            {"truthMets", number(calorieData->truthMets)}};
        put(c, "userMetsSource", calorieData->userMetsSource);
        put(c, "truthMetsSource", calorieData->truthMetsSource);
        put(c, "metsHR", calorieData->metsHR);
        put(c, "metsWR", calorieData->metsWR);
        put(c, "metsFM", calorieData->metsFM);
        entry.emplace("calorieData", PVDictionary::create(std::move(c)));
    }
    if (odometer)
        entry.emplace("odometer",
                      PVDictionary::create({{"distance", number(odometer->distance)},
                                            {"accuracy", number(odometer->accuracy)},
                                            {"gpsAltitude", number(odometer->gpsAltitude)},
                                            {"speed", number(odometer->speed)},
                                            {"rawSpeed", number(odometer->rawSpeed)},
                                            {"odometer", number(odometer->odometer)},
                                            {"gpsSpeedAccuracy", number(odometer->gpsSpeedAccuracy)},
                                            {"timestampGps", number(odometer->timestampGps)},
                                            {"quality", integer(odometer->quality)}}));
    if (elevation)
        entry.emplace("elevation",
                      PVDictionary::create({{"elevationAscended", number(elevation->elevationAscended)},
                                            {"elevationDescended", number(elevation->elevationDescended)},
                                            {"gradeType", integer(elevation->gradeType)},
                                            {"verticalSpeed", number(elevation->verticalSpeed)},
                                            {"rawGradeType", integer(elevation->rawGradeType)},
                                            {"source", integer(elevation->source)}}));
    if (stairClimbingModel)
        entry.emplace(
            "stairClimbingModel",
            PVDictionary::create({{"machineFrequency", number(stairClimbingModel->machineFrequency)}}));
    if (rowingModel)
        entry.emplace("rowingModel",
                      PVDictionary::create({{"strokePower", number(rowingModel->strokePower)},
                                            {"strokeAmp", number(rowingModel->strokeAmp)},
                                            {"strokeFrequency", number(rowingModel->strokeFrequency)}}));
    if (exerciseMinute)
        entry.emplace(
            "exerciseMinute",
            PVDictionary::create({{"avgIntensity", PVNumber::createDouble(exerciseMinute->avgIntensity)},
                                  {"mode", PVNumber::createSInt32(exerciseMinute->mode)}}));
    if (fitnessTracking) {
        PVDictionary::Map m{
            {"fitnessTrackingEnabled", PVBoolean::create(fitnessTracking->fitnessTrackingEnabled)}};
        put(m, "powerSource", fitnessTracking->powerSource);
        entry.emplace("fitnessTracking", PVDictionary::create(std::move(m)));
    }
    if (coarseElevation)
        entry.emplace("coarseElevation",
                      PVDictionary::create(
                          {{"elevationAscended", PVNumber::createUInt64(coarseElevation->elevationAscended)},
                           {"source", PVNumber::createSInt32(coarseElevation->source)}}));
    if (paircastStatus) {
        PVDictionary::Map m{{"connectionStatus", PVBoolean::create(paircastStatus->connectionStatus)}};
        if (paircastStatus->pairedModelId)
            m.emplace("pairedModelId", PVString::create(*paircastStatus->pairedModelId));
        entry.emplace("paircastStatus", PVDictionary::create(std::move(m)));
    }
    if (bodyMetrics) {
        const ALQJBodyMetrics& b = *bodyMetrics;
        entry.emplace("bodyMetrics",
                      PVDictionary::create({{"gender", PVNumber::createSInt32(b.gender)},
                                            {"heightM", PVNumber::createDouble(b.heightM)},
                                            {"weightKG", PVNumber::createDouble(b.weightKG)},
                                            {"vo2max", PVNumber::createDouble(b.vo2max)},
                                            {"age", PVNumber::createDouble(b.age)},
                                            {"hrmin", PVNumber::createDouble(b.hrmin)},
                                            {"hrmax", PVNumber::createDouble(b.hrmax)},
                                            {"hronset", PVNumber::createDouble(b.hronset)},
                                            {"pal", PVNumber::createDouble(b.pal)}}));
    }
    if (thistleData)
        entry.emplace("thistleData",
                      PVDictionary::create({{"nPairs", PVNumber::createUInt64(thistleData->nPairs)},
                                            {"lsest", PVNumber::createDouble(thistleData->lsest)},
                                            {"sumest", PVNumber::createDouble(thistleData->sumest)},
                                            {"fPal", PVNumber::createUInt64(thistleData->fPal)}}));
    return PVDictionary::create(std::move(entry));
}
