// The tile query logic: the tile under the fix and its ring, the other tiles, the fixes it does not use,
// the miss count, and stored indexes that make no tile id.
#include "Daemon/Positioning/Wifi1/Tiles/QJWifiTileQueryLogic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// The tile holding (10.012, 20.012): x 2000000, y 1000000 (0.05 degree = 500 index units).
constexpr int32_t kX = 2000000, kY = 1000000;

QJWifiTileHeaderEntry stored(int32_t x, int32_t y) {
    return QJWifiTileHeaderEntry(x, y, 0, 0, 0.05, 0.05, 0, 0, 0, 0, 0, 381, 0, 0, 0, 0, 0);
}
QJDaemonLocation fix(double timestamp = 1000, double accuracy = 30) {
    QJDaemonLocation l;
    l.coordinate.latitude = 10.012;
    l.coordinate.longitude = 20.012;
    l.horizontalAccuracy = accuracy;
    l.timestamp = timestamp;
    return l;
}

} // namespace

TEST(WifiTileQueryLogic, TheCurrentTileItsRingAndTheRest) {
    QJWifiTileQueryLogic logic;
    auto none = logic.getTilesToSearch({}, fix(), 1000);
    EXPECT_TRUE(none.nearby.empty());
    EXPECT_TRUE(none.other.empty());
    ASSERT_EQ(none.missingNearby.size(), 8u);
    EXPECT_EQ(none.missingNearby[0], TileId(0, kX - 500, kY - 500)); // (-1, -1) first

    // Only the eastern neighbour and a far tile are stored.
    const auto t = logic.getTilesToSearch({stored(9000, 9000), stored(kX + 500, kY)}, fix(), 1000);
    EXPECT_EQ(t.nearby, std::vector<TileId>{TileId(0, kX + 500, kY)});
    EXPECT_EQ(t.missingNearby.size(), 7u);
    EXPECT_EQ(t.other, std::vector<TileId>{TileId(0, 9000, 9000)});

    const auto here = logic.getTilesToSearch({stored(kX, kY - 500), stored(kX, kY)}, fix(), 1000);
    EXPECT_EQ(here.nearby, (std::vector<TileId>{TileId(0, kX, kY), TileId(0, kX, kY - 500)}));
}

TEST(WifiTileQueryLogic, WhichFixesAreUsed) {
    QJWifiTileQueryLogic logic;
    const std::vector<QJWifiTileHeaderEntry> headers = {stored(kX, kY), stored(9000, 9000)};
    struct Case {
        const char* what;
        QJDaemonLocation location;
        double now;
        bool used;
    } cases[] = {{"1800 s old", fix(1000), 2800, false},        {"1799.9 s old", fix(1000), 2799.9, true},
                 {"from the future", fix(5000), 1000, true},    {"accuracy 0", fix(1000, 0), 1000, false},
                 {"accuracy NaN", fix(1000, NAN), 1000, false}, {"time NaN", fix(NAN), 1000, false}};
    for (const Case& c : cases) {
        const auto t = logic.getTilesToSearch(headers, c.location, c.now);
        EXPECT_EQ(!t.nearby.empty(), c.used) << c.what;
        // Without a fix every stored tile is an other tile, in the headers' order.
        if (!c.used) {
            EXPECT_EQ(t.other, (std::vector<TileId>{TileId(0, kX, kY), TileId(0, 9000, 9000)})) << c.what;
        }
    }
}

TEST(WifiTileQueryLogic, MissesStopTheWideSearchAndWrapAt255) {
    QJWifiTileQueryLogic logic;
    const std::vector<QJWifiTileHeaderEntry> headers = {stored(kX, kY), stored(9000, 9000)};
    for (int i = 0; i < 26; ++i)
        logic.incrementScanMisses();
    auto t = logic.getTilesToSearch(headers, fix(), 1000);
    EXPECT_EQ(t.nearby.size(), 1u);
    EXPECT_EQ(t.missingNearby.size(), 8u);
    EXPECT_TRUE(t.other.empty());
    t = logic.getTilesToSearch(headers, fix(1000, 0), 1000);
    EXPECT_TRUE(t.nearby.empty() && t.other.empty() && t.missingNearby.empty());
    for (int i = 26; i < 254; ++i)
        logic.incrementScanMisses();
    EXPECT_EQ(logic.scanMisses(), 254);
    logic.incrementScanMisses();
    EXPECT_EQ(logic.scanMisses(), 0);
    logic.incrementScanMisses();
    logic.resetScanMisses("Hit");
    EXPECT_EQ(logic.scanMisses(), 0);
}

TEST(WifiTileQueryLogic, StoredIndexesOutsideTheGridAreSkipped) {
    QJWifiTileQueryLogic logic;
    // A header with a negative or a too-large index, and a fix at the grid's south-west corner whose
    // western and southern neighbours lie beyond it: nothing invalid is ordered or listed.
    const std::vector<QJWifiTileHeaderEntry> headers = {stored(-5, 7), stored(7, 0x1000000), stored(0, 0)};
    QJDaemonLocation corner = fix();
    corner.coordinate.latitude = -89.99;
    corner.coordinate.longitude = -179.99;
    const auto t = logic.getTilesToSearch(headers, corner, 1000);
    EXPECT_EQ(t.nearby, std::vector<TileId>{TileId(0, 0, 0)});
    EXPECT_EQ(t.missingNearby.size(), 3u);
    for (const TileId& id : t.missingNearby)
        EXPECT_TRUE(id.isValid());
    EXPECT_TRUE(t.other.empty());
    EXPECT_EQ(logic.getTilesToSearch(headers, QJDaemonLocation(), 1000).other,
              std::vector<TileId>{TileId(0, 0, 0)});
}
