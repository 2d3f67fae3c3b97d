/*
 * Turns elevation samples and time ranges into dictionaries tagged with their class name, and
 * back. Decoding checks the class first, then reads each field through a helper that yields
 * nothing for a missing or unfit value, and builds the struct only when every field was read.
 * Encoding makes no checks of its own.
 */
#include "Platform/MotionFramework/JXSignificantElevationSample.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <cmath>

namespace {
// Encoding and decoding share these keys: after a change of spelling, records archived under the
// old one no longer decode.
constexpr const char* kSampleStart = "kJXSignificantElevationSampleCodingKeyStartDate";
constexpr const char* kSampleEnd = "kJXSignificantElevationSampleCodingKeyEndDate";
constexpr const char* kSampleAscended = "kJXSignificantElevationSampleCodingKeyElevationAscended";
constexpr const char* kSampleDescended = "kJXSignificantElevationSampleCodingKeyElevationDescended";
constexpr const char* kRangeStart = "kJXMotionTimeRangeCodingKeyStartDate";
constexpr const char* kRangeEnd = "kJXMotionTimeRangeCodingKeyEndDate";

// The object's fields when it is a dictionary of that class.
std::shared_ptr<const PVDictionary> elevationObjectOf(const PVTypeRef& object, const char* className) {
    auto dictionary = PVCast<PVDictionary>(object);
    if (!dictionary)
        return nullptr;
    // A dictionary without a class entry is refused just like one naming another class.
    auto name = dictionary->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    return name && name->str() == className ? dictionary : nullptr;
}

std::optional<double> date(const PVDictionary& d, const char* key) {
    auto value = d.valueForKeyAs<PVDate>(key);
    if (!value || !std::isfinite(value->absoluteTime()))
        return std::nullopt;
    return value->absoluteTime();
}

// Accepts whole numbers from 0 to 4294967295, the largest uint32_t: 12 passes, 12.5 and -1 do not.
// The range test is negated as a whole so that NaN fails it too, and it precedes the cast, which
// is undefined for values out of range.
std::optional<uint32_t> elevationCount(const PVDictionary& d, const char* key) {
    auto value = d.valueForKeyAs<PVNumber>(key);
    double v = 0;
    if (!value || !value->getDouble(v) || !(v >= 0 && v <= 4294967295.0) || v != std::floor(v))
        return std::nullopt;
    return uint32_t(v);
}
} // namespace

PVDictionaryRef JXSignificantElevationSample::toArchiveObject() const {
    return PVDictionary::create(
        {{kPVKeyedArchiveClassKey, PVString::create(kJXSignificantElevationSampleClass)},
         {kSampleStart, PVDate::create(startDate)},
         {kSampleEnd, PVDate::create(endDate)},
         {kSampleAscended, PVNumber::createUInt64(elevationAscended)},
         {kSampleDescended, PVNumber::createUInt64(elevationDescended)}});
}

std::optional<JXSignificantElevationSample>
JXSignificantElevationSample::fromArchiveObject(const PVTypeRef& o) {
    auto d = elevationObjectOf(o, kJXSignificantElevationSampleClass);
    if (!d)
        return std::nullopt;
    auto start = date(*d, kSampleStart), end = date(*d, kSampleEnd);
    auto up = elevationCount(*d, kSampleAscended), down = elevationCount(*d, kSampleDescended);
    // Tests whether the fields were read, not their values, so an elevation of 0 is accepted.
    if (!start || !end || !up || !down)
        return std::nullopt;
    // Filled by position: the order must follow the struct's declaration, and swapping the two
    // counts would still compile.
    return JXSignificantElevationSample{*start, *end, *up, *down};
}

PVDictionaryRef JXMotionTimeRange::toArchiveObject() const {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXMotionTimeRangeClass)},
                                 {kRangeStart, PVDate::create(startDate)},
                                 {kRangeEnd, PVDate::create(endDate)}});
}

std::optional<JXMotionTimeRange> JXMotionTimeRange::fromArchiveObject(const PVTypeRef& o) {
    auto d = elevationObjectOf(o, kJXMotionTimeRangeClass);
    if (!d)
        return std::nullopt;
    // The two dates are checked separately and not compared with each other.
    auto start = date(*d, kRangeStart), end = date(*d, kRangeEnd);
    if (!start || !end)
        return std::nullopt;
    return JXMotionTimeRange{*start, *end};
}
