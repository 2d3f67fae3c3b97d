/*
 * Turns tracks and their containers into keyed-archive dictionaries and back. Encoding writes the
 * class name beside the fields and nests the track's dictionary in the container's. Decoding runs
 * the same path in reverse, checks the class at each level and gives a value only when every field
 * has passed its check. The byte-level pair at the end wraps the dictionary functions with the
 * archive's own reader and writer.
 */
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrationArchives.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXPedometerBin.h"

#include <cmath>

namespace {
// These strings are part of the stored format. A changed one makes archives written earlier fail
// to decode, because a field that is not found rejects the whole object.
constexpr const char* kStart = "kJXCalibrationTrackCodingKeyStart";
constexpr const char* kStop = "kJXCalibrationTrackCodingKeyStop";
constexpr const char* kDistanceGps = "kJXCalibrationTrackCodingKeyDistanceGps";
constexpr const char* kDistanceRawPed = "kJXCalibrationTrackCodingKeyDistanceRawPed";
constexpr const char* kSteps = "kJXCalibrationTrackCodingKeySteps";
constexpr const char* kGpsSource = "kJXCalibrationTrackCodingKeyGpsSource";
constexpr const char* kTrack = "kJXStrideCalDataContainerKeyTrack";
constexpr const char* kSession = "kJXStrideCalDataContainerKeySession";
constexpr const char* kGradient = "kJXStrideCalDataContainerKeyGradient";
constexpr const char* kGradientValidity = "kJXStrideCalDataContainerKeyGradientValidity";

// An infinite or NaN time is refused here, so it cannot reach later arithmetic on the track's
// start and stop.
std::optional<double> date(const PVDictionary& d, const char* key) {
    auto value = d.valueForKeyAs<PVDate>(key);
    if (!value || !std::isfinite(value->absoluteTime()))
        return std::nullopt;
    return value->absoluteTime();
}

std::optional<int32_t> int32(const PVDictionary& d, const char* key) {
    auto value = JXPedometerArchiveNumber(d, key, true);
    // The range is checked before the cast, so 2147483648 gives nothing instead of being squeezed
    // into a wrong 32-bit value.
    if (!value || *value < INT32_MIN || *value > INT32_MAX)
        return std::nullopt;
    return int32_t(*value);
}
} // namespace

// Steps are written as a double, like the distances, and read back without the whole-number check;
// only the source is stored as an integer.
PVDictionaryRef CalibrationTrackToArchiveObject(const CalibrationTrack& t) {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kCalibrationTrackClass)},
                                 {kStart, PVDate::create(t.start)},
                                 {kStop, PVDate::create(t.stop)},
                                 {kDistanceGps, PVNumber::createDouble(t.distanceGps)},
                                 {kDistanceRawPed, PVNumber::createDouble(t.distanceRawPed)},
                                 {kSteps, PVNumber::createDouble(t.steps)},
                                 {kGpsSource, PVNumber::createSInt64(t.gpsSource)}});
}

std::optional<CalibrationTrack> CalibrationTrackFromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d || PVKeyedArchiveClassName(object) != kCalibrationTrackClass)
        return std::nullopt;
    auto start = date(*d, kStart), stop = date(*d, kStop);
    auto gps = JXPedometerArchiveNumber(*d, kDistanceGps),
         raw = JXPedometerArchiveNumber(*d, kDistanceRawPed), steps = JXPedometerArchiveNumber(*d, kSteps);
    auto source = int32(*d, kGpsSource);
    // There are no defaults for absent fields: one missing or unusable value rejects the track,
    // and a half-filled one is never returned.
    if (!start || !stop || !gps || !raw || !steps || !source)
        return std::nullopt;
    CalibrationTrack t;
    t.start = *start;
    t.stop = *stop;
    t.distanceGps = *gps;
    t.distanceRawPed = *raw;
    t.steps = *steps;
    t.gpsSource = *source;
    return t;
}

PVDictionaryRef JXStrideCalDataContainerToArchiveObject(const JXStrideCalDataContainer& c) {
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXStrideCalDataContainerClass)},
                                 {kTrack, CalibrationTrackToArchiveObject(c.track())},
                                 {kSession, PVNumber::createSInt64(c.session())},
                                 {kGradient, PVNumber::createDouble(c.gradient())},
                                 {kGradientValidity, PVNumber::createSInt64(c.gradientValidity())}});
}

std::optional<JXStrideCalDataContainer> JXStrideCalDataContainerFromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d || PVKeyedArchiveClassName(object) != kJXStrideCalDataContainerClass)
        return std::nullopt;
    // The nested object goes through the full track decoder, including its class check, so a bad
    // track rejects the container as well.
    auto track = CalibrationTrackFromArchiveObject(d->valueForKey(kTrack));
    auto session = int32(*d, kSession), validity = int32(*d, kGradientValidity);
    auto gradient = JXPedometerArchiveNumber(*d, kGradient);
    if (!track || !session || !validity || !gradient || *validity < -1 || *validity > 1)
        return std::nullopt;
    JXStrideCalDataContainer c(*track, *session);
    // Restores both values as they were stored. Using setGradient would work out the validity
    // again and turn a container with gradient 0 and validity -1, not yet computed, into a valid
    // one.
    c.restoreGradient(*gradient, *validity);
    return c;
}

PVDataRef JXStrideCalDataContainerCreateArchive(const JXStrideCalDataContainer& container) {
    return PVKeyedArchiveCreateData(JXStrideCalDataContainerToArchiveObject(container));
}

std::optional<JXStrideCalDataContainer> JXStrideCalDataContainerFromArchive(const uint8_t* bytes,
                                                                            size_t length) {
    // Both classes must be listed, since the container's archive holds a track inside it. The set
    // is built once, on the first call.
    static const PVKeyedArchiveClassSet kAllowed = {kJXStrideCalDataContainerClass, kCalibrationTrackClass};
    return JXStrideCalDataContainerFromArchiveObject(PVKeyedArchiveCopyRootObject(bytes, length, kAllowed));
}
