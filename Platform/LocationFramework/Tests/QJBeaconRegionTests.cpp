#include "Platform/LocationFramework/QJBeaconRegion.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

const char* kText = "e2c56db5-dffb-48d2-b060-d0f5a71096e0";

QJBeaconRegion::UUID uuid() {
    return *QJBeaconRegion::parseUUID(kText);
}

TEST(QJBeaconRegionTest, UUIDTextParsesInEitherCaseAndWritesUpperCase) {
    const auto parsed = QJBeaconRegion::parseUUID(kText);
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)[0], 0xE2);
    EXPECT_EQ((*parsed)[15], 0xE0);
    EXPECT_EQ(QJBeaconRegion::uuidText(*parsed), "E2C56DB5-DFFB-48D2-B060-D0F5A71096E0");
    EXPECT_EQ(QJBeaconRegion::parseUUID("E2C56DB5-DFFB-48D2-B060-D0F5A71096E0"), parsed);
    for (const char* bad : {"", "E2C56DB5DFFB48D2B060D0F5A71096E0", "E2C56DB5-DFFB-48D2-B060-D0F5A71096E", 
                            "E2C56DB5-DFFB-48D2-B060-D0F5A71096E00", "G2C56DB5-DFFB-48D2-B060-D0F5A71096E0",
                            "E2C56DB5-DFFB-48D2-B060+D0F5A71096E0", "{2C56DB5-DFFB-48D2-B060-D0F5A71096E}"})
        EXPECT_FALSE(QJBeaconRegion::parseUUID(bad)) << bad;
}

TEST(QJBeaconRegionTest, PartsCopyAndDescription) {
    const QJBeaconRegion whole(uuid(), 1, 2, "desk");
    const QJBeaconRegion major(uuid(), 7, "floor");
    const QJBeaconRegion bare(uuid(), "building");
    EXPECT_EQ(whole.major(), 1);
    EXPECT_EQ(whole.minor(), 2);
    EXPECT_EQ(major.minor(), std::nullopt);
    EXPECT_EQ(bare.major(), std::nullopt);
    EXPECT_EQ(bare.identifier(), "building");
    EXPECT_EQ(*whole.copy(), whole);
    EXPECT_NE(whole, QJBeaconRegion(uuid(), 1, 2, "other"));
    EXPECT_EQ(whole.description(),
              "QJBeaconRegion (identifier:'desk', uuid:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0, major:1, minor:2)");
    EXPECT_EQ(bare.description(), "QJBeaconRegion (identifier:'building', uuid:E2C56DB5-DFFB-48D2-B060-D0F5A71096E0, "
                                  "major:none, minor:none)");
}

TEST(QJBeaconRegionTest, PeripheralDataLayout) {
    const auto data = QJBeaconRegion(uuid(), 0x0102, 0xA0B0, "desk").peripheralData(-65);
    ASSERT_TRUE(data);
    std::vector<uint8_t> expected{1, 3};
    const auto id = uuid();
    expected.insert(expected.end(), id.begin(), id.end());
    expected.insert(expected.end(), {0x01, 0x02, 0xA0, 0xB0, uint8_t(int8_t(-65))});
    EXPECT_EQ(*data, expected);

    const auto bare = QJBeaconRegion(uuid(), "b").peripheralData(std::nullopt);
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->size(), QJBeaconRegion::kPeripheralDataSize);
    EXPECT_EQ((*bare)[1], 0);
    EXPECT_EQ(int8_t((*bare)[22]), QJBeaconRegion::kDefaultMeasuredPower);
    EXPECT_EQ((*QJBeaconRegion(uuid(), 5, "m").peripheralData(0))[1], 1);
}

TEST(QJBeaconRegionTest, APowerOutsideASignedByteGivesNoPayload) {
    const QJBeaconRegion region(uuid(), "r");
    EXPECT_TRUE(region.peripheralData(-128));
    EXPECT_TRUE(region.peripheralData(127));
    EXPECT_FALSE(region.peripheralData(-129));
    EXPECT_FALSE(region.peripheralData(128));
}

// Bounded random texts (mostly hexadecimal digits and hyphens, so that some parse): any text is parsed or
// refused, and what parses writes back as its upper-cased self.
TEST(QJBeaconRegionTest, RandomTextsParseOrAreRefused) {
    std::mt19937 random(136);
    const std::string alphabet = "0123456789abcdefABCDEF-x";
    for (int i = 0; i < 4000; ++i) {
        std::string text(std::uniform_int_distribution<size_t>(30, 40)(random), '0');
        for (char& c : text)
            c = alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(random)];
        if (i % 2)
            for (size_t p : {8, 13, 18, 23})
                if (p < text.size())
                    text[p] = '-';
        const auto parsed = QJBeaconRegion::parseUUID(text);
        if (!parsed)
            continue;
        std::string upper = text;
        for (char& c : upper)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(QJBeaconRegion::uuidText(*parsed), upper);
    }
}

} // namespace
