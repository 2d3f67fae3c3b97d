// Elevation tiles (the block, its CRC and the point lookup) and the availability file.
#include "Daemon/Positioning/Tiles/QJTilesSetGlobalProperties.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDEMTile.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDemTileAvailability.h"
#include "Daemon/Positioning/Tiles/TileFiles/QJDigitalElevationModel.h"
#include "Daemon/Positioning/Tiles/TileFiles/Tests/QJTileTestSupport.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qjdem_tile_tests {

using T = QJTilesManager_Type;
using DEM = QJDigitalElevationModel;
using tiletest::makeTile;

namespace {

// Shared ground for the tile tests: a temporary directory, a log capture and a tile description
// that can be varied. A test describes a tile in JSON, load() writes it to disk and reads it back
// through the model's own reader, and the log tells why a tile or a point was refused.
class QJDEMTileTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return fDirectory + "/" + name; }
    // A 3 x 3 tile at (47.0, 8.0), cell size 0.1 / 3, samples 10 x (row + 1) + column, altitude = sample.
    std::string block(const std::string& extra = "") const {
        // The first three samples are the southern row: the corner (47.0, 8.0) must read 10 and
        // the north-east cell 32. The extra text goes in just before the closing brace, so it has
        // to start with a comma.
        return R"({"nrows": 3, "ncols": 3, "samples": [10, 11, 12, 20, 21, 22, 30, 31, 32], "xll": 8.0,
                   "yll": 47.0, "cellsize": 0.0333333333333, "minalt": 0.0, "maxalt": 100.0, "scale": 1.0,
                   "uncertainty": 0.5, "noData": 255)" +
               extra + "}";
    }
    // The return value and supported are separate answers. A block with a bad CRC is not loaded
    // but still counts as supported, while a wrong version or compression type gives false for
    // both.
    bool load(const std::string& name, const std::string& description, DEM::QJDEMTile& tile,
              bool& supported) {
        makeTile(path(name), description);
        return DEM::readQJDEMTileFromFile(tile, path(name), supported);
    }

    // The order of these members matters: fDirectory is made from fRoot, so fRoot has to be
    // declared, and with that constructed, first.
    pvtest::TemporaryRoot fRoot;
    std::string fDirectory = fRoot.makeDirectory("dem");
    pvtest::LogCapture fLog{{}, kPVLogTypeDebug};
};

} // namespace

// The padding rows pin the limit of the search for the block: with 255 bytes of padding it is
// found, with 256 it is not. The rows after them damage one header field at a time, so a failure
// points to a single check.
TEST_F(QJDEMTileTest, TheBlockIsFoundWithinTheFirst256BytesAndChecked) {
    struct Case {
        std::string description;
        bool loads, supported;
        // Null means that no log line is checked for the row, not that nothing is logged.
        const char* line;
    } cases[] = {
        {R"({"kind": "dem", "sections": "none", "padding": 255, "block": )" + block() + "}", true, true,
         nullptr},
        {R"({"kind": "dem", "sections": "none", "padding": 256, "block": )" + block() + "}", false, false,
         nullptr},
        {R"({"kind": "dem", "block": )" + block() + "}", true, true, nullptr},
        {R"({"kind": "dem", "block": )" + block(R"(, "headerLen": 101)") + "}", false, false,
         "#Error,DEM,Invalid QJDEM tile file - headerLength"},
        {R"({"kind": "dem", "block": )" + block(R"(, "dataSizeBytes": 8)") + "}", false, false,
         "#Warning,DEM,header.dataSizeBytes != header.nrows*header.ncols"},
        {R"({"kind": "dem", "block": )" + block(R"(, "vers": 3)") + "}", false, false, nullptr},
        {R"({"kind": "dem", "block": )" + block(R"(, "compressionType": 1)") + "}", false, false, nullptr},
        {R"({"kind": "dem", "block": )" + block(R"(, "badCrc": true)") + "}", false, true,
         "#Error,DEM,Invalid QJDEM,crc fail"},
    };
    // The counter gives each row a file of its own, d0, d1 and so on, so no row can read a tile
    // that an earlier one wrote.
    int n = 0;
    for (const Case& c : cases) {
        // Without this a line logged for an earlier row could satisfy the check for this one.
        fLog.clear();
        DEM::QJDEMTile tile;
        // Starts as false so that a true seen below must have been set by the reader.
        bool supported = false;
        EXPECT_EQ(load("d" + std::to_string(n++), c.description, tile, supported), c.loads) << c.description;
        EXPECT_EQ(supported, c.supported) << c.description;
        EXPECT_EQ(tile.valid, c.loads);
        if (c.line) {
            EXPECT_TRUE(fLog.contains(c.line)) << c.description;
        }
    }
}

TEST_F(QJDEMTileTest, AnyChangedByteOfTheBlockFailsTheCrc) {
    DEM::QJDEMTile tile;
    bool supported = false;
    ASSERT_TRUE(
        load("d", R"({"kind": "dem", "sections": "none", "block": )" + block() + "}", tile, supported));
    const std::string whole = tiletest::readBytes(path("d"));
    // With no sections the file is the block alone: 3 x 3 one-byte samples and the 100 bytes ahead
    // of them. The size is asserted because the CRC's position below is a fixed offset into this
    // layout.
    ASSERT_EQ(whole.size(), 109u);
    for (size_t i = 0; i < whole.size(); ++i) {
        if (i >= 52 && i < 56)
            continue; // the CRC itself
        // Starting from the whole file keeps the damage to one byte per pass. The XOR flips one
        // bit, so the byte differs whatever its value was.
        std::string changed = whole;
        changed[i] = char(changed[i] ^ 0x40);
        tiletest::writeBytes(path("d"), changed);
        EXPECT_FALSE(DEM::readQJDEMTileFromFile(tile, path("d"), supported)) << i;
    }
}

TEST_F(QJDEMTileTest, PointsInterpolateBetweenFourSamplesAndStandInForMissingOnes) {
    DEM::QJDEMTile tile;
    bool supported = false;
    ASSERT_TRUE(load("d", R"({"kind": "dem", "block": )" + block() + "}", tile, supported));
    // Has to stay the same number as the cellsize in block(), since the points below are placed as
    // fractions of a cell.
    const double cell = 0.0333333333333;
    // Worked values: half a cell in both directions weighs the four samples equally, (10 + 11 + 20
    // + 21) / 4 = 15.5. Longitude 368.01 becomes 8.01, which is 0.3 of a cell east, as 47.01 is
    // 0.3 of a cell north: 10 + 0.3 x 10 + 0.3 x 1 = 13.3.
    struct Case {
        double latitude, longitude;
        bool ok;
        double altitude;
    } cases[] = {
        {47.0 + cell * 0.5, 8.0 + cell * 0.5, true, 15.5},          // halfway between 10, 11, 20, 21
        {47.0, 8.0, true, 10},                                      // the south-west corner
        {47.0 + cell * 2.5, 8.0 + cell * 2.5, true, 32},            // last row and column: its own sample
        {47.2, 8.0 + cell, false, 0},                               // north of the tile
        {46.99, 8.01, false, 0},                                    // south of the tile
        {47.01, 368.01, true, 10 + 0.01 / cell * 10 + 0.01 / cell}, // the longitude is wrapped
        {NAN, 8.01, false, 0},
        {47.01, INFINITY, false, 0},
    };
    for (const Case& c : cases) {
        double altitude = 0, uncertainty = 0;
        EXPECT_EQ(DEM::getAltitude(tile, c.latitude, c.longitude, altitude, uncertainty), c.ok)
            << c.latitude << " " << c.longitude;
        if (c.ok) {
            EXPECT_NEAR(altitude, c.altitude, 1e-6) << c.latitude << " " << c.longitude;
            // The block states an uncertainty of 0.5, yet the answer is 1.0: the tile's figure is
            // not handed through as it stands.
            EXPECT_DOUBLE_EQ(uncertainty, 1.0);
        }
    }

    // Only s00 and s11 hold data: s01 takes s00's value and s10 s11's.
    DEM::QJDEMTile sparse;
    // The point asked for lies in the middle of the cell. With the gaps filled the southern pair
    // is 10, 10 and the northern 30, 30, so the sample is 20 and the altitude 20 x 2.0 + 100 =
    // 140.
    ASSERT_TRUE(load("s", R"({"kind": "dem", "block": {"nrows": 2, "ncols": 2, "samples": [10, 255, 255, 30],
        "xll": 8.0, "yll": 47.0, "cellsize": 0.05, "minalt": 100.0, "maxalt": 200.0, "scale": 2.0, "noData": 255}})",
                     sparse, supported));
    double altitude = 0, uncertainty = 0;
    ASSERT_TRUE(DEM::getAltitude(sparse, 47.025, 8.025, altitude, uncertainty));
    EXPECT_NEAR(altitude, (0.5 * 10 + 0.5 * 30) * 2.0 + 100.0, 1e-9);

    // A flat tile answers its minimum everywhere, even over missing samples.
    DEM::QJDEMTile flat;
    // Equal minalt and maxalt make the tile flat. Every sample here is the no-data value, so the
    // 412 can't have come from the samples.
    ASSERT_TRUE(load("f", R"({"kind": "dem", "block": {"nrows": 2, "ncols": 2, "fill": 255, "xll": 8.0,
        "yll": 47.0, "cellsize": 0.05, "minalt": 412.0, "maxalt": 412.0, "noData": 255}})",
                     flat, supported));
    ASSERT_TRUE(DEM::getAltitude(flat, 47.07, 8.03, altitude, uncertainty));
    EXPECT_DOUBLE_EQ(altitude, 412.0);
}

// The tile's north and east edges lie past its last sample: a point exactly on one is refused with its
// own line. The cell size is a power of two, so the edges are exact.
TEST_F(QJDEMTileTest, PointsOnTheFarEdgesAndCellsWithoutDataAreRefused) {
    DEM::QJDEMTile tile;
    bool supported = false;
    ASSERT_TRUE(load("e",
                     R"({"kind": "dem", "block": {"nrows": 3, "ncols": 3, "samples": [10, 11, 12, 20, 21, 22,
        30, 31, 32], "xll": 8.0, "yll": 47.0, "cellsize": 0.0625, "minalt": 0.0, "maxalt": 100.0, "scale": 1.0,
        "noData": 255}})",
                     tile, supported));
    // Three cells of 0.0625 span 0.1875 degrees, which puts the far edges at 47.1875 and 8.1875.
    // The nextafter rows sit one representable double from an edge: just inside the north-east
    // corner the last sample, 32, answers, and just west of 8.0 the point is refused.
    struct Case {
        double latitude, longitude;
        bool ok;
        double altitude;
        const char* line;
    } cases[] = {
        {47.1875, 8.0, false, 0, "invalid,maxLatitude"},
        {47.0, 8.1875, false, 0, "invalid,maxLongitude"},
        {std::nextafter(47.1875, 0.0), std::nextafter(8.1875, 0.0), true, 32, nullptr},
        {47.0, std::nextafter(8.0, 0.0), false, 0, "lessThanMin"},
        {47.0625, 8.0625, true, 21, nullptr}, // exactly on a sample
        {47.0, NAN, false, 0, "out of range"},
        {-90.5, 8.0, false, 0, "out of range"},
        {47.0, -352.0, true, 10, nullptr}, // wrapped to 8.0
    };
    for (const Case& c : cases) {
        fLog.clear();
        double altitude = 0, uncertainty = 0;
        EXPECT_EQ(DEM::getAltitude(tile, c.latitude, c.longitude, altitude, uncertainty), c.ok)
            << c.latitude << " " << c.longitude;
        if (c.ok) {
            EXPECT_NEAR(altitude, c.altitude, 1e-6) << c.latitude << " " << c.longitude;
        } else {
            // A refusal overwrites the caller's altitude, which was 0 before the call, with -9999.
            EXPECT_EQ(altitude, -9999);
            EXPECT_TRUE(fLog.contains(c.line)) << c.latitude << " " << c.longitude;
        }
    }

    // Four missing samples: no altitude, though an answer; unless the no-data value is 0, which is then
    // also the stand-in sample.
    DEM::QJDEMTile empty;
    ASSERT_TRUE(load("n", R"({"kind": "dem", "block": {"nrows": 2, "ncols": 2, "fill": 255, "xll": 8.0,
        "yll": 47.0, "cellsize": 0.05, "minalt": 100.0, "maxalt": 200.0, "noData": 255}})",
                     empty, supported));
    double altitude = 0, uncertainty = 0;
    // The call returns true although there is no altitude, so a caller can't rely on the return
    // value alone: -9999 with an uncertainty of 9999 is what marks the gap.
    EXPECT_TRUE(DEM::getAltitude(empty, 47.02, 8.02, altitude, uncertainty));
    EXPECT_EQ(altitude, -9999);
    EXPECT_EQ(uncertainty, 9999);
    ASSERT_TRUE(load("z", R"({"kind": "dem", "block": {"nrows": 2, "ncols": 2, "fill": 0, "xll": 8.0,
        "yll": 47.0, "cellsize": 0.05, "minalt": 100.0, "maxalt": 200.0, "noData": 0}})",
                     empty, supported));
    // The same tile object has been loaded again with 0 as its no-data value. Clearing the log
    // ties the warning to the query below.
    fLog.clear();
    EXPECT_FALSE(DEM::getAltitude(empty, 47.02, 8.02, altitude, uncertainty));
    EXPECT_TRUE(fLog.contains("#Warning,DEM,unexpected noData"));
}

TEST_F(QJDEMTileTest, TheTileFileReadsItsHeaderAndStopsBeforeTheBlock) {
    QJTilesSetGlobalProperties::setRootDirectoryForTileType(T::DEM, fDirectory);
    makeTile(path("t1"),
             R"({"kind": "dem", "version": 2, "y": 1370000, "x": 1880000, "block": )" + block() + "}");
    QJDEMTile tile(nullptr);
    ASSERT_TRUE(tile.extractTileIdFromFile(fDirectory.c_str(), "t1", T::DEM, false, 800000000));
    EXPECT_EQ(tile.getTileId().tileY, 1370000);
    EXPECT_EQ(tile.getVersion(), 2);
    // This line would show the reader taking what follows the header for a section.
    EXPECT_FALSE(fLog.contains("Invalid section signature"));
}

namespace {

// Adds an availability file and a controlled clock to the tile fixture. Expiry is judged against
// the time, so the tests set it themselves.
class QJDemTileAvailabilityTest : public QJDEMTileTest {
protected:
    // The fields follow a comma and end the object, so they must not be empty. The timestamp and
    // age put the expiry at 800864000.
    void write(const std::string& fields) {
        makeTile(path("qjdavl.avl"),
                 R"({"kind": "avl", "timestamp": 800000000, "expirationAge": 864000, )" + fields + "}");
    }
    pvtest::VirtualClockScope fClock;
    // Made before a test has written the file, so the file has to be read at a query and not at
    // construction.
    QJDemTileAvailability fAvailability{"qjdavl.avl", fDirectory};
};

} // namespace

TEST_F(QJDemTileAvailabilityTest, TheBitOfACellAndTheFilesLimits) {
    fClock.setAbsoluteTime(800000100);
    write(R"("minLat": 0, "maxLat": 50, "available": [[47.36, 8.54], [10.0, -0.05], [0.0, 0.05], [49.95, 0.0]])");
    // The index is row x 3600 + column in cells of 0.1 degree, with rows counted from minLat:
    // 47.36 is row 473 and 8.54 column 85, so 473 x 3600 + 85 = 1702885. For -1e-15, adding 360
    // rounds to exactly 360.0, which would be column 3600, one past the row's end.
    struct Case {
        double latitude, longitude;
        bool available, needsDownload;
    } cases[] = {
        {47.36, 8.54, true, false},                                  // index 1702885: byte 212860, bit 5
        {47.36, 8.64, false, false},                                 // the next cell east
        {47.36, 3248.54, true, false},                               // nine turns east: the same cell
        {47.36, 3248.64, false, false},                              // and its neighbour, not its cache
        {10.0, 359.95, true, false},                                 // -0.05 is column 3599 of its row
        {0.0, 0.05, true, false},                                    // minLat uses row 0, column 0
        {49.95, -1e-15, true, false}, // a hair west of 0 degrees is column 0, not the next row's first bit
        {50.0, 8.54, false, true},                                   // maxLat is outside the file
        {-0.01, 8.54, false, true},       {NAN, 8.54, false, false}, // not finite: no index is formed
        {47.36, -INFINITY, false, false},
    };
    // One object answers all rows, so needsDownload() must follow the latest query: the two
    // latitudes outside the file set it, and the NAN row after them has to find it cleared.
    for (const Case& c : cases) {
        EXPECT_EQ(fAvailability.isTileAvailable(c.latitude, c.longitude), c.available)
            << c.latitude << " " << c.longitude;
        EXPECT_EQ(fAvailability.needsDownload(), c.needsDownload) << c.latitude << " " << c.longitude;
    }
    // Known cells are remembered: the file may go.
    std::filesystem::remove(path("qjdavl.avl"));
    EXPECT_TRUE(fAvailability.isTileAvailable(47.36, 8.54));
    EXPECT_TRUE(fAvailability.isTileAvailable(10.0, 359.95));
    // This cell was not asked about before and the file is gone. The false therefore means
    // unknown, which needsDownload() tells apart from a cell the file marks as having no tile.
    EXPECT_FALSE(fAvailability.isTileAvailable(20.0, 20.0));
    EXPECT_TRUE(fAvailability.needsDownload());
}

TEST_F(QJDemTileAvailabilityTest, HeaderScanBinSizeVersionAndExpiry) {
    fClock.setAbsoluteTime(800000100);
    // The header is found behind 511 bytes of padding but not 512, and a bin size may be off by
    // 0.00005 but not by 0.0002. The last row's data size is far too small: ten degrees of
    // latitude take 100 rows of 3600 bits, 45000 bytes, and this cell's bit is in byte 32860.
    struct Case {
        const char* fields;
        bool available, needsDownload;
    } cases[] = {
        {R"("padding": 10)", true, false},     {R"("padding": 511)", true, false},
        {R"("padding": 512)", false, true},    {R"("binSize": 0.10005)", true, false},
        {R"("binSize": 0.1002)", false, true}, {R"("binSize": 0.2)", false, true},
        {R"("version": 2)", false, false}, // a newer file is not fetched again for that
        {R"("dataSize": 100)", false, true},
    };
    for (const Case& c : cases) {
        write(std::string(R"("minLat": 40, "maxLat": 50, "available": [[47.36, 8.54]], )") + c.fields);
        // A new object per row, because a remembered cell would be answered without reading the
        // file just written.
        QJDemTileAvailability availability("qjdavl.avl", fDirectory);
        EXPECT_EQ(availability.isTileAvailable(47.36, 8.54), c.available) << c.fields;
        // Asked after isTileAvailable(), since it is the query that reads the file and finds out
        // whether a new one is needed.
        EXPECT_EQ(availability.needsDownload(), c.needsDownload) << c.fields;
    }

    // An expired file still answers and asks to be fetched again.
    write(R"("minLat": 40, "maxLat": 50, "available": [[47.36, 8.54]])");
    // Moves the clock 86400 past the expiry; the object is made anew so that it judges the file at
    // this time.
    fClock.setAbsoluteTime(800000000 + 864000 + 86400);
    QJDemTileAvailability expired("qjdavl.avl", fDirectory);
    EXPECT_TRUE(expired.isTileAvailable(47.36, 8.54));
    EXPECT_TRUE(expired.needsDownload());
    EXPECT_TRUE(fLog.contains("DEM,availability file has expired - redownload"));

    // A file that isn't there gives the same pair of answers as one that can't be used: no tile,
    // and a download wanted.
    QJDemTileAvailability missing("none.avl", fDirectory);
    EXPECT_FALSE(missing.isTileAvailable(47.36, 8.54));
    EXPECT_TRUE(missing.needsDownload());
}

}  // namespace qjdem_tile_tests
