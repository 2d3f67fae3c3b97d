// App recommendation tiles: area searches with and without the index, regional entries, a full read.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJSpatialDataTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <set>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_app_recommendation_tile_tests {

using T = QJTilesManager_Type;
using Entry = T::AppRecommendationEntry;
using tiletest::makeTile;

namespace {

// Size of one cell in degrees: the test tiles span 0.5 degrees with 1000 cells a side, so a cell
// is 0.0005 and row 500 starts at 10.25.
constexpr double kCell = 0.5 / 1000;

class QJAppRecommendationTileTest : public ::testing::Test {
protected:
    // The root directory is a static setting per tile type, not a property of fTile, so each test
    // points it at its own directory before a tile is opened by its local name.
    void SetUp() override { QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::App, fDirectory); }
    // A tile at (10, 20) with the given entries ("[y, x, adamId, ...]", ...).
    void make(const std::string& name, const std::string& entries, const std::string& extra = "") {
        // The id values and the corner describe the same place, 1000000 beside 10.0 and 2000000
        // beside 20.0, and the id set below repeats them. Change them together.
        makeTile(fDirectory + "/" + name, R"({"kind": "app", "version": 381, "y": 1000000, "x": 2000000,
            "corner": [10.0, 20.0], "delta": [0.5, 0.5], "entries": [)" +
                                              entries + "]" + extra + "}");
        // fTile is reused, so each call also switches it to the file just written; later searches
        // read the latest one made.
        fTile.setLocalfilename(name.c_str());
        TileId id(T::App);
        id.set(1000000, 2000000, TileId::kNoKey);
        fTile.setTileId(id);
    }
    // Returns {y, x} cells as a set, so entries sharing a cell count once. Pass out when the
    // number of entries or their fields matter; its former content is replaced.
    std::set<std::pair<int, int>> search(double lat, double lon, double latSpan, double lonSpan,
                                         bool useIndex, std::list<Entry>* out = nullptr,
                                         bool regional = false) {
        std::list<Entry> entries;
        fTile.getEntriesForArea(lat, lon, latSpan, lonSpan, useIndex, regional, entries);
        std::set<std::pair<int, int>> cells;
        for (const Entry& e : entries)
            cells.insert({e.y, e.x});
        if (out)
            *out = entries;
        return cells;
    }
    // Entries on every cell of rows and columns [low, high].
    static std::string block(int low, int high) {
        // The text has no outer brackets, as make() supplies them. The id y * 1000 + x differs per
        // cell while x stays below 1000: cell (499, 501) gets 499501.
        std::string text;
        for (int y = low; y <= high; ++y)
            for (int x = low; x <= high; ++x)
                text += (text.empty() ? "[" : ", [") + std::to_string(y) + ", " + std::to_string(x) + ", " +
                        std::to_string(y * 1000 + x) + ", 5, 3, 2, 0]";
        return text;
    }

    // Must stay ahead of fDirectory, whose initializer calls it; members are initialized in the
    // order they are declared.
    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("app");
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
    QJAppRecommendationTile fTile{nullptr};
};

} // namespace

TEST_F(QJAppRecommendationTileTest, ABoxInsideOneCellFindsTheThreeByThreeBlockAroundIt) {
    // The block holds 7 x 7 = 49 entries, so a search that reaches too far shows up as well as one
    // that misses cells.
    make("a1", block(497, 503));
    for (bool useIndex : {false, true}) {
        // The box runs from 500.2 to 500.7 cells on both axes and stays within cell 500. The
        // expected rows and columns 499 to 501 are that cell plus a margin of one.
        const auto cells = search(10 + 500.2 * kCell, 20 + 500.2 * kCell, 0.5 * kCell, 0.5 * kCell, useIndex);
        std::set<std::pair<int, int>> expected;
        for (int y = 499; y <= 501; ++y)
            for (int x = 499; x <= 501; ++x)
                expected.insert({y, x});
        EXPECT_EQ(cells, expected) << useIndex;
    }
}

TEST_F(QJAppRecommendationTileTest, ABoxTouchingTheTileAtItsEdgeOverlaps) {
    make("a2", "[0, 0, 1, 1, 1, 1, 0], [10, 10, 2, 1, 1, 1, 0]");
    // 9.75 + 0.25 meets the southern edge at exactly 10.0, with both numbers exact in binary, and
    // finds only the corner entry. The next box ends at 9.75, and the last starts just east of the
    // tile's edge at 20.5.
    EXPECT_EQ(search(9.75, 20.0, 0.25, 0.0001, false).size(), 1u); // s + span = t
    EXPECT_TRUE(search(9.5, 20.0, 0.25, 0.0001, false).empty());
    EXPECT_TRUE(search(10.0, 20.5 + 1e-9, 0.1, 0.1, false).empty());
}

TEST_F(QJAppRecommendationTileTest, IndexedAndLinearSearchesAgreeOnATwentyByTwentyGrid) {
    std::string entries;
    // Rows 3 to 965 in steps of 37 and columns 11 to 995 in steps of 41 give 27 x 25 = 675
    // entries. The 400 in the log line expected below is not this count.
    for (int y = 3; y < 1000; y += 37)
        for (int x = 11; x < 1000; x += 41)
            entries += (entries.empty() ? "[" : ", [") + std::to_string(y) + ", " + std::to_string(x) +
                       ", 7, 1, 1, 1, 0]";
    make("a3", entries);
    QJAppRecommendationTile check(nullptr);
    TileId id(T::App);
    id.set(1000000, 2000000, TileId::kNoKey);
    check.setTileId(id);
    EXPECT_TRUE(check.TEST_testBinarySearch("a3"));
    // Running the comparison must leave the id set above unchanged.
    EXPECT_EQ(check.getTileId().tileY, 1000000);
    EXPECT_TRUE(fLog.contains("TILE: result: tilestool: pass, 1, tests, 400, 400"));

    // Without an index section the search is linear and finds the same.
    make("a4", entries, R"(, "index": null)");
    // The index is asked for although the file has none, which exercises the fallback to the
    // linear search.
    const auto linear = search(10.1, 20.1, 0.2, 0.2, true);
    // Writes the indexed file again mainly to point fTile back at it, since the call for a4 had
    // switched it away.
    make("a3", entries);
    EXPECT_EQ(search(10.1, 20.1, 0.2, 0.2, true), linear);
    // Without this, two searches that both found nothing would count as agreement.
    EXPECT_FALSE(linear.empty());
}

TEST_F(QJAppRecommendationTileTest, RegionalEntriesComeAtTheBoxCentreOnlyWhenAsked) {
    // The ordinary entry sits at cell (1, 1), far from the first box at latitude 10.2, so the two
    // results expected there can only be the regional ones.
    make("a5", "[1, 1, 10, 1, 1, 1, 65509]",
         R"(, "regional": [[0, 0, 77, 9, 15, 4, 16], [0, 0, 78, 1, 1, 1, 0]])");
    std::list<Entry> found;
    search(10.2, 20.3, 0.01, 0.02, true, &found, true);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.front().adamId, 77u);
    // The box centre 10.205 lies 0.205 / 0.0005, about 410 cells, up from the corner. The
    // conversion truncates, so the expected value repeats the arithmetic instead of naming 410,
    // which rounding could miss by one.
    EXPECT_EQ(found.front().y, uint16_t((10.2 + 0.005 - 10) / kCell));
    EXPECT_EQ(found.front().x, uint16_t((20.3 + 0.01 - 20) / kCell));
    EXPECT_TRUE(found.front().touristApp());
    EXPECT_EQ(found.front().rankIns, 15);
    EXPECT_EQ(found.front().rankUnIns, 4);
    EXPECT_TRUE(search(10.2, 20.3, 0.01, 0.02, true, nullptr, false).empty());

    // The box covers just the corner cell, and the margin of one cell reaches the entry at (1, 1).
    // Regional entries were not asked for, so one result remains.
    search(10.0, 20.0, kCell, kCell, false, &found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().flags, 65509); // the reserved bits survive
    // 65509 is 0xffe5. Its low four bits, 0101, are printed lowest first as the ages 1, 0, 1, 0,
    // and the next bit, worth 16, is clear, hence touristApp 0. The regional entry above with
    // flags 16 has it set.
    EXPECT_EQ(found.front().toString(),
              "sw_cor, 1, 1, adamId, 10, radiusIns, 1, rankIns, 1, rankUnIns, 1, age, 1, 0, 1, "
              "0, touristApp, 0");
}

TEST_F(QJAppRecommendationTileTest, AFullReadListsTheEntriesAndACutFileFindsNothingBeyondIt) {
    make("a6", block(10, 12), R"(, "regional": [[0, 0, 5, 1, 1, 1, 0]])");
    QJAppRecommendationTile reader(nullptr);
    ASSERT_TRUE(reader.extractTileIdFromFile(fDirectory.c_str(), "a6", T::App, false, 800000000));
    EXPECT_EQ(reader.getEntries().size(), 9u);
    EXPECT_EQ(reader.getRegionalEntries().size(), 1u);

    const std::string path = fDirectory + "/a6";
    const std::string whole = tiletest::readBytes(path);
    tiletest::writeBytes(path, whole.substr(0, whole.size() - 40)); // into the entries
    // The box spans the whole tile, so an empty result shows that nothing is returned from a cut
    // entry section, not even records lying before the cut.
    EXPECT_TRUE(search(10.0, 20.0, 0.5, 0.5, true).empty());
    EXPECT_TRUE(search(10.0, 20.0, 0.5, 0.5, false).empty());
}

// An index whose rows x columns x record size passes 2^64 is refused as a whole: before, the product
// wrapped to a size the section seemed to hold, and the search read index records far outside the file.
TEST_F(QJAppRecommendationTileTest, AnIndexWhoseDeclaredSizeWrapsIsNotUsed) {
    make("a8", block(499, 501), R"(, "index": null)");
    const std::string path = fDirectory + "/a8";
    // Section 8: 512 rows, 2^31 columns, 2^24-byte records (2^64 bytes in all), a 4-byte body.
    const unsigned char bytes[] = {0xab, 0xba, 0, 8, 0, 0, 0, 12, 0, 0, 0, 4,   0, 0, 2, 0,
                                   0x80, 0,    0, 0, 1, 0, 0, 0,  0, 0, 0, 0};
    // The length is given explicitly because the bytes contain zeros, at which a C-string
    // constructor would stop.
    const std::string index(reinterpret_cast<const char*>(bytes), sizeof bytes);
    tiletest::writeBytes(path, tiletest::readBytes(path) + index);
    // 2^9 rows x 2^31 columns x 2^24 bytes is 2^64, which is 0 in 64-bit arithmetic and would seem
    // to fit even the 4-byte body. Matching the linear search, with nine cells, shows that the
    // entries are still found without that index.
    const auto cells = search(10 + 500.2 * kCell, 20 + 500.2 * kCell, 0.5 * kCell, 0.5 * kCell, true);
    EXPECT_EQ(cells, search(10 + 500.2 * kCell, 20 + 500.2 * kCell, 0.5 * kCell, 0.5 * kCell, false));
    EXPECT_EQ(cells.size(), 9u);
}

// A headers-only read still reads and logs the index, but keeps no entries; a binary-search read keeps
// them without a line per record. (No header section first, so that a headers-only read goes on.)
TEST_F(QJAppRecommendationTileTest, AHeadersOnlyReadReadsTheIndexButNoEntries) {
    // Twelve bytes, matching the record size 0000000c in both section headers. y, x and adamId are
    // stored high byte first, but the flags low byte first: 01 ff reads as 0xff01.
    const std::string entry = "0001000100000007011101ff"; // y 1, x 1, adamId 7, flags 0xff01
    makeTile(fDirectory + "/a7", R"({"kind": "raw", "sections": [
        {"id": 8, "header": "000000010000000100000004", "body": "00000000"},
        {"id": 9, "header": "000000010000000c000000000006000a", "body": ")" + entry + R"("},
        {"id": 10, "header": "000000010000000c", "body": ")" + entry + R"("}]})");
    struct Case {
        const char* name;
        bool headersOnly, binarySearch;
        // Expected length of the ordinary list and of the regional list alike, as the file holds
        // one record of each.
        size_t kept;
        bool indexLines, entryLines;
    };
    const Case cases[] = {
        {"headers only", true, false, 0, true, false},
        {"binary search", false, true, 1, false, false},
        {"full", false, false, 1, true, true},
    };
    for (const Case& c : cases) {
        // A new capture and a new reader for each case, so neither log lines nor entries of an
        // earlier case can satisfy a later one.
        pvtest::LogCapture log{{}, kPVLogTypeDebug};
        QJAppRecommendationTile reader(nullptr);
        QJTileFile::TraverseDetails details;
        details.message = "test";
        details.isHeadersOnly = c.headersOnly;
        details.isBinarySearch = c.binarySearch;
        reader.readTileFileByFileName(fDirectory + "/a7", details);
        EXPECT_TRUE(log.contains("TILE: QJSpatialDataTileTemplate, index, height, 1, width, 1")) << c.name;
        EXPECT_EQ(log.contains("TILE: QJSpatialDataTileTemplate, headers only, give up"), c.headersOnly)
            << c.name;
        EXPECT_EQ(reader.getEntries().size(), c.kept) << c.name;
        EXPECT_EQ(reader.getRegionalEntries().size(), c.kept) << c.name;
        // front() on an empty list is undefined, so the fields are looked at only where an entry
        // is expected.
        if (c.kept) {
            EXPECT_EQ(reader.getEntries().front().adamId, 7u) << c.name;
            EXPECT_EQ(reader.getEntries().front().flags, 0xff01) << c.name;
        }
        // Compared with the flag instead of just being expected, so a line logged in the wrong
        // mode fails as well as a missing one.
        EXPECT_EQ(log.contains("TILE: index entry, "), c.indexLines) << c.name;
        EXPECT_EQ(log.contains("TILE: entry, "), c.entryLines) << c.name;
    }
}

}  // namespace qj_app_recommendation_tile_tests
