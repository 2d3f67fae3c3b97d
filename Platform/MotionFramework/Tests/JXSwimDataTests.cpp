// The swim record: from a swim entry and back, through the archive, and what decoding and conversion
// refuse.
#include "Platform/MotionFramework/JXSwimData.h"

#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVString.h"
#include "Platform/IPC/PVKeyedArchive.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_swim_data_tests {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The two styles differ, as do the two identifiers, so fields exchanged on the way would be
// noticed. The float values pass through wider fields and back without rounding, since a double
// holds every float exactly.
QJSwimEntry entry() {
    QJSwimEntry e;
    e.id = 0xFFFFFFFFFFFFFFF0ull;
    for (uint8_t i = 0; i < 16; ++i) {
        e.uuid[i] = uint8_t(i * 17);
        e.dbUuid[i] = uint8_t(0xA0 + i);
    }
    e.startTime = 700000000.25;
    e.endTime = 700000030.5;
    e.timestamp = 1234.5;
    e.pace = 1.75;
    e.distance = 250;
    e.poolLength = 25;
    e.entryType = QJSwimEntry::kLapKind0;
    e.style = kQJSwimStyleFreestyle;
    e.numberOfStrokes = 180;
    e.totalLaps = 10;
    e.strokeRate = 0.5f;
    e.strokeLength = 1.5625f;
    e.medianTurnsPerSession = 16.5f;
    e.segment = 2;
    e.windowStyle = kQJSwimStyleBackstroke;
    return e;
}

// Compares field by field, so a failure names the field and does not hide later ones. A field
// added to QJSwimEntry needs a line here, or its loss in the round trip goes unnoticed.
void expectSame(const QJSwimEntry& a, const QJSwimEntry& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.uuid, b.uuid);
    EXPECT_EQ(a.dbUuid, b.dbUuid);
    EXPECT_EQ(a.startTime, b.startTime);
    EXPECT_EQ(a.endTime, b.endTime);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.pace, b.pace);
    EXPECT_EQ(a.distance, b.distance);
    EXPECT_EQ(a.poolLength, b.poolLength);
    EXPECT_EQ(a.entryType, b.entryType);
    EXPECT_EQ(a.style, b.style);
    EXPECT_EQ(a.numberOfStrokes, b.numberOfStrokes);
    EXPECT_EQ(a.totalLaps, b.totalLaps);
    EXPECT_EQ(a.strokeRate, b.strokeRate);
    EXPECT_EQ(a.strokeLength, b.strokeLength);
    EXPECT_EQ(a.medianTurnsPerSession, b.medianTurnsPerSession);
    EXPECT_EQ(a.segment, b.segment);
    EXPECT_EQ(a.windowStyle, b.windowStyle);
}

TEST(JXSwimDataTest, AnEntryTravelsThroughTheArchiveAndBack) {
    const QJSwimEntry e = entry();
    auto data = JXSwimData::initWithSwimEntry(e);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->sessionId, "00112233-4455-6677-8899-AABBCCDDEEFF");
    // This trip goes through encoded bytes, so the record's class has to be added to the allowed
    // set before decoding.
    auto bytes = PVKeyedArchiveCreateData(data->toArchiveObject());
    ASSERT_TRUE(bytes);
    PVKeyedArchiveClassSet classes = PVKeyedArchiveDefaultClasses();
    classes.insert(kJXSwimDataClass);
    auto decoded =
        JXSwimData::fromArchiveObject(PVKeyedArchiveCopyRootObject(bytes->bytes(), bytes->length(), classes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *data);
    auto back = decoded->convertToSwimEntry();
    ASSERT_TRUE(back);
    expectSame(*back, e);
    // 18446744073709551600 is 2^64 - 16 printed as unsigned; printed as signed, the same bits
    // would read -16.
    EXPECT_NE(data->description().find("recordId, 18446744073709551600"), std::string::npos);
}

// A default record has empty identifier texts, which convert to zero bytes instead of being
// refused as malformed UUIDs. The other direction gives the empty text again.
TEST(JXSwimDataTest, TheEmptyRecordIsTheZeroEntry) {
    auto e = JXSwimData().convertToSwimEntry();
    ASSERT_TRUE(e);
    expectSame(*e, QJSwimEntry());
    EXPECT_EQ(JXSwimData::initWithSwimEntry(QJSwimEntry())->sessionId, "");
}

TEST(JXSwimDataTest, ConversionRefusesValuesOutOfKindOrRange) {
    // The integer cases sit right at the edge: 2^31 = 2147483648 is one above the largest 32-bit
    // value, and -2^31 - 1 = -2147483649 is one below the smallest. The stroke rate 1e39 is a
    // finite double, yet it exceeds the float maximum of about 3.4e38, so a test for finiteness
    // before narrowing would miss it.
    struct Case {
        const char* what;
        std::function<void(JXSwimData&)> change;
    } cases[] = {
        {"session not a UUID", [](JXSwimData& d) { d.sessionId = "pool"; }},
        {"source one digit short", [](JXSwimData& d) { d.sourceId = "00112233-4455-6677-8899-AABBCCDDEEF"; }},
        {"start not finite", [](JXSwimData& d) { d.startDate = kInfinity; }},
        {"distance NaN", [](JXSwimData& d) { d.distance = std::nan(""); }},
        {"strokes beyond 32 bits", [](JXSwimData& d) { d.numberOfStrokes = int64_t(1) << 31; }},
        {"laps below 32 bits", [](JXSwimData& d) { d.totalLaps = -(int64_t(1) << 31) - 1; }},
        {"entry type 5", [](JXSwimData& d) { d.entryType = 5; }},
        {"entry type -1", [](JXSwimData& d) { d.entryType = -1; }},
        {"style 6", [](JXSwimData& d) { d.style = 6; }},
        {"window style -1", [](JXSwimData& d) { d.windowStyle = -1; }},
        {"stroke rate beyond float", [](JXSwimData& d) { d.strokeRate = 1e39; }},
    };
    for (const Case& c : cases) {
        // A new record for each case keeps the changes apart.
        JXSwimData d = *JXSwimData::initWithSwimEntry(entry());
        c.change(d);
        EXPECT_FALSE(d.convertToSwimEntry()) << c.what;
    }
    // The same rule in the other direction: an entry with an infinite rate yields no record at
    // all.
    QJSwimEntry e = entry();
    e.strokeRate = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(JXSwimData::initWithSwimEntry(e));
}

TEST(JXSwimDataTest, DecodingRefusesOtherClassesAndMistypedFields) {
    const PVDictionary::Map good = JXSwimData::initWithSwimEntry(entry())->toArchiveObject()->entries();
    // The map is copied explicitly because the loop below still needs it. This decode is the
    // control that gives the refusals their meaning.
    ASSERT_TRUE(JXSwimData::fromArchiveObject(PVDictionary::create(PVDictionary::Map(good))));
    // Each case replaces or removes one entry. A style of 1.5 is refused instead of being cut to
    // 1, and the text "25" is not read as a distance.
    struct Case {
        const char* key;
        PVTypeRef value; // null: removed
    } cases[] = {
        {kPVKeyedArchiveClassKey, PVString::create("JXSkiData")},
        {"kJXSwimDataCodingKeyRecordId", PVNumber::createSInt32(-1)},
        {"kJXSwimDataCodingKeySessionId", PVNumber::createSInt32(1)},
        {"kJXSwimDataCodingKeyStartDate", PVNumber::createDouble(1)},
        {"kJXSwimDataCodingKeyDistance", PVString::create("25")},
        {"kJXSwimDataCodingKeyStyle", PVNumber::createDouble(1.5)},
        {"kJXSwimDataCodingKeyTotalLaps", nullptr},
    };
    for (const Case& c : cases) {
        PVDictionary::Map m = good;
        if (c.value)
            m[c.key] = c.value;
        else
            m.erase(c.key);
        // The key is enough to identify a failing case, since no key occurs twice in the table.
        EXPECT_FALSE(JXSwimData::fromArchiveObject(PVDictionary::create(std::move(m)))) << c.key;
    }
    EXPECT_FALSE(JXSwimData::fromArchiveObject(PVString::create("JXSwimData")));
}

} // namespace

}  // namespace jx_swim_data_tests
