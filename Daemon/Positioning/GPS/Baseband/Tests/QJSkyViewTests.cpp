/*
 * Drives QJParseXtra::parseSkyView from both sides: accepted text must give records that
 * getVisibleSvs can filter by time and elevation, and refused text must give an error and no
 * records. One test works from written fixtures. The other damages a good text at random, with a
 * fixed generator seed so that a failing run can be repeated.
 */
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"

#include <gtest/gtest.h>

#include <random>

namespace {

bool parse(const std::string& text, std::vector<QJParseXtra::SkyViewRecord>& records, std::string& error) {
    return QJParseXtra::parseSkyView(reinterpret_cast<const uint8_t*>(text.data()), text.size(), records, error);
}

} // namespace

TEST(QJSkyView, ParsesRecordsAndRefusesMalformedFixturesWhole) {
    std::vector<QJParseXtra::SkyViewRecord> records;
    std::string error;
    ASSERT_TRUE(parse("# sky\n\n3 45 70\r\n70\t250 55 100 200\n12 200 10\n", records, error)) << error;
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1].sv, 70);
    EXPECT_TRUE(records[1].timed);
    EXPECT_EQ(records[1].to, 200);

    const QJParseXtra parser(records);
    auto visible = parser.getVisibleSvs(0, 0, 0, 150, 15);
    ASSERT_EQ(visible.size(), 2u); // 12 is below 15 degrees
    EXPECT_EQ(visible[1].sv, 70);
    EXPECT_EQ(parser.getVisibleSvs(0, 0, 0, 201, 15).size(), 1u); // 70 holds from 100 to 200 only
    EXPECT_TRUE(QJParseXtra().getVisibleSvs(0, 0, 0, 0, 15).empty());

    const char* bad[] = {"3 45", "0 45 10", "256 45 10", "3.5 45 10", "3 360 10", "3 45 91", "3 45 nan",
                         "3 45 10 5 4", "3 45 10 5", "3 45 10x", "3 45 inf"};
    for (const char* line : bad) {
        // A stale record goes in first, so the empty check below proves that a refused parse
        // clears its output.
        records = {QJParseXtra::SkyViewRecord{}};
        EXPECT_FALSE(parse(std::string("1 10 20\n") + line + "\n", records, error)) << line;
        EXPECT_TRUE(records.empty()) << line;
        EXPECT_NE(error.find("line 2"), std::string::npos) << line << ": " << error;
    }
    std::string many;
    // The <= makes one record more than the limit.
    for (size_t i = 0; i <= QJParseXtra::kMaximumSkyViewRecords; ++i)
        many += "5 1 2\n";
    EXPECT_FALSE(parse(many, records, error));
    EXPECT_FALSE(parse(std::string(QJParseXtra::kMaximumSkyViewBytes + 1, ' '), records, error));
}

TEST(QJSkyView, RandomInputIsRefusedOrInRange) {
    const std::string seed = "# sky\n3 45 70\n7 120 40.5\n70 250 55 0 1e12\n";
    const char alphabet[] = "0123456789 .-e#\nx\t";
    std::mt19937 random(5);
    size_t accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string text = seed;
        for (int k = 0, n = 1 + int(random() % 4); k < n; ++k) {
            // The extra position is the end of the text, where only an insertion is possible.
            const size_t at = random() % (text.size() + 1);
            // The - 1 leaves out the literal's closing NUL.
            if (random() % 2 && at < text.size())
                text[at] = alphabet[random() % (sizeof alphabet - 1)];
            else
                text.insert(at, 1, alphabet[random() % (sizeof alphabet - 1)]);
        }
        std::vector<QJParseXtra::SkyViewRecord> records;
        std::string error;
        if (parse(text, records, error)) {
            ++accepted;
            for (const auto& r : records) {
                EXPECT_GE(r.sv, 1);
                EXPECT_LT(r.azimuth, 360);
                EXPECT_LE(r.elevation, 90);
            }
        } else {
            EXPECT_FALSE(error.empty());
            EXPECT_TRUE(records.empty());
        }
    }
    // Without this, a parser that refused everything would pass.
    EXPECT_GT(accepted, 0u);
}
