/*
 * Turns companion message payloads into bytes and back. The number messages share one path:
 * writeArray makes the JSON text, and readNumbers checks size, count and finiteness before a
 * decoder applies its own field ranges. Motion state uses a fixed byte layout, app launch is
 * checked as text, and the calibration archive is unpacked against a list of allowed classes.
 * Refused input gives false or null, with the reason in why if the caller passed one.
 */
#include "Daemon/Shared/Companion/QJCompanionPayloads.h"

#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVTextEncoding.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace QJCompanionPayloads {
namespace {

// Returns false so that a decoder can record the reason and refuse in one statement; why may be
// null.
bool fail(std::string* why, const std::string& text) {
    if (why)
        *why = text;
    return false;
}

PVDataRef writeArray(const std::vector<PVTypeRef>& elements) {
    std::string text;
    // A failed write gives null instead of partial text, so callers must be ready for a null
    // payload.
    if (!PVJSONWrite(PVArray::create(elements), text))
        return nullptr;
    return PVData::create(text.data(), text.size());
}

// The array's numbers; count elements exactly, or at least count when atLeast (the first count kept).
bool readNumbers(const PVDataRef& data, size_t count, bool atLeast, std::vector<PVNumberRef>& out,
                 std::string* why) {
    if (!data || data->length() == 0)
        return fail(why, "no payload");
    // Tested before parsing, so the parser is handed at most kMaxJSONBytes of the peer's text.
    if (data->length() > kMaxJSONBytes)
        return fail(why, "payload too large");
    PVError error;
    auto array = PVCast<PVArray>(PVJSONCreateWithText(
        std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()), &error));
    if (!array)
        return fail(why, "not a JSON array");
    // With count 2, [10, 3, 99] passes when atLeast is set and fails otherwise; the loop below
    // then reads two elements and leaves the 99 unchecked.
    if (atLeast ? array->count() < count : array->count() != count)
        return fail(why, "wrong element count " + std::to_string(array->count()));
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        auto number = PVCast<PVNumber>(array->valueAt(i));
        double value = 0;
        if (!number || !number->getDouble(value) || !std::isfinite(value))
            return fail(why, "element " + std::to_string(i) + " is not a finite number");
        // The number object is kept, not the double, so that decodeSession can still read a large
        // integer exactly; a double cannot hold every whole number above 2^53.
        out.push_back(std::move(number));
    }
    return true;
}

bool finite(const PVNumberRef& n, double& out) {
    return n->getDouble(out) && std::isfinite(out);
}

// The range is tested before the cast, because converting a double too large for uint32_t is
// undefined. 3.7 gives 3, 4294967295.5 gives 4294967295, and -0.5 or 4294967296 is refused.
bool count32(const PVNumberRef& n, uint32_t& out) {
    double value = 0;
    if (!finite(n, value) || value < 0 || value >= 4294967296.0)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

} // namespace

PVDataRef encodeOdometer(const QJOdometerEntry& e) {
    std::vector<PVTypeRef> elements;
    for (double v : {e.startTime, e.distance, e.gpsAltitude, e.gpsSpeed, e.odometer, e.accuracy,
                     e.gpsSpeedAccuracy, e.timestampGps, e.rawSpeed})
        elements.push_back(PVNumber::createDouble(v));
    return writeArray(elements);
}

bool decodeOdometer(const PVDataRef& data, QJOdometerEntry& out, std::string* why) {
    std::vector<PVNumberRef> n;
    if (!readNumbers(data, 9, false, n, why))
        return false;
    // Every other field is 0, as the producer clears the record first.
    QJOdometerEntry entry;
    std::memset(static_cast<void*>(&entry), 0, sizeof(entry));
    // The order must match the list in encodeOdometer, since position is the only link between
    // value and field: n[1] is distance, n[8] rawSpeed.
    double* target[] = {&entry.startTime,        &entry.distance,     &entry.gpsAltitude,
                        &entry.gpsSpeed,         &entry.odometer,     &entry.accuracy,
                        &entry.gpsSpeedAccuracy, &entry.timestampGps, &entry.rawSpeed};
    for (size_t i = 0; i < 9; ++i)
        n[i]->getDouble(*target[i]);
    out = entry;
    return true;
}

PVDataRef encodeElevation(double startTime, uint32_t ascended, uint32_t descended) {
    return writeArray({PVNumber::createDouble(startTime), PVNumber::createUInt64(ascended),
                       PVNumber::createUInt64(descended)});
}

bool decodeElevation(const PVDataRef& data, double& startTime, uint32_t& ascended, uint32_t& descended,
                     std::string* why) {
    std::vector<PVNumberRef> n;
    if (!readNumbers(data, 3, false, n, why))
        return false;
    // startTime, and perhaps ascended, may already be written when a later element is refused, so
    // use the outputs only after true.
    if (!finite(n[0], startTime) || !count32(n[1], ascended) || !count32(n[2], descended))
        return fail(why, "an elevation count out of range");
    return true;
}

PVDataRef encodeCoarseElevation(double startTime, uint32_t ascended) {
    return writeArray({PVNumber::createDouble(startTime), PVNumber::createUInt64(ascended)});
}

bool decodeCoarseElevation(const PVDataRef& data, double& startTime, uint32_t& ascended, std::string* why) {
    std::vector<PVNumberRef> n;
    if (!readNumbers(data, 2, true, n, why))
        return false;
    if (!finite(n[0], startTime) || !count32(n[1], ascended))
        return fail(why, "the elevation count out of range");
    return true;
}

PVDataRef encodeSession(int64_t session) {
    return writeArray({PVNumber::createSInt64(session)});
}

bool decodeSession(const PVDataRef& data, int64_t& session, std::string* why) {
    std::vector<PVNumberRef> n;
    if (!readNumbers(data, 1, false, n, why))
        return false;
    double value = 0;
    finite(n[0], value);
    // A number held as floating point must be whole and within 9.2e18 either way, just inside the
    // int64_t limit of about 9.22e18, so the cast below cannot overflow: 5.0 gives 5, 5.5 is
    // refused. Other numbers are read straight into session by getSInt64.
    if (n[0]->isFloatType() ? (value != std::floor(value) || value < -9.2e18 || value > 9.2e18)
                            : !n[0]->getSInt64(session))
        return fail(why, "the session is not a whole number");
    if (n[0]->isFloatType())
        session = static_cast<int64_t>(value);
    return true;
}

// Fields are copied one by one to offsets 0, 4, 12 and 16, which packs them into 20 bytes; copying
// the struct whole would usually bring in padding before the double. decodeMotionState must use
// the same offsets.
PVDataRef encodeMotionState(const MotionStateMessage& m) {
    uint8_t bytes[kMotionStateUpdateSize];
    std::memcpy(bytes, &m.kind, 4);
    std::memcpy(bytes + 4, &m.startTime, 8);
    std::memcpy(bytes + 12, &m.first, 4);
    std::memcpy(bytes + 16, &m.second, 4);
    return PVData::create(bytes, sizeof(bytes));
}

bool decodeMotionState(const PVDataRef& data, MotionStateMessage& out, std::string* why) {
    if (!data || data->length() != kMotionStateUpdateSize)
        return fail(why, "not 20 bytes");
    const uint8_t* b = data->bytes();
    std::memcpy(&out.kind, b, 4);
    std::memcpy(&out.startTime, b + 4, 8);
    std::memcpy(&out.first, b + 12, 4);
    std::memcpy(&out.second, b + 16, 4);
    return true;
}

bool decodeAppLaunch(const PVDataRef& data, std::string& out, std::string* why) {
    if (!data || data->length() == 0)
        return fail(why, "no text");
    if (data->length() > kMaxAppLaunchBytes)
        return fail(why, "text too long");
    const unsigned char* s = data->bytes();
    for (size_t at = 0; at < data->length();) {
        if (s[at] == 0)
            return fail(why, "text holds a NUL");
        // The remaining length is passed so that a sequence cut off by the end of the data can be
        // recognised. A length of 0 has to be refused, or the loop would stop advancing; a
        // two-byte character moves at by 2.
        const size_t length = PVUTF8SequenceLength(s + at, data->length() - at);
        if (length == 0)
            return fail(why, "text is not UTF-8");
        at += length;
    }
    out.assign(reinterpret_cast<const char*>(s), data->length());
    return true;
}

PVTypeRef decodeMotionCals(const PVDataRef& data, std::string* why) {
    // Built once and reused. The type of the decoded root is not tested here, so callers must cast
    // the result.
    static const PVKeyedArchiveClassSet kAllowed{kPVArchiveClassString, kPVArchiveClassNumber,
                                                 kPVArchiveClassDictionary, kPVArchiveClassArray,
                                                 "JXPedometerBin", "JXStrideCalibrationData"};
    if (!data)
        return fail(why, "no archive"), nullptr;
    PVError error;
    PVTypeRef root = PVKeyedArchiveCopyRootObject(data, kAllowed, &error);
    if (!root && why)
        *why = error.description;
    return root;
}

} // namespace QJCompanionPayloads
