// The ski record: from a ski entry and back, through the archive, and what decoding and conversion
// refuse.
#include "Platform/MotionFramework/JXSkiData.h"

#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_ski_data_tests {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The id is 2^64 - 16: it does not fit a signed 64-bit integer, and a double would round it to
// 2^64, so either detour would break the round trip.
QJSkiEntry entry() {
    QJSkiEntry e;
    e.id = 0xFFFFFFFFFFFFFFF0ull;
    for (uint8_t i = 0; i < 16; ++i) {
        // Each byte differs from its neighbours, so a swapped or reversed byte shows in the text
        // form. The session bytes run 0x00, 0x11 and so on up to 15 * 17 = 255, or 0xFF, which
        // still fits a byte.
        e.databaseId[i] = uint8_t(0xA0 + i);
        e.sessionId[i] = uint8_t(i * 17);
    }
    e.startTime = 700000000.25;
    e.endTime = 700000300.5;
    e.runDistance = 1234.5;
    e.runAvgSpeed = 4.1;
    // The largest double is finite, so it has to pass the same check that turns NaN and infinity
    // away.
    e.runMaxSpeed = std::numeric_limits<double>::max(); // the unset marker
    e.runSlope = 0.3;
    e.runElevationDescent = 250;
    return e;
}

TEST(JXSkiDataTest, AnEntryTravelsThroughTheArchiveAndBack) {
    const QJSkiEntry e = entry();
    auto data = JXSkiData::initWithSkiEntry(e);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sourceId, "A0A1A2A3-A4A5-A6A7-A8A9-AAABACADAEAF");
    EXPECT_EQ(data->sessionId, "00112233-4455-6677-8899-AABBCCDDEEFF");
    // The dictionary goes directly to the decoder; no archive bytes are made in this test.
    auto decoded = JXSkiData::fromArchiveObject(data->toArchiveObject());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *data);
    auto back = decoded->convertToSkiEntry();
    ASSERT_TRUE(back);
    // Comparing the whole object also covers the fields that have no expectation of their own
    // here.
    EXPECT_EQ(std::memcmp(&*back, &e, sizeof e), 0);

    // Zero identifiers travel as empty texts and come back as zero.
    QJSkiEntry fresh = entry();
    std::memset(fresh.databaseId, 0, 16);
    std::memset(fresh.sessionId, 0, 16);
    auto plain = JXSkiData::initWithSkiEntry(fresh);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->sourceId, "");
    auto again = plain->convertToSkiEntry();
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(&*again, &fresh, sizeof fresh), 0);
}

TEST(JXSkiDataTest, DecodingRefusesOtherClassesAndFieldsOfTheWrongKind) {
    const PVDictionaryRef good = JXSkiData::initWithSkiEntry(entry())->toArchiveObject();
    // Shows that the unchanged dictionary decodes; without this, the refusals below could all have
    // one unrelated cause.
    ASSERT_TRUE(JXSkiData::fromArchiveObject(good));
    // Each case spoils a single key. The record id has to be a whole, non-negative number: -1, 1.5
    // and the text "7" are refused, not converted. Dates and plain numbers do not stand in for
    // each other either, in either direction.
    const std::pair<const char*, std::function<void(PVDictionary::Map&)>> cases[] = {
        {"another class", [](auto& m) { m[kPVKeyedArchiveClassKey] = PVString::create("JXPedometerData"); }},
        {"no class", [](auto& m) { m.erase(kPVKeyedArchiveClassKey); }},
        {"no record id", [](auto& m) { m.erase("kJXSkiDataCodingKeyRecordId"); }},
        {"negative record id",
         [](auto& m) { m["kJXSkiDataCodingKeyRecordId"] = PVNumber::createSInt64(-1); }},
        {"fractional record id",
         [](auto& m) { m["kJXSkiDataCodingKeyRecordId"] = PVNumber::createDouble(1.5); }},
        {"record id as text", [](auto& m) { m["kJXSkiDataCodingKeyRecordId"] = PVString::create("7"); }},
        {"start as a number", [](auto& m) { m["kJXSkiDataCodingKeyStartDate"] = PVNumber::createDouble(5); }},
        {"session as a number",
         [](auto& m) { m["kJXSkiDataCodingKeySessionId"] = PVNumber::createDouble(5); }},
        {"no slope", [](auto& m) { m.erase("kJXSkiDataCodingKeySlope"); }},
        {"distance as a date", [](auto& m) { m["kJXSkiDataCodingKeyDistance"] = PVDate::create(5); }},
    };
    for (const auto& [what, change] : cases) {
        // The entries are copied for each case, so one change does not carry over into the next.
        PVDictionary::Map m = good->entries();
        change(m);
        EXPECT_FALSE(JXSkiData::fromArchiveObject(PVDictionary::create(std::move(m)))) << what;
    }
    EXPECT_FALSE(JXSkiData::fromArchiveObject(PVString::create("JXSkiData")));
    EXPECT_FALSE(JXSkiData::fromArchiveObject(nullptr));
}

TEST(JXSkiDataTest, ConversionRefusesIdentifiersThatAreNotUUIDsAndValuesThatAreNotFinite) {
    const JXSkiData good = *JXSkiData::initWithSkiEntry(entry());
    // Two of the bad sessions keep the full 36 characters: one has an x where the first dash
    // belongs, the other ends in G. A check of the length alone would let both through.
    const std::pair<const char*, std::function<void(JXSkiData&)>> cases[] = {
        {"short source", [](JXSkiData& d) { d.sourceId = "A0A1A2A3"; }},
        {"session without dashes",
         [](JXSkiData& d) { d.sessionId = "00112233x4455-6677-8899-AABBCCDDEEFF"; }},
        {"session with a letter beyond f",
         [](JXSkiData& d) { d.sessionId = "00112233-4455-6677-8899-AABBCCDDEEFG"; }},
        {"start NaN", [](JXSkiData& d) { d.startDate = kNaN; }},
        {"end infinite", [](JXSkiData& d) { d.endDate = kInfinity; }},
        {"distance NaN", [](JXSkiData& d) { d.distance = kNaN; }},
        {"slope infinite", [](JXSkiData& d) { d.slope = -kInfinity; }},
    };
    for (const auto& [what, change] : cases) {
        JXSkiData d = good;
        change(d);
        EXPECT_FALSE(d.convertToSkiEntry()) << what;
    }
    // Lower-case hex digits are accepted although the record itself writes upper case; the final
    // "ff" becomes byte 15, 0xFF.
    JXSkiData lower = good;
    lower.sessionId = "00112233-4455-6677-8899-aabbccddeeff";
    auto e = lower.convertToSkiEntry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sessionId[15], 0xFF);

    // The check for finite values also guards the way in. The maximum speed is tried because it
    // accepts the largest double as a marker but still must not accept NaN.
    for (double QJSkiEntry::*field : {&QJSkiEntry::startTime, &QJSkiEntry::runMaxSpeed}) {
        QJSkiEntry bad = entry();
        bad.*field = kNaN;
        EXPECT_FALSE(JXSkiData::initWithSkiEntry(bad));
    }
}

} // namespace

}  // namespace jx_ski_data_tests
