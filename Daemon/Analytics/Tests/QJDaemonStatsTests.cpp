// The statistics hub: its store "stats", the common submission path over the metrics service's journal,
// and the location-monitoring and beacon records read back from it.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Alerts/PVAlerts.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Metrics/MTXMetrics.h"
#include "Platform/Metrics/MTXMetrics.pb.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <sys/stat.h>

namespace T = QJDaemonStats_Type;
using qjtest::DaemonStatsTest;
using qjtest::lastMessage;
using qjtest::TestHub;

namespace {

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(DaemonStatsTest, ShutdownBeforeTheHubWasEverMadeDoesNothing) {
    ASSERT_FALSE(QJDaemonStats::instanceExists());
    QJDaemonStats::shutdownInstance();
    EXPECT_FALSE(QJDaemonStats::instanceExists());
    EXPECT_FALSE(log.contains("could not store stats data"));
}

TEST_F(DaemonStatsTest, TheStoreIsWrittenEvery600SecondsAndAtShutdown) {
    QJDaemonStats& hub = QJDaemonStats::instance();
    EXPECT_EQ(&hub, &QJDaemonStats::instance());
    EXPECT_EQ(hub.getName(), "stats");
    EXPECT_EQ(hub.getStoreInterval(), 600);
    QJCommonSetCurrentTime(hub, "GPS-fix");
    const std::string file = hub.getFilePath();
    clock.advance(599);
    EXPECT_FALSE(exists(file));
    clock.advance(1);
    ASSERT_TRUE(exists(file));
    EXPECT_NE(readFile(file).find("GPS-fix"), std::string::npos);

    QJCommonSetCurrentTime(hub, "Eph-update");
    QJDaemonStats::shutdownInstance();
    EXPECT_NE(readFile(file).find("Eph-update"), std::string::npos);
    EXPECT_EQ(hub.getStoreInterval(), 0);
}

TEST_F(DaemonStatsTest, TheCurrentTimeIsStoredAsADate) {
    TestHub hub;
    QJCommonSetCurrentTime(hub, "GPS-fix");
    PVTypeRef value;
    ASSERT_TRUE(hub.get("GPS-fix", value));
    auto date = PVCast<PVDate>(value);
    ASSERT_TRUE(date);
    EXPECT_EQ(date->absoluteTime(), clock.absoluteTime());
}

TEST_F(DaemonStatsTest, DisplayStatisticsShowsTheStoredPairsInANotice) {
    TestHub hub;
    hub.set("GPS-fix", 12.5);
    std::string text;
    hub.describe(text);
    EXPECT_NE(text.find("GPS-fix"), std::string::npos);
    hub.displayStatistics();
    bool shown = false;
    for (const auto& alert : PVAlerts::pending())
        shown = shown || (alert.header == "Location Stats" && alert.message == text);
    EXPECT_TRUE(shown);
}

TEST_F(DaemonStatsTest, ATimestampOfZeroIsSentAs978307200000) {
    TestHub hub;
    T::LocationMonitorSession session;
    session.timestamp = 0.0;
    hub.submitMetric(session);
    const auto entries = mtx::testing::journalFor(0xa0004);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].component, 10u);
    EXPECT_EQ(entries[0].timestamp, 978307200000u);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationMonitorSession>(0xa0004).timestamp(), 978307200000u);
}

TEST_F(DaemonStatsTest, EachFailureOfThePathGivesItsLineAndSendsNothing) {
    {
        mtx::testing::setConnectionFails(true);
        TestHub hub;
        mtx::testing::setConnectionFails(false);
        EXPECT_EQ(hub.connection(), nullptr);
        hub.submitMetric(T::LocationMonitorSession{});
        EXPECT_FALSE(log.contains("could not create container"));
        EXPECT_FALSE(log.contains("could not submit metric container"));
    }
    TestHub hub;
    mtx::testing::setContainerFails(true);
    hub.submitMetric(T::LocationMonitorSession{});
    EXPECT_TRUE(log.contains("#Warning could not create container"));
    mtx::testing::setContainerFails(false);
    mtx::testing::setSubmitFails(true);
    hub.submitMetric(T::LocationMonitorSession{});
    EXPECT_TRUE(log.contains("could not submit metric container"));
    EXPECT_TRUE(mtx::testing::journal().empty());
}

TEST_F(DaemonStatsTest, RegionRecordsAreTruncatedAndKeepAirplaneModeInTheLogOnly) {
    TestHub hub;
    T::LocationMonitorSession session;
    session.timestamp = 1.5;
    session.bundleId = "com.example.walk";
    session.fenceRadiusMin = 65.9;
    session.fenceRadiusMax = -0.5;
    session.numFences = 3;
    session.numFencesRemoved = 1;
    session.slc = true;
    hub.submitMetric(session);
    auto sent = lastMessage<mtx::metrics::LocationMonitorSession>(0xa0004);
    EXPECT_EQ(sent.timestamp(), 978307201500u);
    EXPECT_EQ(sent.bundleid(), "com.example.walk");
    EXPECT_EQ(sent.fenceradiusmin(), 65);
    EXPECT_EQ(sent.fenceradiusmax(), 0);
    EXPECT_EQ(sent.numfences(), 3);
    EXPECT_EQ(sent.numfencesremoved(), 1);
    EXPECT_TRUE(sent.slc());
    EXPECT_TRUE(
        log.contains("metric.valid,0,metric.timestamp,1.500,metric.bundleId,com.example.walk,"
                     "fenceRadiusMin,65.90,fenceRadiusMax,-0.50,numFences,3,numFencesRemoved,1,slc,1,"));

    T::LocationMonitorTrigger trigger;
    trigger.locationSystemState.airplaneModeEnabled = true;
    trigger.locationSystemState.wifiAvailable = true;
    trigger.eventType = 2;
    trigger.eventRadius = 65.9;
    trigger.eventDistance = -0.5;
    trigger.eventLatency = 30.9;
    trigger.eventMask = 0x12;
    hub.submitMetric(trigger);
    auto fired = lastMessage<mtx::metrics::LocationMonitorTrigger>(0xa0006);
    EXPECT_TRUE(fired.wifiavailable());
    EXPECT_FALSE(fired.cellavailable());
    EXPECT_EQ(fired.eventtype(), 2);
    EXPECT_EQ(fired.eventradius(), 65);
    EXPECT_EQ(fired.eventdistance(), 0);
    EXPECT_EQ(fired.eventlatency(), 30);
    EXPECT_EQ(fired.eventmask(), 0x12u);
    EXPECT_EQ(mtx::testing::journalFor(0xa0006).back().json.find("airplane"), std::string::npos);
    EXPECT_TRUE(log.contains("airplaneMode,1,eventType,2,"));
}

TEST_F(DaemonStatsTest, AnUpdateSessionSendsItsStateAndTruncatedFigures) {
    TestHub hub;
    T::LocationUpdateSession session;
    session.valid = true;
    session.timestamp = 100.0;
    session.timestampEnd = 130.25;
    session.bundleId = "com.example.walk";
    session.locationSystemState.airplaneModeEnabled = true;
    session.locationSystemState.reachability = 2;
    session.desiredAccuracy = 65.9;
    session.achievedAccuracy = -0.5;
    session.ttff = 30.9;
    session.deferredLocations = 4;
    session.autoStopped = true;
    hub.submitMetric(session);
    auto sent = lastMessage<mtx::metrics::LocationUpdateSession>(0xa0003);
    EXPECT_EQ(sent.timestamp(), 978307300000u);
    EXPECT_EQ(sent.timestampend(), 978307330250u);
    EXPECT_EQ(sent.bundleid(), "com.example.walk");
    EXPECT_TRUE(sent.airplanemode());
    EXPECT_EQ(sent.reachability(), 2);
    EXPECT_EQ(sent.desiredaccuracy(), 65);
    EXPECT_EQ(sent.achievedaccuracy(), 0);
    EXPECT_EQ(sent.ttff(), 30);
    EXPECT_EQ(sent.deferredlocations(), 4);
    EXPECT_TRUE(sent.autostopped());
    EXPECT_TRUE(log.contains("timestampEnd,130.250,duration,30.250,desiredAccuracy,65.90,"));
}

TEST_F(DaemonStatsTest, VisibilityAssertionStatesFollowTheRegistrationResult) {
    using Message = mtx::metrics::LocationVisibilityAssertion;
    struct Case {
        int registration;
        std::optional<Message::AuthorizationState> state;
        bool fault;
    };
    const Case cases[] = {
        {0, Message::kAuthorizationStateAuthorized, false},
        {1, Message::kAuthorizationStateUnauthorized, false},
        {3, Message::kAuthorizationStateInappropriate, true},
        {-1, std::nullopt, false},
        {8, std::nullopt, false},
    };
    TestHub hub;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registration);
        log.clear();
        T::LocationVisibilityAssertion assertion;
        assertion.displayName = "walk home";
        assertion.duration = 1.5;
        assertion.backgrounded = true;
        assertion.invalidationReason = 4;
        assertion.registration = c.registration;
        hub.submitMetric(assertion);
        auto sent = lastMessage<Message>(0xa002c);
        EXPECT_EQ(sent.bundleid(), "walk home");
        EXPECT_EQ(sent.duration(), 1500u);
        EXPECT_EQ(sent.timestamp(), uint64_t((clock.absoluteTime() + 978307200.0) * 1000.0));
        EXPECT_TRUE(sent.backgrounded());
        EXPECT_EQ(sent.invalidationreason(), Message::kInvalidationReasonInvalidated);
        EXPECT_EQ(sent.has_authorizationstate(), c.state.has_value());
        if (c.state) {
            EXPECT_EQ(sent.authorizationstate(), *c.state);
        }
        EXPECT_EQ(log.contains("claiming inappropriate authorization"), c.fault);
    }
}

TEST_F(DaemonStatsTest, StrideAndPedometerCalibrationsSendTheirFields) {
    TestHub hub;
    T::MotionPedometerCalibration track;
    track.timestamp = 2.0;
    track.step = 120;
    track.distance = 95.5f;
    track.kfactorupdated = 1.25f;
    hub.submitMetric(track);
    auto pedometer = lastMessage<mtx::metrics::MotionPedometerCalibration>(0xa000f);
    EXPECT_EQ(pedometer.timestamp(), 978307202000u);
    EXPECT_EQ(pedometer.step(), 120);
    EXPECT_FLOAT_EQ(pedometer.distance(), 95.5f);
    EXPECT_FLOAT_EQ(pedometer.kfactorupdated(), 1.25f);
    EXPECT_TRUE(log.contains("metric.valid,1,metric.timestamp,2.000,step,120,distance,95.50,"));

    T::MotionFitnessStrideCalibration detailed;
    detailed.rawPedTrackDistance = 40000;
    detailed.gpsTrackDistance = -5; // outside the message's unsigned field: held at 0
    detailed.calibrationStatus = 3;
    detailed.timeSpanTrack = 300000;
    detailed.numStepsTrack = 520;
    detailed.trackGradient = -12;
    detailed.height = 178;
    hub.submitMetric(detailed);
    auto stride = lastMessage<mtx::metrics::MotionFitnessStrideCalibration>(0xa0020);
    EXPECT_EQ(stride.rawpedtrackdistance(), 40000u);
    EXPECT_EQ(stride.gpstrackdistance(), 0u);
    EXPECT_EQ(stride.calibrationstatus(), 3);
    EXPECT_EQ(stride.timespantrack(), 300000u);
    EXPECT_EQ(stride.numstepstrack(), 520u);
    EXPECT_EQ(stride.trackgradient(), -12);
    EXPECT_EQ(stride.height(), 178u);
}

TEST_F(DaemonStatsTest, BeaconRecordsAreDroppedOnAWatchWithReasonOne) {
    TestHub hub;
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    T::BeaconMonitorSession session;
    session.addedRegions = 2;
    hub.submitMetric(session);
    hub.submitMetric(T::BeaconMonitorTrigger{});
    EXPECT_TRUE(mtx::testing::journal().empty());
    EXPECT_EQ(log.lines({.subsystem = "com.veltrix.vantaged.Position", .category = "Proximity"}),
              (std::vector<std::string>{"Zr:, failedsubmission, 1", "Zr:, failedsubmission, 1"}));
}

TEST_F(DaemonStatsTest, BeaconRecordsAreSentOffAWatch) {
    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
    QJPlatformInfo::resetCachesForTesting();
    TestHub hub;
    T::BeaconMonitorSession session;
    session.bundleId = "com.example.beacons";
    session.onBehalfBundleId = "com.example.host";
    session.addedRegions = 2;
    session.removedConservative = 7;
    hub.submitMetric(session);
    T::BeaconMonitorTrigger trigger;
    trigger.eventType = 1;
    trigger.regionMask = 0x5;
    trigger.monitoredRegionsClient = 10;
    trigger.monitoredZonesDevice = 20;
    hub.submitMetric(trigger);

    auto sent = lastMessage<mtx::metrics::LocationBeaconMonitorSession>(0xa0026);
    EXPECT_EQ(sent.onbehalfbundleid(), "com.example.host");
    EXPECT_EQ(sent.addedregions(), 2u);
    EXPECT_EQ(sent.removedconservative(), 7u);
    auto fired = lastMessage<mtx::metrics::LocationBeaconMonitorTrigger>(0xa0027);
    EXPECT_EQ(fired.eventtype(), 1u);
    EXPECT_EQ(fired.regionmask(), 5u);
    EXPECT_EQ(fired.monitoredregionsclient(), 10u);
    EXPECT_EQ(fired.monitoredzonesdevice(), 20u);
    EXPECT_FALSE(log.contains("failedsubmission"));
}

} // namespace
