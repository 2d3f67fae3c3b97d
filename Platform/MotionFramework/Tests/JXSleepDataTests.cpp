// The sleep-history record: from a spring-tracking event and back, through the archive, and what
// decoding and conversion refuse.
#include "Platform/MotionFramework/JXSleepData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace {

// The negative event type makes sure that the sign survives the archive, and the id above the
// signed 64-bit range that it is carried as unsigned.
QJSpringTrackerEntry event() {
    QJSpringTrackerEntry e;
    e.id = 0xFFFFFFFFFFFFFFF0ull;
    for (uint8_t i = 0; i < 16; ++i)
        e.databaseId[i] = uint8_t(0xA0 + i);
    e.startTime = 700000000.25;
    e.eventType = -3;
    return e;
}

TEST(JXSleepDataTest, AnEventTravelsThroughTheArchiveAndBack) {
    const JXSleepData data = JXSleepData::initWithSpringTrackerEntry(event());
    EXPECT_EQ(data.sourceId, "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    auto decoded = JXSleepData::fromArchiveObject(data.toArchiveObject());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, data);
    // An empty result compares unequal to any event, so a refused conversion fails here without a
    // separate check.
    EXPECT_EQ(decoded->convertToSpringTrackerEntry(), event());
    // An event of no database travels with an empty source and comes back with the zero identifier.
    QJSpringTrackerEntry fresh;
    EXPECT_EQ(JXSleepData::initWithSpringTrackerEntry(fresh).sourceId, "");
    EXPECT_EQ(JXSleepData::initWithSpringTrackerEntry(fresh).convertToSpringTrackerEntry(), fresh);
}

TEST(JXSleepDataTest, DecodingAndConversionRefuseWhatIsNotARecordOfItsKind) {
    const PVDictionaryRef good = JXSleepData::initWithSpringTrackerEntry(event()).toArchiveObject();
    // Copies the good dictionary and changes one key: a value replaces the entry, null removes it.
    // The shared original stays intact for the other cases.
    auto with = [&](const char* key, PVTypeRef value) {
        PVDictionary::Map m = good->entries();
        if (value)
            m[key] = std::move(value);
        else
            m.erase(key);
        return PVDictionary::create(std::move(m));
    };
    struct Case {
        const char* name;
        PVTypeRef object;
    };
    // Each case differs from a decodable record in one respect. The source case stores a number
    // where text is expected, the start case a plain number where a date is expected, and the
    // event type "0" is refused because digits in a text are not parsed.
    const Case undecodable[] = {
        {"not a dictionary", PVString::create("JXSleepData")},
        {"another class", with(kPVKeyedArchiveClassKey, PVString::create("JXSkiData"))},
        {"no class", with(kPVKeyedArchiveClassKey, nullptr)},
        {"no record id", with("kJXSleepDataCodingKeyRecordId", nullptr)},
        {"a negative record id", with("kJXSleepDataCodingKeyRecordId", PVNumber::createSInt64(-1))},
        {"a text for the source", with("kJXSleepDataCodingKeySourceId", PVNumber::createSInt64(1))},
        {"a number for the start", with("kJXSleepDataCodingKeyStartDate", PVNumber::createDouble(1))},
        {"no event type", with("kJXSleepDataCodingKeyEventType", nullptr)},
        {"a text for the event type", with("kJXSleepDataCodingKeyEventType", PVString::create("0"))},
    };
    for (const Case& c : undecodable)
        EXPECT_FALSE(JXSleepData::fromArchiveObject(c.object)) << c.name;

    // These values fit the record's own fields, so only the conversion can turn them away. The
    // event type is 2^40, whose low 32 bits are all zero: a plain narrowing cast would quietly
    // produce event type 0.
    const std::pair<const char*, std::function<void(JXSleepData&)>> unconvertible[] = {
        {"a source that is no UUID", [](JXSleepData& d) { d.sourceId = "A0A1A2A3"; }},
        {"a start that is not finite",
         [](JXSleepData& d) { d.startDate = std::numeric_limits<double>::infinity(); }},
        {"an event type beyond 32 bits", [](JXSleepData& d) { d.eventType = int64_t(1) << 40; }},
    };
    for (const auto& [name, change] : unconvertible) {
        // Starts from a fresh valid record, so the single change is the only reason for the
        // refusal.
        JXSleepData d = JXSleepData::initWithSpringTrackerEntry(event());
        change(d);
        EXPECT_FALSE(d.convertToSpringTrackerEntry()) << name;
    }
}

} // namespace
