// Cell tiles: a key looked up through the sparse index and one run of entries, mapped and by traversal.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJKeyLatLonTileTemplate.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <string>
#include <tuple>
#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_key_lat_lon_tile_tests {

using T = QJTilesManager_Type;
using tiletest::makeTile;

namespace {

class QJKeyLatLonTileTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int type : {T::GSM, T::LTE, T::CDMA, T::CoarseGSM})
            QJTilesSetGlobalProperties::setRootDirectoryForTileType(type, fDirectory);
    }
    // A GSM tile of lac 100, ci 1 to count, every fourth entry (and the last) in the index.
    void makeGsm(const std::string& name, int count, const std::string& extra = "") {
        std::string entries;
        for (int ci = 1; ci <= count; ++ci)
            entries += (ci > 1 ? ", [100, " : "[100, ") + std::to_string(ci) + ", " +
                       std::to_string(ci * 10) + ", " + std::to_string(ci * 20) + ", 3]";
        makeTile(fDirectory + "/" + name,
                 R"({"kind": "keylatlon", "cell": "gsm", "version": 381, "y": 1000000, "x": 2000000,
                     "secKey": 4660, "indexEvery": 4, "entries": [)" +
                     entries + "]" + extra + "}");
    }
    static T::KeyLatLonEntry_GSM key(int32_t lac, int32_t ci) {
        T::KeyLatLonEntry_GSM k;
        k.lac = lac;
        k.ci = ci;
        return k;
    }
    // Both lookups on a fresh tile; their answers must agree.
    bool lookup(const std::string& name, int32_t lac, int32_t ci, T::KeyLatLonEntry_GSM* out = nullptr) {
        QJGSMTile mapped(nullptr), traversed(nullptr);
        mapped.setLocalfilename(name.c_str());
        traversed.setLocalfilename(name.c_str());
        T::KeyLatLonEntry_GSM a, b;
        const bool found = mapped.getLocationByKey(key(lac, ci), a);
        EXPECT_EQ(traversed.getLocationByKey_traverse(key(lac, ci), b), found) << lac << " " << ci;
        if (found && out)
            *out = a;
        return found;
    }

    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("cell");
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
};

} // namespace

TEST_F(QJKeyLatLonTileTest, KeysAreFoundOnlyWithinTheIndexRange) {
    makeGsm("t1", 10); // index: ci 1 (0), 5 (4), 9 (8), 10 (9)
    T::KeyLatLonEntry_GSM entry;
    EXPECT_TRUE(lookup("t1", 100, 1, &entry)); // the first index key
    EXPECT_EQ(entry.subY, 10);
    EXPECT_EQ(entry.subX, 20);
    EXPECT_EQ(entry.hUnc, 3);
    for (int ci = 2; ci <= 10; ++ci) {
        EXPECT_TRUE(lookup("t1", 100, ci)) << ci;
    }

    fLog.clear();
    EXPECT_FALSE(lookup("t1", 100, 0)); // below the first index key
    EXPECT_TRUE(fLog.contains("TILE: not found in index"));
    EXPECT_FALSE(lookup("t1", 100, 11)); // above the last
    EXPECT_FALSE(lookup("t1", 99, 5));

    // Between two index keys only that run is searched: entries 4 to 8.
    fLog.clear();
    EXPECT_TRUE(lookup("t1", 100, 6));
    EXPECT_TRUE(fLog.contains("TILE: isFound, 1, searchedArea, 5"));
}

TEST_F(QJKeyLatLonTileTest, AKeyAboveTheLastIndexRecordIsNotFoundEvenWhenTheTableHoldsIt) {
    makeGsm("t2", 10, R"(, "indexKeys": [[100, 1, 0], [100, 5, 4]])");
    EXPECT_TRUE(lookup("t2", 100, 3));
    EXPECT_TRUE(lookup("t2", 100, 5));
    EXPECT_FALSE(lookup("t2", 100, 8));
}

TEST_F(QJKeyLatLonTileTest, EntriesBeforeTheIndexFindNothing) {
    makeGsm("t3", 6, R"(, "order": ["header", "entries", "index"])");
    QJGSMTile tile(nullptr);
    tile.setLocalfilename("t3");
    T::KeyLatLonEntry_GSM entry;
    EXPECT_FALSE(tile.getLocationByKey(key(100, 1), entry));
    EXPECT_TRUE(fLog.contains("TILE: no index section before entries section"));
}

TEST_F(QJKeyLatLonTileTest, AFoundEntryIsKeptAndATruncatedFileLeavesTheTileUsable) {
    makeGsm("t4", 8);
    const std::string path = fDirectory + "/t4";
    const std::string whole = tiletest::readBytes(path);
    QJGSMTile tile(nullptr);
    tile.setLocalfilename("t4");
    T::KeyLatLonEntry_GSM entry;
    ASSERT_TRUE(tile.getLocationByKey(key(100, 7), entry));
    ASSERT_TRUE(tile.getLocationByKey(key(100, 7), entry));
    EXPECT_EQ(tile.mappingCount(), 1u); // the second answer came from memory

    // Cut into the entries: nothing is read beyond the file, nothing is found.
    for (size_t cut : {size_t(1), size_t(14), size_t(30), whole.size() - 196})
        for (int ci : {1, 8}) {
            tiletest::writeBytes(path, whole.substr(0, whole.size() - cut));
            QJGSMTile cutTile(nullptr);
            cutTile.setLocalfilename("t4");
            EXPECT_FALSE(cutTile.getLocationByKey(key(100, ci), entry)) << cut << " " << ci;
            if (ci == 8) { // the traversal reads only the run it searches
                EXPECT_FALSE(cutTile.getLocationByKey_traverse(key(100, ci), entry)) << cut;
            }
            // The same object answers once the file is whole again.
            tiletest::writeBytes(path, whole);
            EXPECT_TRUE(cutTile.getLocationByKey(key(100, ci), entry)) << cut << " " << ci;
        }
}

// Both lookups read the file the local file name itself names when there is one (a tool's working
// folder), not only the mapped one.
TEST_F(QJKeyLatLonTileTest, BothLookupsPreferTheLocalFileNameWhenItNamesAFile) {
    makeGsm("t9", 8);
    const std::string work = fRoot.makeDirectory("work");
    std::filesystem::rename(fDirectory + "/t9", work + "/t9");
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(work.c_str()), 0);
    T::KeyLatLonEntry_GSM entry;
    const bool found = lookup("t9", 100, 5, &entry);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(found);
    EXPECT_EQ(entry.ci, 5);
    EXPECT_TRUE(fLog.contains("TILE: getLocationByKey_traverse, prefer local file name because it exists, "));
}

TEST_F(QJKeyLatLonTileTest, AFullReadListsEveryEntryAndTheSelfCheckPasses) {
    makeGsm("t5", 40);
    QJGSMTile tile(nullptr);
    ASSERT_TRUE(tile.extractTileIdFromFile(fDirectory.c_str(), "t5", T::GSM, false, 800000000));
    EXPECT_EQ(tile.foundEntriesCount(), 40u);
    const TileId id = tile.getTileId();
    EXPECT_EQ(id.tileY, 1000000);
    EXPECT_EQ(id.tileX, 2000000);
    EXPECT_EQ(id.skey, 4660u); // cell tiles carry the header's key
    EXPECT_EQ(tile.getVersion(), 381);

    QJGSMTile check(nullptr);
    EXPECT_TRUE(check.TEST_testBinarySearch("t5"));

    // A grid cell's centre: half a step north and east of the corner for cell 0.
    double latitude = 0, longitude = 0;
    tile.getEntryLatLon(0, 0, latitude, longitude);
    EXPECT_DOUBLE_EQ(latitude, 10.0 + 0.5 * 2.0 / 65536);
    EXPECT_DOUBLE_EQ(longitude, 20.0 + 0.5 * 2.0 / 65536);
}

// Negative keys (a lac of -1, say) are found: the index is searched in the entries' signed order, in
// which the tiles are sorted; searched unsigned, a negative lac sorted first was looked for last.
TEST_F(QJKeyLatLonTileTest, NegativeKeysAreFoundInTheIndexAsInTheEntries) {
    makeTile(fDirectory + "/n1", R"({"kind": "keylatlon", "cell": "gsm", "version": 381, "y": 1000000,
        "x": 2000000, "secKey": 4660, "indexEvery": 2, "entries": [[-70000, 3, 1, 1, 1], [-1, 1, 2, 2, 2],
        [-1, 2, 3, 3, 3], [0, 5, 4, 4, 4], [100, 1, 5, 5, 5], [100, 9, 6, 6, 6], [2147483647, 1, 7, 7, 7]]})");
    const std::pair<int32_t, int32_t> keys[] = {{-70000, 3}, {-1, 1},  {-1, 2},        {0, 5},
                                                {100, 1},    {100, 9}, {2147483647, 1}};
    uint16_t subY = 0;
    for (const auto& [lac, ci] : keys) {
        T::KeyLatLonEntry_GSM entry;
        EXPECT_TRUE(lookup("n1", lac, ci, &entry)) << lac << " " << ci;
        EXPECT_EQ(entry.subY, ++subY) << lac << " " << ci;
    }
    EXPECT_FALSE(lookup("n1", -1, 3));
    EXPECT_FALSE(lookup("n1", -70001, 3));

    makeTile(fDirectory + "/n2", R"({"kind": "keylatlon", "cell": "coarse", "version": 310, "y": 0, "x": 0,
        "indexEvery": 2, "entries": [[228, 1, -5, 1, 1, 1], [228, 1, -1, 2, 2, 2], [228, 1, 3, 3, 3, 3],
        [228, 2, -2, 4, 4, 4], [228, 2, 7, 5, 5, 5]]})");
    const std::tuple<uint16_t, uint16_t, int32_t> coarseKeys[] = {
        {228, 1, -5}, {228, 1, -1}, {228, 1, 3}, {228, 2, -2}, {228, 2, 7}};
    subY = 0;
    for (const auto& [mcc, mnc, lac] : coarseKeys) {
        T::KeyLatLonEntry_CoarseCell k, entry;
        k.mcc = mcc;
        k.mnc = mnc;
        k.lac = lac;
        QJCoarseCellTile tile(T::CoarseGSM, nullptr);
        tile.setLocalfilename("n2");
        EXPECT_TRUE(tile.getLocationByKey(k, entry)) << mnc << " " << lac;
        EXPECT_EQ(entry.subY, ++subY) << mnc << " " << lac;
        QJCoarseCellTile traversed(T::CoarseGSM, nullptr);
        traversed.setLocalfilename("n2");
        EXPECT_TRUE(traversed.getLocationByKey_traverse(k, entry)) << mnc << " " << lac;
    }
}

TEST_F(QJKeyLatLonTileTest, TheOtherCellKinds) {
    makeTile(fDirectory + "/c1", R"({"kind": "keylatlon", "cell": "coarse", "version": 310, "y": 0, "x": 0,
        "secKey": 1, "entries": [[228, 1, 100, 5, 6, 7], [228, 1, 200, 8, 9, 10], [228, 2, 100, 1, 1, 1],
                                 [310, 410, 5, 2, 2, 2], [310, 410, 7, 3, 3, 3]], "indexEvery": 2})");
    QJCoarseCellTile coarse(T::CoarseGSM, nullptr);
    ASSERT_TRUE(coarse.extractTileIdFromFile(fDirectory.c_str(), "c1", T::CoarseGSM, false, 800000000));
    EXPECT_EQ(coarse.getTileId().skey, TileId::kNoKey);
    EXPECT_EQ(coarse.getMinimumSupportedVersion(), 310);
    EXPECT_TRUE(coarse.TEST_testBinarySearch("c1"));
    T::KeyLatLonEntry_CoarseCell k, entry;
    k.mcc = 228;
    k.mnc = 1;
    k.lac = 200;
    QJCoarseCellTile fresh(T::CoarseGSM, nullptr);
    fresh.setLocalfilename("c1");
    ASSERT_TRUE(fresh.getLocationByKey(k, entry));
    EXPECT_EQ(entry.subY, 8);
    EXPECT_EQ(entry.hUnc, 10);
    EXPECT_EQ(&coarse.mutex(), &QJCoarseCellTile::sharedMutex());

    makeTile(fDirectory + "/l1", R"({"kind": "keylatlon", "cell": "lte", "version": 350,
        "entries": [[7, 1, 1, 1, 1], [7, 2, 2, 2, 2], [8, 1, 3, 3, 3]]})");
    QJLTETile lte(nullptr);
    EXPECT_TRUE(lte.TEST_testBinarySearch("l1"));
    EXPECT_EQ(&lte.mutex(), &QJGSMTile::sharedMutex());
    makeTile(fDirectory + "/d1", R"({"kind": "keylatlon", "cell": "cdma", "version": 349,
        "entries": [[7, 1, 1, 1, 1]]})");
    QJCDMATile cdma(nullptr);
    EXPECT_FALSE(
        cdma.extractTileIdFromFile(fDirectory.c_str(), "d1", T::CDMA, false, 800000000)); // below 350
    EXPECT_FALSE(cdma.getTileId().isValid());
}


// Each record decodes big-endian at its offsets, keeps its reserved bytes, and writes the log's text
// form with its own labels and signedness; the bytes carry the top bit set so a wrong width or sign shows.
TEST(QJKeyLatLonRecordTest, RecordsDecodeBigEndianAndWriteTheirTextForms) {
    const uint8_t cell[] = {0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x12, 0x34, 0xAB, 0xCD, 0xC8, 0x7F};
    const auto gsm = T::KeyLatLonEntry_GSM::decode(cell);
    const auto lte = T::KeyLatLonEntry_LTE::decode(cell);
    const auto cdma = T::KeyLatLonEntry_CDMA::decode(cell);
    EXPECT_EQ(gsm.reserved, 0x7F);
    EXPECT_EQ(cdma.reserved, 0x7F);
    const uint8_t coarse[] = {0xFF, 0xF0, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x00, 0x02, 0x00, 0x03, 0x09, 0x01, 0x02, 0x03};
    const auto cc = T::KeyLatLonEntry_CoarseCell::decode(coarse);
    EXPECT_EQ(cc.reserved[0], 1);
    EXPECT_EQ(cc.reserved[2], 3);
    const uint8_t index[] = {0xFF, 0xFF, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01, 0x80, 0x00, 0x00, 0x02};
    const uint8_t coarseIndex[] = {0xFF, 0xF0, 0x00, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x02};
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {gsm.toString(), ", lac, -2, ci, -2147483647, subY, 4660, subX, 43981, hUnc, 200"},
        {lte.toString(), ", tac, -2, ci, -2147483647, subY, 4660, subX, 43981, hUnc, 200"},
        {cdma.toString(), ", sid, 4294967294, bsid, -2147483647, subY, 4660, subX, 43981, hUnc, 200"},
        {cc.toString(), "mcc, 65520, mnc, 10, lac, -1, subY, 2, subX, 3, hUnc, 9"},
        {T::KeyLatLonIndexEntry_GSM::decode(index).toString(),
         ", lac, 4294967294, ci, -2147483647, offset, -2147483646"},
        {T::KeyLatLonIndexEntry_LTE::decode(index).toString(), ", tac, -2, ci, -2147483647, offset, 2147483650"},
        {T::KeyLatLonIndexEntry_CDMA::decode(index).toString(),
         ", sid, 4294967294, bsid, -2147483647, offset, 2147483650"},
        {T::KeyLatLonIndexEntry_CoarseCell::decode(coarseIndex).toString(),
         "mcc, 65520, mnc, 10, lac, 4294967295, offset, -2147483646"},
        // The index key of an entry is its key with offset 0.
        {gsm.indexKey().toString(), ", lac, 4294967294, ci, -2147483647, offset, 0"},
        {cc.indexKey().toString(), "mcc, 65520, mnc, 10, lac, 4294967295, offset, 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, c.expected);
}

}  // namespace qj_key_lat_lon_tile_tests
