/*
 * Converts calibration records to and from a keyed archive. toArchiveObject writes a record as a
 * dictionary that carries its class name, and fromArchiveObject takes back only a dictionary of
 * that class with all four fields. The two free functions do the same for a whole array, and
 * decoding is all or nothing: the caller gets the full list or no value.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationData.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <cmath>

namespace {
// These strings are part of the stored format: under a changed key, archives written earlier would
// lack the field and fromArchiveObject would refuse them.
constexpr const char* kBegin = "kJXStrideCalibrationDataCodingKeyBegin";
constexpr const char* kEnd = "kJXStrideCalibrationDataCodingKeyEnd";
constexpr const char* kState = "kJXStrideCalibrationDataCodingKeyState";
constexpr const char* kKValue = "kJXStrideCalibrationDataCodingKeyKValue";
} // namespace

PVDictionaryRef JXStrideCalibrationData::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXStrideCalibrationDataClass)},
                                 {kBegin, PVNumber::createDouble(begin)},
                                 {kEnd, PVNumber::createDouble(end)},
                                 {kState, PVNumber::createSInt64(state)},
                                 {kKValue, PVNumber::createDouble(kValue)}});
}

std::optional<JXStrideCalibrationData> JXStrideCalibrationData::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d || PVKeyedArchiveClassName(object) != kJXStrideCalibrationDataClass)
        return std::nullopt;
    // The extra argument for the state asks for a whole number, so the cast to int64_t below drops
    // no fraction.
    auto begin = JXPedometerArchiveNumber(*d, kBegin), end = JXPedometerArchiveNumber(*d, kEnd),
         state = JXPedometerArchiveNumber(*d, kState, true), k = JXPedometerArchiveNumber(*d, kKValue);
    if (!begin || !end || !state || !k)
        return std::nullopt;
    return JXStrideCalibrationData{*begin, *end, int64_t(*state), *k};
}

PVDataRef JXStrideCalibrationDataCreateArchive(const std::vector<JXStrideCalibrationData>& records) {
    std::vector<PVTypeRef> objects;
    for (const auto& r : records)
        objects.push_back(r.toArchiveObject());
    return PVKeyedArchiveCreateData(PVArray::create(objects));
}

std::optional<std::vector<JXStrideCalibrationData>> JXStrideCalibrationDataFromArchive(const uint8_t* bytes,
                                                                                       size_t length) {
    static const PVKeyedArchiveClassSet kAllowed = {kPVArchiveClassArray, kJXStrideCalibrationDataClass};
    auto array = PVCast<PVArray>(PVKeyedArchiveCopyRootObject(bytes, length, kAllowed));
    if (!array)
        return std::nullopt;
    std::vector<JXStrideCalibrationData> out;
    // One bad element discards the records already decoded, while an empty array gives an empty
    // vector, which a caller can tell from the nullopt of a failed decode.
    for (const PVTypeRef& value : *array) {
        auto record = JXStrideCalibrationData::fromArchiveObject(value);
        if (!record)
            return std::nullopt;
        out.push_back(*record);
    }
    return out;
}
