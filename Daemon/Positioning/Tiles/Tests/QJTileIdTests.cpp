// Tile identifiers and their compact text (the name of a tile in tile sync), and the transit preloader's
// starting state.
#include "Daemon/Positioning/Tiles/QJTileId.h"
#include "Daemon/Positioning/Tiles/QJTransitTilePreloader.h"

#include <gtest/gtest.h>

#include <random>

TEST(QJTileIdTest, TheCompactTextRoundTrips) {
    const TileId read("0 1234567 2345678 5");
    EXPECT_EQ(read.tileType, 0);
    EXPECT_EQ(read.tileY, 1234567);
    EXPECT_EQ(read.tileX, 2345678);
    EXPECT_EQ(read.skey, 5u);
    EXPECT_EQ(read.compactString(), "0 1234567 2345678 5");
    EXPECT_TRUE(read.isWifi());
    EXPECT_TRUE(read.isValid());

    const TileId fresh(1, 10, 20);
    EXPECT_EQ(fresh.compactString(), "1 20 10 18446744073709551615");
    EXPECT_TRUE(fresh.isDem());
    EXPECT_EQ(TileId(fresh.compactString()), fresh);

    std::mt19937_64 random(181);
    for (int i = 0; i < 200; ++i) {
        TileId id(int32_t(random() % 10), int32_t(random() % (TileId::kMaxIndex + 1)),
                  int32_t(random() % (TileId::kMaxIndex + 1)));
        id.skey = random();
        EXPECT_EQ(TileId(id.compactString()), id) << id.compactString();
    }
}

TEST(QJTileIdTest, SetClearAndCoordinates) {
    TileId id(3, 0, 0);
    id.set(900000, 1800000, 42);
    EXPECT_EQ(id.tileY, 900000);
    EXPECT_EQ(id.tileX, 1800000);
    EXPECT_DOUBLE_EQ(id.latitude(), 0.0);
    EXPECT_DOUBLE_EQ(id.longitude(), 0.0);
    id.path = "/tiles/x";
    id.clear();
    EXPECT_EQ(id.tileType, 3);
    EXPECT_EQ(id.tileX, -1);
    EXPECT_EQ(id.tileY, -1);
    EXPECT_EQ(id.skey, TileId::kNoKey);
    EXPECT_TRUE(id.path.empty());
    EXPECT_FALSE(id.isValid());
}

TEST(QJTileIdTest, AnIncompleteTextStopsAtTheFirstBadField) {
    struct Case {
        const char* text;
        int32_t type, y, x;
        uint64_t key;
    } cases[] = {
        {"", 0, -1, -1, TileId::kNoKey},
        {"7", 7, 0, -1, TileId::kNoKey},
        {"2 33 x 4", 2, 33, 0, TileId::kNoKey},
        {"2 33 44", 2, 33, 44, 0},
        {"2 99999999999 1 1", 2, 0, -1, TileId::kNoKey}, // does not fit
        {"2 3 4 18446744073709551616", 2, 3, 4, 0},      // one past the largest key
        {"2 3 4 -5", 2, 3, 4, 0},                        // no negative key
        {"  \t9\n-1  -2 \r 3 trailing", 9, -1, -2, 3},   // any white space; the rest ignored
        {"2x 3 4 5", 0, -1, -1, TileId::kNoKey},
    };
    for (const Case& c : cases) {
        const TileId id{std::string(c.text)};
        EXPECT_EQ(id.tileType, c.type) << c.text;
        EXPECT_EQ(id.tileY, c.y) << c.text;
        EXPECT_EQ(id.tileX, c.x) << c.text;
        EXPECT_EQ(id.skey, c.key) << c.text;
    }
}

TEST(QJTileIdTest, RandomTextIsReadWithoutHarm) {
    std::mt19937 random(12);
    const char alphabet[] = "0123456789 -\t\nx+";
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 48, ' ');
        for (char& ch : text)
            ch = alphabet[random() % (sizeof alphabet - 1)];
        const TileId id(text);
        // Whatever was read prints and reads back the same.
        EXPECT_EQ(TileId(id.compactString()), id) << text;
    }
}

TEST(QJTransitTilePreloaderTest, StartsWithoutRequestsOrALocation) {
    QJITransitTilePreloaderExternal external;
    QJTransitTilePreloader preloader(&external);
    EXPECT_EQ(preloader.external(), &external);
    EXPECT_EQ(preloader.lastManifestRequestTime(), 0);
    EXPECT_EQ(preloader.lastRequestTime(), 0);
    // The record is packed: its fields are read by value.
    const QJDaemonLocation l = preloader.lastLocation();
    const int32_t suitability = l.suitability, floor = l.floor;
    const double accuracy = l.horizontalAccuracy, timestamp = l.timestamp, rawCourse = l.rawCourse;
    EXPECT_EQ(suitability, 0xFFFF);
    EXPECT_EQ(accuracy, -1);
    EXPECT_EQ(timestamp, -1);
    EXPECT_EQ(floor, 0x7FFFFFFF);
    EXPECT_EQ(rawCourse, -1);
    EXPECT_FALSE(l.isValid());
}
