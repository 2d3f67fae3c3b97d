/*
 * Checks the access point record by itself: when its location counts as valid, what scan data
 * changes and leaves alone, how records are ordered, and their text form.
 */
#include "Daemon/Positioning/XPlatform/QJWifiAPLocation.h"

#include <gtest/gtest.h>

#include <limits>

namespace {
QJWifiAPLocation at(double lat, double lon, double hacc, int32_t infoMask = 0) {
    return QJWifiAPLocation(QJMacAddress(0x001a2b3c4d5e), lat, lon, 12.5, hacc, 4, 1000, 150, 6, infoMask,
                            70);
}
} // namespace

TEST(QJWifiAPLocation, ValidityBoundsAndNaN) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        double lat, lon, hacc;
        bool valid;
    } rows[] = {{90, 180, 0, true},       {-90, -180, 5, true}, {90.0001, 0, 5, false},
                {0, -180.0001, 5, false}, {10, 10, -1, false},  {10, 10, -0.5, true},
                {nan, 10, 5, false},      {10, nan, 5, false},  {10, 10, nan, false}};
    for (const Row& r : rows)
        EXPECT_EQ(at(r.lat, r.lon, r.hacc).hasValidLocation(), r.valid)
            << r.lat << " " << r.lon << " " << r.hacc;
    // A record built from a scan alone has neither location nor score until they are supplied.
    QJWifiAPLocation seen(QJMacAddress(1), 1000, -60, 6);
    EXPECT_FALSE(seen.hasValidLocation());
    EXPECT_FALSE(seen.hasScore());
}

TEST(QJWifiAPLocation, MovingFlagScanInfoAndOrder) {
    EXPECT_FALSE(at(1, 1, 5, 3).isMoving());
    EXPECT_TRUE(at(1, 1, 5, 1).isMoving());
    QJWifiAPLocation tile = at(1, 2, 30);
    tile.setIsFromTile(true);
    // The scan replaces channel 6 with 11 but leaves position and score as they were.
    tile.setScanInfo(-55, 11, 2000);
    EXPECT_TRUE(tile.isFromTile());
    EXPECT_EQ(tile.latitude(), 1);
    EXPECT_EQ(tile.score(), 70);
    EXPECT_EQ(tile.rssi(), -55);
    EXPECT_EQ(tile.channel(), 11);
    EXPECT_EQ(tile.scanTime(), 2000);
    // Same address, different position: neither sorts before the other, so an ordered set would
    // treat them as one.
    QJWifiAPLocation other = at(5, 5, 5);
    EXPECT_FALSE(tile < other || other < tile) << "ordered by address alone";
}

TEST(QJWifiAPLocation, TextForm) {
    QJWifiAPLocation tile = at(37.5, -122.25, 30, 3);
    tile.setIsFromTile(true);
    tile.setScanInfo(-61, 6, 1990);
    // The number after each time is its age at the given 2000: 2000 - 1000 = 1000 and 2000 - 1990
    // = 10.
    EXPECT_EQ(tile.toString(2000),
              "mac, 00:1a:2b:3c:4d:5e, lat,   37.50000000, lon, -122.25000000, alt, 12.50, acc, "
              "30.00, vacc, 4.00, channel, 6, score, 70, reach, 150, rssi, -61, qTime,     1000, "
              "    1000, sTime,     1990, 10, flg, --TM");
    EXPECT_NE(at(1, 1, 1, 0).toString(0).find("flg, ----"), std::string::npos);
}

// score() aborts when no score was set, so callers must ask hasScore() first.
TEST(QJWifiAPLocationDeathTest, ScoreMustBeSet) {
    QJWifiAPLocation seen(QJMacAddress(1), 1000, -60, 6);
    EXPECT_DEATH(seen.score(), "assertion failure");
}
