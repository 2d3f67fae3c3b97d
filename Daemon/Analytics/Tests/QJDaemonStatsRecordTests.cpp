// The GNSS, compass, gesture, drop, pressure-temperature, queried motion-sensor, navigation,
// fitness-session and baseband emergency records of the hub, read back from the metrics service's journal.
#include "Daemon/Analytics/QJDaemonStatsFitnessSession.h"
#include "Daemon/Analytics/QJGnssSessionStatistics.h"
#include "Daemon/Analytics/Tests/QJDaemonStatsTestSupport.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Testing/PVDeviceProfileFile.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>

namespace T = QJDaemonStats_Type;
using qjtest::DaemonStatsTest;
using qjtest::lastMessage;
using qjtest::TestHub;

namespace {

using Session = mtx::metrics::LocationGPSSessionStatistics;

uint64_t msFrom(double absoluteTime) {
    return uint64_t((absoluteTime + 978307200.0) * 1000.0);
}

T::FileDigestRecord digest(uint8_t fill, uint8_t length) {
    T::FileDigestRecord d{};
    d.fill(fill);
    d[32] = length;
    return d;
}

TEST_F(DaemonStatsTest, AGnssSessionWithoutBucketsStillSendsItsFigures) {
    TestHub hub;
    T::LocationGPSSessionStatistics s;
    s.metric = {true, 7199.9, "com.veltrix.vantaged"};
    s.sessionDuration = 75;
    s.pctYield = 40;
    s.yieldCount = 30;
    s.fAssistanceUsedBitCounts[15] = 9;
    s.simulationEpochCounts = {1, 2, 3};
    T::LocationGpsPersistentStatistics p;
    p.numSessions = 4;
    p.exitCat = 2;
    p.exceptionCategory = 3;
    p.numExceptions = 1;
    clock.advance(5);
    hub.submitMetric(s, p);
    const auto sent = lastMessage<Session>(0xa0029);
    EXPECT_EQ(sent.sessionduration(), 75u);
    EXPECT_EQ(sent.pctyield(), 40u);
    EXPECT_EQ(sent.assistanceusedbit15(), 9u);
    EXPECT_EQ(sent.simulationauthenticepochs(), 3);
    EXPECT_EQ(sent.bundleid(), "com.veltrix.vantaged");
    EXPECT_EQ(sent.horizontaluncertainty_size() + sent.signalenvironments_size() + sent.svcnogps_size() +
                  sent.powermeasurements_size(),
              0);
    EXPECT_EQ(sent.persistentstatistics().num_sessions(), 4);
    EXPECT_EQ(int(sent.persistentstatistics().last_satd_exit_category()), 2);
    EXPECT_EQ(int(sent.persistentstatistics().last_satd_exception_category()), 3);
    EXPECT_EQ(sent.persistentstatistics().num_exceptions(), 1);
    // The session carries the service's time at placement, whatever the record's; the line shows the
    // record's time rounded down to two hours.
    EXPECT_EQ(sent.timestamp(), mtx::testing::journalFor(0xa0029).back().timestamp);
    EXPECT_EQ(sent.timestamp(), uint64_t((clock.absoluteTime() + 978307200) * 1000.0));
    EXPECT_TRUE(log.contains("\"metric.timestamp\":0,"));
}

TEST_F(DaemonStatsTest, GnssSessionCellIdentityIntegrityAndChecksums) {
    TestHub hub;
    T::LocationGPSSessionStatistics s;
    s.mcc = -1;
    s.mnc = 26;
    s.sid = 4;
    s.nid = 5;
    s.ratOccupancy = 7;
    s.horizontalUncertaintyRanges = {{2, 5}, {7, 1}, {8, 3}};
    s.svCountRanges[3] = {{4, 2}};
    s.ephemerisFileDigests = {digest(0xab, 0), digest(0xcd, 32)};
    s.rtiFileDigests = {digest(0x01, 40)};
    s.ephemerisFileIntegrityChecked = false;
    s.ephemerisFileIntegrityCheckResult = 5;
    hub.submitMetric(s, {});
    auto sent = lastMessage<Session>(0xa0029);
    EXPECT_FALSE(sent.has_mcc());
    EXPECT_EQ(sent.mnc(), 26);
    EXPECT_EQ(sent.sid(), 4);
    EXPECT_EQ(sent.nid(), 5);
    EXPECT_EQ(int(sent.ratoccupancy()), 7);
    EXPECT_FALSE(sent.has_ephemerisfileintegritycheckresult());
    ASSERT_EQ(sent.eechecksums_size(), 2);
    EXPECT_EQ(sent.eechecksums(0).checksum(), "");
    EXPECT_EQ(sent.eechecksums(1).checksum(), std::string(32, char(0xcd)));
    // A length byte past the digest is held to its 32 bytes.
    EXPECT_EQ(sent.rtichecksums(0).checksum().size(), 32u);
    // A bucket outside its enumeration keeps its amount and sends no value, with a line.
    ASSERT_EQ(sent.horizontaluncertainty_size(), 3);
    EXPECT_EQ(int(sent.horizontaluncertainty(1).uncertaintyrange()), 7);
    EXPECT_FALSE(sent.horizontaluncertainty(2).has_uncertaintyrange());
    EXPECT_EQ(sent.horizontaluncertainty(2).count(), 3u);
    EXPECT_TRUE(log.contains("#mtx value outside its enumeration not sent"));
    ASSERT_EQ(sent.svcountqzss_size(), 1);
    EXPECT_EQ(sent.svcountqzss(0).count(), 2u);

    s.ephemerisFileIntegrityChecked = true;
    hub.submitMetric(s, {});
    sent = lastMessage<Session>(0xa0029);
    EXPECT_EQ(int(sent.ephemerisfileintegritycheckresult()), 5);
}

TEST_F(DaemonStatsTest, GnssRecordFailuresAndTheMissingConnection) {
    {
        mtx::testing::setConnectionFails(true);
        TestHub unconnected;
        mtx::testing::setConnectionFails(false);
        unconnected.submitMetric(T::LocationGPSSessionStatistics{}, {});
        unconnected.submitMetric(T::LocationGnssSWRecoveryStatistics{});
        EXPECT_TRUE(log.contains("#gnssmtx LocationGPSSessionStatistics"));
        EXPECT_TRUE(log.contains("#gnssmtx recoveryStatus"));
        EXPECT_TRUE(mtx::testing::journal().empty());
    }
    TestHub hub;
    mtx::testing::setContainerFails(true);
    hub.submitMetric(T::LocationGPSSessionStatistics{}, {});
    hub.submitMetric(T::LocationGnssSWRecoveryStatistics{});
    EXPECT_TRUE(log.contains("#gnssmtx #Warning could not create container"));
    EXPECT_TRUE(log.contains("#Warning #gnssmtx could not create container"));
    mtx::testing::setContainerFails(false);
    mtx::testing::setSubmitFails(true);
    hub.submitMetric(T::LocationGnssSWRecoveryStatistics{});
    EXPECT_TRUE(log.contains("#gnssmtx could not submit metric container"));
    EXPECT_TRUE(mtx::testing::journal().empty());
}

// The legacy log's readers match the GNSS failure lines by the signature earlier daemons wrote, whatever
// the compiler's own spelling of the function.
TEST_F(DaemonStatsTest, GnssFailureLinesCarryTheirLegacySignatures) {
    const std::string session = "void QJDaemonStats::submitMetric(const QJDaemonStats_Type::"
                                "LocationGPSSessionStatistics &, const QJDaemonStats_Type::"
                                "LocationGpsPersistentStatistics &)";
    const std::string recovery =
        "void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGnssSWRecoveryStatistics &)";
    struct Case {
        bool containerFails;
        bool recoveryRecord;
        std::string text;
        int level;
        std::string signature;
    };
    const Case cases[] = {
        {true, false, "#gnssmtx #Warning could not create container\n\n", 2, session},
        {false, false, "#gnssmtx could not submit metric container\n\n", 0, session},
        {false, true, "#gnssmtx could not submit metric container\n", 0, recovery},
    };
    TestHub hub;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QJLegacyLineCapture legacy;
        mtx::testing::setContainerFails(c.containerFails);
        mtx::testing::setSubmitFails(!c.containerFails);
        if (c.recoveryRecord)
            hub.submitMetric(T::LocationGnssSWRecoveryStatistics{});
        else
            hub.submitMetric(T::LocationGPSSessionStatistics{}, {});
        EXPECT_EQ(legacy.levelOf(c.text), c.level);
        EXPECT_EQ(legacy.signaturesOf(c.text), std::vector<std::string>{c.signature});
    }
    mtx::testing::setContainerFails(false);
    mtx::testing::setSubmitFails(false);
}

TEST_F(DaemonStatsTest, ARecoveryReportKeepsItsTimeAndPoints) {
    TestHub hub;
    T::LocationGnssSWRecoveryStatistics r;
    r.time = 0.0;
    r.source = "com.veltrix.vantaged";
    r.recoveryPoints = {{"a.c", 10, "f"}, {"b.c", 20, "g"}};
    r.recoveryAttempted = true;
    r.numRecoveryAttempts = 2;
    r.inOutRecovery = true;
    hub.submitMetric(r);
    const auto sent = lastMessage<mtx::metrics::LocationGnssSWRecoveryStatistics>(0xa002b);
    EXPECT_EQ(sent.timestamp(), 978307200000u);
    ASSERT_EQ(sent.recoveryinfo().recoverypoints_size(), 2);
    EXPECT_EQ(sent.recoveryinfo().recoverypoints(1).file(), "b.c");
    EXPECT_EQ(sent.recoveryinfo().recoverypoints(1).line(), 20);
    EXPECT_EQ(sent.recoveryinfo().recoverypoints(1).function(), "g");
    EXPECT_TRUE(sent.recoveryinfo().recoverystatus().recoveryattempted());
    EXPECT_EQ(sent.recoveryinfo().recoverystatus().numrecoveryattempts(), 2);
    EXPECT_FALSE(sent.recoveryinfo().recoverystatus().recovered());
    EXPECT_TRUE(sent.recoveryinfo().recoverystatus().inoutrecovery());
    EXPECT_TRUE(log.contains("\"metric.timestamp\":0.000"));
    EXPECT_TRUE(log.contains("\"File\":\"a.c\""));
}

TEST_F(DaemonStatsTest, CompassGyroFieldsOnlyWhenValidAndTheLevelFallback) {
    using Message = mtx::metrics::CompassSession;
    struct Case {
        bool gyroValid;
        int32_t gyroAge;
        int32_t maxTemp;
        int32_t initState;
        bool rotations, age, temp;
        int expectedInit;
    };
    const Case cases[] = {
        {false, 5, 30, 3, false, false, false, 3},
        {true, -1, 30, 5, true, false, true, 5},
        {true, 0, INT_MIN, 9, true, true, false, 6},
        {true, 7, 30, -1, true, true, true, 6},
    };
    TestHub hub;
    for (const auto& c : cases) {
        T::CompassSession s;
        s.metric = {true, 10.0, "com.example.maps"};
        s.timestampEnd = 70.5;
        s.gyroDataValid = c.gyroValid;
        s.gyroAge = c.gyroAge;
        s.gyroDynamicMaxTemp = c.maxTemp;
        s.gyroDeltaBias[2] = 0.25f;
        s.initState = c.initState;
        s.minMagnetometerMagnitude = -3.7f;
        s.num2dTo3dTransitions = 4;
        s.coverKeyboardState = 1;
        hub.submitMetric(s);
        const auto sent = lastMessage<Message>(0xa0005);
        SCOPED_TRACE(c.initState);
        EXPECT_EQ(sent.has_gyrofactorybias() && sent.has_gyrodynamicl2error(), c.rotations);
        EXPECT_EQ(sent.has_gyroage(), c.age);
        EXPECT_EQ(sent.has_gyrodynamicmaxtemp(), c.temp);
        if (c.rotations) {
            EXPECT_FLOAT_EQ(sent.gyrodeltabias().z(), 0.25f);
        }
        EXPECT_EQ(int(sent.initstate()), c.expectedInit);
        EXPECT_EQ(sent.minmagnetometermagnitude(), -3);
        EXPECT_EQ(sent.num2dto3dtransitions(), 4);
        EXPECT_EQ(sent.timestampend(), 978307270500u);
        EXPECT_EQ(int(sent.coverkeyboardstate()), 1);
    }
    EXPECT_TRUE(log.contains("timestampEnd,70.500,duration,60.500,"));
    // A cover state outside its enumeration is not sent.
    T::CompassSession odd;
    odd.coverKeyboardState = 12;
    hub.submitMetric(odd);
    EXPECT_FALSE(lastMessage<Message>(0xa0005).has_coverkeyboardstate());
}

TEST_F(DaemonStatsTest, MotionTriggerSelectsTheLeastCountedPrototypesUpToTheSetting) {
    struct Case {
        std::optional<int> setting;
        std::vector<std::string> selected;
        const char* line;
    };
    const Case cases[] = {
        {std::nullopt, {"c", "a", "b"}, "prototypes,3,c,a,b,"},
        {1, {"c"}, "prototypes,1,c,"},
        {-1, {"c", "a", "b", "d"}, "prototypes,4,c,a,b,d,"},
        {0, {}, "prototypes,0,"},
    };
    TestHub hub;
    for (const auto& c : cases) {
        if (c.setting)
            QJDaemonSettings::instance()->set("MotionTriggerMaxPrototypes", *c.setting);
        else
            QJDaemonSettings::instance()->remove("MotionTriggerMaxPrototypes");
        T::MotionTrigger m;
        m.active = true;
        m.sessionStart = 100;
        m.sessionEnd = 160;
        m.clientIdentifier = "com.example.gestures";
        m.field32 = 0;
        m.gestureCount = 8;
        m.prototypeCounts = {{"b", 2}, {"a", 2}, {"c", 1}, {"d", 3}};
        hub.submitMetric(m);
        const auto sent = lastMessage<mtx::metrics::MotionTrigger>(0xa0008);
        EXPECT_EQ(std::vector<std::string>(sent.prototypes().begin(), sent.prototypes().end()), c.selected);
        EXPECT_EQ(sent.numtriggers(), 8);
        EXPECT_EQ(sent.timestampend(), 978307360000u);
        EXPECT_EQ(sent.bundleid(), "com.example.gestures");
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
    EXPECT_TRUE(log.contains("Max prototypes overriden to 1"));
    QJDaemonSettings::instance()->remove("MotionTriggerMaxPrototypes");
}

TEST_F(DaemonStatsTest, AFitnessSessionSendsItsFieldsAndOnlyKnownEnumerations) {
    TestHub hub;
    T::MotionFitnessSession m;
    m.timestamp = 0;
    m.workout = 4;
    m.PedCalibrated = 7;
    m.HRSrc = 99;
    m.pairedModelId = "";
    m.None = 3;
    m.pauseResumeHistogram = {1, 2, 3};
    m.ElevationError = -2;
    hub.submitMetric(m);
    const auto sent = lastMessage<mtx::metrics::MotionFitnessSession>(0xa0012);
    EXPECT_EQ(sent.timestamp(), 978307200000u);
    EXPECT_EQ(int(sent.workouttype()), 4);
    EXPECT_FLOAT_EQ(sent.pedcalibrated(), 7.0f);
    EXPECT_FALSE(sent.has_hrsource());
    EXPECT_TRUE(sent.has_pairedmodelid());
    EXPECT_EQ(sent.nonesource(), 3);
    EXPECT_EQ(sent.pauseresumehistogram_size(), 3);
    EXPECT_EQ(sent.elevationerror(), -2);
    EXPECT_TRUE(log.contains("\"field\":HRSrc"));
}

// The baseband controllers' emergency metric is the emergency session record: their time, source, cell
// codes, accuracy and time to fix in its fields.
TEST_F(DaemonStatsTest, TheBasebandEmergencyMetricIsAnEmergencySession) {
    TestHub hub;
    T::LocationEmergencySession e;
    e.metric.valid = true;
    e.metric.timestamp = 7300.5;
    e.metric.bundleId = "com.veltrix.vantaged";
    e.mcc = 310;
    e.mnc = 410;
    e.ttff = 12.9;
    e.achievedAccuracy = 65.9;
    hub.submitMetric(e);
    const auto sent = lastMessage<mtx::metrics::LocationEmergencySession>(0xa000b);
    EXPECT_EQ(sent.timestamp(), (7200 + 978307200ull) * 1000);
    EXPECT_EQ(sent.mcc(), 310);
    EXPECT_EQ(sent.mnc(), 410);
    EXPECT_EQ(sent.ttff(), 12);
    EXPECT_EQ(sent.achievedaccuracy(), 65);
    EXPECT_EQ(sent.bundleid(), "com.veltrix.vantaged");
}

TEST_F(DaemonStatsTest, ARangingSessionIsSentOffAWatchWithItsTrace) {
    TestHub hub;
    T::BeaconRangingSession r;
    r.bundleId = "com.example.beacons";
    r.regions = 2;
    r.beacons = 3;
    r.measurements = 40;
    r.duration = 200;
    hub.submitMetric(r); // a watch: dropped
    EXPECT_TRUE(mtx::testing::journal().empty());
    EXPECT_TRUE(log.contains("Zr:, failedsubmission, 1"));
    EXPECT_TRUE(log.contains("\"trace size\":0, \"trace sample\":0"));

    pvtest::writeDeviceProfile(
        root, PVDictionary::create(
                  {{"Answers", PVDictionary::create({{"watch-companion", PVBoolean::trueValue()}})}}));
    QJPlatformInfo::resetCachesForTesting();
    hub.submitMetric(r);
    auto sent = lastMessage<mtx::metrics::LocationBeaconRangingSession>(0xa0028);
    EXPECT_EQ(sent.trace_size(), 0);
    EXPECT_EQ(sent.duration(), 200u);
    EXPECT_EQ(sent.measurements(), 40u);
    r.trace = {-70, -3, 5};
    hub.submitMetric(r);
    sent = lastMessage<mtx::metrics::LocationBeaconRangingSession>(0xa0028);
    EXPECT_EQ(std::vector<int>(sent.trace().begin(), sent.trace().end()), (std::vector<int>{-70, -3, 5}));
    EXPECT_TRUE(log.contains("\"trace size\":3, \"trace sample\":-70"));
}

TEST_F(DaemonStatsTest, SwitchApprovalAndQueriedUsageRecordsSendTheirCounters) {
    TestHub hub;
    T::LocationServicesState state;
    state.enabled = true;
    state.timestamp = 1.5;
    hub.submitMetric(state);
    EXPECT_TRUE(lastMessage<mtx::metrics::LocationServicesState>(0xa0001).enabled());
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesState>(0xa0001).event(), -1);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesState>(0xa0001).timestamp(), 978307201500u);
    T::LocationServicesApproval approval;
    approval.bundleIdApproved = "com.example.walk";
    approval.authorization = 4;
    hub.submitMetric(approval);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesApproval>(0xa0002).bundleidapproved(),
              "com.example.walk");
    EXPECT_EQ(lastMessage<mtx::metrics::LocationServicesApproval>(0xa0002).authorization(), 4);
    T::LocationNetworkQueries queries;
    queries.demTilesDownloaded = 12;
    queries.cellsQueried = 1;
    hub.submitMetric(queries);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationNetworkQueries>(0xa0009).demtilesdownloaded(), 12);
    EXPECT_TRUE(log.contains("cellsQueried,1,wifisQueried,0,"));
    T::LocationWifiUsage usage;
    usage.scanBusies = 5;
    hub.submitMetric(usage);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationWifiUsage>(0xa000a).scanbusies(), 5);
    T::LocationMapMatching matching;
    matching.noData = 2;
    hub.submitMetric(matching);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationMapMatching>(0xa000c).nodata(), 2);
    T::LocationWifiTileSync sync;
    sync.bundleIdentifier = "com.veltrix.vantaged";
    sync.syncedKb = 77;
    hub.submitMetric(sync);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationWifiTileSync>(0xa001e).syncedkb(), 77);
    EXPECT_TRUE(log.contains("@GtsMtx, submit, metric.valid, 0,"));
    T::LocationCellTowerSources sources;
    sources.kbNeighbor = 9;
    hub.submitMetric(sources);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationCellTileUsage>(0xa002a).kbneighbor(), 9);
    // The two with reasons of their own report a refused submission as 3.
    mtx::testing::setSubmitFails(true);
    hub.submitMetric(sync);
    hub.submitMetric(sources);
    EXPECT_TRUE(log.contains("@GtsMtx, failedsubmission, 3, #CloneMe"));
    EXPECT_TRUE(log.contains("@CellMtx, failedsubmission, 3"));
}

TEST_F(DaemonStatsTest, HarvesterRecordsIntervalsAndUploadAttempts) {
    TestHub hub;
    struct Case {
        double interval;
        int64_t sent;
    };
    for (const Case c : {Case{1e19, INT64_MAX}, Case{-3.7, -3}, Case{-1e19, INT64_MIN}}) {
        T::LocationRealtimeHarvest h;
        h.remainingInterval = c.interval;
        h.pointsLostByBudget = 4000000000u;
        hub.submitMetric(h);
        const auto sent = lastMessage<mtx::metrics::LocationRealTimeHarvest>(0xa0011);
        EXPECT_EQ(sent.remaininginterval(), c.sent) << c.interval;
        EXPECT_EQ(sent.pointslostbybudget(), 4000000000u);
    }
    T::MainHarvesterMetrics main;
    main.metricsIdentifier = "run-1";
    main.thermalNotifications = 3;
    main.durationMinimumUploadRequirementsMet = 30.9;
    hub.submitMetric(main);
    const auto controller = lastMessage<mtx::metrics::LocationMainHarvesterMetrics>(0xa001b);
    EXPECT_EQ(controller.metricsidentifier(), "run-1");
    EXPECT_EQ(controller.thermalnotifications(), 3u);
    EXPECT_EQ(controller.durationminimumuploadrequirementsmet(), 30u);

    T::SubHarvesterMetrics sub;
    sub.metricsIdentifier = "run-1";
    sub.subHarvesterIdentifier = 9;
    hub.submitMetric(sub);
    EXPECT_EQ(lastMessage<mtx::metrics::LocationSubHarvesterMetrics>(0xa001c).uploadattempts_size(), 0);
    EXPECT_FALSE(log.contains("uploadAttempt.uploadSucceeded"));
    // The identifier is linkable for half a year: the lines keep it private.
    EXPECT_FALSE(log.contains("run-1"));
    EXPECT_EQ(log.count("metric.metricsIdentifier,<private>,"), 2u);
    sub.uploadAttempts = {{true, 0, 10}, {false, 7, 0}, {true, 0, 3}};
    hub.submitMetric(sub);
    const auto sent = lastMessage<mtx::metrics::LocationSubHarvesterMetrics>(0xa001c);
    ASSERT_EQ(sent.uploadattempts_size(), 3);
    EXPECT_EQ(sent.uploadattempts(1).errorcode(), 7);
    EXPECT_EQ(sent.uploadattempts(2).pointsattached(), 3);
    EXPECT_EQ(int(sent.subharvesteridentifier()), 9);
    size_t attemptLines = 0;
    for (const auto& line : log.lines())
        attemptLines += line.find("metric.subHarvesterIdentifier,QJSubHarvesterTrace,uploadAttempt") == 0;
    EXPECT_EQ(attemptLines, 3u);
    // A type outside the list is named as the app sub-harvester and not sent.
    sub.subHarvesterIdentifier = 42;
    mtx::testing::setContainerFails(true);
    hub.submitMetric(sub);
    EXPECT_TRUE(
        log.contains("#Warning Could not create SubHarvesterMetrics container for QJSubHarvesterApp"));
    mtx::testing::setContainerFails(false);
    hub.submitMetric(sub);
    EXPECT_FALSE(
        lastMessage<mtx::metrics::LocationSubHarvesterMetrics>(0xa001c).has_subharvesteridentifier());
}

TEST_F(DaemonStatsTest, ADropAndAPressureTemperaturePeriod) {
    TestHub hub;
    T::MotionDropDetection drop;
    drop.valid = true;
    drop.timestamp = 1.5;
    drop.dropDuration = double(12500.0f / 1000000.0f); // as the coprocessor's report gives it
    hub.submitMetric(drop);
    const auto sentDrop = lastMessage<mtx::metrics::MotionDropDetection>(0xa000e);
    EXPECT_EQ(sentDrop.dropduration(), 12u) << "0.0125 s is 12 ms";
    EXPECT_EQ(sentDrop.timestamp(), 978307201500u);
    EXPECT_EQ(sentDrop.roll(), 0.0f);
    EXPECT_TRUE(log.contains("roll,0.00000000000000000000,pitch,"));

    T::MotionPressureTemperatureAllDay period;
    period.timestamp = 10;
    for (int i = 0; i < 5; ++i)
        period.histograms[i].assign(23, i);
    period.histograms[4][22] = 77;
    period.maximumTemperature = 312;
    period.minimumTemperature = -45; // below 0 degrees
    hub.submitMetric(period);
    const auto sent = lastMessage<mtx::metrics::MotionPressureTemperature>(0xa002d);
    ASSERT_EQ(sent.histogram1_size(), 23);
    EXPECT_EQ(sent.histogram3(0), 2);
    EXPECT_EQ(sent.histogram5(22), 77);
    EXPECT_EQ(sent.maxtemperature(), 312);
    EXPECT_EQ(sent.mintemperature(), -45);
    EXPECT_TRUE(log.contains("Submitting pressure temperature metrics"));
    mtx::testing::setSubmitFails(true);
    hub.submitMetric(period);
    EXPECT_TRUE(log.contains("could not submit MotionPressureTemperature container"));
    mtx::testing::setSubmitFails(false);
}

TEST_F(DaemonStatsTest, GyroBiasDurationsAreTheLowBitsAndTemperaturesTruncated) {
    struct Case {
        uint64_t duration;
        uint32_t sent;
        float temperature;
        int32_t sentTemperature;
    };
    const Case cases[] = {
        {5400000000u, uint32_t(5400000000u - 4294967296u), -3.7f, -3},
        {4294967295u, 4294967295u, 41.9f, 41},
        {4294967296u, 0, 0.5f, 0},
        {12, 12, -0.5f, 0},
    };
    TestHub hub;
    for (const auto& c : cases) {
        T::MotionGyroBias r;
        r.valid = true;
        r.timestamp = 2.25;
        for (int i = 0; i < 6; ++i) {
            r.imageCaptures[i] = i + 1;
            r.endConditions[i] = 10 * (i + 1);
        }
        for (int i = 0; i < 8; ++i)
            r.biasChanges[i] = 100 + i;
        r.minDuration = c.duration;
        r.maxDuration = c.duration;
        r.meanDuration = 7;
        r.minTemperature = c.temperature;
        r.maxTemperature = 25.0f;
        hub.submitMetric(r);
        const auto sent = lastMessage<mtx::metrics::MotionGyroBiasEstimation>(0xa0010);
        SCOPED_TRACE(c.duration);
        EXPECT_EQ(sent.minduration(), c.sent);
        EXPECT_EQ(sent.maxduration(), c.sent);
        EXPECT_EQ(sent.meanduration(), 7u);
        EXPECT_EQ(sent.mintemperature(), c.sentTemperature);
        EXPECT_EQ(sent.maxtemperature(), 25);
        EXPECT_EQ(sent.timestamp(), 978307202250u);
        ASSERT_EQ(sent.endcounts_size(), 2);
        // End conditions first, then image captures.
        EXPECT_EQ(std::vector<int32_t>(sent.endcounts(0).counts().begin(), sent.endcounts(0).counts().end()),
                  (std::vector<int32_t>{10, 20, 30, 40, 50, 60}));
        EXPECT_EQ(std::vector<int32_t>(sent.endcounts(1).counts().begin(), sent.endcounts(1).counts().end()),
                  (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(std::vector<int32_t>(sent.biaschanges().begin(), sent.biaschanges().end()),
                  (std::vector<int32_t>{100, 101, 102, 103, 104, 105, 106, 107}));
    }
    EXPECT_TRUE(log.contains("imageCaptures,[1,2,3,4,5,6],endConditions,[10,20,30,40,50,60],biasChanges,[100,"
                             "101,102,103,104,105,106,107],minDuration,5400000000,maxDuration,5400000000,"
                             "meanDuration,7,minTemperature,-3.70,maxTemperature,25.00"));
}

TEST_F(DaemonStatsTest, ANavigationSessionLogsItsFirstAndLastBatteryState) {
    using State = T::LocationNavigationSession::BatteryState;
    struct Case {
        std::vector<State> states;
        const char* line;
    };
    const Case cases[] = {
        {{}, "batteryStates,0,beginning,level,-1,charging,-1,ending,level,-1,charging,-1"},
        {{{true, 10.5, "", 80, true}},
         "batteryStates,1,beginning,level,80,charging,1,ending,level,-1,charging,-1"},
        {{{true, 10, "", 80, true}, {true, 20, "", 75, false}, {true, 30, "", 60, false}},
         "batteryStates,3,beginning,level,80,charging,1,ending,level,60,charging,0"},
    };
    TestHub hub;
    for (const auto& c : cases) {
        T::LocationNavigationSession r;
        r.valid = true;
        r.timestamp = 5;
        r.identifier = "nav-1";
        r.duration = 7;
        r.automotiveActivityDuration = 1200;
        r.gpsDuration = 9000000000u;
        r.mapsUsed = true;
        r.batteryStates = c.states;
        hub.submitMetric(r);
        const auto sent = lastMessage<mtx::metrics::LocationNavigationSession>(0xa0015);
        SCOPED_TRACE(c.line);
        EXPECT_TRUE(log.contains(c.line));
        ASSERT_EQ(size_t(sent.batterystates_size()), c.states.size());
        for (size_t i = 0; i < c.states.size(); ++i) {
            EXPECT_EQ(sent.batterystates(int(i)).timestamp(), msFrom(c.states[i].timestamp));
            EXPECT_EQ(sent.batterystates(int(i)).level(), c.states[i].level);
            EXPECT_EQ(sent.batterystates(int(i)).charging(), c.states[i].charging);
        }
        EXPECT_EQ(sent.identifier(), "nav-1");
        EXPECT_EQ(sent.duration(), 7u);
        EXPECT_EQ(sent.automotiveactivityduration(), 1200u);
        EXPECT_EQ(sent.gpsduration(), 9000000000u);
        EXPECT_TRUE(sent.mapsused());
        EXPECT_EQ(sent.isvehicleconnectedduration(), 0u);
    }
    EXPECT_TRUE(log.contains("identifier,nav-1,duration,007,automotiveActivityDuration,1200,"));
}

TEST_F(DaemonStatsTest, TheQueriedMotionRecordsSendTheirFields) {
    TestHub hub;
    T::MotionState state{true, 3, "com.example.gestures", 2, true};
    hub.submitMetric(state);
    const auto sentState = lastMessage<mtx::metrics::MotionState>(0xa0007);
    EXPECT_EQ(sentState.bundleid(), "com.example.gestures");
    EXPECT_EQ(sentState.motiontype(), 2);
    EXPECT_TRUE(sentState.enabled());
    EXPECT_EQ(sentState.timestamp(), 978307203000u);
    EXPECT_TRUE(log.contains("metric.bundleId,com.example.gestures,motionType,2,enabled,1,"));

    T::MotionGyroMiniCal mini{true, 0, "", 2147483647};
    hub.submitMetric(mini);
    EXPECT_EQ(lastMessage<mtx::metrics::MotionGyroMiniCal>(0xa000d).hourselapsed(), 2147483647);
    EXPECT_TRUE(log.contains("hoursElapsed,2147483647"));

    T::CompassSaturations saturations;
    saturations.numSaturations = 2;
    saturations.meanDeltaTimeSaturationsMsec = 1500;
    saturations.magMagnitudeMin = -5;
    saturations.maxCalibrationQuality3D = 0.75f;
    saturations.deltaBiasHighQuality3D = -1;
    saturations.deltaRadiusHighQuality3D = -1;
    saturations.numCoverAttachments = 4;
    hub.submitMetric(saturations);
    const auto sentSaturations = lastMessage<mtx::metrics::LocationCompassSaturations>(0xa0016);
    EXPECT_EQ(sentSaturations.numsaturations(), 2);
    EXPECT_EQ(sentSaturations.meandeltatimesaturationsmsec(), 1500);
    EXPECT_EQ(sentSaturations.magmagnitudemin(), -5);
    EXPECT_FLOAT_EQ(sentSaturations.maxcalibrationquality3d(), 0.75f);
    EXPECT_EQ(sentSaturations.deltabiashighquality3d(), -1);
    EXPECT_EQ(sentSaturations.deltaradiushighquality3d(), -1);
    EXPECT_EQ(sentSaturations.numcoverattachments(), 4);
    EXPECT_TRUE(log.contains("numSaturations,2,meanDeltaTimeSaturationsMsec,1500,magMagnitudeMin,-5,"));

    T::MotionBarometerCalibration barometer{true, 1, "", 6, 12.5f, -0.25f, 0.125f};
    hub.submitMetric(barometer);
    const auto sentBarometer = lastMessage<mtx::metrics::MotionBarometerCalibration>(0xa0022);
    EXPECT_EQ(sentBarometer.numcalibrations(), 6);
    EXPECT_FLOAT_EQ(sentBarometer.mediancalibrationvalue(), 12.5f);
    EXPECT_FLOAT_EQ(sentBarometer.slope(), -0.25f);
    EXPECT_FLOAT_EQ(sentBarometer.residual(), 0.125f);
    EXPECT_TRUE(log.contains("numCalibrations,6,medianCalibrationValue,12.500,slope,-0.250,residual,0.125"));

    T::MotionGyroDaily daily{true, 1, "", 3, 900, 45};
    hub.submitMetric(daily);
    const auto sentDaily = lastMessage<mtx::metrics::MotionGyroDaily>(0xa0023);
    EXPECT_EQ(sentDaily.gyromagmin(), 3);
    EXPECT_EQ(sentDaily.gyromagmax(), 900);
    EXPECT_EQ(sentDaily.minsgyroactive(), 45);

    // A refused submission is the hub's common line.
    mtx::testing::setSubmitFails(true);
    hub.submitMetric(daily);
    EXPECT_TRUE(log.contains("could not submit metric container"));
    mtx::testing::setSubmitFails(false);
}

TEST_F(DaemonStatsTest, WithoutAConnectionTheQueriedMotionRecordsAreOnlyLogged) {
    mtx::testing::setConnectionFails(true);
    TestHub hub;
    mtx::testing::setConnectionFails(false);
    hub.submitMetric(T::MotionState{true, 3, "com.example.gestures", 2, true});
    hub.submitMetric(T::MotionGyroBias{});
    hub.submitMetric(T::LocationNavigationSession{});
    EXPECT_TRUE(log.contains("motionType,2,enabled,1,"));
    EXPECT_TRUE(log.contains("batteryStates,0,"));
    EXPECT_TRUE(mtx::testing::journal().empty());
}

} // namespace
