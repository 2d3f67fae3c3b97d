// The assessment service object on the main silo and the virtual clock, with the simulated sensor
// recorder: its start with and without a stored period, the analysis flags, the read's cursor rules, the
// empty hour, recorded tremor reaching the tremor notification inside the read, the teardown a week after
// the period and the set-up again after it, and a refused rate.
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifierAdapter.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Core/Stores/QJDaemonCache.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/MotionFramework/JXSensorRecorder.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/QJTimer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using K = JXSensorRecorderKind;
constexpr double kTen = 36000.0 + 86400.0 * 9000;

class AssessmentService : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        pvsim::SensorRecorder::reset();
        auto profile = PVDictionary::create(
            {{"Answers", PVDictionary::create({{"ExtraMotionCapabilities",
                                                PVNumber::createSInt64(
                                                    int64_t((uint64_t(1) << 23) | (uint64_t(1) << 35)))}})}});
        PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
        clock.setAbsoluteTime(kTen);
        for (const char* key : {"kMonitorKinesiasHasData", "kMonitorKinesiasStart",
                                "kMonitorKinesiasExpiration", "kMonitorKinesiasLastProcessed"})
            QJDaemonCache::instance()->clear(key, -1);
    }
    void TearDown() override {
        if (fService)
            fService->endService();
        fService.reset();
        pvtest::drain();
        pvsim::SensorRecorder::reset();
        QJPlatformInfo::resetCachesForTesting();
        SqliteTest::TearDown();
    }
    void start() {
        fService = std::make_shared<QJHealthAssessmentNotifierAdapter>();
        fService->setSilo(QJSilo::main());
        fService->setVendor(QJServiceVendor::create());
        fService->setInMemoryHistoryForTesting(true);
        fService->beginService();
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJHealthAssessmentNotifierAdapter> fService;
};

TEST_F(AssessmentService, AFirstStartWithAnEmptyCacheRunsNoTimer) {
    start();
    EXPECT_FALSE(fService->hasTimers());
    ASSERT_TRUE(fService->adaptee());
    EXPECT_FALSE(fService->adaptee()->isSetUp());
    EXPECT_EQ(pvsim::SensorRecorder::accelRate(), 0);
}

TEST_F(AssessmentService, AStoredPeriodIsCutToAWeekAndResumed) {
    QJDaemonCache* cache = QJDaemonCache::instance();
    cache->set("kMonitorKinesiasHasData", true);
    cache->set("kMonitorKinesiasStart", kTen - 100);
    cache->set("kMonitorKinesiasExpiration", kTen + 10 * 86400);
    cache->set("kMonitorKinesiasLastProcessed", kTen - 50);
    start();
    EXPECT_EQ(fService->monitorKinesiasStart(), kTen - 100);
    EXPECT_EQ(fService->monitorKinesiasExpiration(), kTen - 100 + 604800);
    EXPECT_EQ(fService->lastProcessedTime(), kTen - 50);
    EXPECT_TRUE(fService->tremorSubscribed() && fService->dyskinesiaSubscribed());
    EXPECT_EQ(pvsim::SensorRecorder::accelRate(), 100);
    EXPECT_EQ(pvsim::SensorRecorder::gyroRate(), 100);
    ASSERT_TRUE(fService->queryTimer());
    EXPECT_EQ(fService->queryTimer()->nextFireTime(), kTen + 15);
    // The first query step resumes from the stored processed time.
    fService->updateSensorRecorderQuery();
    EXPECT_GE(fService->updateStartTime(), kTen - 50);
}

TEST_F(AssessmentService, AnalysisFlagsFollowTheRequestedType) {
    start();
    fService->recordHealthAssessmentData(2, 600);
    EXPECT_FALSE(fService->tremorSubscribed() || fService->dyskinesiaSubscribed());
    EXPECT_TRUE(fService->hasTimers()); // set up all the same
    fService->recordHealthAssessmentData(1, 600);
    EXPECT_TRUE(fService->tremorSubscribed() && fService->dyskinesiaSubscribed());
    EXPECT_TRUE(QJDaemonCache::instance()->contains("kMonitorKinesiasHasData"));
    EXPECT_EQ(fService->monitorKinesiasExpiration(), kTen + 600);
}

// The first request of a process sets the service up with the period it has just made: a stop or a
// shorter request afterwards ends the analysis there, with no second copy of the first period left
// running to its old end.
TEST_F(AssessmentService, AStopOrAShorterRequestAfterTheFirstEndsTheAnalysis) {
    struct Case {
        const char* name;
        double second; // the second request's duration, 600 s after the first
        double end;    // where the analysis ends
    };
    const Case cases[] = {{"a stop", 0, kTen + 600}, {"a shorter period", 300, kTen + 900}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clock.setAbsoluteTime(kTen);
        for (const char* key : {"kMonitorKinesiasHasData", "kMonitorKinesiasStart",
                                "kMonitorKinesiasExpiration", "kMonitorKinesiasLastProcessed"})
            QJDaemonCache::instance()->clear(key, -1);
        if (fService)
            fService->endService();
        fService.reset();
        pvtest::drain();
        start();
        fService->recordHealthAssessmentData(0, 3600);
        clock.advance(600);
        fService->recordHealthAssessmentData(0, c.second);
        for (const auto& period : fService->adaptee()->monitoringPeriods())
            EXPECT_LE(period.end, c.end);
        // Past the end nothing is left to analyse.
        clock.setAbsoluteTime(c.end + 120);
        double start = c.end, end = 0;
        EXPECT_FALSE(fService->adaptee()->getNextValidPeriod(start, end, 3600));
    }
}

TEST_F(AssessmentService, TheReadsCursor) {
    start();
    fService->recordHealthAssessmentData(0, 3600);
    ASSERT_TRUE(pvsim::SensorRecorder::accelRate() > 0);
    // Both lists in time order, equal times gyroscope first; the walk ends with the first list that runs
    // out, and the cursor is the last sample fed (the rest is read again from there).
    for (double t : {kTen + 1.0, kTen + 2.0, kTen + 2.2})
        pvsim::SensorRecorder::record(K::Accelerometer, {t, 0, 0, 1});
    for (double t : {kTen + 1.5, kTen + 2.0, kTen + 2.5})
        pvsim::SensorRecorder::record(K::Gyroscope, {t, 0.1, 0, 0});
    pvsim::SensorRecorder::record(K::Gyroscope, {kTen + 2.7, NAN, 0, 0}); // not a sample
    fService->readAndFeed(kTen, kTen + 3.0, kTen + 100);
    EXPECT_EQ(fService->updateStartTime(), kTen + 2.2);
    // Samples at or before the start are not fed again.
    fService->setUpdateStartTime(0);
    fService->readAndFeed(kTen + 2.2, kTen + 3.0, kTen + 100);
    // Nothing was fed (2.2 is the start itself and the walk ends with it), so the empty-read rule moves
    // the cursor up to ten minutes before the query.
    EXPECT_EQ(fService->updateStartTime(), kTen + 100 - 600);
}

TEST_F(AssessmentService, AnHourWithoutSamplesMovesTheCursor) {
    start();
    fService->recordHealthAssessmentData(0, 7200);
    fService->setUpdateStartTime(kTen);
    fService->readAndFeed(kTen, kTen + 3600, kTen + 4000);
    EXPECT_EQ(fService->updateStartTime(), kTen + 3400); // min(end, query time - 600)
}

TEST_F(AssessmentService, RecordedTremorReachesTheTremorNotificationInsideTheRead) {
    start();
    fService->recordHealthAssessmentData(0, 3600);
    ASSERT_TRUE(pvsim::SensorRecorder::accelRate() > 0);
    // 20 s of a 5 Hz tremor at 100 Hz in both sensors.
    for (int n = 0; n < 2000; ++n) {
        const double t = kTen + 1 + n * 0.01;
        const double s = std::sin(2 * std::numbers::pi * 5 * t);
        pvsim::SensorRecorder::record(K::Gyroscope, {t, s, 0, 0});
        pvsim::SensorRecorder::record(K::Accelerometer, {t, 0.05 * s, 0.02 * s, 1.0});
    }
    std::vector<PVDictionaryRef> heard;
    auto& center = QJLocalNotificationCenter::defaultCenter();
    center.addObserver(&heard, kQJHealthAssessmentTremorAvailableNotification,
                       [&heard](const std::string&, const void*, const PVDictionaryRef& info) {
                           heard.push_back(info);
                       });
    // The detection service hands each score to the service object within the feed, so the scores are
    // out before the read returns, with no silo turn in between.
    fService->readAndFeed(kTen, kTen + 30, kTen + 100);
    center.removeObserver(&heard);
    ASSERT_FALSE(heard.empty());
    int tremor = 0;
    for (const auto& info : heard) {
        double time = 0, score = 0, freq = 0, displacement = 0;
        ASSERT_TRUE(QJHealthAssessmentReadNumber(info, "time", time));
        ASSERT_TRUE(QJHealthAssessmentReadNumber(info, "score", score));
        ASSERT_TRUE(QJHealthAssessmentReadNumber(info, "displacement", displacement));
        ASSERT_TRUE(QJHealthAssessmentReadNumber(info, "freq", freq));
        EXPECT_GT(time, kTen);
        EXPECT_LE(time, kTen + 21.5);
        if (score == 1) {
            ++tremor;
            EXPECT_NEAR(freq, 5.0, 0.4);
            EXPECT_GT(displacement, 0);
        }
    }
    EXPECT_GT(tremor, 0);
}

TEST_F(AssessmentService, AWeekAfterThePeriodTheServiceTearsDownAndARequestSetsItUpAgain) {
    start();
    fService->recordHealthAssessmentData(0, 600);
    ASSERT_TRUE(fService->hasTimers());
    clock.setAbsoluteTime(kTen + 600 + 604800 + 1);
    fService->aggregateRecords();
    EXPECT_FALSE(fService->hasTimers());
    EXPECT_FALSE(QJDaemonCache::instance()->contains("kMonitorKinesiasHasData"));

    pvsim::SensorRecorder::reset();
    fService->recordHealthAssessmentData(0, 600);
    EXPECT_TRUE(fService->queryTimer());
    EXPECT_TRUE(fService->aggregateTimer());
    EXPECT_TRUE(fService->subscribeTimer());
    EXPECT_EQ(pvsim::SensorRecorder::accelRate(), 100);
}

TEST_F(AssessmentService, ARefusedRateIsLoggedAndTheRestGoesOn) {
    pvsim::SensorRecorder::setRefusesRates(true);
    start();
    pvtest::LogCapture capture;
    fService->recordHealthAssessmentData(0, 600);
    EXPECT_TRUE(capture.contains("Unable to set sample rate for accel to 100.",
                                 {.subsystem = "com.veltrix.vantaged.Motion", .category = "Health"}));
    EXPECT_TRUE(capture.contains("Unable to set sample rate for gyro to 100."));
    ASSERT_TRUE(fService->subscribeTimer());
    EXPECT_EQ(fService->subscribeTimer()->nextFireTime(), kTen + 43200);
    EXPECT_TRUE(fService->queryTimer());
}

// A stop ends the period now, once: the expiration is stored, both flags go and the renewal stops.
TEST_F(AssessmentService, AStopEndsThePeriodNowAndOnlyOnce) {
    start();
    fService->recordHealthAssessmentData(1, 3600);
    clock.advance(100);
    pvtest::LogCapture capture;
    fService->recordHealthAssessmentData(1, 0);
    EXPECT_EQ(fService->monitorKinesiasExpiration(), kTen + 100);
    double stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("kMonitorKinesiasExpiration", stored));
    EXPECT_EQ(stored, kTen + 100);
    EXPECT_FALSE(fService->tremorSubscribed() || fService->dyskinesiaSubscribed());
    EXPECT_TRUE(capture.contains("Stop renewing sensorRecorder subscription"));
    clock.advance(50);
    fService->stopMonitoring();
    EXPECT_EQ(fService->monitorKinesiasExpiration(), kTen + 100);
}

// With the cursor past every period a query step marks everything up to now as processed, keeps it
// across a restart, and runs again after 300 s.
TEST_F(AssessmentService, AQueryPastEveryPeriodMarksTheTimeProcessed) {
    start();
    fService->recordHealthAssessmentData(0, 600);
    clock.advance(700);
    fService->setUpdateStartTime(kTen + 600);
    fService->updateSensorRecorderQuery();
    EXPECT_EQ(fService->lastProcessedTime(), kTen + 700);
    double stored = 0;
    EXPECT_TRUE(QJDaemonCache::instance()->get("kMonitorKinesiasLastProcessed", stored));
    EXPECT_EQ(stored, kTen + 700);
    EXPECT_EQ(fService->updateStartTime(), kTen + 700);
    ASSERT_TRUE(fService->queryTimer());
    EXPECT_EQ(fService->queryTimer()->nextFireTime(), kTen + 1000);
}

// The daemon's shutdown retires the service (its end runs on its silo) and the silo runs on until the
// process ends: the query, aggregation and renewal timers armed by a running period must not fire into
// the released detectors then.
TEST_F(AssessmentService, NoTimerFiresAfterTheServiceEnded) {
    start();
    fService->recordHealthAssessmentData(0, 3600);
    fService->adaptee()->onWristState(1);
    for (int n = 0; n < 200; ++n) {
        const double t = kTen + 1 + n * 0.01;
        pvsim::SensorRecorder::record(K::Gyroscope, {t, 0.1, 0, 0});
        pvsim::SensorRecorder::record(K::Accelerometer, {t, 0, 0, 1.0});
    }
    ASSERT_TRUE(fService->hasTimers());
    fService->endService();
    EXPECT_FALSE(fService->hasTimers());
    // Past the first query (15 s), a renewal and an aggregation.
    clock.advance(43200 + 3600);
    pvtest::drain();
    EXPECT_FALSE(fService->hasTimers());
}

TEST_F(AssessmentService, TheServiceMayBeReleasedOffItsSiloAsTheVendorDoesAtExit) {
    QJSiloRef silo = QJDispatchSilo::create("AssessmentReleaseTestSilo");
    auto service = std::make_shared<QJHealthAssessmentNotifierAdapter>();
    service->setSilo(silo);
    service->setVendor(QJServiceVendor::create());
    service->setInMemoryHistoryForTesting(true);
    silo->sync([&] {
        service->beginService();
        service->recordHealthAssessmentData(0, 600);
        service->endService();
    });
    ASSERT_TRUE(service->adaptee());
    service.reset(); // on this thread: the notifier, whose mutex is the silo's, goes on the silo
    pvtest::drain();
}

} // namespace
