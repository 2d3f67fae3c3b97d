#include "Platform/MotionFramework/JXFitnessMachineData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>
#include <string>
#include <utility>

namespace {
const std::string kPrefix = "kJXFitnessMachineDataCodingKey";

std::optional<double> real(const PVDictionary& d, const std::string& key) {
    auto value = d.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!value || !value->getDouble(v) || !std::isfinite(v))
        return std::nullopt;
    return v;
}

std::optional<int32_t> count(const PVDictionary& d, const std::string& key) {
    auto v = real(d, key);
    if (!v || *v != std::floor(*v) || *v < INT32_MIN || *v > INT32_MAX)
        return std::nullopt;
    return int32_t(*v);
}

using RealField = std::optional<double> JXFitnessMachineData::*;
using CountField = std::optional<int32_t> JXFitnessMachineData::*;
const std::pair<const char*, RealField> kReals[] = {
    {"ElapsedTime", &JXFitnessMachineData::elapsedTime},
    {"Calories", &JXFitnessMachineData::calories},
    {"Distance", &JXFitnessMachineData::distance},
    {"ElevationAscended", &JXFitnessMachineData::elevationAscended},
    {"Speed", &JXFitnessMachineData::speed},
    {"Cadence", &JXFitnessMachineData::cadence},
    {"Power", &JXFitnessMachineData::power},
    {"Incline", &JXFitnessMachineData::incline},
    {"Resistance", &JXFitnessMachineData::resistance},
    {"VerticalSpeed", &JXFitnessMachineData::verticalSpeed},
};
const std::pair<const char*, CountField> kCounts[] = {
    {"StrideCount", &JXFitnessMachineData::strideCount},
    {"StrokeCount", &JXFitnessMachineData::strokeCount},
    {"Floors", &JXFitnessMachineData::floors},
};
} // namespace

PVDictionaryRef JXFitnessMachineData::toArchiveObject() const {
    PVDictionary::Map entries{{kPVKeyedArchiveClassKey, PVString::create(kJXFitnessMachineDataClass)}};
    if (startDate)
        entries[kPrefix + "StartDate"] = PVDate::create(*startDate);
    for (const auto& [name, field] : kReals)
        if (this->*field)
            entries[kPrefix + name] = PVNumber::createDouble(*(this->*field));
    for (const auto& [name, field] : kCounts)
        if (this->*field)
            entries[kPrefix + name] = PVNumber::createSInt64(*(this->*field));
    return PVDictionary::create(std::move(entries));
}

std::optional<JXFitnessMachineData> JXFitnessMachineData::fromArchiveObject(const PVTypeRef& o) {
    auto d = PVCast<PVDictionary>(o);
    if (!d)
        return std::nullopt;
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXFitnessMachineDataClass)
        return std::nullopt;
    JXFitnessMachineData data;
    if (auto start = d->valueForKeyAs<PVDate>(kPrefix + "StartDate");
        start && std::isfinite(start->absoluteTime()))
        data.startDate = start->absoluteTime();
    for (const auto& [key, field] : kReals)
        data.*field = real(*d, kPrefix + key);
    for (const auto& [key, field] : kCounts)
        data.*field = count(*d, kPrefix + key);
    return data;
}
