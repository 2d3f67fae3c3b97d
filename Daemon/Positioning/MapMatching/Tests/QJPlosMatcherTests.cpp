#include "Daemon/Positioning/MapMatching/QJPlosMatcher.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/XtraFileRules.h"
#include "Daemon/Positioning/MapMatching/QJGeoAccess3dBuildingGeometry.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_plos_matcher_tests {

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
    // A building of the given height from near to far metres out of the fix towards azimuth (degrees),
    // halfWidth metres to either side of that line.
    void addBuilding(double height, double azimuth, double near, double far, double halfWidth) {
        QJDistanceCalc calc;
        const double s = std::sin(azimuth * M_PI / 180), c = std::cos(azimuth * M_PI / 180);
        auto at = [&](double along, double across) {
            double la = 0, lo = 0, up = 0;
            calc.offsetToCoordinate(la, lo, up, kLatitude, kLongitude, 0, along * c - across * s,
                                    along * s + across * c, 0);
            return std::array<double, 2>{la, lo};
        };
        PVMapBuilding b;
        b.id = int64_t(pvsim_buildings++);
        b.sections = {{height,
                       {at(near, -halfWidth), at(far, -halfWidth), at(far, halfWidth), at(near, halfWidth),
                        at(near, -halfWidth)}}};
        pvsim::MapData::addBuilding(b);
    }
    // A parser of an XTRA file with almanacs of these GPS prns and GLONASS slots (XtraFileRules.h).
    static std::unique_ptr<QJParseXtra> xtra(const std::vector<uint8_t>& prns,
                                             const std::vector<uint8_t>& slots = {}) {
        static int files = 0;
        const std::string path = ::testing::TempDir() + "plos-matcher-" + std::to_string(getpid()) + "-" +
                                 std::to_string(files++) + ".bin";
        std::ofstream(path, std::ios::binary) << xtrarules::almanacFile(prns, slots);
        auto parser = std::make_unique<QJParseXtra>(path);
        parser->parse();
        std::remove(path.c_str());
        return parser;
    }
    void sky(const std::vector<uint8_t>& prns, const std::vector<uint8_t>& slots = {}) {
        matcher->setXtraParser(xtra(prns, slots));
    }
    static QJMapCrumb crumb(double uncertainty = 30) {
        QJMapCrumb c;
        c.latitude = kLatitude;
        c.longitude = kLongitude;
        c.horizontalUncertainty = uncertainty;
        c.time = xtrarules::kAlmanacFileTime;
        return c;
    }
    // Where the fixture's almanacs put a satellite seen from the fix at the fixture's time.
    static QJParseXtra::SvInfo where(uint8_t svId) {
        auto parser = xtra({14, 15, 16, 17, 18}, {15});
        double position[3];
        QJDistanceCalc::geodeticToEcef(position[0], position[1], position[2], kLatitude, kLongitude, 0);
        for (const auto& sv : parser->getVisibleSvs(xtrarules::kAlmanacFileTime, position, -90.0f))
            if (sv.svId == svId)
                return sv;
        return {};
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

// The fixture's sky at the fix (prn, azimuth, elevation): 14 at 281/46, 15 at 303/78, 16 at 56/63, 17 at
// 56/32, 18 at 46/6 (below 15 degrees), GLONASS slot 15 (79) at 233/50. A building 10 m out towards 56
// degrees (10 m deep, 10 m wide, 15 m tall) hides 17 from the centre point only (the ellipse points, 50 m
// out, see it too low or in another direction) and not 16 above it; the sky elsewhere stays open.
TEST_F(PlosMatcherTest, ProbabilitiesPerSatellite) {
    const QJParseXtra::SvInfo hidden = where(17), above = where(16);
    ASSERT_NEAR(hidden.azimuth, above.azimuth, 2);
    ASSERT_NEAR(hidden.elevation, 32.4, 0.5);
    ASSERT_NEAR(above.elevation, 63.2, 0.5);
    ASSERT_LT(where(18).elevation, 15);
    addBuilding(15, hidden.azimuth, 10, 20, 5);
    sky({14, 15, 16, 16, 17, 18});
    QJMapCrumb c = crumb();
    ASSERT_TRUE(matcher->match(c));
    const auto& map = matcher->svPlosMap();
    ASSERT_EQ(map.size(), 4u); // 18 is below 15 degrees
    EXPECT_NEAR(map.at(14), 0.1, 1e-12);
    EXPECT_NEAR(map.at(15), 0.1, 1e-12);
    EXPECT_NEAR(map.at(16), 0.2, 1e-12); // listed twice: both contributions
    EXPECT_NEAR(map.at(17), 0.5, 1e-12);
    EXPECT_FALSE(c.isUsable);
    EXPECT_EQ(c.snapLatitude, c.latitude);

    matcher->sendPlosAssistance(c);
    ASSERT_EQ(sends, 1);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].first, 14);
    EXPECT_FLOAT_EQ(sent[0].second, 0.9f);
    EXPECT_EQ(sent[3].first, 17);
    EXPECT_FLOAT_EQ(sent[3].second, 0.5f);
    EXPECT_EQ(sentTimestamp, uint64_t((xtrarules::kAlmanacFileTime + 1 + 978307200) * 1000));
}

TEST_F(PlosMatcherTest, NoBuildingAPointInsideAndTheChecksBefore) {
    sky({14});
    QJMapCrumb c = crumb();
    ASSERT_TRUE(matcher->match(c));
    EXPECT_NEAR(matcher->svPlosMap().at(14), 0.1, 1e-12);
    matcher->sendPlosAssistance(c);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FLOAT_EQ(sent[0].second, 0.9f);

    // The fix inside a building (from 8 m behind to 2 m ahead of it, towards the GLONASS satellite 79):
    // the centre moves 5 m out of its near wall, where the building, 30 m tall, blocks the sky behind
    // (17, low) and not the satellite ahead.
    const QJParseXtra::SvInfo behind = where(17), ahead = where(79);
    ASSERT_NEAR(std::fmod(double(behind.azimuth) + 180, 360), ahead.azimuth, 5);
    ASSERT_GT(ahead.elevation, 40);
    addBuilding(30, ahead.azimuth, -8, 2, 3);
    sky({17}, {15});
    ASSERT_TRUE(matcher->match(c = crumb()));
    EXPECT_GT(matcher->svPlosMap().at(17), 0.45);
    EXPECT_NEAR(matcher->svPlosMap().at(79), 0.1, 1e-12);
}

TEST_F(PlosMatcherTest, PedestrianCheckAndForcing) {
    sky({14});
    QJPlosMatcher other(geometry, "plos");
    other.setXtraParser(xtra({14}));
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
    forced.setXtraParser(xtra({14}));
    EXPECT_TRUE(forced.match(c)); // before enable
    EXPECT_EQ(forced.svPlosMap().size(), 1u);

    // Without a parser, or with a file whose only satellite stands below 15 degrees, there is no
    // candidate: the fix is refused.
    QJPlosMatcher noSky(geometry, "plos");
    EXPECT_FALSE(noSky.match(c));
    EXPECT_TRUE(capture.contains("PLOS: no candidate svs for time"));
    noSky.setXtraParser(xtra({18}));
    EXPECT_FALSE(noSky.match(c));
}

// A newer file that predicts nothing above 15 degrees leaves the last satellites in place: the fix
// still gets its values and the assistance is still sent.
TEST_F(PlosMatcherTest, ANewParserThatSeesNothingKeepsTheLastSatellites) {
    sky({14});
    QJMapCrumb c = crumb();
    ASSERT_TRUE(matcher->match(c));
    ASSERT_EQ(matcher->svPlosMap().count(14), 1u);
    sky({18}); // its only satellite stands below 15 degrees
    EXPECT_EQ(matcher->getCandidateSvs(c).size(), 1u);
    EXPECT_TRUE(matcher->match(c));
    EXPECT_EQ(matcher->svPlosMap().count(14), 1u);
    matcher->sendPlosAssistance(c);
    EXPECT_EQ(sends, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 14);
}

}  // namespace qj_plos_matcher_tests
