// The shared tiles manager helpers: the current tile with its margin, recency, connectivity, the tile
// class of a type, file names in a tile directory and duplicates.
#include "Daemon/Positioning/Tiles/Manager/QJTilesManagerUtility.h"

#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDEMTile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJTilesSet.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_tiles_manager_utility_tests {

using T = QJTilesManager_Type;
namespace U = QJTilesManagerUtility;

namespace {

// Any stat failure counts as absent, so a missing file and an unreachable path both give false.
bool exists(const std::string& path) {
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

// A tile of the given size with its south-west corner at (10, 20).
class SizedTile : public tiletest::RecordingTile {
public:
    // The id holds the corner in units of 1/100000 degree: 1000000 is latitude 10 and 2000000 is
    // longitude 20. The size is kept apart from the id, so one corner serves both the 1 degree and
    // the 0.1 degree cases.
    explicit SizedTile(double size) : fSize(size) {
        TileId id(T::DEM);
        id.set(1000000, 2000000, TileId::kNoKey);
        setTileId(id);
    }
    double getTileSizeLatitude() const override { return fSize; }
    double getTileSizeLongitude() const override { return fSize; }

private:
    double fSize;
};

// The defaults describe a fix that passes the accuracy and age checks when now is 1000, so a case
// need only spoil the one value it is about.
QJDaemonLocation at(double lat, double lon, double accuracy = 10, double timestamp = 1000) {
    QJDaemonLocation l;
    l.coordinate.latitude = lat;
    l.coordinate.longitude = lon;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

} // namespace

TEST(QJTilesManagerUtilityTest, TheCurrentTileIncludesItsMarginAndAFreshKnownAccurateFix) {
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    struct Case {
        double size, lat, lon, accuracy, timestamp;
        bool expected;
    };
    // 1 degree: margin 0.01; 0.1 degree: margin 0.005. A nanodegree inside the widened edge is inside
    // (the edge itself has no exact double), a microdegree beyond it is not. Now 1000, max age 60.
    const Case cases[] = {
        {1.0, 10.5, 21.0 + 0.01 - 1e-9, 10, 1000, true},
        {1.0, 10.5, 21.0 + 0.010001, 10, 1000, false},
        {0.1, 10.05, 20.1 + 0.005 - 1e-9, 10, 1000, true},
        {0.1, 10.05, 20.1 + 0.005001, 10, 1000, false},
        {0.1, 10.0 - 0.005 + 1e-9, 20.05, 10, 1000, true},
        {0.1, 10.0 - 0.005001, 20.05, 10, 1000, false},
        {1.0, 10.5, 20.5, 0, 1000, false},
        {1.0, 10.5, 20.5, -1, 1000, false},
        {1.0, 10.5, 20.5, 3000, 1000, true},
        {1.0, 10.5, 20.5, 3000.1, 1000, false},
        {1.0, 10.5, 20.5, 10, 940, false},
        {1.0, 10.5, 20.5, 10, 940.001, true},
    };
    // Each row fails for one reason at most. The accuracy limit is inclusive, as 3000 passes and
    // 3000.1 does not, while zero and negative values mean an unknown position. The age limit is
    // exclusive: a timestamp of 940 is exactly 60 old and fails, 940.001 is 59.999 old and passes.
    for (const Case& c : cases) {
        SizedTile tile(c.size);
        EXPECT_EQ(U::isCurrentTile(tile, 60, at(c.lat, c.lon, c.accuracy, c.timestamp), 1000), c.expected)
            << c.size << " " << c.lat << " " << c.lon << " " << c.accuracy << " " << c.timestamp;
    }
}

TEST(QJTilesManagerUtilityTest, RecencyAndConnectivity) {
    // Here the age limit is inclusive, unlike the one for the current tile: an age of exactly 1800
    // is still recent.
    EXPECT_TRUE(U::isLocationRecent(at(0, 0, 5, 0), 1800));
    EXPECT_FALSE(U::isLocationRecent(at(0, 0, 5, 0), 1800.1));
    // An age of 10 is well within the limit, so it is the zero accuracy alone that rejects this
    // fix.
    EXPECT_FALSE(U::isLocationRecent(at(0, 0, 0, 0), 10));
    // A first argument of 1 counts as connectivity but not as large, 2 counts as large, and the
    // second argument is enough for large by itself even when the first is 0.
    EXPECT_TRUE(U::isAnyConnectivity(1, false));
    EXPECT_FALSE(U::isLargeConnectivity(1, false));
    EXPECT_TRUE(U::isLargeConnectivity(2, false));
    EXPECT_TRUE(U::isLargeConnectivity(0, true));
    EXPECT_FALSE(U::isAnyConnectivity(0, false));
}

TEST(QJTilesManagerUtilityTest, EachTypeHasItsTileClassAndOthersNone) {
    pvtest::LogCapture log;
    for (int type : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
        EXPECT_NE(U::allocateTile(type, nullptr), nullptr) << type;
    // Unknown types on either side of the range give null rather than a default class, so callers
    // must check the result.
    EXPECT_EQ(U::allocateTile(13, nullptr), nullptr);
    EXPECT_EQ(U::allocateTile(-1, nullptr), nullptr);
    EXPECT_TRUE(log.contains("TileMgr, failed to allocate a tile for type, 13, #CloneMe"));
    // Type 10 ends the process instead of returning null. The death test runs the call in a child
    // process, so this test carries on afterwards.
    EXPECT_DEATH(U::allocateTile(10, nullptr), "");
}

TEST(QJTilesManagerUtilityTest, TileNamesStaySideFilesStayStrayFilesGo) {
    pvtest::TemporaryRoot root;
    const std::string dir = root.makeDirectory("tiles");
    struct Case {
        const char* name;
        bool isTile, kept;
    };
    // A tile name is a lower-case t and exactly eight digits. The last two names are not tiles and
    // yet must survive, so a false result does not imply that the file was deleted.
    const Case cases[] = {
        {"t00000001", true, true},    {"t12345678", true, true},         {"t1234567", false, false},
        {"T12345678", false, false},  {"t123456789", false, false},      {"t12345678.tmp", false, false},
        {"tiles.plist", false, true}, {"t12345678.ignore", false, true},
    };
    for (const Case& c : cases) {
        // The file has to be on disk before the call, otherwise the check for deletion would pass
        // without anything having been removed.
        tiletest::writeBytes(dir + "/" + c.name, "x");
        EXPECT_EQ(U::isTileFileNameOrDelete(c.name, dir), c.isTile) << c.name;
        EXPECT_EQ(exists(dir + "/" + c.name), c.kept) << c.name;
    }
}

TEST(QJTilesManagerUtilityTest, ADuplicateLeavesTheMapAndOnlyAnotherFileIsDeleted) {
    pvtest::TemporaryRoot root;
    pvtest::LogCapture log;
    const std::string dir = root.makeDirectory("dem");
    QJTilesSet set(T::DEM, dir, "", "QJDemTileServer");
    TileId id(T::DEM);
    id.set(1000000, 2000000, TileId::kNoKey);
    // With false the old tile's file differs from the fresh one's and must go. With true both
    // tiles share t00000001, and deleting it would destroy the data of the fresh tile, so only the
    // map entry is dropped.
    for (bool sameName : {false, true}) {
        auto old = std::make_unique<QJDEMTile>(nullptr);
        old->setTileId(id);
        old->setLocalfilename("t00000001");
        // Written anew on each pass, because the first pass ends with this file deleted.
        tiletest::writeBytes(dir + "/t00000001", "old");
        // The set takes ownership here and old is null from now on. The fresh tile below stays
        // outside the set and is matched to this entry by its equal id.
        set.tileFileSlot(id) = std::move(old);
        QJDEMTile fresh(nullptr);
        fresh.setTileId(id);
        fresh.setLocalfilename(sameName ? "t00000001" : "t00000002");
        U::deleteIfDuplicate(fresh, set, "download");
        EXPECT_FALSE(set.containsTile(id)) << sameName;
        EXPECT_EQ(exists(dir + "/t00000001"), sameName);
    }
    EXPECT_TRUE(log.contains("where the file, was it deleted"));
}

}  // namespace qj_tiles_manager_utility_tests
