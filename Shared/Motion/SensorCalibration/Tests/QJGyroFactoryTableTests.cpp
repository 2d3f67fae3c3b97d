// The factory gyro temperature table reader: records, skipped zero records, trailing bytes, refusals, the
// override against the profile's registry entry, and bounded random input.
#include "Shared/Motion/SensorCalibration/QJGyroFactoryTable.h"

#include "Platform/Core/PVData.h"
#include "Platform/Core/PVString.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Builds little-endian tables in memory and checks what the reader makes of them, first with exact
// values, then with edge cases and random input. The helpers lay out a 16-bit version followed by
// records of four 16-bit numbers, and the tests hand the bytes to parse directly, as a data
// object, or to read by way of a device profile. Negative numbers go in as two's complement, so
// -256 becomes the bytes 00 FF.
void put16(Bytes& b, int v) {
    b.push_back(uint8_t(uint16_t(v) & 0xFF));
    b.push_back(uint8_t(uint16_t(v) >> 8));
}
// A record takes 8 bytes: the temperature, then x, y and z. Version 2 is the one the parser
// accepts; another value builds a table it must refuse.
Bytes table(std::vector<std::array<int, 4>> records, unsigned version = 2) {
    Bytes b;
    put16(b, int(version));
    for (const auto& r : records)
        for (int v : r)
            put16(b, v);
    return b;
}

TEST(GyroFactoryTable, RecordsScaleBy1Over256AndFourZerosAreSkipped) {
    QJGyroFactoryRecords out;
    Bytes b = table({{25 * 256, 128, -256, 64}, {0, 0, 0, 0}, {0, 3, 0, 0}, {-10 * 256, -1, 1, 0}});
    ASSERT_TRUE(QJGyroFactoryTable::parse(b.data(), b.size(), out));
    ASSERT_EQ(out.size(), 3u);
    // The stored 6400 comes back as 25 and 128 as 0.5. Dividing these numbers by 256 is exact in a
    // float, so plain equality works.
    EXPECT_EQ(out[0].first, 25.0f);
    EXPECT_EQ(out[0].second.x, 0.5f);
    EXPECT_EQ(out[0].second.y, -1.0f);
    EXPECT_EQ(out[0].second.z, 0.25f);
    EXPECT_EQ(out[1].first, 0.0f); // a zero temperature with a bias is kept
    EXPECT_EQ(out[1].second.x, 3.0f / 256);
    EXPECT_EQ(out[2].first, -10.0f);
    EXPECT_EQ(out[2].second.x, -1.0f / 256);
}

TEST(GyroFactoryTable, TrailingBytesAreIgnoredAndBadTablesGiveNothing) {
    for (size_t n : {0u, 1u, 4u}) {
        Bytes b = table(std::vector<std::array<int, 4>>(n, {256, 1, 2, 3}));
        // Five bytes are less than one record, so they must neither fail the parse nor raise the
        // count. With n at 0 the parser gets 7 bytes and still succeeds.
        b.insert(b.end(), {1, 2, 3, 4, 5}); // 2 + 8n + 5 bytes
        QJGyroFactoryRecords out;
        EXPECT_TRUE(QJGyroFactoryTable::parse(b.data(), b.size(), out));
        EXPECT_EQ(out.size(), n);
    }
    pvtest::LogCapture log;
    const struct {
        PVTypeRef value;
        const char* line;
    } cases[] = {
        {nullptr, "Cannot get GYTT property"},
        {PVString::create("gyro"), "Cannot get GYTT property"},
        {PVData::create(Bytes{2}), "data not long enough to get version properly"},
        {PVData::create(table({{256, 1, 2, 3}}, 3)), "GYTT version (3{public}) does not match expected version (2{public})"},
    };
    for (const auto& c : cases) {
        QJGyroFactoryRecords out;
        EXPECT_FALSE(QJGyroFactoryTable::parse(c.value, out)) << c.line;
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(GyroFactoryTable, TheProfilesGyroEntryGivesTheTableUnlessOverridden) {
    pvtest::TemporaryRoot root;
    auto gyro = PVDictionary::create(
        {{"Name", PVString::create("gyro-sensor")},
         {"Class", PVString::create("PVGyroDevice")},
         {"Properties",
          PVDictionary::create(
              {{"name", PVString::create("gyro")},
               {"gyro-temp-table", PVData::create(table({{20 * 256, 2, 2, 2}, {40 * 256, 4, 4, 4}}))}})}});
    pvtest::writeDeviceProfile(root, PVDictionary::create({{"Registry", PVArray::create({gyro})}}));
    QJGyroFactoryRecords fromProfile;
    // A null override sends the reader to the profile's registry entry, so the profile has to be
    // written first.
    EXPECT_TRUE(QJGyroFactoryTable::read(nullptr, fromProfile));
    ASSERT_EQ(fromProfile.size(), 2u);
    EXPECT_EQ(fromProfile[1].first, 40.0f);
    QJGyroFactoryRecords overridden;
    EXPECT_TRUE(QJGyroFactoryTable::read(PVData::create(table({{30 * 256, 1, 1, 1}})), overridden));
    ASSERT_EQ(overridden.size(), 1u);
    EXPECT_EQ(overridden[0].first, 30.0f);
    pvtest::writeDeviceProfile(root, PVDictionary::create({{"Registry", PVArray::create({})}}));
}

TEST(GyroFactoryTable, RandomBytesGiveWholeRecordsOrNothing) {
    std::mt19937 rng(80);
    for (int round = 0; round < 2000; ++round) {
        Bytes b(rng() % 64);
        for (auto& byte : b)
            byte = uint8_t(rng());
        // Random bytes rarely begin with version 2, so odd rounds set it by hand; otherwise the
        // record parsing would hardly be reached.
        if (round % 2 && b.size() >= 2) {
            b[0] = 2;
            b[1] = 0;
        }
        QJGyroFactoryRecords out;
        const bool ok = QJGyroFactoryTable::parse(b.data(), b.size(), out);
        // The size check comes first because the subtraction is unsigned and would wrap for 0 or 1
        // bytes. 63 bytes allow 61 / 8 = 7 records, and fewer may come out since zero records are
        // skipped.
        const size_t most = b.size() >= 2 ? (b.size() - 2) / 8 : 0;
        ASSERT_LE(out.size(), most);
        if (!ok) {
            ASSERT_TRUE(out.empty());
        }
    }
}

} // namespace
