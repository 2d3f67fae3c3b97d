// Map tile coordinates: the projection and its inverse, the latitude scale (anchors, symmetry, clamping,
// interpolation, monotony), tile bounds, tile-local points and the driving-side regions.
#include "Daemon/Shared/MapTiles/QJMapTiles.h"
#include "Platform/Root/PVResources.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// The origin's y is compared with a tolerance because it passes through tan and log, while x is
// plain arithmetic. Latitude 89.9 projects to a y of about 1.62, so the round trip is also checked
// outside the unit square.
TEST(MapTiles, ProjectionAndItsInverse) {
    const QJPlanePoint origin = QJMapTileProjectLatLon(0, 0);
    EXPECT_DOUBLE_EQ(origin.x, 0.5);
    EXPECT_NEAR(origin.y, 0.5, 1e-15);
    EXPECT_EQ(origin.z, 0);
    EXPECT_DOUBLE_EQ(QJMapTileProjectLatLon(0, 180).x, 1.0);
    EXPECT_GT(QJMapTileProjectLatLon(45, 0).y, 0.5); // y grows northwards
    for (double lat : {-85.0, -30.0, 0.0, 12.5, 60.0, 89.9})
        for (double lon : {-180.0, -0.1, 90.0}) {
            const QJPlanePoint p = QJMapTileProjectLatLon(lat, lon);
            const auto [la, lo] = planeToGeographic(p.x, p.y);
            EXPECT_NEAR(la, lat, 1e-9) << lat;
            EXPECT_NEAR(lo, lon, 1e-9) << lon;
        }
}

TEST(MapTiles, LatitudeScale) {
    const float* table = QJMapTileLatitudeScaleTable();
    struct Row {
        int index;
        float value;
    };
    // Exact float comparisons, so any change to the formula, its rounding or the shipped anchors
    // shows here. Rows 178 to 180 (89 to 90 degrees) share one value because the table is flat
    // from the last anchor on.
    for (Row r : {Row{0, 2.512169361114502f}, Row{1, 2.512263059616089f}, Row{20, 2.5501532554626465f},
                  Row{60, 2.8935492038726807f}, Row{90, 3.5350120067596436f}, Row{120, 4.986928939819336f},
                  Row{160, 14.338067054748535f}, Row{178, 156.5512237548828f}, Row{179, 156.5512237548828f},
                  Row{180, 156.5512237548828f}})
        EXPECT_EQ(table[r.index], r.value) << r.index;
    for (int i = 1; i < 181; ++i)
        EXPECT_GE(table[i], table[i - 1]) << i;
    // The tolerance leaves room for the ellipsoid term, which pulls the product down to about 0.99
    // at 80 degrees.
    for (int i = 1; i <= 160; ++i) // close to 1/cos up to 80 degrees
        EXPECT_NEAR(table[i] / table[0] * std::cos(i * 0.5 * M_PI / 180), 1.0, 0.011) << i;

    // Latitude 0 falls exactly on row 0, so the result is the stored value times 1e-8 with no
    // interpolation.
    EXPECT_DOUBLE_EQ(planeUnitsPerMetre(0, 7).first, 2.512169361114502e-8);
    EXPECT_EQ(planeUnitsPerMetre(0, 7).second, 7);
    EXPECT_EQ(planeUnitsPerMetre(37.3, 0).first, planeUnitsPerMetre(-37.3, 0).first);
    EXPECT_EQ(planeUnitsPerMetre(95, 0).first, planeUnitsPerMetre(90, 0).first);
    // 10.25 lies between rows 20 (10.0) and 21 (10.5), and 10.75 between rows 21 and 22. The
    // strict bounds fail if a lookup returns a row's own value instead of interpolating.
    const double at1025 = planeUnitsPerMetre(10.25, 0).first, at1075 = planeUnitsPerMetre(10.75, 0).first;
    EXPECT_GT(at1025, table[20] * 1e-8);
    EXPECT_LT(at1025, table[21] * 1e-8);
    EXPECT_GT(at1075, table[21] * 1e-8);
    EXPECT_LT(at1075, table[22] * 1e-8);
    // A latitude that is not a number has no scale and reads no table row.
    const auto nan = planeUnitsPerMetre(std::numeric_limits<double>::quiet_NaN(), 3);
    EXPECT_TRUE(std::isnan(nan.first));
    EXPECT_EQ(nan.second, 3);
}

TEST(MapTiles, LatitudeScaleAnchorsRefuseTextsThatGiveNoMonotonicTable) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Most refusals come from the checks on a single line. The case falling to 2.0 and the last
    // one pass all of those, with growing degrees and values that fit a float, and are refused
    // only by the trial table.
    const Case cases[] = {
        {"# c\n0 2.5\n  \n89 156.5\n", true},
        {"0 2.5\n10 2.55 extra\n", false},    // trailing field
        {"0 2.5\n10\n", false},               // missing value
        {"0.5 2.5\n10 2.55\n", false},        // does not start at the equator
        {"0 2.5\n10 2.55\n10 2.6\n", false}, // degrees not strictly growing
        {"0 2.5\n90 156\n", false},           // the pole has no finite Mercator factor
        {"0 2.5\n10 0\n", false},             // not positive
        {"0 2.5\n10 1e39\n", false},          // past a float
        {"0 2.5\n", false},                    // one anchor
        {"", false},
        {"0 2.5\nten 2.55\n", false},
        {"0 2.5\n10 2.0\n", false},           // the table would fall
        {"0 2.5\n0.5 3.4028e38\n89 3.4028e38\n", false}, // rows between anchors past a float
    };
    for (const Case& c : cases) {
        // Fresh for each case, since the parser takes text already in the error string as a
        // refusal.
        std::vector<QJLatitudeScaleAnchor> anchors;
        std::string error;
        EXPECT_EQ(QJMapTileParseLatitudeScaleAnchors(c.text, anchors, error), c.accepted) << c.text;
        // Acceptance, an empty reason and kept anchors must agree: a refusal always carries a
        // reason and leaves no anchors behind.
        EXPECT_EQ(error.empty(), c.accepted) << c.text;
        EXPECT_EQ(anchors.empty(), !c.accepted) << c.text;
    }
    // The daemon's table is the one its shipped anchors give.
    std::ifstream in(PVResources::path("MapTiles/LatitudeScaleAnchors.txt"));
    std::stringstream text;
    text << in.rdbuf();
    std::vector<QJLatitudeScaleAnchor> anchors;
    std::string error;
    // Stops the test on refusal, because the builder below must not be given an empty list.
    ASSERT_TRUE(QJMapTileParseLatitudeScaleAnchors(text.str(), anchors, error)) << error;
    // Adding or removing a shipped anchor means changing this count too.
    EXPECT_EQ(anchors.size(), 8u);
    const std::array<float, 181> table = QJMapTileBuildLatitudeScaleTable(anchors);
    // NaN never compares equal, so this also fails if the served table is the fallback of a failed
    // load.
    for (int i = 0; i < 181; ++i)
        EXPECT_EQ(table[size_t(i)], QJMapTileLatitudeScaleTable()[i]) << i;
}

TEST(MapTiles, TileBoundsAndPoints) {
    // Packs without masking, so each part must fit its field. The 64-bit parameters are needed for
    // the shift by 32.
    auto key = [](uint64_t zoom, uint64_t column, uint64_t row) { return zoom | column << 6 | row << 32; };
    struct Case {
        uint64_t key;
        QJTileBounds bounds;
    };
    // Zoom 2, column 3, row 3 has side 0.25: x starts at 0.75 and y at 0.25 * (4 - 3 - 1) = 0, the
    // south-east corner. Sides are powers of two, so the bounds are exact and can be compared
    // without a tolerance.
    for (const Case& c : {Case{key(0, 0, 0), {0, 1, 0, 1}}, Case{key(1, 1, 0), {0.5, 1, 0.5, 1}},
                          Case{key(1, 0, 1), {0, 0.5, 0, 0.5}}, Case{key(2, 3, 3), {0.75, 1, 0, 0.25}}}) {
        const QJTileBounds b = QJMapTileKeyBounds(c.key);
        EXPECT_EQ(b.x0, c.bounds.x0);
        EXPECT_EQ(b.x1, c.bounds.x1);
        EXPECT_EQ(b.y0, c.bounds.y0);
        EXPECT_EQ(b.y1, c.bounds.y1);
        const QJPlanePoint low = tilePointToPlane(c.key, 0, 0), high = tilePointToPlane(c.key, 1, 1);
        EXPECT_EQ(low.x, b.x0);
        EXPECT_EQ(low.y, b.y0);
        EXPECT_EQ(high.x, b.x1);
        EXPECT_EQ(high.y, b.y1);
    }
}

TEST(MapTiles, DrivingSide) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double lat, lon;
        QJDrivingSide side;
    };
    // These positions depend on the shipped region file. 61.1 and 61.1000001 straddle a northern
    // edge and show that it is inclusive. The position 51.5 with a NaN longitude gives right
    // although 51.5, -0.1 is left-hand, because NaN matches no box and takes the default.
    for (const Case& c : {
             Case{51.5, -0.1, kQJDrivingSideLeft},
             Case{48.9, 2.35, kQJDrivingSideRight},
             Case{22.5, 114.0, kQJDrivingSideLeft}, // left-hand and uncertain: left-hand first
             Case{22.0, 96.0, kQJDrivingSideUndetermined},
             Case{0, 0, kQJDrivingSideRight},
             Case{32.3, -65.0, kQJDrivingSideRight}, // on a right-hand edge, inside a left-hand box
             Case{32.3, -64.8, kQJDrivingSideLeft},
             Case{61.1, 0, kQJDrivingSideLeft},
             Case{61.1000001, 0, kQJDrivingSideRight},
             Case{nan, 0, kQJDrivingSideRight},
             Case{51.5, nan, kQJDrivingSideRight},
         })
        EXPECT_EQ(drivingSideAt(c.lat, c.lon), c.side) << c.lat << "," << c.lon;
    // Confirms that this point really lies in both sets, so the left result above comes from the
    // order of the tests and not from a missing uncertain box.
    EXPECT_TRUE(inLeftDrivingRegion(22.5, 114.0));
    EXPECT_TRUE(inUncertainDrivingRegion(22.5, 114.0));
    EXPECT_FALSE(inRightDrivingRegion(22.5, 114.0));
}

} // namespace
