#include "Platform/MotionFramework/JXMarigoldData.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>

namespace {
constexpr const char* kHeartRate = "kJXMarigoldDataCodingKeyHeartRate";
constexpr const char* kConfidence = "kJXMarigoldDataCodingKeyConfidence";
constexpr const char* kMarigoldTimestamp = "kJXMarigoldDataCodingKeyTimestamp";

// A number under key: false when the key is missing or holds something else.
bool number(const PVDictionary& d, const char* key, double& out) {
    auto value = d.valueForKeyAs<PVNumber>(key);
    return value && value->getDouble(out);
}
} // namespace

PVDictionaryRef JXMarigoldData::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXMarigoldDataClass)},
                                 {kHeartRate, PVNumber::createDouble(heartRate)},
                                 {kConfidence, PVNumber::createDouble(confidence)},
                                 {kMarigoldTimestamp, PVNumber::createDouble(timestamp)}});
}

std::optional<JXMarigoldData> JXMarigoldData::fromArchiveObject(const PVTypeRef& object, std::string* why) {
    auto refuse = [why](const char* reason) -> std::optional<JXMarigoldData> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    auto d = PVCast<PVDictionary>(object);
    if (!d)
        return refuse("not an archived object");
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXMarigoldDataClass)
        return refuse("not a JXMarigoldData");
    JXMarigoldData sample;
    if (!number(*d, kHeartRate, sample.heartRate))
        return refuse("heart rate missing or not a number");
    // (0, 250] bpm; NaN fails both comparisons and so is refused too.
    if (!(sample.heartRate > 0 && sample.heartRate <= kMaximumHeartRate))
        return refuse("heart rate not finite or outside (0, 250] bpm");
    if (d->valueForKey(kConfidence)) {
        if (!number(*d, kConfidence, sample.confidence))
            return refuse("confidence not a number");
        if (!(sample.confidence >= 0 && sample.confidence <= 1))
            return refuse("confidence outside [0, 1]");
    }
    if (!number(*d, kMarigoldTimestamp, sample.timestamp))
        return refuse("time stamp missing or not a number");
    if (!std::isfinite(sample.timestamp))
        return refuse("time stamp not finite");
    return sample;
}
