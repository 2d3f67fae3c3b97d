// The Wi-Fi tile file's stream traversal: headers only, every record, a bisecting search and its reuse
// of the kept index, sections it skips, and index runs from the file that it refuses.
#include "Daemon/Positioning/Tiles/TileFiles/QJWifiTileFile.h"

#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_tile_file_tests {

namespace {

using Type = QJTilesManager_Type;

// Ten access points 0x10, 0x20, ... 0xA0, indexed every third record (entries 0, 3, 6, 9).
constexpr const char* kTile = R"({"kind": "wifi", "version": 390, "y": 1000000, "x": 2000000,
    "accessPoints": [[16, 1, 1, 0, 0], [32, 2, 2, 0, 0], [48, 3, 3, 0, 0], [64, 4, 4, 0, 0], [80, 5, 5, 0, 0],
                     [96, 6, 6, 0, 0], [112, 7, 7, 0, 0], [128, 8, 8, 0, 0], [144, 9, 9, 0, 0],
                     [160, 10, 10, 0, 0]], "indexEvery": 3})";

QJTileFile::TraverseDetails details(bool headersOnly, bool search, uint64_t mac) {
    QJTileFile::TraverseDetails d;
    d.message = "test";
    d.isHeadersOnly = headersOnly;
    d.isBinarySearch = search;
    d.macAddressToSearch = mac;
    return d;
}

std::vector<uint64_t> macsOf(const QJWifiTileFile& tile) {
    std::vector<uint64_t> out;
    for (const auto& [mac, entry] : tile.accessPoints())
        out.push_back(mac);
    return out;
}

class WifiTileFileTest : public ::testing::Test {
protected:
    std::string path(const std::string& description = kTile) {
        const std::string p = fRoot.path("t" + std::to_string(fCount++));
        tiletest::makeTile(p, description);
        return p;
    }
    // The tilegen tile with its bytes changed by edit.
    std::string edited(const std::function<void(std::string&)>& edit) {
        std::string bytes = tiletest::readBytes(path());
        edit(bytes);
        const std::string p = fRoot.path("e" + std::to_string(fCount++));
        tiletest::writeBytes(p, bytes);
        return p;
    }
    pvtest::TemporaryRoot fRoot;
    int fCount = 0;
};

// Offsets in the tilegen tile: section 2 at 204 (its records from 224), section 3 at 264.
constexpr size_t kIndexRecords = 224, kTable = 264;
void put32(std::string& bytes, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k)
        bytes[at + k] = char(v >> (24 - 8 * k));
}

} // namespace

TEST_F(WifiTileFileTest, HeadersEveryRecordAndTheFirstThree) {
    const std::string p = path();
    QJWifiTileFile headers(nullptr);
    EXPECT_TRUE(headers.readTileFileByFileName(p, details(true, false, 0)));
    EXPECT_EQ(headers.getVersion(), 390);
    EXPECT_EQ(headers.getTileId().tileX, 2000000);
    EXPECT_TRUE(headers.accessPoints().empty());
    EXPECT_FALSE(headers.indexVector() && !headers.indexVector()->empty());

    QJWifiTileFile all(nullptr);
    EXPECT_TRUE(all.readTileFileByFileName(p, details(false, false, 0)));
    EXPECT_EQ(all.accessPoints().size(), 10u);
    ASSERT_TRUE(all.indexVector());
    EXPECT_EQ(all.indexVector()->size(), 4u);
    EXPECT_EQ(all.accessPointTableOffset(), int64_t(kTable));

    QJWifiTileFile three(nullptr);
    EXPECT_TRUE(three.readTileFileByFileName(p, details(false, false, 48)));
    EXPECT_EQ(macsOf(three), (std::vector<uint64_t>{16, 32, 48}));
}

TEST_F(WifiTileFileTest, TheSearchReadsOneRunAndReusesTheIndex) {
    const std::string p = path();
    struct Case {
        uint64_t mac;
        bool found;
    } cases[] = {{80, true},
                 {64, true} /* the first of a run: index[b].mac */,
                 {16, true},
                 {160, true},
                 {8, false} /* below the index */,
                 {200, false} /* above it */,
                 {72, false}};
    for (const Case& c : cases) {
        QJWifiTileFile tile(nullptr);
        EXPECT_TRUE(tile.readTileFileByFileName(p, details(false, true, c.mac))) << c.mac;
        EXPECT_EQ(tile.accessPoints().count(c.mac), c.found ? 1u : 0u) << c.mac;
        EXPECT_LE(tile.accessPoints().size(), 1u) << c.mac;
        EXPECT_LE(tile.recordsRead(), 4u) << c.mac; // one run of the table, never all ten
    }
    // The same object again: straight to the table with the kept index.
    QJWifiTileFile tile(nullptr);
    ASSERT_TRUE(tile.readTileFileByFileName(p, details(false, true, 32)));
    std::string bytes = tiletest::readBytes(p);
    bytes[0] = 0; // the header section is not read again: a broken first signature does not matter
    tiletest::writeBytes(p, bytes);
    EXPECT_TRUE(tile.readTileFileByFileName(p, details(false, true, 128)));
    EXPECT_EQ(macsOf(tile), (std::vector<uint64_t>{32, 128}));
}

TEST_F(WifiTileFileTest, AnIndexOfOneEntryNeverMatchesAndTheLaterDuplicateStays) {
    QJWifiTileFile one(nullptr);
    const std::string single = path(R"({"kind": "wifi", "accessPoints": [[5, 1, 1, 0, 0]]})");
    EXPECT_TRUE(one.readTileFileByFileName(single, details(false, true, 5)));
    EXPECT_TRUE(one.accessPoints().empty());

    // Two records of one MAC: the later one's position is kept.
    const std::string twice = edited([](std::string& b) {
        b[kTable + 20 + 10 + 5] = 16; // record 1 gets MAC 0x10 too
    });
    QJWifiTileFile all(nullptr);
    ASSERT_TRUE(all.readTileFileByFileName(twice, details(false, false, 0)));
    EXPECT_EQ(all.accessPoints().at(16).latitudeIndex(), 2u);
}

TEST_F(WifiTileFileTest, ASkippedSectionAndRefusedIndexes) {
    // A section 7 between the index and the table is stepped over.
    const std::string p = path();
    std::string bytes = tiletest::readBytes(p);
    const std::string section7 =
        std::string("\xAB\xBA\x00\x07\x00\x00\x00\x04\x00\x00\x00\x02", 12) + "abcdef";
    bytes.insert(kTable, section7);
    const std::string skipped = fRoot.path("skipped");
    tiletest::writeBytes(skipped, bytes);
    QJWifiTileFile tile(nullptr);
    EXPECT_TRUE(tile.readTileFileByFileName(skipped, details(false, false, 0)));
    EXPECT_EQ(tile.accessPoints().size(), 10u);

    struct Case {
        const char* what;
        std::function<void(std::string&)> edit;
    } refused[] = {
        {"an index offset beyond the table",
         [](std::string& b) { put32(b, kIndexRecords + 3 * 10 + 6, 10); }},
        {"index offsets that decrease", [](std::string& b) { put32(b, kIndexRecords + 2 * 10 + 6, 1); }},
        {"an index stride of 12", [](std::string& b) { put32(b, 204 + 16, 12); }},
        {"an index count beyond its body", [](std::string& b) { put32(b, 204 + 12, 5); }},
        {"a table count beyond its body", [](std::string& b) { put32(b, kTable + 12, 11); }},
        {"a table stride of 0", [](std::string& b) { put32(b, kTable + 16, 0); }},
    };
    for (const Case& c : refused) {
        for (bool search : {false, true}) {
            QJWifiTileFile t(nullptr);
            EXPECT_FALSE(t.readTileFileByFileName(edited(c.edit), details(false, search, 112))) << c.what;
            EXPECT_TRUE(t.accessPoints().empty()) << c.what;
        }
    }
}

// Without an index section the search reads the whole table and bisects it; clear forgets the kept index
// (not the table's offset), so the next search walks the file from its first section again.
TEST_F(WifiTileFileTest, ASearchWithoutAnIndexBisectsTheWholeTableAndClearForgetsTheIndex) {
    const std::string noIndex = edited([](std::string& b) { b[204 + 3] = 7; }); // section 2 becomes a 7
    struct Case {
        uint64_t mac;
        bool found;
    } cases[] = {{16, true},  {32, true},  {48, true},  {64, true}, {80, true},  {96, true},  {112, true},
                 {128, true}, {144, true}, {160, true}, {8, false}, {72, false}, {200, false}};
    for (const Case& c : cases) {
        QJWifiTileFile tile(nullptr);
        EXPECT_TRUE(tile.readTileFileByFileName(noIndex, details(false, true, c.mac))) << c.mac;
        EXPECT_EQ(macsOf(tile), c.found ? std::vector<uint64_t>{c.mac} : std::vector<uint64_t>{}) << c.mac;
        EXPECT_EQ(tile.recordsRead(), 10u) << c.mac;
    }
    // The same object again: with no index kept there is nothing to jump with, so the table is read and
    // bisected as the first time, and every MAC of the tile is still found.
    QJWifiTileFile again(nullptr);
    for (uint64_t mac : {32, 128, 16, 160}) {
        EXPECT_TRUE(again.readTileFileByFileName(noIndex, details(false, true, mac))) << mac;
        EXPECT_EQ(again.accessPoints().count(mac), 1u) << mac;
    }

    const std::string p = path();
    QJWifiTileFile tile(nullptr);
    ASSERT_TRUE(tile.readTileFileByFileName(p, details(false, true, 32)));
    tile.clear();
    EXPECT_FALSE(tile.indexVector());
    EXPECT_TRUE(tile.accessPoints().empty());
    EXPECT_EQ(tile.accessPointTableOffset(), int64_t(kTable));
    std::string bytes = tiletest::readBytes(p);
    bytes[0] = 0; // read again from the first section, whose signature is now broken
    tiletest::writeBytes(p, bytes);
    EXPECT_FALSE(tile.readTileFileByFileName(p, details(false, true, 128)));
    EXPECT_TRUE(tile.accessPoints().empty());
}

// What the tile tools read from a failed or halted traversal: the section as it was read and how far.
TEST_F(WifiTileFileTest, FailuresAndHaltedSearchesSayWhatWasRead) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    QJWifiTileFile broken(nullptr);
    EXPECT_FALSE(broken.readTileFileByFileName(edited([](std::string& b) { b[kTable] = 0; }),
                                               details(false, false, 0)));
    EXPECT_TRUE(log.contains("WifiTile, Invalid section signature, readBytes, 12, section, signature, 0xba, "
                             "sectionId, 3, sizeBytes, 100, #CloneMe"));
    EXPECT_TRUE(log.contains("WifiTile, message, test, readBytes, 12, section, signature, 0xba, sectionId, 3, "
                             "sizeBytes, 100, headerSizeBytes, 8, sectionId, 3, #CloneMe"));

    QJWifiTileFile cut(nullptr);
    EXPECT_FALSE(cut.readTileFileByFileName(edited([](std::string& b) { b.resize(kTable + 20 + 25); }),
                                            details(false, false, 0)));
    EXPECT_TRUE(log.contains("WifiTile, failed to read, "));

    QJWifiTileFile above(nullptr);
    EXPECT_TRUE(above.readTileFileByFileName(path(), details(false, true, 200)));
    EXPECT_TRUE(log.contains("TILE: binarySearchIndex, indexFound, isFound, 0, wasSearched, 0, size,    4"));
    EXPECT_TRUE(log.contains("TILE: searched index, A, <private>, mac, <private>, B, <private>, indexSize, 4, "
                             "halting search"));
}

TEST(WifiTileFileStatics, TileIdForLocationAndTheSharedMutex) {
    const TileId id = QJWifiTileFile::tileIdForLocation(10.012, 20.012);
    EXPECT_EQ(id.tileType, 0);
    EXPECT_EQ(id.tileX, 2000000);
    EXPECT_EQ(id.tileY, 1000000);
    EXPECT_EQ(&QJWifiTileFile(nullptr).mutex(), &QJWifiTileFile::sharedMutex());
    EXPECT_EQ(QJWifiTileFile::minimumSupportedTilesVersion(), 372);
}

}  // namespace qj_wifi_tile_file_tests
