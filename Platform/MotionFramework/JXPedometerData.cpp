#include "Platform/MotionFramework/JXPedometerData.h"

#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cctype>
#include <cmath>
#include <vector>

namespace {
#define JX_PEDOMETER_KEY(name) "kJXPedometerDataCodingKey" name
constexpr const char* kPedometerStart = JX_PEDOMETER_KEY("StartDate");
constexpr const char* kPedometerEnd = JX_PEDOMETER_KEY("EndDate");
constexpr const char* kSteps = JX_PEDOMETER_KEY("Steps");
constexpr const char* kDistance = JX_PEDOMETER_KEY("Distance");
constexpr const char* kFloorsUp = JX_PEDOMETER_KEY("FloorsAscended");
constexpr const char* kFloorsDown = JX_PEDOMETER_KEY("FloorsDescended");
constexpr const char* kPedometerRecordId = JX_PEDOMETER_KEY("RecordId");
constexpr const char* kPace = JX_PEDOMETER_KEY("CurrentPace");
constexpr const char* kCadence = JX_PEDOMETER_KEY("CurrentCadence");
constexpr const char* kActiveTime = JX_PEDOMETER_KEY("ActiveTime");
constexpr const char* kPedometerSourceId = JX_PEDOMETER_KEY("SourceId");
constexpr const char* kOdometerDistance = JX_PEDOMETER_KEY("IsOdometerDistance");
constexpr const char* kOdometerPace = JX_PEDOMETER_KEY("IsOdometerPace");
constexpr const char* kPushes = JX_PEDOMETER_KEY("Pushes");
constexpr const char* kWorkoutType = JX_PEDOMETER_KEY("WorkoutType");
constexpr const char* kElevationUp = JX_PEDOMETER_KEY("ElevationAscended");
constexpr const char* kElevationDown = JX_PEDOMETER_KEY("ElevationDescended");
constexpr const char* kDistanceSource = JX_PEDOMETER_KEY("DistanceSource");
#undef JX_PEDOMETER_KEY
constexpr const char* kEventDate = "kJXPedometerEventCodingKeyDate";
constexpr const char* kPedometerEventType = "kJXPedometerEventCodingKeyType";

std::shared_ptr<const PVDictionary> objectOf(const PVTypeRef& object, const char* className) {
    auto dictionary = PVCast<PVDictionary>(object);
    if (!dictionary)
        return nullptr;
    auto name = dictionary->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    return name && name->str() == className ? dictionary : nullptr;
}

// A field read by kind: missing is "absent", present with the wrong kind or out of range is "bad".
struct Reader {
    const PVDictionary& d;
    bool bad = false;

    std::optional<double> date(const char* key) {
        PVTypeRef value = d.valueForKey(key);
        if (!value)
            return std::nullopt;
        auto date = PVCast<PVDate>(value);
        if (!date || !std::isfinite(date->absoluteTime()))
            return fail<double>();
        return date->absoluteTime();
    }
    std::optional<double> number(const char* key) {
        PVTypeRef value = d.valueForKey(key);
        if (!value)
            return std::nullopt;
        auto n = PVCast<PVNumber>(value);
        double v = 0;
        if (!n || !n->getDouble(v) || !std::isfinite(v))
            return fail<double>();
        return v;
    }
    // A whole number in [low, high].
    std::optional<int64_t> whole(const char* key, double low, double high) {
        auto v = number(key);
        if (!v)
            return std::nullopt;
        if (!(*v >= low && *v <= high) || *v != std::floor(*v))
            return fail<int64_t>();
        return int64_t(*v);
    }
    std::optional<uint32_t> count(const char* key) {
        auto v = whole(key, 0, 4294967295.0);
        return v ? std::optional<uint32_t>(uint32_t(*v)) : std::nullopt;
    }
    std::optional<bool> flag(const char* key) {
        PVTypeRef value = d.valueForKey(key);
        if (!value)
            return std::nullopt;
        if (auto b = PVCast<PVBoolean>(value))
            return b->value();
        auto v = whole(key, 0, 1);
        return v ? std::optional<bool>(*v != 0) : std::nullopt;
    }
    template <class T> std::optional<T> fail() {
        bad = true;
        return std::nullopt;
    }
};

void put(PVDictionary::Map& m, const char* key, const std::optional<uint32_t>& v) {
    if (v)
        m.emplace(key, PVNumber::createUInt64(*v));
}
void put(PVDictionary::Map& m, const char* key, const std::optional<double>& v) {
    if (v)
        m.emplace(key, PVNumber::createDouble(*v));
}
void put(PVDictionary::Map& m, const char* key, const std::optional<bool>& v) {
    if (v)
        m.emplace(key, PVBoolean::create(*v));
}
} // namespace

bool JXIsUUIDString(const std::string& text) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

PVDictionaryRef JXPedometerData::toArchiveObject() const {
    PVDictionary::Map m{{kPVKeyedArchiveClassKey, PVString::create(kJXPedometerDataClass)},
                        {kPedometerStart, PVDate::create(startDate)},
                        {kPedometerEnd, PVDate::create(endDate)},
                        {kSteps, PVNumber::createUInt64(steps)},
                        {kDistance, PVNumber::createDouble(distance)},
                        {kPedometerRecordId, PVNumber::createSInt32(recordId)},
                        {kPushes, PVNumber::createUInt64(pushes)},
                        {kWorkoutType, PVNumber::createUInt64(workoutType)},
                        {kDistanceSource, PVNumber::createUInt64(distanceSource)}};
    put(m, kFloorsUp, floorsAscended);
    put(m, kFloorsDown, floorsDescended);
    put(m, kPace, currentPace);
    put(m, kCadence, currentCadence);
    put(m, kActiveTime, activeTime);
    put(m, kOdometerDistance, isOdometerDistance);
    put(m, kOdometerPace, isOdometerPace);
    put(m, kElevationUp, elevationAscended);
    put(m, kElevationDown, elevationDescended);
    if (!sourceId.empty())
        m.emplace(kPedometerSourceId, PVString::create(sourceId));
    return PVDictionary::create(std::move(m));
}

std::optional<JXPedometerData> JXPedometerData::fromArchiveObject(const PVTypeRef& object) {
    auto d = objectOf(object, kJXPedometerDataClass);
    if (!d)
        return std::nullopt;
    Reader r{*d};
    JXPedometerData out;
    auto start = r.date(kPedometerStart), end = r.date(kPedometerEnd), distance = r.number(kDistance);
    auto steps = r.count(kSteps), pushes = r.count(kPushes), workout = r.count(kWorkoutType);
    auto record = r.whole(kPedometerRecordId, -2147483648.0, 2147483647.0);
    auto source = r.whole(kDistanceSource, 0, 255);
    out.floorsAscended = r.count(kFloorsUp);
    out.floorsDescended = r.count(kFloorsDown);
    out.currentPace = r.number(kPace);
    out.currentCadence = r.number(kCadence);
    out.activeTime = r.number(kActiveTime);
    out.isOdometerDistance = r.flag(kOdometerDistance);
    out.isOdometerPace = r.flag(kOdometerPace);
    out.elevationAscended = r.count(kElevationUp);
    out.elevationDescended = r.count(kElevationDown);
    if (PVTypeRef id = d->valueForKey(kPedometerSourceId)) {
        auto text = PVCast<PVString>(id);
        if (!text || !JXIsUUIDString(text->str()))
            return std::nullopt;
        out.sourceId = text->str();
    }
    if (r.bad || !start || !end || !distance || !steps || !pushes || !workout || !record || !source)
        return std::nullopt;
    out.startDate = *start;
    out.endDate = *end;
    out.distance = *distance;
    out.steps = *steps;
    out.pushes = *pushes;
    out.workoutType = *workout;
    out.recordId = int32_t(*record);
    out.distanceSource = uint8_t(*source);
    return out;
}

PVDictionaryRef JXPedometerEvent::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXPedometerEventClass)},
                                 {kEventDate, PVDate::create(date)},
                                 {kPedometerEventType, PVNumber::createSInt32(type)}});
}

std::optional<JXPedometerEvent> JXPedometerEvent::fromArchiveObject(const PVTypeRef& object) {
    auto d = objectOf(object, kJXPedometerEventClass);
    if (!d)
        return std::nullopt;
    Reader r{*d};
    auto date = r.date(kEventDate);
    auto type = r.whole(kPedometerEventType, -2147483648.0, 2147483647.0);
    if (r.bad || !date || !type)
        return std::nullopt;
    return JXPedometerEvent{*date, int32_t(*type)};
}
