/*
 * Moves a sleep event between its archived dictionary and a QJSpringTrackerEntry, using the UUID
 * text functions of the ski record. An incoming object goes through fromArchiveObject and then
 * convertToSpringTrackerEntry, where the values are checked; an outgoing entry goes through
 * initWithSpringTrackerEntry and then toArchiveObject.
 */
#include "Platform/MotionFramework/JXSleepData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"
#include "Platform/MotionFramework/JXSkiData.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace {
constexpr const char* kSleepRecordId = "kJXSleepDataCodingKeyRecordId";
constexpr const char* kSleepSourceId = "kJXSleepDataCodingKeySourceId";
constexpr const char* kSleepStart = "kJXSleepDataCodingKeyStartDate";
constexpr const char* kSleepEventType = "kJXSleepDataCodingKeyEventType";

bool isZeroId(const std::array<uint8_t, 16>& bytes) {
    for (uint8_t b : bytes)
        if (b)
            return false;
    return true;
}
} // namespace

PVDictionaryRef JXSleepData::toArchiveObject() const {
    // The event type is archived as a signed 64-bit number, the width of the member, while the
    // entry takes 32 bits; the narrowing waits for convertToSpringTrackerEntry.
    return PVDictionary::create({{kPVKeyedArchiveClassKey, PVString::create(kJXSleepDataClass)},
                                 {kSleepRecordId, PVNumber::createUInt64(recordId)},
                                 {kSleepSourceId, PVString::create(sourceId)},
                                 {kSleepStart, PVDate::create(startDate)},
                                 {kSleepEventType, PVNumber::createSInt64(eventType)}});
}

std::optional<JXSleepData> JXSleepData::fromArchiveObject(const PVTypeRef& object) {
    auto d = PVCast<PVDictionary>(object);
    if (!d)
        return std::nullopt;
    auto name = d->valueForKeyAs<PVString>(kPVKeyedArchiveClassKey);
    if (!name || name->str() != kJXSleepDataClass)
        return std::nullopt;
    JXSleepData data;
    auto id = d->valueForKeyAs<PVNumber>(kSleepRecordId);
    auto source = d->valueForKeyAs<PVString>(kSleepSourceId);
    auto start = d->valueForKeyAs<PVDate>(kSleepStart);
    auto type = d->valueForKeyAs<PVNumber>(kSleepEventType);
    // The order matters: a pointer is tested before the number behind it is read, and the source
    // and start are not dereferenced until the whole condition has passed.
    if (!id || !id->getUInt64(data.recordId) || !source || !start || !type ||
        !type->getSInt64(data.eventType))
        return std::nullopt;
    data.sourceId = source->str();
    data.startDate = start->absoluteTime();
    return data;
}

// Returns a plain record, not an optional: the entry's values are copied without a check, and a
// zero database identifier leaves sourceId empty.
JXSleepData JXSleepData::initWithSpringTrackerEntry(const QJSpringTrackerEntry& e) {
    JXSleepData d;
    d.recordId = e.id;
    if (!isZeroId(e.databaseId)) {
        // JXUUIDText takes a reference to a plain array of 16 bytes, to which a std::array does
        // not convert, hence the copy.
        uint8_t bytes[16];
        std::memcpy(bytes, e.databaseId.data(), sizeof bytes);
        d.sourceId = JXUUIDText(bytes);
    }
    d.startDate = e.startTime;
    d.eventType = e.eventType;
    return d;
}

std::optional<QJSpringTrackerEntry> JXSleepData::convertToSpringTrackerEntry() const {
    // The range is compared in 64 bits, before the cast below could change the value: 2147483648
    // is refused, 2147483647 passes.
    if (!std::isfinite(startDate) || eventType < std::numeric_limits<int32_t>::min() ||
        eventType > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    QJSpringTrackerEntry e;
    // With an empty source the parse is skipped and databaseId keeps the value a new entry starts
    // with.
    if (!sourceId.empty()) {
        uint8_t bytes[16];
        if (!JXUUIDFromText(sourceId, bytes))
            return std::nullopt;
        std::memcpy(e.databaseId.data(), bytes, sizeof bytes);
    }
    e.id = recordId;
    e.startTime = startDate;
    e.eventType = int32_t(eventType);
    return e;
}
