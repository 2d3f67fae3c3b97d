/*
 * Moves a ski record between its archived dictionary and a QJSkiEntry in two separate steps. An
 * incoming object passes fromArchiveObject, which settles the class and the kinds of its fields,
 * then convertToSkiEntry, which settles the values; an outgoing entry passes initWithSkiEntry,
 * then toArchiveObject. Both archive directions share the same key constants and table of
 * measures, so encoder and decoder agree on the names. The two UUID text functions at file level
 * also serve the sleep, swim and calorie records.
 */
#include "Platform/MotionFramework/JXSkiData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/Log/PVTextEncoding.h"

#include <cctype>
#include <cmath>
#include <cstring>

namespace {
#define JX_SKI_KEY(name) "kJXSkiDataCodingKey" name
constexpr const char* kRecordId = JX_SKI_KEY("RecordId");
constexpr const char* kSourceId = JX_SKI_KEY("SourceId");
constexpr const char* kSessionId = JX_SKI_KEY("SessionId");
constexpr const char* kStart = JX_SKI_KEY("StartDate");
constexpr const char* kEnd = JX_SKI_KEY("EndDate");
#undef JX_SKI_KEY

using Measure = double JXSkiData::*;
// Pairs a key with a pointer to the member it stands for; the encoder and the decoder both loop
// over it. A measure added here is archived both ways at once, but initWithSkiEntry and
// convertToSkiEntry name their measures by hand and need it added there as well.
const std::pair<const char*, Measure> kMeasures[] = {
    {"kJXSkiDataCodingKeyDistance", &JXSkiData::distance},
    {"kJXSkiDataCodingKeyAverageSpeed", &JXSkiData::averageSpeed},
    {"kJXSkiDataCodingKeyMaxSpeed", &JXSkiData::maxSpeed},
    {"kJXSkiDataCodingKeySlope", &JXSkiData::slope},
    {"kJXSkiDataCodingKeyElevationDescent", &JXSkiData::elevationDescent},
};

bool isZero(const uint8_t (&bytes)[16]) {
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}

// Empty text is the zero identifier.
bool identifierFromText(const std::string& text, uint8_t (&bytes)[16]) {
    // Handled apart because JXUUIDFromText refuses any text that is not 36 characters long, the
    // empty one included.
    if (text.empty()) {
        std::memset(bytes, 0, sizeof bytes);
        return true;
    }
    return JXUUIDFromText(text, bytes);
}
} // namespace

// Hyphens go in before bytes 4, 6, 8 and 10, so 32 digits and 4 hyphens fill the 36 characters
// reserved. The high half of a byte comes first: 0x3C gives '3', then 'C'.
std::string JXUUIDText(const uint8_t (&bytes)[16]) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 15]);
    }
    return text;
}

bool JXUUIDFromText(const std::string& text, uint8_t (&bytes)[16]) {
    if (text.size() != 36)
        return false;
    // Parsed into a local, so a bad digit late in the text leaves the caller's bytes as they were.
    uint8_t out[16];
    size_t n = 0;
    for (size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            ++i;
            continue;
        }
        // The digit groups hold 8, 4, 4, 4 and 12 characters, all even, so a pair never straddles
        // a hyphen. The last pair starts at 34, which keeps i + 1 inside the 36 characters checked
        // above, and n ends at (36 - 4) / 2 = 16, filling out exactly.
        const int high = PVHexDigitValue(text[i]), low = PVHexDigitValue(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[n++] = uint8_t(high << 4 | low);
        i += 2;
    }
    std::memcpy(bytes, out, sizeof out);
    return true;
}

PVDictionaryRef JXSkiData::toArchiveObject() const {
    PVDictionary::Map m{{kPVKeyedArchiveClassKey, PVString::create(kJXSkiDataClass)},
                        {kRecordId, PVNumber::createUInt64(recordId)},
                        {kSourceId, PVString::create(sourceId)},
                        {kSessionId, PVString::create(sessionId)},
                        {kStart, PVDate::create(startDate)},
                        {kEnd, PVDate::create(endDate)}};
    for (const auto& [key, field] : kMeasures)
        m[key] = PVNumber::createDouble(this->*field);
    return PVDictionary::create(std::move(m));
}

// The class name is settled before any field is read. A failure further on returns nothing, and
// the partly filled local record is dropped.
std::optional<JXSkiData> JXSkiData::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d)
        return std::nullopt;
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXSkiDataClass)
        return std::nullopt;
    JXSkiData data;
    auto id = d->valueForKeyAs<PVNumber>(kRecordId);
    if (!id || !id->getUInt64(data.recordId))
        return std::nullopt;
    auto source = d->valueForKeyAs<PVString>(kSourceId);
    auto session = d->valueForKeyAs<PVString>(kSessionId);
    auto start = d->valueForKeyAs<PVDate>(kStart);
    auto end = d->valueForKeyAs<PVDate>(kEnd);
    if (!source || !session || !start || !end)
        return std::nullopt;
    data.sourceId = source->str();
    data.sessionId = session->str();
    data.startDate = start->absoluteTime();
    data.endDate = end->absoluteTime();
    for (const auto& [key, field] : kMeasures) {
        auto n = d->valueForKeyAs<PVNumber>(key);
        if (!n)
            return std::nullopt;
        n->getDouble(data.*field);
    }
    return data;
}

std::optional<JXSkiData> JXSkiData::initWithSkiEntry(const QJSkiEntry& e) {
    const double values[] = {e.startTime,   e.endTime,  e.runDistance,        e.runAvgSpeed,
                             e.runMaxSpeed, e.runSlope, e.runElevationDescent};
    for (double v : values)
        if (!std::isfinite(v))
            return std::nullopt;
    JXSkiData d;
    d.recordId = e.id;
    // A zero identifier becomes empty text, not a UUID text of zeros. convertToSkiEntry turns the
    // empty text back into zero bytes, so the round trip keeps it.
    d.sourceId = isZero(e.databaseId) ? std::string() : JXUUIDText(e.databaseId);
    d.sessionId = isZero(e.sessionId) ? std::string() : JXUUIDText(e.sessionId);
    d.startDate = e.startTime;
    d.endDate = e.endTime;
    d.distance = e.runDistance;
    d.averageSpeed = e.runAvgSpeed;
    d.maxSpeed = e.runMaxSpeed;
    d.slope = e.runSlope;
    d.elevationDescent = e.runElevationDescent;
    return d;
}

// Needed even after a successful decode, since fromArchiveObject takes identifier texts and times
// as they come.
std::optional<QJSkiEntry> JXSkiData::convertToSkiEntry() const {
    const double values[] = {startDate, endDate, distance, averageSpeed, maxSpeed, slope, elevationDescent};
    for (double v : values)
        if (!std::isfinite(v))
            return std::nullopt;
    QJSkiEntry e;
    if (!identifierFromText(sourceId, e.databaseId) || !identifierFromText(sessionId, e.sessionId))
        return std::nullopt;
    e.id = recordId;
    e.startTime = startDate;
    e.endTime = endDate;
    e.runDistance = distance;
    e.runAvgSpeed = averageSpeed;
    e.runMaxSpeed = maxSpeed;
    e.runSlope = slope;
    e.runElevationDescent = elevationDescent;
    return e;
}
