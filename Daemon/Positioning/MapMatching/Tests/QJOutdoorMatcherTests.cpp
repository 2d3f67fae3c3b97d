/*
 * Runs the outdoor matcher on fixes at one fixed point, with buildings placed around it in metres,
 * and checks what it writes back: usability, type, uncertainty, neighbourhood and snap. The
 * fixture keeps the simulated map data and the daemon settings empty between tests, because both
 * are shared by the whole process. A test adds its buildings, builds a matcher and then calls
 * match(), which changes the crumb in place. Tests that need no motion history force matching
 * through a setting, and one test earns it by reporting a walking activity.
 */
#include "Daemon/Positioning/MapMatching/QJOutdoorMatcher.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_outdoor_matcher_tests {

namespace {

// Away from the fixture town: only the test's buildings stand here.
constexpr double kLatitude = 47.0, kLongitude = 7.0;
const char* const kSettings[] = {"GpsForceOutdoorMatching", "ObmAllowPositionOverride", "ObmSearchRadius",
                                 "ObmMinHorizontalUncertaintyAmidstBuildings"};

class OutdoorMatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->remove(key);
        geometry = std::make_shared<QJGeoAccess3dBuildingGeometry>();
        geometry->enable();
    }
    void TearDown() override {
        geometry->disable();
        geometry.reset();
        for (const char* key : kSettings)
            QJDaemonSettings::instance()->remove(key);
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // The setting goes in before the matcher is constructed and stays set until TearDown, so
    // matchers built later in the same test are forced as well.
    std::unique_ptr<QJOutdoorMatcher> forcedMatcher() {
        QJDaemonSettings::instance()->set("GpsForceOutdoorMatching", true);
        return std::make_unique<QJOutdoorMatcher>(geometry, "obm");
    }
    // A building with corners in metres east and north of the fix.
    void addBuilding(double height, double x0, double y0, double x1, double y1) {
        // offsetToCoordinate takes metres north before metres east, so `at(x, y)` passes y first.
        // The outline below ends on its first corner, which closes the ring.
        QJDistanceCalc calc;
        auto at = [&](double x, double y) {
            double la = 0, lo = 0, up = 0;
            calc.offsetToCoordinate(la, lo, up, kLatitude, kLongitude, 0, y, x, 0);
            return std::array<double, 2>{la, lo};
        };
        PVMapBuilding b;
        b.id = fNextId++;
        b.sections = {{height, {at(x0, y0), at(x1, y0), at(x1, y1), at(x0, y1), at(x0, y0)}}};
        pvsim::MapData::addBuilding(b);
    }
    QJMapCrumb crumb(double uncertainty) {
        QJMapCrumb c;
        c.latitude = kLatitude;
        c.longitude = kLongitude;
        c.horizontalUncertainty = uncertainty;
        c.course = -1;
        c.time = 800000000;
        return c;
    }
    int64_t fNextId = 1;
    std::shared_ptr<QJGeoAccess3dBuildingGeometry> geometry;
};

} // namespace

// The radius is held to 50 to 200 m: 30 becomes 50, 120 stays and 500 becomes 200. The minimum
// uncertainty does not go below 5 m, so 1 becomes 5.
TEST_F(OutdoorMatcherTest, SettingsAreClamped) {
    struct Case {
        double radius, expected;
    } cases[] = {{30, 50}, {120, 120}, {500, 200}};
    for (const Case& c : cases) {
        QJDaemonSettings::instance()->set("ObmSearchRadius", c.radius);
        EXPECT_FLOAT_EQ(QJOutdoorMatcher(geometry, "obm").searchRadius(), float(c.expected)) << c.radius;
    }
    QJDaemonSettings::instance()->set("ObmMinHorizontalUncertaintyAmidstBuildings", 1.0);
    EXPECT_FLOAT_EQ(QJOutdoorMatcher(geometry, "obm").minHorizontalUncertaintyAmidstBuildings(), 5.0f);
}

// A fix 4 m inside the east wall of a building (samples 2 m out lie on the wall moved out by 1 m).
TEST_F(OutdoorMatcherTest, AFixInsideABuildingLeavesWithARaisedUncertainty) {
    struct Case {
        const char* what;
        double otherHeights; // two more buildings beside it, 0 for none
        double expectedHacc;
        int32_t neighborhood;
    } cases[] = {
        {"ordinary", 0, 9, 1},
        {"three buildings of 15 m", 15, 25, 2},
        {"three buildings averaging below 12 m", 5, 9, 1},
    };
    for (const Case& c : cases) {
        // Without this reset the buildings of the previous case would still count in this one.
        pvsim::MapData::reset();
        // The best way out is the sample 4 m east, so an uncertainty of 5 leaves as 5 + 4 = 9.
        // Among three buildings of 15 m it is 25 instead. With two of 5 m the mean height is (15 +
        // 5 + 5) / 3, about 8.3 m, and the result is 9 again.
        addBuilding(15, -10, -9, 3, 11);
        if (c.otherHeights > 0) {
            addBuilding(c.otherHeights, -40, -40, -30, -30);
            addBuilding(c.otherHeights, 20, 20, 30, 30);
        }
        auto matcher = forcedMatcher();
        QJMapCrumb k = crumb(5);
        ASSERT_TRUE(matcher->match(k)) << c.what;
        EXPECT_TRUE(k.isUsable) << c.what;
        EXPECT_EQ(k.type, 3) << c.what;
        EXPECT_NEAR(k.horizontalUncertainty, c.expectedHacc, 1e-4) << c.what; // single-precision inflation
        EXPECT_EQ(matcher->neighborhoodCharacter().type, c.neighborhood) << c.what;
        EXPECT_EQ(k.snapLatitude, kLatitude) << c.what; // no position override
    }
    // With the override the snapped coordinate is the best sample, 4 m east.
    QJDaemonSettings::instance()->set("ObmAllowPositionOverride", true);
    pvsim::MapData::reset();
    addBuilding(15, -10, -9, 3, 11);
    auto matcher = forcedMatcher();
    QJMapCrumb k = crumb(5);
    ASSERT_TRUE(matcher->match(k));
    EXPECT_EQ(k.type, 1);
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(kLatitude, kLongitude, k.fullSnapLatitude, k.fullSnapLongitude), 4,
                0.01);
    EXPECT_GT(k.fullSnapLongitude, kLongitude);
}

TEST_F(OutdoorMatcherTest, OutsideBuildingsInADenseNeighbourhood) {
    addBuilding(15, 10, 10, 20, 20);
    addBuilding(15, -20, 10, -10, 20);
    addBuilding(15, -20, -20, -10, -10);
    auto matcher = forcedMatcher();
    QJMapCrumb k = crumb(10);
    ASSERT_TRUE(matcher->match(k));
    EXPECT_TRUE(k.isUsable);
    EXPECT_EQ(k.type, 3);
    EXPECT_DOUBLE_EQ(k.horizontalUncertainty, 25);
    // An uncertainty of 10 was raised to 25 above. One of 30 is already beyond that, so it stays
    // as it is and the crumb is not usable.
    k = crumb(30);
    ASSERT_TRUE(matcher->match(k));
    EXPECT_FALSE(k.isUsable);
    EXPECT_DOUBLE_EQ(k.horizontalUncertainty, 30);
}

TEST_F(OutdoorMatcherTest, RefusalsAndThePedestrianCheck) {
    QJOutdoorMatcher plain(geometry, "obm");
    QJMapCrumb k = crumb(5);
    pvtest::LogCapture capture;
    EXPECT_FALSE(plain.match(k)); // no estimator, not forced
    EXPECT_TRUE(capture.contains("#Warning, OBM, cannot estimate nav mode, disabling"));
    // The failed match above disabled the matcher, so it must be enabled again before it can
    // accept a fix.
    plain.enable();
    addBuilding(15, -10, -9, 3, 11);
    EXPECT_TRUE(plain.match(k = crumb(5))); // not yet pedestrian: unchanged
    EXPECT_FALSE(k.isUsable);
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    walking.confidence = QJMotionActivity::kConfidenceHigh;
    plain.updateMotion(walking);
    EXPECT_TRUE(plain.match(k = crumb(5)));
    EXPECT_TRUE(k.isUsable);

    // 501 footprints abort the match.
    pvsim::MapData::reset();
    // Squares of 1 m stand 3 m apart in rows of 25: twenty full rows make 500, and the last index
    // starts a new row with the one that is too many.
    for (int i = 0; i < 501; ++i)
        addBuilding(5, -40 + (i % 25) * 3, -40 + (i / 25) * 3, -39 + (i % 25) * 3, -39 + (i / 25) * 3);
    auto matcher = forcedMatcher();
    EXPECT_FALSE(matcher->match(k = crumb(5)));
}

}  // namespace qj_outdoor_matcher_tests
