#include "Platform/MotionFramework/JXPedometerBin.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>
#include <cstdio>

namespace {
constexpr const char* kValueOut = "kJXPedometerBinCodingKeyValueOut";
constexpr const char* kBegin = "kJXPedometerBinCodingKeyBegin";
constexpr const char* kBinEnd = "kJXPedometerBinCodingKeyEnd";
constexpr const char* kBinState = "kJXPedometerBinCodingKeyState";

} // namespace

std::optional<double> JXPedometerArchiveNumber(const PVDictionary& d, const char* key, bool whole) {
    auto value = d.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!value || !value->getDouble(v) || (whole && !(std::fabs(v) <= 1e15 && v == std::floor(v))))
        return std::nullopt;
    return v;
}

std::string JXPedometerBin::description() const {
    char text[160];
    snprintf(text, sizeof text, "ValueOut,%f,Begin,%f,End,%f,State,%lld", valueOut, begin, end,
             static_cast<long long>(state));
    return text;
}

PVDictionaryRef JXPedometerBin::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXPedometerBinClass)},
                                 {kValueOut, PVNumber::createDouble(valueOut)},
                                 {kBegin, PVNumber::createDouble(begin)},
                                 {kBinEnd, PVNumber::createDouble(end)},
                                 {kBinState, PVNumber::createSInt64(state)}});
}

std::optional<JXPedometerBin> JXPedometerBin::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d || PVKeyedArchiveClassName(object) != kJXPedometerBinClass)
        return std::nullopt;
    auto value = JXPedometerArchiveNumber(*d, kValueOut), begin = JXPedometerArchiveNumber(*d, kBegin),
         end = JXPedometerArchiveNumber(*d, kBinEnd), state = JXPedometerArchiveNumber(*d, kBinState, true);
    if (!value || !begin || !end || !state)
        return std::nullopt;
    return JXPedometerBin{*value, *begin, *end, int64_t(*state)};
}

PVDataRef JXPedometerBinsCreateArchive(const std::vector<JXPedometerBin>& bins) {
    std::vector<PVTypeRef> objects;
    objects.reserve(bins.size());
    for (const JXPedometerBin& bin : bins)
        objects.push_back(bin.toArchiveObject());
    return PVKeyedArchiveCreateData(PVArray::create(objects));
}

std::optional<std::vector<JXPedometerBin>> JXPedometerBinsFromArchive(const uint8_t* bytes, size_t length) {
    static const PVKeyedArchiveClassSet kAllowed = {kPVArchiveClassArray, kJXPedometerBinClass};
    auto array = PVCast<PVArray>(PVKeyedArchiveCopyRootObject(bytes, length, kAllowed));
    if (!array)
        return std::nullopt;
    std::vector<JXPedometerBin> bins;
    for (size_t i = 0; i < array->count(); ++i) {
        auto bin = JXPedometerBin::fromArchiveObject(array->valueAt(i));
        if (!bin)
            return std::nullopt;
        bins.push_back(*bin);
    }
    return bins;
}
