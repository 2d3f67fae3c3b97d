/*
 * Moves a swim record between its archived dictionary and a QJSwimEntry. Decoding settles only the
 * class and the kinds of the fields; the ranges are settled in convertToSwimEntry, because the
 * record holds wider types than the entry does. Two tables of keys and member pointers, one for
 * doubles and one for whole numbers, drive the encoder, the decoder and part of those range
 * checks. In the other direction initWithSwimEntry refuses values that are not finite, and
 * toArchiveObject writes the result out.
 */
#include "Platform/MotionFramework/JXSwimData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
// Adjacent string literals are joined by the compiler, so JX_SWIM_KEY("Pace") is
// "kJXSwimDataCodingKeyPace". The argument must therefore be a literal, not a variable.
#define JX_SWIM_KEY(name) "kJXSwimDataCodingKey" name
constexpr const char* kSwimRecordId = JX_SWIM_KEY("RecordId");
constexpr const char* kSwimSessionId = JX_SWIM_KEY("SessionId");
constexpr const char* kSwimSourceId = JX_SWIM_KEY("SourceId");
constexpr const char* kSwimStart = JX_SWIM_KEY("StartDate");
constexpr const char* kSwimEnd = JX_SWIM_KEY("EndDate");

using Number = double JXSwimData::*;
// A double listed here is encoded, required by the decoder and checked for being finite in
// convertToSwimEntry. The start and end dates are not in it, as they travel as dates, and have
// their own check there.
const std::pair<const char*, Number> kNumbers[] = {
    {JX_SWIM_KEY("Timestamp"), &JXSwimData::timestamp},
    {JX_SWIM_KEY("Pace"), &JXSwimData::pace},
    {JX_SWIM_KEY("Distance"), &JXSwimData::distance},
    {JX_SWIM_KEY("PoolLength"), &JXSwimData::poolLength},
    {JX_SWIM_KEY("StrokeRate"), &JXSwimData::strokeRate},
    {JX_SWIM_KEY("StrokeLength"), &JXSwimData::strokeLength},
    {JX_SWIM_KEY("MedianTurnsPerSession"), &JXSwimData::medianTurnsPerSession},
};
using Whole = int64_t JXSwimData::*;
// Members listed here are encoded as signed 64-bit numbers, required by the decoder and held to 32
// bits in convertToSwimEntry. Copying to and from the entry is written out by hand, so a new
// member needs lines there too.
const std::pair<const char*, Whole> kWholes[] = {
    {JX_SWIM_KEY("EntryType"), &JXSwimData::entryType},
    {JX_SWIM_KEY("Style"), &JXSwimData::style},
    {JX_SWIM_KEY("NumberOfStrokes"), &JXSwimData::numberOfStrokes},
    {JX_SWIM_KEY("TotalLaps"), &JXSwimData::totalLaps},
    {JX_SWIM_KEY("Segment"), &JXSwimData::segment},
    {JX_SWIM_KEY("WindowStyle"), &JXSwimData::windowStyle},
};
#undef JX_SWIM_KEY

using Uuid = std::array<uint8_t, 16>;

bool isZeroUuid(const Uuid& bytes) {
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

// The counterpart of uuidFromText: zero bytes give empty text, which that function reads back as
// zero bytes.
std::string uuidText(const Uuid& bytes) {
    if (isZeroUuid(bytes))
        return {};
    uint8_t raw[16];
    std::memcpy(raw, bytes.data(), sizeof raw);
    return JXUUIDText(raw);
}

// Empty text is the zero identifier.
bool uuidFromText(const std::string& text, Uuid& out) {
    // Starting from zeros lets empty text skip the parser and still give the zero identifier. On a
    // bad text the function returns before the copy, so out is untouched.
    uint8_t raw[16] = {};
    if (!text.empty() && !JXUUIDFromText(text, raw))
        return false;
    std::memcpy(out.data(), raw, sizeof raw);
    return true;
}

bool int32Range(int64_t v) {
    return v >= INT32_MIN && v <= INT32_MAX;
}
// A finite double can still be too large for a float: 1e39 passes isfinite but exceeds FLT_MAX,
// about 3.4e38. Converting such a value to float is undefined behaviour, so this test has to come
// before the casts.
bool floatRange(double v) {
    return std::isfinite(v) && std::fabs(v) <= double(FLT_MAX);
}
} // namespace

PVDictionaryRef JXSwimData::toArchiveObject() const {
    PVDictionary::Map m{{kPVKeyedArchiveClassKey, PVString::create(kJXSwimDataClass)},
                        {kSwimRecordId, PVNumber::createUInt64(recordId)},
                        {kSwimSessionId, PVString::create(sessionId)},
                        {kSwimSourceId, PVString::create(sourceId)},
                        {kSwimStart, PVDate::create(startDate)},
                        {kSwimEnd, PVDate::create(endDate)}};
    for (const auto& [key, field] : kNumbers)
        m[key] = PVNumber::createDouble(this->*field);
    for (const auto& [key, field] : kWholes)
        m[key] = PVNumber::createSInt64(this->*field);
    return PVDictionary::create(std::move(m));
}

std::optional<JXSwimData> JXSwimData::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d)
        return std::nullopt;
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXSwimDataClass)
        return std::nullopt;
    JXSwimData data;
    auto id = d->valueForKeyAs<PVNumber>(kSwimRecordId);
    if (!id || !id->getUInt64(data.recordId))
        return std::nullopt;
    auto session = d->valueForKeyAs<PVString>(kSwimSessionId);
    auto source = d->valueForKeyAs<PVString>(kSwimSourceId);
    auto start = d->valueForKeyAs<PVDate>(kSwimStart);
    auto end = d->valueForKeyAs<PVDate>(kSwimEnd);
    if (!source || !session || !start || !end)
        return std::nullopt;
    data.sessionId = session->str();
    data.sourceId = source->str();
    data.startDate = start->absoluteTime();
    data.endDate = end->absoluteTime();
    for (const auto& [key, field] : kNumbers) {
        auto n = d->valueForKeyAs<PVNumber>(key);
        // A number that does not read as a double fails the whole record, as does a missing key;
        // no default is put in its place.
        if (!n || !n->getDouble(data.*field))
            return std::nullopt;
    }
    for (const auto& [key, field] : kWholes) {
        auto n = d->valueForKeyAs<PVNumber>(key);
        if (!n || !n->getSInt64(data.*field))
            return std::nullopt;
    }
    return data;
}

std::optional<JXSwimData> JXSwimData::initWithSwimEntry(const QJSwimEntry& e) {
    // The array widens the entry's values to double, so one loop can test them all. Whole numbers
    // need no test in this direction, since the record's 64-bit members hold any 32-bit value.
    const double values[] = {e.startTime,  e.endTime,      e.timestamp,
                             e.pace,       e.distance,     e.poolLength,
                             e.strokeRate, e.strokeLength, e.medianTurnsPerSession};
    for (double v : values)
        if (!std::isfinite(v))
            return std::nullopt;
    JXSwimData d;
    d.recordId = e.id;
    d.sessionId = uuidText(e.uuid);
    d.sourceId = uuidText(e.dbUuid);
    d.startDate = e.startTime;
    d.endDate = e.endTime;
    d.timestamp = e.timestamp;
    d.pace = e.pace;
    d.distance = e.distance;
    d.poolLength = e.poolLength;
    d.entryType = e.entryType;
    d.style = e.style;
    d.numberOfStrokes = e.numberOfStrokes;
    d.totalLaps = e.totalLaps;
    d.segment = e.segment;
    d.windowStyle = e.windowStyle;
    d.strokeRate = e.strokeRate;
    d.strokeLength = e.strokeLength;
    d.medianTurnsPerSession = e.medianTurnsPerSession;
    return d;
}

// The checks go from general to narrow: finite numbers, 32-bit whole numbers, then the ranges of
// entry type, style and float. They all come before the entry is filled, because the casts below
// rely on them.
std::optional<QJSwimEntry> JXSwimData::convertToSwimEntry() const {
    for (const auto& [key, field] : kNumbers)
        if (!std::isfinite(this->*field))
            return std::nullopt;
    if (!std::isfinite(startDate) || !std::isfinite(endDate))
        return std::nullopt;
    for (const auto& [key, field] : kWholes)
        if (!int32Range(this->*field))
            return std::nullopt;
    // Tests the two ends only, which relies on the entry types being consecutive from kLapOther to
    // kSessionStart. A type added outside that span is refused until the bounds here move.
    if (entryType < QJSwimEntry::kLapOther || entryType > QJSwimEntry::kSessionStart)
        return std::nullopt;
    // The stroke style and the window style share one set of values, so both are held to the same
    // bounds.
    for (int64_t s : {style, windowStyle})
        if (s < kQJSwimStyleUnknown || s > kQJSwimStyleMixed)
            return std::nullopt;
    if (!floatRange(strokeRate) || !floatRange(strokeLength) || !floatRange(medianTurnsPerSession))
        return std::nullopt;
    QJSwimEntry e;
    if (!uuidFromText(sessionId, e.uuid) || !uuidFromText(sourceId, e.dbUuid))
        return std::nullopt;
    e.id = recordId;
    e.startTime = startDate;
    e.endTime = endDate;
    e.timestamp = timestamp;
    e.pace = pace;
    e.distance = distance;
    e.poolLength = poolLength;
    e.entryType = int32_t(entryType);
    e.style = int32_t(style);
    e.numberOfStrokes = int32_t(numberOfStrokes);
    e.totalLaps = int32_t(totalLaps);
    e.segment = int32_t(segment);
    e.windowStyle = int32_t(windowStyle);
    // Single precision rounds: a strokeRate of 0.1 comes back through initWithSwimEntry as about
    // 0.1000000015, so a record that made the round trip need not compare equal to the one sent.
    e.strokeRate = float(strokeRate);
    e.strokeLength = float(strokeLength);
    e.medianTurnsPerSession = float(medianTurnsPerSession);
    return e;
}

std::string JXSwimData::description() const {
    char line[512];
    // snprintf writes at most 511 characters and a terminator, so a long session text shortens the
    // line and cannot overrun the buffer. The casts match the arguments to %llu and %lld, whatever
    // type the platform uses for 64-bit integers.
    std::snprintf(line, sizeof line,
                  "JXSwimData, recordId, %llu, session, %s, start, %f, end, %f, type, %lld, style, %lld, "
                  "strokes, %lld, laps, %lld, distance, %f, poolLength, %f, strokeRate, %f",
                  static_cast<unsigned long long>(recordId), sessionId.c_str(), startDate, endDate,
                  static_cast<long long>(entryType), static_cast<long long>(style),
                  static_cast<long long>(numberOfStrokes), static_cast<long long>(totalLaps), distance,
                  poolLength, strokeRate);
    return line;
}
