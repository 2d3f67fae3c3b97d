// Tile identifiers and their compact text (the name of a tile in tile sync), and the transit preloader's
// starting state.
#include "Daemon/Positioning/Tiles/QJTileFileDownloadDetails.h"
#include "Daemon/Positioning/Tiles/QJTileId.h"
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

// The text holds type, tileY, tileX and key in that order, separated by white space.
TEST(QJTileIdTest, TheCompactTextRoundTrips) {
    const TileId read("0 1234567 2345678 5");
    EXPECT_EQ(read.tileType, 0);
    EXPECT_EQ(read.tileY, 1234567);
    EXPECT_EQ(read.tileX, 2345678);
    EXPECT_EQ(read.skey, 5u);
    EXPECT_EQ(read.serialize(), "0 1234567 2345678 5");
    // The string starts non-empty to show that serialize(out) replaces its content and does not
    // append.
    std::string out = "earlier text";
    read.serialize(out);
    EXPECT_EQ(out, "0 1234567 2345678 5");
    EXPECT_TRUE(read.isWifi());
    EXPECT_TRUE(read.isValid());

    // The constructor takes x before y while the text puts y first, so (1, 10, 20) prints as "1 20
    // 10". The key was not given and prints as the largest unsigned 64-bit number.
    const TileId fresh(1, 10, 20);
    EXPECT_EQ(fresh.serialize(), "1 20 10 18446744073709551615");
    EXPECT_TRUE(fresh.isDem());
    EXPECT_EQ(TileId(fresh.serialize()), fresh);

    std::mt19937_64 random(181);
    for (int i = 0; i < 200; ++i) {
        // Types 0 to 9 and indices from 0 to kMaxIndex inclusive, hence the + 1 in the remainder.
        TileId id(int32_t(random() % 10), int32_t(random() % (TileId::kMaxIndex + 1)),
                  int32_t(random() % (TileId::kMaxIndex + 1)));
        // Keys use all 64 bits, so about half of them would not fit a signed number.
        id.skey = random();
        EXPECT_EQ(TileId(id.serialize()), id) << id.serialize();
    }
}

TEST(QJTileIdTest, SetClearAndCoordinates) {
    TileId id(3, 0, 0);
    // Here the latitude index comes first, the reverse of the constructor. Indices count steps of
    // 0.0001 degree from -90 and -180: 900000 / 10000 - 90 = 0 and 1800000 / 10000 - 180 = 0.
    id.set(900000, 1800000, 42);
    EXPECT_EQ(id.tileY, 900000);
    EXPECT_EQ(id.tileX, 1800000);
    EXPECT_DOUBLE_EQ(id.latitude(), 0.0);
    EXPECT_DOUBLE_EQ(id.longitude(), 0.0);
    id.path = "/tiles/x";
    // Only the type survives a reset; the indices, key and path go back to their unset values,
    // which makes the id invalid.
    id.reset();
    EXPECT_EQ(id.tileType, 3);
    EXPECT_EQ(id.tileX, -1);
    EXPECT_EQ(id.tileY, -1);
    EXPECT_EQ(id.skey, TileId::kNoKey);
    EXPECT_TRUE(id.path.empty());
    EXPECT_FALSE(id.isValid());
}

// The field that fails reads as 0 and the fields after it keep their unset values. In "2 33 x 4"
// the type is 2 and tileY 33, tileX becomes 0, and the 4 is never read, so the key stays kNoKey.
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
    // Reading does not check validity: the row with -1 and -2 keeps both negative indices.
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
    // Digits, signs, white space and one letter, so that many texts are read in part before a
    // field fails. The array ends in a NUL, which the - 1 below keeps out of the choice.
    const char alphabet[] = "0123456789 -\t\nx+";
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 48, ' ');
        for (char& ch : text)
            ch = alphabet[random() % (sizeof alphabet - 1)];
        const TileId id(text);
        // Whatever was read prints and reads back the same.
        EXPECT_EQ(TileId(id.serialize()), id) << text;
    }
}

// Types 0 to 9 and indices 0 to 16777215 are valid. The server name has two directories, each
// index divided by 10000, then both indices padded to seven digits: 1234500 and 2345600 give
// /123/234/1234500_2345600. A key is added as 16 hex digits unless it is kNoKey, so key 0 still
// shows. A path that is set replaces the whole name.
TEST(QJTileIdTest, ValidityNamesAndTheServerFileName) {
    struct Case {
        int32_t type, y, x;
        uint64_t key;
        const char* path;
        bool valid;
        // Null where the row does not check the server name.
        const char* serverName;
        const char* typeName;
    } cases[] = {
        {2, 1234500, 2345600, TileId::kNoKey, "", true, "/123/234/1234500_2345600", "gsm"},
        {2, 1234500, 2345600, 0, "", true, "/123/234/1234500_2345600_0000000000000000", "gsm"},
        {3, 1234500, 2345600, 0xABCDEF, "", true, "/123/234/1234500_2345600_0000000000ABCDEF", "lte"},
        {1, 1800000, 3600000, TileId::kNoKey, "", true, "/180/360/1800000_3600000", "dem"},
        {9, 5, 6, TileId::kNoKey, "0", true, "/0", "preload manifest"},
        {8, 0, 0, TileId::kNoKey, "", true, "/0/0/0000000_0000000", "app"},
        {-1, 0, 0, TileId::kNoKey, "", false, nullptr, "?"},
        {10, 0, 0, TileId::kNoKey, "", false, nullptr, "?"},
        {12, 0, 0, TileId::kNoKey, "", false, nullptr, "?"},
        {0, 16777216, 0, TileId::kNoKey, "", false, nullptr, "wifi"},
        {0, 0, -1, TileId::kNoKey, "", false, nullptr, "wifi"},
        {0, 16777215, 16777215, TileId::kNoKey, "", true, nullptr, "wifi"},
    };
    for (const Case& c : cases) {
        // The rows list y before x, so the arguments are swapped for the constructor.
        TileId id(c.type, c.x, c.y);
        id.skey = c.key;
        id.path = c.path;
        EXPECT_EQ(id.isValid(), c.valid) << c.type << " " << c.y << " " << c.x;
        EXPECT_STREQ(QJTileTypeName(c.type), c.typeName);
        if (c.serverName) {
            EXPECT_EQ(id.getServerFileName(), c.serverName);
        }
    }
    // The printed corner comes from the indices: 1234500 / 10000 - 90 = 33.45 and 2345600 / 10000
    // - 180 = 54.56.
    TileId gsm(2, 2345600, 1234500);
    EXPECT_EQ(gsm.toString(),
              "TileId(type=2, typeStr=gsm, corner=(33.4500, 54.5600), tileY=1234500, tileX=2345600, "
              "skey=FFFFFFFFFFFFFFFF)");
    EXPECT_EQ(gsm.serialize(), "2 1234500 2345600 18446744073709551615");
    EXPECT_EQ(TileId(gsm.serialize()), gsm);
    const TileId fresh(QJTilesManager_Type::LTE);
    EXPECT_EQ(fresh.tileX, -1);
    EXPECT_EQ(fresh.skey, TileId::kNoKey);
    EXPECT_FALSE(fresh.isValid());
}

// Ids compare by type, then tileY, tileX, key and path.
TEST(QJTileIdTest, OrderAndOffsets) {
    TileId a(2, 5, 5), b(2, 5, 5);
    a.skey = 1;
    b.skey = 0x8000000000000000ull; // unsigned: after 1
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    TileId c = a;
    // The path counts in both order and equality, so two ids for the same tile with different
    // paths are different keys in a sorted container.
    c.path = "x";
    EXPECT_TRUE(a < c);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(TileId(1, 9, 9) < TileId(2, 0, 0));
    EXPECT_TRUE(TileId(2, 9, 1) < TileId(2, 0, 2)); // latitude index first

    // The first two arguments of offset count steps in latitude and longitude, the last two give
    // the step in degrees. A step of 0.05 degree is 500 index units: 1234500 + 500 = 1235000, then
    // two steps back give 1234000.
    TileId id(0, 2345500, 1234500);
    id.offset(1, 0, 0.05f, 0.05f);
    EXPECT_EQ(id.tileY, 1235000);
    id.offset(-2, -1, 0.05f, 0.05f);
    EXPECT_EQ(id.tileY, 1234000);
    EXPECT_EQ(id.tileX, 2345000);
}

// Both operands are checked: the first case has a bad type on the left, the second a negative
// tileX on the right.
TEST(QJTileIdDeathTest, OrderingAnInvalidIdIsABrokenInvariant) {
    EXPECT_DEATH((void)(TileId(10, 0, 0) < TileId(1, 0, 0)), "assertion failure in bool TileId::operator<");
    EXPECT_DEATH((void)(TileId(1, 0, 0) < TileId(1, -1, 0)), "assertion failure in bool TileId::operator<");
}

TEST(QJTileFileDownloadDetailsTest, ServerFilesAreCompressedByDefaultAndTheTouchFlagIsNotPrinted) {
    QJTileFileDownloadDetails details;
    EXPECT_TRUE(details.decompress);
    EXPECT_FALSE(details.updateMTimestamp);
    details.updateMTimestamp = true;
    details.timestamp = 5;
    const std::string text = details.toString();
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    EXPECT_EQ(
        text.rfind(
            "QJTileFileDownloadDetails(cellIfCurrent=0, cellIfNotCurrent=0, redownload=0, timeout=-1.0, "
            "numNeighbors=0, timestamp=5.0, age=, ",
            0),
        0u);
    EXPECT_NE(text.find(", decompress=1)"), std::string::npos);
    EXPECT_EQ(text.find("updateMTimestamp"), std::string::npos);
}

namespace {
// Each reading of the lock clock lies far beyond the one before: every wait and every hold is long.
std::atomic<uint64_t> gLongTicks{0};
// Returns the new value, so two readings in a row always differ by 10^12 ticks.
uint64_t longTicks() {
    return gLongTicks += 1000000000000ull;
}
} // namespace

// The table's mutex takes part in lock-time debugging like the daemon's other shared objects.
TEST(QJTilesSetGlobalPropertiesTest, ALongWaitForTheTableIsWarnedOf) {
    // The capture has to exist before the call that logs the warnings.
    pvtest::LogCapture capture({.subsystem = "com.veltrix.vantaged.Legacy", .category = "Generic_deprecated"});
    BasicMutex::setLockTimeDebugging(true);
    BasicMutex::setTickSourceForTesting(longTicks);
    // This one call both waits for the mutex and holds it, which yields the two warnings expected
    // below.
    QJTilesSetGlobalProperties::setRootDirectoryForTileType(7, "/tmp/tiles-seven");
    // Clock and debugging flag are static and shared by the process, so they are put back before
    // the table is read and before other tests run.
    BasicMutex::setTickSourceForTesting(nullptr);
    BasicMutex::setLockTimeDebugging(false);
    EXPECT_EQ(QJTilesSetGlobalProperties::getRootDirectoryForTileType(7), "/tmp/tiles-seven");
    EXPECT_TRUE(capture.contains("to aquire lock 'TilesSetGlobalProperties'"));
    EXPECT_TRUE(capture.contains("#Warning TIMEOUT: Held lock 'TilesSetGlobalProperties'"));
}
