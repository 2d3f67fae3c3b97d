// One region's calculation (radius, tiles, passes, scores, candidates) and the combined-region list.
#include "Daemon/Core/Fence/QJWifiFenceCalculator.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"
#include "Daemon/Core/Fence/Tests/QJWifiFenceCalculatorFuzzInput.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <list>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_wifi_fence_calculator_tests {

using QJFenceManager_Type::CombinedFence;
using QJFenceManager_Type::Fence;

namespace {
constexpr double kLat = 46.5, kLon = 6.6;

Fence fenceAt(double lat, double lon, double radius, int32_t key = 1, const std::string& name = "f") {
    // The constructor raises a radius below 100, so a test that needs a smaller one must set
    // effectiveDistance afterwards.
    return Fence("com.example.app", name, "", lat, lon, radius, 10, key);
}

// The radius the box was laid with, from its height.
double boxRadius(const QJWifiFenceCalculator& c) {
    // Half the box's height in degrees becomes radians and then metres through the meridian's
    // radius of curvature at the centre's latitude. A plain spherical factor would not meet the
    // 1e-6 m tolerance of the radius test.
    const double s = std::sin(c.fCenterLatitude * 0.017453292519943295);
    const double w = std::sqrt(1 - 0.00669437999014132 * s * s);
    return (c.fNorth - c.fSouth) / 2 * 0.017453292519943295 * 6335439.3272928195 / (w * w * w);
}
} // namespace

// An exit region grows by 25 m: 100 becomes 125. An entry region from 100 m up shrinks by 25 and
// is held to 150: 175 gives 150, and 400 gives 375 and then 150. Below that, 99 stays 99.
TEST(WifiFenceCalculatorTest, RadiusAdjustment) {
    QJFenceTestAccessPoints store;
    struct Case {
        double radius;
        bool exit;
        double used;
    } cases[] = {{100, false, 75}, {99, false, 99},   {100, true, 125}, {175, false, 150},
                 {125, true, 150}, {400, false, 150}, {0, true, 25}};
    for (const Case& c : cases) {
        QJWifiFenceCalculator calculator(0, -1);
        Fence f = fenceAt(kLat, kLon, c.radius);
        f.effectiveDistance = c.radius; // 0 and 99 as given, not raised
        ASSERT_TRUE(calculator.calculate(store, f, c.exit, false)) << c.radius;
        EXPECT_NEAR(boxRadius(calculator), c.used, 1e-6) << c.radius << " exit " << c.exit;
        // The weight follows the direction alone, whatever the radius.
        EXPECT_EQ(calculator.fGroupWeight, c.exit ? 4 : 1);
    }
    QJWifiFenceCalculator calculator(0, -1);
    Fence zero = fenceAt(kLat, kLon, 0);
    zero.effectiveDistance = 0;
    // An entry region of radius 0 is refused, whereas the exit case with 0 above gets 25 m and is
    // calculated.
    EXPECT_FALSE(calculator.calculate(store, zero, false, false));
}

TEST(WifiFenceCalculatorTest, TileQuotas) {
    QJFenceTestAccessPoints store;
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    ASSERT_EQ(calculator.fTiles.size(), 25u);
    // Tiles run row by row from the north-west corner. The used radius of 150 m makes a 300 m box
    // with 60 m tiles; the centre tile may give 4 points, its side neighbours 2, the inner corners
    // 1 and the outer ring none at first, 16 together.
    const int expected[25] = {0, 0, 0, 0, 0, 0, 1, 2, 1, 0, 0, 2, 4, 2, 0, 0, 1, 2, 1, 0, 0, 0, 0, 0, 0};
    for (size_t i = 0; i < 25; ++i)
        EXPECT_EQ(calculator.fTiles[i].maxVuvPerTile, expected[i]) << i;
    // Without candidates the calculation still succeeds, but no pass leaves a score.
    EXPECT_TRUE(calculator.fChosenVUvScores.empty());
}

// The ten points lie within about 1 m, so they share the centre tile. Its quota of 4 lets four in
// on the first pass, and each further pass raises it by one until the tenth is chosen: seven
// passes, seven scores.
TEST(WifiFenceCalculatorTest, PassesOverTenCentreCandidates) {
    QJFenceTestAccessPoints store;
    for (int i = 0; i < 10; ++i)
        store.add(1, kLat + i * 1e-6, kLon, 20, 90 - i);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    EXPECT_EQ(calculator.fChosenVUv.size(), 10u);
    std::vector<uint32_t> counts;
    for (const auto& s : calculator.fChosenVUvScores)
        counts.push_back(s.numOfVuv);
    EXPECT_EQ(counts, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10}));
    // Adding points may leave the score where it was but must not lower it.
    for (size_t i = 1; i < calculator.fChosenVUvScores.size(); ++i)
        EXPECT_GE(calculator.fChosenVUvScores[i].score, calculator.fChosenVUvScores[i - 1].score);
}

// A damaged access-point file can hold one address twice under a region (rows whose address is no number
// read as the same address): the passes end once every distinct address is chosen.
TEST(WifiFenceCalculatorTest, AnAddressListedTwiceEndsThePasses) {
    QJFenceTestAccessPoints store;
    // This is a copy on purpose: add() returns a reference into the store's list, which the next
    // put() can move.
    const QJWifiAPLocation twice = store.add(1, kLat, kLon + 1e-5, 20, 90);
    store.put(1, twice);
    store.add(1, kLat + 1e-5, kLon, 20, 80);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    // The repeated address stays among the candidates and is dropped in the choosing, so a loop
    // waiting for three chosen points would not end.
    EXPECT_EQ(calculator.fExpectedVUv.size(), 3u);
    ASSERT_EQ(calculator.fChosenVUv.size(), 2u);
    EXPECT_EQ(calculator.fChosenVUv[0].macAddress(), twice.macAddress());
    ASSERT_FALSE(calculator.fChosenVUvScores.empty());
    EXPECT_EQ(calculator.fChosenVUvScores.back().numOfVuv, 2u);
    EXPECT_LE(calculator.fChosenVUvScores.size(), 2u);
}

// The spiral ends at 140 m, inside the 150 m used, and 300 points are more than the cap of 180.
// The last two scores describe the same 180 points, so they must be equal.
TEST(WifiFenceCalculatorTest, TheCapEndsWithTwoEqualScores) {
    QJFenceTestAccessPoints store;
    store.around(1, kLat, kLon, 300, 140);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    ASSERT_EQ(calculator.fChosenVUv.size(), 180u);
    const auto& scores = calculator.fChosenVUvScores;
    ASSERT_GE(scores.size(), 2u);
    EXPECT_EQ(scores.back().numOfVuv, 180u);
    EXPECT_EQ(scores[scores.size() - 2].numOfVuv, 180u);
    EXPECT_EQ(scores.back().score, scores[scores.size() - 2].score);
}

TEST(WifiFenceCalculatorTest, CandidatesAreTwoPointFourGigahertzByWeightedScore) {
    QJFenceTestAccessPoints store;
    // The address is copied out at once, since the reference from add() may not outlast the next
    // add().
    const QJMacAddress m36 = store.add(1, kLat, kLon, 20, 99, 36).macAddress();
    const QJMacAddress m149 = store.add(1, kLat, kLon, 20, 99, 149).macAddress();
    const QJMacAddress coarse = store.add(1, kLat, kLon, 600, 90).macAddress(); // counts 9
    const QJMacAddress medium = store.add(1, kLat, kLon, 300, 60).macAddress(); // counts 33
    const QJMacAddress fine = store.add(1, kLat, kLon, 30, 40).macAddress();    // counts 40
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    // The two 5 GHz points have the highest raw score, 99, and are still left out. The rest come
    // in the reverse of their raw order, because accuracy outweighs it: 40, 33 and 9.
    ASSERT_EQ(calculator.fExpectedVUv.size(), 3u);
    EXPECT_EQ(calculator.fExpectedVUv[0].macAddress(), fine);
    EXPECT_EQ(calculator.fExpectedVUv[1].macAddress(), medium);
    EXPECT_EQ(calculator.fExpectedVUv[2].macAddress(), coarse);
    for (const auto& ap : calculator.fExpectedVUv) {
        EXPECT_NE(ap.macAddress(), m36);
        EXPECT_NE(ap.macAddress(), m149);
    }
}

TEST(WifiFenceCalculatorTest, WeightedScore) {
    struct Case {
        float u, s, expected;
    } cases[] = {{30, 100, 100},
                 {300, 100, 55},
                 {570, 100, 10},
                 {600, 100, 10},
                 // Server data the weighting is not defined for weighs nothing instead of ending the daemon.
                 {0, 100, 0},
                 {-5, 100, 0},
                 {30, -1, 0},
                 {30, -7, 0},
                 {30, -0.5f, -1}};
    for (const Case& c : cases)
        EXPECT_NEAR(calculateWeightedScore(c.u, c.s), c.expected, 1e-3) << c.u << " " << c.s;
    // NaN makes every ordered comparison false, so it needs a check of its own beside the 0 and -5
    // cases.
    EXPECT_EQ(calculateWeightedScore(NAN, 5), 0);
}

TEST(WifiFenceCalculatorTest, BadlyScoredCandidatesSortLast) {
    QJFenceTestAccessPoints store;
    const QJMacAddress zeroAccuracy = store.add(1, kLat, kLon, 0, 99).macAddress();
    const QJMacAddress good = store.add(1, kLat, kLon, 20, 10).macAddress();
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    // The point with accuracy 0 weighs 0 in spite of its raw 99 and falls behind a raw 10, but it
    // is kept as a candidate.
    ASSERT_EQ(calculator.fExpectedVUv.size(), 2u);
    EXPECT_EQ(calculator.fExpectedVUv[0].macAddress(), good);
    EXPECT_EQ(calculator.fExpectedVUv[1].macAddress(), zeroAccuracy);
}

// Candidates on the box's edges: north and west fall in the first row and column; south and east, which
// would index past the grid (or into the next row), are clamped into the last row and column.
TEST(WifiFenceCalculatorTest, EdgeCandidatesStayInTheGrid) {
    QJFenceTestAccessPoints store;
    QJWifiFenceCalculator calculator(0, -1);
    // This run on an empty store serves to read the box's edges; the same centre and radius lay
    // the same box for the calculators below.
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    const double north = calculator.fNorth, south = calculator.fSouth, west = calculator.fWest,
                 east = calculator.fEast;
    struct Case {
        double lat, lon;
        size_t tile;
    } cases[] = {{north, kLon, 2}, {kLat, west, 10}, {south, kLon, 22}, {kLat, east, 14}, {south, east, 24}};
    // The tile is row * 5 + column. The east edge would be column 5 of row 2, so 15, the start of
    // the next row, and becomes 14. The south edge would be row 5, so 27, past the grid, and
    // becomes 22.
    for (const Case& c : cases) {
        QJWifiFenceCalculator edge(0, -1);
        // Setting the candidate directly puts it exactly on the edge and leaves the store, and its
        // distance filter, out of the test.
        edge.fExpectedVUv = {
            QJWifiAPLocation(QJMacAddress(0x0C0000000001ull), c.lat, c.lon, 0, 20, -1, 0, 50, 6, 0, 50)};
        ASSERT_TRUE(edge.calculate(store, fenceAt(kLat, kLon, 175), false, false));
        // The outer ring starts with quota 0, so the point is chosen only after later passes have
        // raised it.
        ASSERT_EQ(edge.fChosenVUv.size(), 1u) << c.tile;
        for (size_t i = 0; i < edge.fTiles.size(); ++i)
            EXPECT_EQ(edge.fTiles[i].count, i == c.tile ? 1u : 0u)
                << "expected tile " << c.tile << ", tile " << i;
    }
}

TEST(WifiFenceCalculatorTest, AcrossTheZeroMeridian) {
    // 0.0002 degrees on the equator are 22.26 m. The second pair differs by 359.9998 degrees as
    // plain numbers and must be wrapped to the same short way.
    EXPECT_NEAR(QJWifiFenceCalculator::localDistance(0, -0.0001, 0, 0.0001), 22.26, 0.01);
    EXPECT_NEAR(QJWifiFenceCalculator::localDistance(0, 179.9999, 0, -179.9999), 22.26, 0.01);
    QJFenceTestAccessPoints store;
    store.add(1, 51.4779, 0.0004);
    store.add(1, 51.4779, -0.0004);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(51.4779, 0, 175), false, false));
    EXPECT_EQ(calculator.fExpectedVUv.size(), 2u);
    for (const auto& tile : calculator.fTiles)
        EXPECT_LT(tile.distanceFromCenter, 300);
    EXPECT_EQ(calculator.fChosenVUv.size(), 2u);
}

// Regions join by nearness and by size: two fine ones join at 30 m and stay apart at 40 m, and a
// 100 m and a 500 m region stay apart even at 10 m. The two of 8 and 9 km, 20 m apart, join.
TEST(WifiFenceCombinedListTest, Combining) {
    struct Case {
        const char* what;
        Fence a, b;
        size_t groups;
    } cases[] = {
        {"two fine 30 m apart", fenceAt(kLat, kLon, 100, 1, "a"),
         fenceAt(kLat + 30 / 111200.0, kLon, 150, 2, "b"), 1},
        {"fine and 500 m, 10 m apart", fenceAt(kLat, kLon, 100, 1, "a"),
         fenceAt(kLat + 10 / 111200.0, kLon, 500, 2, "b"), 2},
        {"8 km and 9 km, 20 m apart", fenceAt(kLat, kLon, 8000, 1, "a"),
         fenceAt(kLat + 20 / 111200.0, kLon, 9000, 2, "b"), 1},
        {"two fine 40 m apart", fenceAt(kLat, kLon, 100, 1, "a"),
         fenceAt(kLat + 40 / 111200.0, kLon, 100, 2, "b"), 2},
    };
    for (const Case& c : cases) {
        std::list<CombinedFence> list;
        QJWifiFenceCalculator::addFenceToCombinedList(list, c.a, false);
        QJWifiFenceCalculator::addFenceToCombinedList(list, c.b, true);
        EXPECT_EQ(list.size(), c.groups) << c.what;
        if (c.groups == 1) {
            // The first member was added as an entry one and the second as an exit one; one exit
            // member makes the whole group an exit group.
            EXPECT_TRUE(list.front().isExit) << c.what;
        }
    }
    std::list<CombinedFence> list;
    Fence throttled = fenceAt(kLat, kLon, 300, 1, "a");
    throttled.throttled = true;
    QJWifiFenceCalculator::addFenceToCombinedList(list, throttled, false);
    QJWifiFenceCalculator::addFenceToCombinedList(list, fenceAt(kLat + 20 / 111200.0, kLon, 600, 2, "b"),
                                                  false);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().maxRadius, 600);

    // An unknown identifier changes nothing. Once its last member is removed, the group itself
    // leaves the list, so no empty group remains.
    QJWifiFenceCalculator::removeFenceFromCombinedList(list, "com.example.app", "nobody");
    EXPECT_EQ(list.size(), 1u);
    QJWifiFenceCalculator::removeFenceFromCombinedList(list, "com.example.app", "a");
    QJWifiFenceCalculator::removeFenceFromCombinedList(list, "com.example.app", "b");
    EXPECT_TRUE(list.empty());
}

// In positive degrees both 179 with -179 and -0.001 with 0.001 add up to 360, whose half is 180.
// That is right for the first pair and opposite to the second, which must give 0, so the sum alone
// cannot settle the centre.
TEST(WifiFenceCombinedListTest, FinalisedCentres) {
    struct Case {
        double lon1, lon2, centre;
    } cases[] = {{179, -179, 180}, {10, 20, 15}, {-0.001, 0.001, 0}, {-179, 179, 180}};
    for (const Case& c : cases) {
        // The members go straight into one group, because centres this far apart would not be
        // joined by addFenceToCombinedList().
        std::list<CombinedFence> list(1);
        list.front().addFence(fenceAt(0, c.lon1, 8000, 1, "a"));
        list.front().addFence(fenceAt(0, c.lon2, 8000, 2, "b"));
        QJWifiFenceCalculator::finalizeCombinedFencesList(list);
        EXPECT_NEAR(list.front().longitude, c.centre, 1e-9) << c.lon1 << " " << c.lon2;
        // The distance is the largest member's radius; it is not stretched to cover both centres.
        EXPECT_EQ(list.front().distance, 8000);
    }
}

// Bounded random input over the same decoder as the fuzz program (fixed seed).
TEST(WifiFenceCalculatorRandomTest, RandomServerAnswersKeepTheRules) {
    // The standard fixes this generator's sequence, so a seed gives the same numbers on every
    // platform and a reported round can be run again.
    std::mt19937 random(73);
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 600; ++round) {
        // Lengths run from 0 to 3999. An empty input is allowed, because the decoder reads no byte
        // past the size.
        bytes.resize(random() % 4000);
        for (uint8_t& b : bytes)
            b = uint8_t(random());
        const char* rule = qjfencefuzz::runOnBytes(bytes.data(), bytes.size());
        // The message is built only when the check fails, and then rule is not null.
        EXPECT_EQ(rule, nullptr) << "round " << round << ": " << rule;
    }
}

// A stored centre at the pole gives tiles without a width; they get the smallest size instead of a
// division by zero or an assertion.
// An override from the settings file is logged whole, however many digits its value takes.
TEST(WifiFenceCalculatorTest, ASettingsOverrideIsLoggedWhole) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->set("WifiFenceCalculatorMaxVuvPerTileFactor",
                                      PVNumber::createDouble(1e300));
    QJDaemonSettings::instance()->synchronize();
    // The capture starts before the settings are reread, since that is the step that logs the
    // override.
    pvtest::LogCapture log;
    QJWifiFenceCalculator::rereadSettings();
    // The settings object and the calculator's values read from it outlive this test, so the
    // override is removed and the settings are read once more.
    QJDaemonSettings::instance()->remove("WifiFenceCalculatorMaxVuvPerTileFactor");
    QJDaemonSettings::instance()->synchronize();
    QJWifiFenceCalculator::rereadSettings();
    // std::to_string writes a double as "%f" does: 301 digits and six decimals.
    EXPECT_TRUE(log.contains("FenceCal: Overriding WifiFenceCalculatorMaxVuvPerTileFactor = " +
                             std::to_string(1e300)));
}

// A huge quota factor (a setting) gives the centre tile the largest quota; the passes that follow still
// grow it, and it stays the largest instead of running past int into a negative quota.
TEST(WifiFenceCalculatorTest, AQuotaAtTheLargestIntStaysThere) {
    pvtest::TemporaryRoot root;
    QJDaemonSettings::instance()->set("WifiFenceCalculatorMaxVuvPerTileFactor",
                                      PVNumber::createDouble(1e300));
    QJDaemonSettings::instance()->synchronize();
    QJWifiFenceCalculator::rereadSettings();
    // A destructor does the cleaning up because a failed ASSERT returns from the test at once.
    // Being declared after root, it runs before root is destroyed.
    struct Restore {
        ~Restore() {
            QJDaemonSettings::instance()->remove("WifiFenceCalculatorMaxVuvPerTileFactor");
            QJDaemonSettings::instance()->synchronize();
            QJWifiFenceCalculator::rereadSettings();
        }
    } restore;
    QJFenceTestAccessPoints store;
    store.add(1, kLat, kLon);
    // 127 m north, in the outer ring's middle tile of the first row: quota 0 until the passes raise it.
    store.add(1, kLat + 127 / 111150.0, kLon);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(kLat, kLon, 175), false, false));
    EXPECT_EQ(calculator.fChosenVUv.size(), 2u);
    ASSERT_EQ(calculator.fTiles.size(), 25u);
    EXPECT_EQ(calculator.fTiles[2].count, 1u);
    // Raising tile 2 takes at least one more pass over the quotas, in which one added to the
    // largest int would overflow.
    EXPECT_EQ(calculator.fTiles[12].maxVuvPerTile, std::numeric_limits<int>::max());
}

TEST(WifiFenceCalculatorTest, ACentreAtThePoleGetsTheSmallestTiles) {
    QJFenceTestAccessPoints store;
    // A point on the centre itself gives the passes something to place in tiles of no real width.
    store.add(1, 90, 0);
    QJWifiFenceCalculator calculator(0, -1);
    ASSERT_TRUE(calculator.calculate(store, fenceAt(90, 0, 175), false, false));
    EXPECT_EQ(calculator.fTiles.size(), 25u);
    for (const auto& tile : calculator.fTiles)
        EXPECT_GE(tile.maxVuvPerTile, 0);
}

}  // namespace qj_wifi_fence_calculator_tests
