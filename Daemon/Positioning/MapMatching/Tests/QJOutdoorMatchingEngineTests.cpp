#include "Daemon/Positioning/MapMatching/QJOutdoorMatchingEngine.h"

#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/XtraFileRules.h"
#include "Platform/MapData/PVMapData.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <unistd.h>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_outdoor_matching_engine_tests {

namespace {

constexpr double kLatitude = 47.0, kLongitude = 7.0;

class OutdoorEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        pvsim::MapData::reset();
        QJDaemonSettings::instance()->set("GpsForceOutdoorMatching", true);
        QJDaemonSettings::instance()->set("GpsForcePlos", true);
        directory = root.makeDirectory("assistance");
    }
    void TearDown() override {
        QJDaemonSettings::instance()->remove("GpsForceOutdoorMatching");
        QJDaemonSettings::instance()->remove("GpsForcePlos");
        pvsim::MapData::reset();
        pvtest::drain();
    }
    std::unique_ptr<QJOutdoorMatchingEngine> engine(bool plos) {
        QJOutdoorMatchingEngine::Options options;
        options.supportsPlos = plos;
        options.assistanceDirectory = directory;
        auto e = std::make_unique<QJOutdoorMatchingEngine>(nullptr, options);
        e->enable();
        return e;
    }
    // A building around the fix, its east wall 3 m away.
    void buildingAroundTheFix(double height) {
        QJDistanceCalc calc;
        auto at = [&](double x, double y) {
            double la = 0, lo = 0, up = 0;
            calc.offsetToCoordinate(la, lo, up, kLatitude, kLongitude, 0, y, x, 0);
            return std::array<double, 2>{la, lo};
        };
        PVMapBuilding b;
        b.id = 1;
        b.sections = {{height, {at(-10, -9), at(3, -9), at(3, 11), at(-10, 11), at(-10, -9)}}};
        pvsim::MapData::addBuilding(b);
    }
    QJDaemonLocation fixInside() {
        QJDaemonLocation fix;
        fix.type = kQJLocationTypeGPS;
        fix.timestamp = xtrarules::kAlmanacFileTime;
        fix.coordinate.latitude = kLatitude;
        fix.coordinate.longitude = kLongitude;
        fix.horizontalAccuracy = 5;
        fix.course = -1;
        return fix;
    }
    pvtest::TemporaryRoot root;
    std::string directory;
};

} // namespace

// The engine takes its building geometry from the geometry factory, which names each choice it makes.
TEST_F(OutdoorEngineTest, ItsBuildingGeometryComesFromTheFactory) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    auto e = engine(false);
    EXPECT_TRUE(capture.contains("QJGeoAccess3dBuildingGeometry"));
    EXPECT_NE(e->buildingGeometry(), nullptr);
}

TEST_F(OutdoorEngineTest, AFixInsideABuildingLeavesWithARaisedAccuracy) {
    buildingAroundTheFix(15);
    auto e = engine(false);
    EXPECT_FALSE(e->hasNotifierClients());
    EXPECT_EQ(e->plosMatcher(), nullptr);
    QJDaemonLocation fix = fixInside();
    QJDaemonLocationPrivate privatePart;
    ASSERT_TRUE(e->match(fix, privatePart));
    const double accuracy = fix.horizontalAccuracy, latitude = fix.coordinate.latitude;
    EXPECT_NEAR(accuracy, 9, 1e-4);
    EXPECT_EQ(latitude, kLatitude); // no position override by default
    EXPECT_EQ(privatePart.matchQuality, 2);
    EXPECT_FALSE(e->propagateCoordinates(fix));
    EXPECT_FALSE(e->xtraFileAvailable(directory + "/xtra.bin")); // never touches XTRA files
}

// Only a regular file directly in the assistance directory, through no link and within the cap.
// The almanacs of the file taken decide the satellites of the line-of-sight matcher: at the fix, prns 14
// and 16 stand above 15 degrees, 18 below (QJPlosMatcherTests.cpp).
TEST_F(OutdoorEngineTest, XtraPathsAreCheckedAndTheirAlmanacsReachTheLineOfSightMatcher) {
    auto e = engine(true);
    ASSERT_NE(e->plosMatcher(), nullptr);
    root.writeFile("assistance/xtra.bin", xtrarules::almanacFile({18, 16, 14}, {}));
    root.writeFile("assistance/zeros.bin", std::string(64, '\0'));
    root.writeFile("outside.bin", "x");
    root.makeDirectory("assistance/sub");
    root.writeFile("assistance/sub/xtra.bin", "x");
    root.writeFile("assistance/big.bin",
                   std::string(QJOutdoorMatchingEngine::kMaximumXtraFileBytes + 1, 'x'));
    ASSERT_EQ(symlink((root.path("outside.bin")).c_str(), (directory + "/link.bin").c_str()), 0);
    struct Case {
        std::string path;
        bool taken;
    } cases[] = {
        {directory + "/xtra.bin", true},
        {root.path("outside.bin"), false},
        {directory + "/../outside.bin", false},
        {directory + "/sub/xtra.bin", false},
        {directory + "/link.bin", false},
        {directory + "/sub", false},
        {directory + "/big.bin", false},
        {directory + "/missing.bin", false},
        {directory + "/zeros.bin", false}, // checked, but no predicted-orbit file
        {"", false},
    };
    pvtest::LogCapture capture;
    for (const Case& c : cases)
        EXPECT_EQ(e->xtraFileAvailable(c.path), c.taken) << c.path;
    EXPECT_TRUE(capture.contains("#Warning PLOS: XTRA file refused,"));
    EXPECT_TRUE(capture.contains("#Warning PLOS: XTRA file not decoded,"));

    // A notification other than 24 changes nothing; 24 hands the file over.
    QJLocationProvider_Type::NotificationData data;
    data.xtraFileAvailable.where = directory + "/xtra.bin";
    e->plosMatcher()->setXtraParser(nullptr);
    e->onGpsNotification(
        0, QJLocationProvider_Type::Notification(QJLocationProvider_Type::kNotificationXtraFileAvailable - 1),
        data);
    QJMapCrumb crumb;
    crumb.latitude = kLatitude;
    crumb.longitude = kLongitude;
    crumb.time = xtrarules::kAlmanacFileTime;
    EXPECT_TRUE(e->plosMatcher()->getCandidateSvs(crumb).empty());
    e->onGpsNotification(0, QJLocationProvider_Type::kNotificationXtraFileAvailable, data);
    EXPECT_EQ(e->plosMatcher()->getCandidateSvs(crumb).size(), 2u); // 18 is below 15 degrees
    QJQmiPdsManager_Type::NotificationData qmi;
    qmi.fText = directory + "/xtra.bin";
    e->onQmiNotification(0, QJQmiClientManager_Type::kNotificationXtraInjected, qmi);
    EXPECT_EQ(e->plosMatcher()->getCandidateSvs(crumb).size(), 2u);
    // A file that does not decode leaves the parser taken before.
    EXPECT_FALSE(e->xtraFileAvailable(directory + "/zeros.bin"));
    EXPECT_EQ(e->plosMatcher()->getCandidateSvs(crumb).size(), 2u);

    // A fix among the buildings: one probability per satellite above 15 degrees reaches the sink.
    buildingAroundTheFix(30);
    std::vector<QJPlosMatcher::Assistance> sent;
    e->plosMatcher()->setAssistanceSink(
        [&](uint64_t, const QJPlosMatcher::Assistance& list) { sent.push_back(list); });
    QJDaemonLocation fix = fixInside();
    QJDaemonLocationPrivate privatePart;
    ASSERT_TRUE(e->match(fix, privatePart));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].size(), 2u);
    EXPECT_EQ(sent[0][0].first, 14);
    EXPECT_EQ(sent[0][1].first, 16);
}

}  // namespace qj_outdoor_matching_engine_tests
