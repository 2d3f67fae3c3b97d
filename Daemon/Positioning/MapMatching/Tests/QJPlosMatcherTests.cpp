#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Away from the fixture town: only the test's buildings stand here.
constexpr double kLatitude = 47.0, kLongitude = 7.0;

class PlosMatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        QJDaemonSettings::instance()->remove("GpsForcePlos");
        geometry = std::make_shared<QJGeoAccess3dBuildingGeometry>();
        geometry->enable();
        matcher = std::make_unique<QJPlosMatcher>(geometry, "plos");
        matcher->enable();
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = QJMotionActivity::kConfidenceHigh;
        matcher->updateMotion(walking);
        matcher->setAssistanceSink([this](uint64_t timestamp, const QJPlosMatcher::Assistance& list) {
            sentTimestamp = timestamp;
            sent = list;
            ++sends;
        });
    }
    void TearDown() override {
        matcher.reset();
        geometry->disable();
        geometry.reset();
        QJDaemonSettings::instance()->remove("GpsForcePlos");
        pvsim::MapData::reset();
        pvtest::drain();
    }
    // A building with corners given in metres east and north of the fix.
    void addBuilding(double height, double x0, double y0, double x1, double y1) {
        QJDistanceCalc calc;
        auto at = [&](double x, double y) {
            double la = 0, lo = 0, up = 0;
            calc.offsetToCoordinate(la, lo, up, kLatitude, kLongitude, 0, y, x, 0);
            return std::array<double, 2>{la, lo};
        };
        PVMapBuilding b;
        b.id = int64_t(pvsim_buildings++);
        b.sections = {{height, {at(x0, y0), at(x1, y0), at(x1, y1), at(x0, y1), at(x0, y0)}}};
        pvsim::MapData::addBuilding(b);
    }
    void sky(std::vector<QJParseXtra::SkyViewRecord> records) {
        matcher->setXtraParser(std::make_unique<QJParseXtra>(std::move(records)));
    }
    QJMapCrumb crumb(double uncertainty = 30) {
        QJMapCrumb c;
        c.latitude = kLatitude;
        c.longitude = kLongitude;
        c.horizontalUncertainty = uncertainty;
        c.time = 800000000;
        return c;
    }
    static QJParseXtra::SkyViewRecord sv(uint8_t id, float azimuth, float elevation) {
        QJParseXtra::SkyViewRecord r;
        r.sv = id;
        r.azimuth = azimuth;
        r.elevation = elevation;
        return r;
    }
    int pvsim_buildings = 1;
    std::shared_ptr<QJGeoAccess3dBuildingGeometry> geometry;
    std::unique_ptr<QJPlosMatcher> matcher;
    QJPlosMatcher::Assistance sent;
    uint64_t sentTimestamp = 0;
    int sends = 0;
};

} // namespace

TEST(QJPlosMatcherStatic, SearchParameters) {
    struct Case {
        double h, a, b;
        double radius, major, minor;
    } cases[] = {
        {30, 0, 0, 204.84278869628906, 50, 50},
        {100, 0, 0, 328.0839500869932, 173.24116139070412, 173.24116139070412},
        {10, 40, 60, 214.84278869628906, 60, 40}, // swapped with a warning
        {10, 80, 30, 234.84278869628906, 80, 30},
    };
    for (const Case& c : cases) {
        QJMapCrumb crumb;
        crumb.horizontalUncertainty = c.h;
        crumb.ellipseA95 = c.a;
        crumb.ellipseB95 = c.b;
        const auto [radius, major, minor] = QJPlosMatcher::getSearchParameters(crumb);
        EXPECT_DOUBLE_EQ(radius, c.radius) << c.h;
        EXPECT_DOUBLE_EQ(major, c.major) << c.h;
        EXPECT_DOUBLE_EQ(minor, c.minor) << c.h;
    }
}

// A building 10 m north of the fix (10 m deep, 10 m wide, 20 m tall) hides satellites to the north below
// atan(2) = 63.43 degrees from the centre point only (the ellipse points, 50 m out, see it too low or in
// another direction); the satellite at the zenith is blocked only where a point touches a building.
TEST_F(PlosMatcherTest, ProbabilitiesPerSatellite) {
    addBuilding(20, -5, 10, 5, 20);
    sky({sv(3, 0, 63), sv(7, 0, 64), sv(9, 90, 30), sv(12, 0, 90), sv(12, 0, 90), sv(20, 0, 10)});
    QJMapCrumb c = crumb();
    ASSERT_TRUE(matcher->match(c));
    const auto& map = matcher->svPlosMap();
    ASSERT_EQ(map.size(), 4u); // 20 is below 15 degrees
    EXPECT_NEAR(map.at(3), 0.5, 1e-12);
    EXPECT_NEAR(map.at(7), 0.1, 1e-12);
    EXPECT_NEAR(map.at(9), 0.1, 1e-12);
    EXPECT_NEAR(map.at(12), 0.2, 1e-12); // listed twice: both contributions
    EXPECT_FALSE(c.isUsable);
    EXPECT_EQ(c.snapLatitude, c.latitude);

    matcher->sendPlosAssistance(c);
    ASSERT_EQ(sends, 1);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].first, 3);
    EXPECT_FLOAT_EQ(sent[0].second, 0.5f);
    EXPECT_FLOAT_EQ(sent[1].second, 0.9f);
    EXPECT_EQ(sentTimestamp, uint64_t((800000000.0 + 1 + 978307200) * 1000));
}

TEST_F(PlosMatcherTest, NoBuildingAPointInsideAndTheChecksBefore) {
    sky({sv(5, 10, 40)});
    QJMapCrumb c = crumb();
    ASSERT_TRUE(matcher->match(c));
    EXPECT_NEAR(matcher->svPlosMap().at(5), 0.1, 1e-12);
    matcher->sendPlosAssistance(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].second, 0.9f);

    // The fix inside a building: the centre moves 5 m out of it, where the building blocks the sky
    // towards it (south, low) and not the satellite to the north.
    addBuilding(30, -3, -8, 3, 2);
    sky({sv(5, 180, 40), sv(6, 0, 40)});
    ASSERT_TRUE(matcher->match(c = crumb()));
    EXPECT_GT(matcher->svPlosMap().at(5), 0.45);
    EXPECT_NEAR(matcher->svPlosMap().at(6), 0.1, 1e-12);
}

TEST_F(PlosMatcherTest, PedestrianCheckAndForcing) {
    sky({sv(5, 10, 40)});
    QJPlosMatcher other(geometry, "plos");
    other.setXtraParser(std::make_unique<QJParseXtra>(std::vector<QJParseXtra::SkyViewRecord>{sv(5, 10, 40)}));
    QJMapCrumb c = crumb();
    pvtest::LogCapture capture;
    EXPECT_FALSE(other.match(c)); // before enable there is no estimator
    EXPECT_TRUE(capture.contains("PLOS, cannot estimate nav mode, disabling"));
    other.enable(); // not yet pedestrian: true, nothing to send
    EXPECT_TRUE(other.match(c));
    EXPECT_TRUE(other.svPlosMap().empty());
    int calls = 0;
    other.setAssistanceSink([&](uint64_t, const QJPlosMatcher::Assistance&) { ++calls; });
    other.sendPlosAssistance(c);
    EXPECT_EQ(calls, 0);

    QJDaemonSettings::instance()->set("GpsForcePlos", true);
    QJPlosMatcher forced(geometry, "plos");
    EXPECT_TRUE(forced.forcePlos());
    forced.setXtraParser(std::make_unique<QJParseXtra>(std::vector<QJParseXtra::SkyViewRecord>{sv(5, 10, 40)}));
    EXPECT_TRUE(forced.match(c)); // before enable
    EXPECT_EQ(forced.svPlosMap().size(), 1u);

    QJPlosMatcher noSky(geometry, "plos");
    EXPECT_FALSE(noSky.match(c));
    EXPECT_TRUE(capture.contains("PLOS: no candidate svs for time"));
}
