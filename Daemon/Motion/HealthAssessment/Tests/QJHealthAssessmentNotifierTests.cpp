// The assessment notifier on the main silo and the virtual clock, with a recording double of its service
// object: record requests (stop, new, extended, shortened), the wrist-state queue, the choice of the next
// stretch to analyse, the one-minute records made of dyskinesia results, the result query's bounds and
// the tremor results reposted in-process.
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/HealthAssessment/QJHealthAssessmentDetectionServices.h"
#include "Daemon/Motion/HealthAssessment/QJLocalNotificationCenter.h"
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierAdapter.h"
#include "Juniper/Health/JXChoreaDetection.h"
#include "Juniper/Health/JXTremorDetection.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Logging/Legacy/QJDaemonLegacyLogging.h"
#include "Shared/Logging/Legacy/QJLog.h"
#include "Shared/Logging/Legacy/QJLogPaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace {

struct ServiceDouble : QJHealthAssessmentServiceInterface {
    std::vector<std::pair<double, double>> periods;
    int stops = 0, setups = 0;
    std::vector<int32_t> analyzers;
    std::vector<double> processed;
    double start = 0, expiration = 0, last = 0;
    void addMonitoringPeriod(double from, double until) override { periods.emplace_back(from, until); }
    void stopMonitoring() override { ++stops; }
    void setupService() override { ++setups; }
    void startUpdatesForAnalyzer(int32_t a) override { analyzers.push_back(a); }
    void setLastProcessedTime(double t) override { processed.push_back(t); }
    double monitorKinesiasStart() const override { return start; }
    double monitorKinesiasExpiration() const override { return expiration; }
    double lastProcessedTime() const override { return last; }
};

class AssessmentNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        // The sensor recorder and the assessment bits.
        useCapabilities((uint64_t(1) << 23) | (uint64_t(1) << 35));
        clock.setAbsoluteTime(kTen);
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJHealthAssessmentNotifier>(fUniverse, &fService);
    }
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        QJPlatformInfo::resetCachesForTesting();
        SqliteTest::TearDown();
    }
    void useCapabilities(uint64_t word) {
        auto profile = PVDictionary::create(
            {{"Answers",
              PVDictionary::create({{"ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(word))}})}});
        PVDataRef data = PVPropertyListCreateData(profile, kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        QJPlatformInfo::resetCachesForTesting();
    }
    static std::shared_ptr<const PVDictionary> dyskinesia(double time, int32_t score, int32_t tremorScore) {
        return PVDictionary::create({{"time", PVNumber::createDouble(time)},
                                     {"score", PVNumber::createSInt32(score)},
                                     {"likelihood", PVNumber::createDouble(0)},
                                     {"strength", PVNumber::createDouble(0)},
                                     {"tremorScore", PVNumber::createSInt32(tremorScore)}});
    }

    // 10:00:00 of a day (a multiple of 60).
    static constexpr double kTen = 36000.0 + 86400.0 * 9000;
    pvtest::VirtualClockScope clock;
    ServiceDouble fService;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJHealthAssessmentNotifier> fNotifier;
};

TEST_F(AssessmentNotifier, RecordRequestsStartExtendAndStopPeriods) {
    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(1, 600));
    EXPECT_EQ(fService.analyzers, (std::vector<int32_t>{1, 0})); // dyskinesia needs tremor
    EXPECT_EQ(fService.setups, 1);
    ASSERT_EQ(fNotifier->monitoringPeriods().size(), 1u);
    EXPECT_EQ(fNotifier->monitoringPeriods().back().end, kTen + 600);

    clock.advance(100);
    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(0, 60)); // shortens the running period
    EXPECT_EQ(fNotifier->monitoringPeriods().size(), 1u);
    EXPECT_EQ(fNotifier->monitoringPeriods().back().start, kTen);
    EXPECT_EQ(fNotifier->monitoringPeriods().back().end, kTen + 160);
    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(2, 60)); // another type starts nothing
    EXPECT_EQ(fService.analyzers, (std::vector<int32_t>{1, 0, 0}));

    clock.advance(10);
    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(0, 0)); // stop: cut at now
    EXPECT_EQ(fNotifier->monitoringPeriods().back().end, kTen + 110);
    EXPECT_EQ(fService.stops, 1);
    clock.advance(10);
    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(0, -5)); // nothing running: only stops
    EXPECT_EQ(fNotifier->monitoringPeriods().back().end, kTen + 110);
    EXPECT_EQ(fService.stops, 2);

    EXPECT_TRUE(fNotifier->recordHealthAssessmentData(0, 1e9)); // at most a week
    EXPECT_EQ(fNotifier->monitoringPeriods().size(), 2u);
    EXPECT_EQ(fNotifier->monitoringPeriods().back().end, kTen + 120 + 604800);
    EXPECT_FALSE(fNotifier->recordHealthAssessmentData(0, NAN));

    useCapabilities(uint64_t(1) << 35); // no sensor recorder
    EXPECT_FALSE(fNotifier->recordHealthAssessmentData(0, 600));
}

TEST_F(AssessmentNotifier, AWristChangeReversedWithinAMinuteCancelsOut) {
    fNotifier->onWristState(false);
    clock.advance(120);
    fNotifier->onWristState(true);
    clock.advance(100);
    const auto before = fNotifier->wristStates();
    fNotifier->onWristState(false); // 10:03:40
    clock.advance(30);
    fNotifier->onWristState(true);
    ASSERT_EQ(fNotifier->wristStates().size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(fNotifier->wristStates()[i].time, before[i].time);
    fNotifier->onWristState(true); // the same state again: ignored
    EXPECT_EQ(fNotifier->wristStates().size(), before.size());
}

TEST_F(AssessmentNotifier, TheNextStretchFollowsThePeriodAndTheWrist) {
    const double start = kTen;
    fNotifier->recordHealthAssessmentData(0, 7200);
    // Off at t0 (the start), on at t1, off at t2.
    fNotifier->onWristState(false);
    clock.advance(300);
    fNotifier->onWristState(true); // t1 = start + 300
    clock.advance(1200);
    fNotifier->onWristState(false); // t2 = start + 1500
    clock.advance(3000);            // now = start + 4500
    double s = start, e = 0;
    EXPECT_TRUE(fNotifier->getNextValidPeriod(s, e, 3600));
    EXPECT_EQ(s, start + 300);
    EXPECT_EQ(e, start + 1500);
    // From t2 on the watch is off the wrist: nothing to analyse, processed up to now - 60.
    s = start + 1500;
    EXPECT_FALSE(fNotifier->getNextValidPeriod(s, e, 3600));
    EXPECT_EQ(e, start + 4500 - 60);
}

TEST_F(AssessmentNotifier, StretchCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<double, bool>> wrist; // offsets from the start
        double now;                                 // offset
        double maxLength;
        bool valid;
        double start, end;
    };
    const Case cases[] = {
        {"no wrist entries", {}, 600, 3600, true, 0, 540},
        {"capped by maxLength", {}, 5000, 3600, true, 0, 3600},
        {"on without an earlier off", {{300, true}, {1500, false}}, 4500, 3600, true, 0, 1500},
        {"off since before the start", {{-10, false}}, 600, 3600, false, 0, 540},
        {"on again before now - 60", {{-10, false}, {200, true}}, 600, 3600, true, 200, 540},
        {"period over", {}, 7300, 3600, true, 0, 3600},
    };
    for (const Case& c : cases) {
        fNotifier = std::make_shared<QJHealthAssessmentNotifier>(fUniverse, &fService);
        // The entries as logged at their times (more than a minute apart), then the period from 10:00.
        for (const auto& [offset, on] : c.wrist) {
            clock.setAbsoluteTime(kTen + offset);
            fNotifier->onWristState(on);
        }
        clock.setAbsoluteTime(kTen);
        fNotifier->recordHealthAssessmentData(0, 7200);
        clock.setAbsoluteTime(kTen + c.now);
        double s = kTen, e = 0;
        EXPECT_EQ(fNotifier->getNextValidPeriod(s, e, c.maxLength), c.valid) << c.name;
        EXPECT_EQ(e, kTen + c.end) << c.name;
        if (c.valid) {
            EXPECT_EQ(s, kTen + c.start) << c.name;
        }
    }
    // No period at all: processed up to now.
    fNotifier = std::make_shared<QJHealthAssessmentNotifier>(fUniverse, &fService);
    double s = kTen, e = 0;
    EXPECT_FALSE(fNotifier->getNextValidPeriod(s, e, 3600));
    EXPECT_EQ(e, PVAbsoluteTimeGetCurrent());
}

TEST_F(AssessmentNotifier, MinutesOfDyskinesiaResults) {
    fService.start = kTen;
    fService.expiration = kTen + 3600;
    fNotifier->setup();
    ASSERT_TRUE(fNotifier->history());
    clock.advance(600);
    // 10:00: 18 results, dropped. 10:01: 19 results, stored as fractions.
    for (int i = 0; i < 18; ++i)
        fNotifier->resultReady(dyskinesia(kTen + i * 2.56, 0, 0), QJHealthAssessment_Types::kDyskinesia);
    const int32_t tremorScores[] = {3, 1, 2, 4, 0, -1, -2};
    for (int i = 0; i < 19; ++i) {
        const int32_t tremor = i < 7 ? tremorScores[i] : -1;
        const int32_t score = i >= 7 && i < 12 ? 1 : 0; // "score" 1 counts only without a tremor class
        fNotifier->resultReady(dyskinesia(kTen + 60 + i * 2.56, i == 0 ? 1 : score, tremor),
                               QJHealthAssessment_Types::kDyskinesia);
    }
    EXPECT_TRUE(fNotifier->getParkinsonsResults(kTen - 600, kTen + 600).empty());
    EXPECT_TRUE(fService.processed.empty());
    fNotifier->resultReady(dyskinesia(kTen + 120, 0, 0), QJHealthAssessment_Types::kDyskinesia);
    const auto stored = fNotifier->getParkinsonsResults(kTen, kTen + 600);
    ASSERT_EQ(stored.size(), 1u);
    const ParkinsonsResult& r = stored[0];
    EXPECT_EQ(r.startTime, kTen + 60);
    EXPECT_EQ(r.endTime, kTen + 120);
    EXPECT_FLOAT_EQ(r.percentTremorModerate, 1.0f / 19); // "score" 1 with "tremorScore" 3
    EXPECT_FLOAT_EQ(r.percentTremorSlight, 1.0f / 19);
    EXPECT_FLOAT_EQ(r.percentTremorMild, 1.0f / 19);
    EXPECT_FLOAT_EQ(r.percentTremorStrong, 1.0f / 19);
    EXPECT_FLOAT_EQ(r.percentTremorAbsent, 1.0f / 19);
    EXPECT_FLOAT_EQ(r.percentDyskinesiaLikely, 5.0f / 19);
    EXPECT_FLOAT_EQ(r.percentNoObservation, 9.0f / 19);
    EXPECT_NEAR(r.percentNoObservation + r.percentDyskinesiaLikely + r.percentTremorAbsent +
                    r.percentTremorSlight + r.percentTremorMild + r.percentTremorModerate +
                    r.percentTremorStrong,
                1.0, 1e-6);
    EXPECT_EQ(fService.processed, (std::vector<double>{kTen + 120}));
    // A malformed result changes nothing.
    fNotifier->resultReady(PVDictionary::create({}), QJHealthAssessment_Types::kDyskinesia);
}

TEST_F(AssessmentNotifier, TheQueryBoundsAndTheTremorRepost) {
    fService.start = kTen;
    fService.expiration = kTen + 3600;
    fNotifier->setup();
    clock.advance(3600);
    for (double start : {kTen - 120, kTen - 60, kTen, kTen + 240, kTen + 300}) {
        ParkinsonsResult r;
        r.startTime = start;
        r.endTime = start + 60;
        r.percentTremorAbsent = 1;
        fNotifier->history()->addSuspectRecord(r);
    }
    // 10:00:30 to 10:05:00 selects starts in (09:59:59, 10:04:59].
    std::vector<double> starts;
    for (const auto& r : fNotifier->getParkinsonsResults(kTen + 30, kTen + 300))
        starts.push_back(r.startTime);
    EXPECT_EQ(starts, (std::vector<double>{kTen, kTen + 240}));

    std::vector<double> heard;
    auto& center = QJLocalNotificationCenter::defaultCenter();
    center.addObserver(this, kQJHealthAssessmentTremorAvailableNotification,
                       [&](const std::string&, const void* sender, const PVDictionaryRef& info) {
                           EXPECT_EQ(sender, &fService);
                           double t = 0;
                           info->valueForKeyAs<PVNumber>("time")->getDouble(t);
                           heard.push_back(t);
                       });
    fNotifier->resultReady(PVDictionary::create({{"time", PVNumber::createDouble(kTen + 5)}}),
                           QJHealthAssessment_Types::kTremor);
    center.removeObserver(this);
    EXPECT_EQ(heard, (std::vector<double>{kTen + 5}));

    // Aggregation wanted until a week after the expiration.
    EXPECT_TRUE(fNotifier->aggregateRecords());
    clock.setAbsoluteTime(kTen + 3600 + 604800);
    EXPECT_FALSE(fNotifier->aggregateRecords());
}

// The service's lines and its detectors' go to the legacy log file as well, at its status level.
TEST_F(AssessmentNotifier, ItsLinesAndTheDetectorsReachTheLegacyLog) {
    // The capture stands in for the legacy log behind the common gate: a real log configured and torn down
    // in one process does not come back for a repetition of the test.
    QJLegacyLineCapture legacy;
    fNotifier->recordHealthAssessmentData(0, 600);
    fNotifier->onWristState(false);
    JXTremorDetection tremor;
    tremor.feedAccelSample({0, 0, 1}, 3000.0);
    tremor.feedAccelSample({0, 0, 1}, 3002.0);
    JXChoreaDetection chorea;
    chorea.feedAccelSample({0, 0, 1}, 4000.0);
    chorea.feedAccelSample({0, 0, 1}, 4003.0);
    for (const char* line : {"Add new monitoring period", "Watch wrist state updated,onwrist,0",
                             "Resetting detector, 2.0 seconds without an accel sample",
                             "Resetting detector, 3.0 seconds without an accel sample"})
        EXPECT_EQ(legacy.levelOf(line), 2) << line;
}

// The wrist states come from the watch-orientation service the set-up registers with (its notification 1,
// state 1 on the wrist, any other off): the monitor's changes reach the wrist queue.
TEST_F(AssessmentNotifier, TheWristStatesComeFromTheWatchOrientationService) {
    pvsim::OnWrist::reset();
    QJWatchOrientationSettingsNotifierAdapter::registerServiceClass();
    auto wrist = [](int32_t state) {
        PVOnWristState s;
        s.onWristState = s.sensorOnWristState = state;
        pvsim::OnWrist::setState(s);
        pvtest::drain();
    };
    QJLegacyLineCapture legacy;
    fNotifier->setup();
    pvtest::drain();
    clock.advance(120);
    wrist(0); // off the wrist: the service's state 2, logged as it came
    EXPECT_EQ(legacy.levelOf("Watch wrist state updated,onwrist,2"), 2);
    ASSERT_FALSE(fNotifier->wristStates().empty());
    EXPECT_FALSE(fNotifier->wristStates().back().onWrist);
    EXPECT_EQ(fNotifier->wristStates().back().time, kTen + 120);
    clock.advance(120);
    wrist(1); // on the wrist
    EXPECT_TRUE(fNotifier->wristStates().back().onWrist);
    EXPECT_EQ(fNotifier->wristStates().back().time, kTen + 240);
    fNotifier->shutdown();
    fNotifier.reset();
    fUniverse->vendor()->retireAllServices();
    pvtest::drain();
    pvsim::OnWrist::reset();
}

} // namespace
