// The step-count notifier: its thinning rules by setting, stored entries as notification 0 (and the
// first client's replay), extended entries, pedometer events per state change, session pauses and the
// query's start moved to the oldest record, and the body metrics' push mode and height; beside the real
// motion-state mediator, its workout overrides; on a class-C history locked at start, the first
// aggregation after the unlock.
#include "Daemon/Shared/StepCount/QJStepCountNotifier.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/StrideCalibration/JXStrideCalibrator.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Daemon/Motion/Workout/QJMotionStateMediator.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJStepCountNotifierAdapter.h"
#include "External/ActivityLogger/Tests/QJActivityLoggerDouble.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <vector>

namespace {

using Type = QJStepCountNotifier_Type;

using qjtest::ActivityLoggerDouble;

TEST(StepCountNotifierRules, FollowTheSettings) {
    using S = QJStepCountNotifier::Settings;
    struct Case {
        const char* name;
        S settings;
        QJAggregationRules rules;
    };
    auto with = [](auto change) {
        S s;
        change(s);
        return s;
    };
    const Case cases[] = {
        {"defaults", S{}, {{0, 0}, {129600, 60}, {259200, 300}, {604800, DBL_MAX}}},
        {"ten times faster",
         with([](S& s) { s.emulationTimeRate = 10; }),
         {{0, 0}, {12960, 6}, {25920, 30}, {60480, DBL_MAX}}},
        {"slower than real time stays",
         with([](S& s) { s.emulationTimeRate = 0.5; }),
         {{0, 0}, {129600, 60}, {259200, 300}, {604800, DBL_MAX}}},
        {"no aggregation", with([](S& s) { s.disableAggregation = true; }), {{0, 0}}},
        {"no expiration",
         with([](S& s) { s.disableExpiration = true; }),
         {{0, 0}, {129600, 60}, {259200, 300}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QJAggregationRules rules = QJStepCountNotifier::rulesFor(c.settings);
        ASSERT_EQ(rules.size(), c.rules.size());
        for (size_t i = 0; i < rules.size(); ++i) {
            EXPECT_NEAR(rules[i].age, c.rules[i].age, 1e-9);
            EXPECT_NEAR(rules[i].interval, c.rules[i].interval, 1e-9);
        }
    }
}

class StepCountNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, true, [](int32_t, bool) {});
        fNow = PVAbsoluteTimeGetCurrent();
        pvtest::drain();
    }
    void TearDown() override {
        fClients.clear();
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void listen(Type::Notification n) {
        auto client = std::make_unique<Type::Notifier::Client>(
            *fNotifier,
            [](int, const Type::Notification& number, const Type::NotificationData& data, void* context) {
                static_cast<StepCountNotifier*>(context)->fDeliveries.push_back({number, data});
            },
            this, fUniverse);
        client->registerForNotification(n);
        fClients.push_back(std::move(client));
        pvtest::drain();
    }
    void steps(std::vector<std::pair<double, uint32_t>> batch) {
        auto entries = std::make_shared<std::vector<QJStepCountEntry>>();
        for (auto [t, count] : batch) {
            QJStepCountEntry e;
            e.timestamp = e.startTime = fNow + t;
            e.count = count;
            e.firstStepTime = fNow + t - 1;
            entries->push_back(e);
        }
        fNotifier->update(entries);
        pvtest::drain();
    }
    std::vector<uint32_t> counts(Type::Notification n) const {
        std::vector<uint32_t> out;
        for (const auto& [number, data] : fDeliveries)
            if (number == n)
                out.push_back(n == Type::kNotificationStepCountEntry ? data.entry.count
                                                                     : data.extended.entry.count);
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJStepCountNotifier> fNotifier;
    std::vector<std::unique_ptr<Type::Notifier::Client>> fClients;
    std::vector<std::pair<Type::Notification, Type::NotificationData>> fDeliveries;
    double fNow = 0;
};

TEST_F(StepCountNotifier, StoredEntriesArePublishedAndReplayedToAFirstClient) {
    listen(Type::kNotificationStepCountEntry); // nothing stored yet: nothing replayed
    EXPECT_TRUE(fDeliveries.empty());
    steps({{-30, 100}, {-20, 120}}); // no client of notification 1: still stored
    EXPECT_EQ(counts(Type::kNotificationStepCountEntry), (std::vector<uint32_t>{0, 20}));
    EXPECT_TRUE(counts(Type::kNotificationExtendedStepCountUpdate).empty());
    fClients.clear();
    pvtest::drain();
    fDeliveries.clear();
    listen(Type::kNotificationStepCountEntry); // the new first client gets the last stored entry
    EXPECT_EQ(counts(Type::kNotificationStepCountEntry), (std::vector<uint32_t>{20}));
    listen(Type::kNotificationExtendedStepCountUpdate);
    steps({{-10, 130}});
    EXPECT_EQ(counts(Type::kNotificationExtendedStepCountUpdate), (std::vector<uint32_t>{130}));
    EXPECT_EQ(counts(Type::kNotificationStepCountEntry), (std::vector<uint32_t>{20, 30}));
}

TEST_F(StepCountNotifier, StoredEntriesGoToTheActivityLogger) {
    ActivityLoggerDouble::registerOnce();
    ActivityLoggerDouble::clear();
    steps({{-20, 100}, {-10, 125}});
    std::lock_guard<std::mutex> lock(ActivityLoggerDouble::mutex());
    const auto& logged = ActivityLoggerDouble::entries();
    ASSERT_EQ(logged.size(), 2u);
    double t = 0, count = 0;
    auto step = logged[1]->valueForKeyAs<PVDictionary>("stepCountData");
    ASSERT_TRUE(step);
    ASSERT_TRUE(logged[1]->valueForKeyAs<PVNumber>("timestamp")->getDouble(t));
    ASSERT_TRUE(step->valueForKeyAs<PVNumber>("count")->getDouble(count));
    EXPECT_DOUBLE_EQ(t, fNow - 10);
    EXPECT_EQ(count, 25);
    for (const char* key : {"distance", "floorsAscended", "floorsDescended", "pace"})
        EXPECT_TRUE(step->valueForKeyAs<PVNumber>(key)) << key;
}

TEST_F(StepCountNotifier, OnePedometerEventPerStateChange) {
    listen(Type::kNotificationPedometerEvent);
    for (uint8_t state : {0, 1, 1, 2, 3, 1}) {
        QJMotionCoprocessorInterface::ActivePedState s;
        s.startTime = fNow;
        s.state = state;
        fNotifier->onActivePedState(s);
    }
    pvtest::drain();
    std::vector<int32_t> types;
    for (const auto& [n, data] : fDeliveries)
        types.push_back(data.event.type);
    EXPECT_EQ(types, (std::vector<int32_t>{0, 1, 0}));
    // The last client leaves and a new one comes: the unchanged state is published again.
    fClients.clear();
    pvtest::drain();
    fDeliveries.clear();
    listen(Type::kNotificationPedometerEvent);
    QJMotionCoprocessorInterface::ActivePedState s;
    s.state = 1;
    fNotifier->onActivePedState(s);
    pvtest::drain();
    EXPECT_EQ(fDeliveries.size(), 1u);
}

TEST_F(StepCountNotifier, SessionTwelvePausesCounting) {
    listen(Type::kNotificationStepCountEntry);
    steps({{-40, 100}});
    fNotifier->onMotionOverride(12);
    steps({{-30, 150}}); // lost, not buffered
    fNotifier->onMotionOverride(12);
    EXPECT_TRUE(fNotifier->isPausedForSession());
    fNotifier->onMotionOverride(5);
    EXPECT_FALSE(fNotifier->isPausedForSession());
    steps({{-20, 160}, {-10, 170}}); // re-anchored: counting goes on from the stored total
    EXPECT_EQ(counts(Type::kNotificationStepCountEntry), (std::vector<uint32_t>{0, 0, 10}));
    std::vector<QJStepCountEntry> all;
    fNotifier->recorder()->getAllRecords(all);
    EXPECT_EQ(all.back().workoutType, 5u);
}

TEST_F(StepCountNotifier, QueryStartMovesToTheOldestRecord) {
    steps({{-40, 100}, {-20, 140}});
    double start = fNow - 100, stop = fNow - 20;
    const QJStepDistance d = fNotifier->query(start, stop);
    EXPECT_DOUBLE_EQ(start, fNow - 40);
    EXPECT_EQ(d.count, 40);
    std::vector<QJStepCountEntry> out;
    EXPECT_EQ(fNotifier->queryPedometerDataSince({}, out), QJStepCountRecorderDb::kResultDone);
    EXPECT_EQ(out.size(), 2u);
    fNotifier->reset();
    EXPECT_EQ(fNotifier->recorder()->countRecords(), 0);
}

// A reset before the first unlock: the entries held for the locked history go with it, not into the
// history at the unlock.
TEST_F(StepCountNotifier, AResetWhileLockedDropsTheEntriesHeldForTheUnlock) {
    fNotifier.reset();
    pvtest::drain();
    pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, false, [](int32_t, bool) {});
    pvtest::drain();
    steps({{-40, 100}, {-20, 140}});
    ASSERT_GT(fNotifier->recorder()->bufferedRecordCount(), 0u);
    fNotifier->reset();
    EXPECT_EQ(fNotifier->recorder()->bufferedRecordCount(), 0u);
    EXPECT_FALSE(fNotifier->recorder()->holdsInMemoryTransaction());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    EXPECT_EQ(fNotifier->recorder()->countRecords(), 0);
}

class StepCountAvailability : public qjsqlitetest::SqliteTest {};

// Right after launch a client can ask before the daemon's step-count notifier is made; on a coprocessor
// watch without capability bit 20 it would hear 104 until then.
TEST_F(StepCountAvailability, ACallerBeforeTheNotifierIsMadeWaitsForTheService) {
    QJSimulatedSPU spu(65);
    QJStepCountNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    ASSERT_FALSE(QJStepCountNotifier::isAvailable()); // no notifier yet
    EXPECT_TRUE(QJStepCountNotifier::isAvailable(vendor));
    EXPECT_TRUE(vendor->isServiceRunning(Type::kServiceName));
    EXPECT_TRUE(QJStepCountNotifier::isAvailable());
    vendor->retireAllServices();
    pvtest::drain();
}

TEST(StepCountNotifierPushMode, NeedsAWheelchairUserOnAWatchOutsideOtherSessions) {
    const struct {
        uint32_t condition;
        int32_t session;
        bool push;
    } cases[] = {{0, 26, false}, {1, 26, true}, {1, 0, true},  {1, 25, true}, {1, 14, true},
                 {1, 20, true},  {1, 21, true}, {1, 5, false}, {2, 12, false}};
    for (const auto& c : cases)
        EXPECT_EQ(QJStepCountNotifier::pushModeFor(c.condition, c.session),
                  c.push && QJPlatformInfo::isWatch())
            << c.condition << " " << c.session;
}

TEST_F(StepCountNotifier, BodyMetricsSwitchToPushesAndSetTheCadenceHeight) {
    ASSERT_TRUE(QJPlatformInfo::isWatch());
    listen(Type::kNotificationStepCountEntry);
    steps({{-50, 100}, {-40, 110}});
    QJBodyMetrics metrics;
    metrics.condition = 1; // a wheelchair user: pushes from now on, the step total stays
    metrics.heightM = 1.8f;
    fNotifier->onBodyMetrics(metrics);
    steps({{-30, 120}, {-20, 140}});
    std::vector<QJStepCountEntry> all;
    fNotifier->recorder()->getAllRecords(all);
    ASSERT_FALSE(all.empty());
    // The coprocessor's count runs on through the switch: its ten since the last sample are pushes.
    EXPECT_EQ(all.back().count, 10u);
    EXPECT_EQ(all.back().pushCount, 30u);
    auto& table = JXPedometerTableStepCadenceToStrideLength::sharedInstance();
    EXPECT_NEAR(table.strideLengthForStepCadence(3.0), 1.0529999733, 1e-9);
    // An implausible height leaves the table's; the shared table gets its default height back.
    metrics.heightM = 0;
    fNotifier->onBodyMetrics(metrics);
    EXPECT_FLOAT_EQ(table.userHeight(), 1.8f);
    metrics.heightM = 1.7f;
    fNotifier->onBodyMetrics(metrics);
    EXPECT_NEAR(table.strideLengthForStepCadence(3.0), 0.9944999814, 1e-9);
}

// The test device is a watch (without the step-counting capability bit): the notifier owns the stride
// calibrator and forwards to it.
// The stride calibrator keeps whatever height the body metrics give, in whole centimetres: a height of 0
// does not leave it at the last one.
TEST_F(StepCountNotifier, EveryBodyMetricsHeightReachesTheStrideCalibrator) {
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    const struct {
        float heightM;
        int32_t heightCM;
    } cases[] = {{1.806f, 181}, {0, 0}, {1.7f, 170}, {3.2f, 320}, {NAN, 0}, {-1, 0}, {1e20f, INT32_MAX}};
    QJBodyMetrics metrics;
    for (const auto& c : cases) {
        metrics.heightM = c.heightM;
        fNotifier->onBodyMetrics(metrics);
        EXPECT_EQ(calibrator->stats()->heightCM(), c.heightCM) << c.heightM;
    }
}

// The calorimetry service hands its kept body metrics to the notifier's client as soon as it registers,
// which may be before the stride calibrator, made once the service runs, exists: the height must still
// reach the calibrator.
TEST_F(StepCountNotifier, BodyMetricsHeardBeforeTheStrideCalibratorIsMadeReachIt) {
    fNotifier.reset();
    pvtest::drain();
    fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, true, [](int32_t, bool) {});
    ASSERT_EQ(fNotifier->strideCalibrator(), nullptr);
    QJBodyMetrics metrics{};
    metrics.heightM = 1.806f;
    fNotifier->onBodyMetrics(metrics);
    pvtest::drain();
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    EXPECT_EQ(calibrator->stats()->heightCM(), 181);
}

TEST_F(StepCountNotifier, TheStrideCalibratorAnswersTheForwardedCalls) {
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    steps({{-20, 100}, {-10, 150}});
    EXPECT_TRUE(fNotifier->copyStrideCalibrationHistory().empty());
    EXPECT_FALSE(fNotifier->isCalibrationConvergedMedianForSpeed(1.4));
    fNotifier->updateUserHeight(180);
    EXPECT_EQ(calibrator->stats()->heightCM(), 180);
}

} // namespace

namespace {

// The companion hands its workout session to the step-count service when it has no stride calibrator of
// its own; the service's calibrator must take it (and 0 ends it).
TEST_F(StepCountAvailability, TheServiceHandsTheSessionToItsStrideCalibrator) {
    QJSimulatedSPU spu(65);
    QJStepCountNotifierAdapter::registerServiceClass();
    auto vendor = QJServiceVendor::create();
    auto proxy = vendor->proxyForService<QJStepCountNotifierProtocol>(Type::kServiceName);
    ASSERT_NE(proxy, nullptr);
    auto adapter =
        std::dynamic_pointer_cast<QJStepCountNotifierAdapter>(vendor->getServiceWithName(Type::kServiceName));
    ASSERT_NE(adapter, nullptr);
    pvtest::drain();
    auto session = [&] {
        int32_t out = -1;
        QJStepCountNotifierAdapter::getSilo()->sync([&] {
            if (JXStrideCalibrator* calibrator = adapter->adaptee()->strideCalibrator())
                out = calibrator->currentSession();
        });
        return out;
    };
    ASSERT_EQ(session(), 0);
    proxy->strideCalibratorSetSession(52);
    pvtest::drain();
    EXPECT_EQ(session(), 52);
    proxy->strideCalibratorSetSession(0);
    pvtest::drain();
    EXPECT_EQ(session(), 0);
    proxy.reset();
    adapter.reset();
    vendor->retireAllServices();
    pvtest::drain();
}

} // namespace

namespace {

// The notifier beside the real motion-state mediator, which the vendor starts on its own silo when the
// notifier's client registers; the mediator publishes the override of each workout event its predictor
// reports.
class StepCountNotifierWithMediator : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        QJMotionStateMediatorAdapter::registerServiceClass();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, true, [this](int32_t n, bool on) {
            fOdometerRegistrations.push_back({n, on});
        });
        pvtest::drain();
        fMediator = std::dynamic_pointer_cast<QJMotionStateMediatorAdapter>(
            fUniverse->vendor()->getServiceWithName(QJMotionStateMediator_Type::kServiceName));
        fNow = PVAbsoluteTimeGetCurrent();
    }
    void TearDown() override {
        fNotifier.reset();
        fMediator.reset();
        fUniverse->vendor()->retireAllServices();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void workout(int32_t eventType, int32_t workoutType) {
        QJMotionStateMediatorAdapter::getSilo()->sync([&] {
            QJWorkoutPredictor_Type::NotificationData d;
            d.workoutEvent.eventType = eventType;
            d.workoutEvent.workoutType = workoutType;
            d.workoutEvent.eventTime = PVAbsoluteTimeGetCurrent();
            fMediator->adaptee()->onWorkoutPredictorUpdate(QJWorkoutPredictor_Type::kNotificationWorkoutEvent,
                                                           d);
        });
        pvtest::drain();
    }
    void steps(double t, uint32_t count) {
        auto batch = std::make_shared<std::vector<QJStepCountEntry>>(1);
        QJStepCountEntry& e = batch->front();
        e.timestamp = e.startTime = fNow + t;
        e.firstStepTime = fNow + t - 1;
        e.count = count;
        fNotifier->update(batch);
        pvtest::drain();
    }
    // The notifier's stride calibrator, which on a watch keeps session metrics (null, with a failure,
    // without them).
    JXStrideCalibrator* watchCalibrator() {
        JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
        if (calibrator && calibrator->stats())
            return calibrator;
        ADD_FAILURE() << "a watch's stride calibrator keeps session metrics";
        return nullptr;
    }
    // The stored records as (count, activity type).
    std::vector<std::pair<uint32_t, uint32_t>> stored() {
        std::vector<QJStepCountEntry> all;
        fNotifier->recorder()->getAllRecords(all);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& e : all)
            out.push_back({e.count, e.workoutType});
        return out;
    }

    // A device that counts steps itself (the calibrator keeps its step window), with a notifier made
    // anew for it and enabled; the profile and the platform caches are restored at its end.
    struct StepCountingDevice {
        explicit StepCountingDevice(StepCountNotifierWithMediator& test) : fTest(test) {
            fTest.fNotifier.reset();
            pvtest::drain();
            pvtest::writeDeviceProfile(
                fTest.root,
                PVDictionary::create(
                    {{"Answers", PVDictionary::create({
                                     {"ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(1) << 20)},
                                 })}}));
            QJPlatformInfo::resetCachesForTesting(fHardware);
            fTest.fNotifier =
                std::make_shared<QJStepCountNotifier>(fTest.fUniverse, true, [](int32_t, bool) {});
            pvtest::drain();
            fTest.fNotifier->setEnabled(true);
        }
        ~StepCountingDevice() {
            pvtest::writeDeviceProfile(fTest.root, PVDictionary::create({}));
            QJPlatformInfo::resetCachesForTesting(fHardware);
        }
        StepCountNotifierWithMediator& fTest;
        const QJPlatformInfo::Hardware fHardware = QJPlatformInfo::getHardware();
    };

    pvtest::VirtualClockScope clock;
    QJSimulatedSPU fSPU; // the mediator's service runs where there is a coprocessor
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJStepCountNotifier> fNotifier;
    std::shared_ptr<QJMotionStateMediatorAdapter> fMediator;
    // The odometer notifications the notifier's "PedestrianOdometer" input asks for (on) or lets go.
    std::vector<std::pair<int32_t, bool>> fOdometerRegistrations;
    double fNow = 0;
};

TEST_F(StepCountNotifierWithMediator, AWorkoutOfSessionTwelvePausesCountingUntilItEnds) {
    using M = QJMotionStateMediator_Type;
    ASSERT_NE(fMediator, nullptr);
    steps(-60, 100);
    workout(M::kEventStart, QJStepCountNotifier::kPausedSession);
    EXPECT_TRUE(fNotifier->isPausedForSession());
    steps(-50, 150); // lost
    workout(M::kEventStop, QJStepCountNotifier::kPausedSession);
    EXPECT_FALSE(fNotifier->isPausedForSession());
    steps(-40, 160);
    steps(-30, 170);
    workout(M::kEventStart, M::kWorkoutOther);
    steps(-20, 190); // a new activity type counts on
    EXPECT_EQ(fNotifier->overrideActivityType(), M::kWorkoutOther);
    const auto records = stored();
    std::vector<uint32_t> counts;
    for (const auto& [count, type] : records)
        counts.push_back(count);
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 0, 10, 30}));
    EXPECT_EQ(records.back().second, uint32_t(M::kWorkoutOther));
}

// The stride calibrator's own mediator client (its daemon connections) takes each workout's session type
// from the real mediator's override, and the end of the workout ends its session.
TEST_F(StepCountNotifierWithMediator, AWorkoutsSessionReachesTheStrideCalibrator) {
    using M = QJMotionStateMediator_Type;
    ASSERT_NE(fMediator, nullptr);
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    EXPECT_EQ(calibrator->currentSession(), 0);
    workout(M::kEventStart, 17);
    EXPECT_EQ(calibrator->currentSession(), 17);
    workout(M::kEventStop, 17);
    EXPECT_EQ(calibrator->currentSession(), 0);
}

// The end of a workout (an override of session type 0) records the activity type 0 from then on.
TEST_F(StepCountNotifierWithMediator, AWorkoutsEndRecordsActivityTypeZero) {
    using M = QJMotionStateMediator_Type;
    ASSERT_NE(fMediator, nullptr);
    workout(M::kEventStart, M::kWorkoutOther);
    steps(-30, 100);
    workout(M::kEventStop, M::kWorkoutOther);
    EXPECT_EQ(fNotifier->overrideActivityType(), 0);
    steps(-20, 110);
    steps(-10, 125);
    EXPECT_EQ(stored(), (std::vector<std::pair<uint32_t, uint32_t>>{
                            {0, uint32_t(M::kWorkoutOther)}, {10, 0}, {25, 0}}));
}

// The coprocessor's script of a walk, a step count every epoch (2.56 s), with a swim and then a skiing
// workout in it: each start and end of a workout changes the activity type the history records, and the
// step counts of the samples around them are stored all the same, so the history ends with every step the
// coprocessor counted after its first report.
TEST_F(StepCountNotifierWithMediator, AWorkoutsStartAndEndLoseNoStepTheCoprocessorCounted) {
    using M = QJMotionStateMediator_Type;
    ASSERT_NE(fMediator, nullptr);
    // The hub hands its step counts to the last notifier enabled: this one, not a service the mediator's
    // workout sources may have had the vendor make (when another test registered the service's class).
    fNotifier->setEnabled(true);
    constexpr int kReports = 40;
    constexpr uint32_t kFirstSteps = 100, kStepsPerReport = 5;
    std::string script = "0.1 timesync first=123456789 second=987654321\n";
    for (int i = 0; i < kReports; ++i)
        script += std::to_string(1 + 2.56 * i) +
                  " stepcount steps=" + std::to_string(kFirstSteps + kStepsPerReport * i) + " stride=72\n";
    ASSERT_TRUE(pvsim::Coprocessor::playScript(root.writeFile("walk.txt", script)));
    auto walk = [&](int reports) {
        for (int i = 0; i < reports; ++i) {
            clock.advance(2.56);
            pvtest::drain();
        }
    };
    walk(8);
    workout(M::kEventStart, M::kWorkoutSwimming);
    walk(8);
    workout(M::kEventStop, M::kWorkoutSwimming);
    walk(8);
    workout(M::kEventStart, M::kWorkoutSkiing);
    walk(8);
    workout(M::kEventStop, M::kWorkoutSkiing);
    walk(10);
    const auto records = stored();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().first, kStepsPerReport * (kReports - 1));
    std::vector<uint32_t> types;
    for (const auto& [count, type] : records)
        if (types.empty() || types.back() != type)
            types.push_back(type);
    EXPECT_EQ(types,
              (std::vector<uint32_t>{QJStepCountRecorderDb::kDefaultActivityType,
                                     uint32_t(M::kWorkoutSwimming), 0, uint32_t(M::kWorkoutSkiing), 0}));
}

// The coprocessor stamps a step count with its arrival on the monotonic clock and with the wall time:
// the stride calibrator's window of the last 130 s holds the totals of a walk the coprocessor reported,
// so the steps in it are those of the reports within it.
TEST_F(StepCountNotifierWithMediator, TheStrideCalibratorsStepWindowHoldsTheCoprocessorsWalk) {
    const StepCountingDevice device(*this);
    ASSERT_TRUE(QJPlatformInfo::motionCaps().stepCounting());
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    ASSERT_NE(calibrator->stepsBuffer(), nullptr);
    constexpr int kReports = 80;
    std::string script = "0.1 timesync first=123456789 second=987654321\n";
    for (int i = 0; i < kReports; ++i)
        script +=
            std::to_string(1 + 2.56 * i) + " stepcount steps=" + std::to_string(100 + 5 * i) + " stride=72\n";
    ASSERT_TRUE(pvsim::Coprocessor::playScript(root.writeFile("walk.txt", script)));
    for (int i = 0; i < 20; ++i) {
        clock.advance(2.56);
        pvtest::drain();
    }
    const uint32_t early = calibrator->stepsBuffer()->stepsInWindow();
    EXPECT_GE(early, 90u) << "some 20 reports of 5 steps each, all within the window";
    EXPECT_LE(early, 100u);
    for (int i = 0; i < 50; ++i) {
        clock.advance(2.56);
        pvtest::drain();
    }
    // 130 s hold about 51 reports: the older ones have left the window.
    const uint32_t late = calibrator->stepsBuffer()->stepsInWindow();
    EXPECT_GE(late, 245u);
    EXPECT_LE(late, 260u);
}

// A track ends on the location clock; the coprocessor's step counts that age it carry their wall time
// beside their monotonic arrival. A minute after its end the track is evaluated at the next step count,
// one that ended 10 s ago waits for a later one.
TEST_F(StepCountNotifierWithMediator, TheStrideCalibratorEvaluatesATrackAMinuteAfterItsEnd) {
    const StepCountingDevice device(*this);
    JXStrideCalibrator* calibrator = fNotifier->strideCalibrator();
    ASSERT_NE(calibrator, nullptr);
    const double now = PVAbsoluteTimeGetCurrent();
    CalibrationTrack old, recent;
    old.start = now - 300;
    old.stop = now - 100;
    recent.start = now - 200;
    recent.stop = now - 10;
    calibrator->fsmDidYieldTrack(old);
    calibrator->fsmDidYieldTrack(recent);
    ASSERT_EQ(calibrator->pendingTracks().size(), 2u);
    ASSERT_TRUE(pvsim::Coprocessor::playScript(root.writeFile(
        "steps.txt", "0.1 timesync first=123456789 second=987654321\n1 stepcount steps=100 stride=72\n")));
    pvtest::LogCapture log;
    clock.advance(2);
    pvtest::drain();
    EXPECT_TRUE(log.contains("CalData, ")) << "the older track was evaluated";
    ASSERT_EQ(calibrator->pendingTracks().size(), 1u);
    EXPECT_EQ(calibrator->pendingTracks().front().track().stop, recent.stop);
}

// The calibrator's session metrics query the step history on the wall clock over the workout, from the
// times of the mediator's own overrides: with a motion state of the coprocessor before, and with none.
TEST_F(StepCountNotifierWithMediator, TheStrideCalibratorsSessionMetricsSpanTheWorkoutOnTheWallClock) {
    using M = QJMotionStateMediator_Type;
    JXStrideCalibrator* calibrator = watchCalibrator();
    ASSERT_NE(calibrator, nullptr);
    const QJStrideCalibrationSessionMetrics& metrics = calibrator->stats()->sessionMetrics();

    workout(M::kEventStart, M::kWorkoutWalking); // no motion state yet
    EXPECT_NEAR(metrics.startTime, PVAbsoluteTimeGetCurrent(), 1);
    workout(M::kEventStop, M::kWorkoutWalking);
    EXPECT_NEAR(metrics.endTime, PVAbsoluteTimeGetCurrent(), 1);

    ASSERT_TRUE(pvsim::Coprocessor::playScript(root.writeFile(
        "walk.txt", "0.1 timesync first=123456789 second=987654321\n1 motionstate type=16 confidence=2\n")));
    clock.advance(2);
    pvtest::drain();
    clock.advance(30);
    const double start = PVAbsoluteTimeGetCurrent();
    workout(M::kEventStart, M::kWorkoutWalking);
    EXPECT_NEAR(metrics.startTime, start - 31, 2) << "the latest motion state's wall time";
}

// The mediator publishes an override's end for a stop and again for a later update without a workout
// type: the session's summary (the record the fitness collector is handed) is the one its first end made.
TEST_F(StepCountNotifierWithMediator, AWorkoutsMetricsEndOnceThoughTheOverrideEndsTwice) {
    using M = QJMotionStateMediator_Type;
    JXStrideCalibrator* calibrator = watchCalibrator();
    ASSERT_NE(calibrator, nullptr);
    const QJStrideCalibrationSessionMetrics& metrics = calibrator->stats()->sessionMetrics();

    workout(M::kEventStart, M::kWorkoutWalking);
    calibrator->stats()->mtxLogDistance(100, JXStrideCalibrationStats::kSpeed, "SpeedOutOfBounds");
    calibrator->stats()->mtxLogDistance(40, JXStrideCalibrationStats::kPedometer, "GainOutOfBounds");
    clock.advance(600);
    workout(M::kEventStop, M::kWorkoutWalking);
    const QJStrideCalibrationSessionMetrics first = metrics;
    EXPECT_DOUBLE_EQ(first.pedometer, 140);

    clock.advance(60);
    workout(M::kEventUpdate, M::kWorkoutUnknown);
    EXPECT_DOUBLE_EQ(metrics.pedometer, 140) << "the speed credit folded in once";
    EXPECT_DOUBLE_EQ(metrics.other, first.other);
    EXPECT_DOUBLE_EQ(metrics.endTime, first.endTime);
}

// The mediator publishes the override again for each update of a running workout (a retracted stop
// alert is one): the session's metrics keep what the workout gathered and the start it began with.
TEST_F(StepCountNotifierWithMediator, AnUpdateOfTheRunningWorkoutKeepsItsSessionMetrics) {
    using M = QJMotionStateMediator_Type;
    JXStrideCalibrator* calibrator = watchCalibrator();
    ASSERT_NE(calibrator, nullptr);
    const QJStrideCalibrationSessionMetrics& metrics = calibrator->stats()->sessionMetrics();

    workout(M::kEventStart, M::kWorkoutWalking);
    const double start = metrics.startTime;
    calibrator->stats()->mtxLogDistance(100, JXStrideCalibrationStats::kGps, "GPS");
    clock.advance(600);
    workout(M::kEventUpdate, M::kWorkoutWalking);
    EXPECT_EQ(calibrator->currentSession(), M::kWorkoutWalking);
    EXPECT_DOUBLE_EQ(metrics.gps, 100) << "the workout's distance so far";
    EXPECT_DOUBLE_EQ(metrics.startTime, start);

    // Another kind of workout is a session of its own.
    workout(M::kEventUpdate, M::kWorkoutRunning);
    EXPECT_EQ(calibrator->currentSession(), M::kWorkoutRunning);
    EXPECT_DOUBLE_EQ(metrics.gps, 0);
    EXPECT_EQ(metrics.session, M::kWorkoutRunning);
}

// The fusion takes an outdoor walking workout for a pedestrian session, which keeps the GNSS odometer
// ("Cycling", notification 2) running while steps come.
TEST_F(StepCountNotifierWithMediator, AWalkingWorkoutKeepsTheOdometerRunning) {
    using M = QJMotionStateMediator_Type;
    ASSERT_NE(fMediator, nullptr);
    const std::pair<int32_t, bool> odometerOn{QJOdometerNotifier_Type::kNotificationCycling, true};
    auto odometerAskedFor = [&] {
        return std::count(fOdometerRegistrations.begin(), fOdometerRegistrations.end(), odometerOn);
    };
    steps(-40, 100);
    EXPECT_EQ(odometerAskedFor(), 0);
    workout(M::kEventStart, M::kWorkoutWalking);
    steps(-30, 110);
    EXPECT_EQ(odometerAskedFor(), 1);
}

// The history in the class-C database, with a row past its seven days stored while the device was
// unlocked; the device then starts locked.
class StepCountNotifierLockedAtStart : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fNow = PVAbsoluteTimeGetCurrent();
        {
            QJStepCountRecorderDb history(false);
            ASSERT_TRUE(history.isDatabaseAccessible());
            history.getDatabase()->executeSql(
                ("INSERT INTO StepCountHistory (startTime, timestamp, count) VALUES (" +
                 std::to_string(fNow - 8 * 86400) + ", 0, 42)")
                    .c_str());
            ASSERT_EQ(history.countRecords(), 1);
        }
        pvsim::KeyBag::setBootState(PVKeyBag::kLockStateLocked, false);
    }
    void TearDown() override {
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    std::vector<double> storedAges() {
        std::vector<QJStepCountEntry> all;
        fNotifier->recorder()->getAllRecords(all);
        std::vector<double> out;
        for (const auto& e : all)
            out.push_back(std::round(fNow - e.startTime));
        return out;
    }

    pvtest::VirtualClockScope clock;
    std::shared_ptr<QJIntersiloUniverse> fUniverse =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    std::shared_ptr<QJStepCountNotifier> fNotifier;
    double fNow = 0;
};

// The aggregate timer's first firing finds the history locked and aggregates nothing; the first record
// stored after the unlock runs the aggregation, which expires the old row the same day.
TEST_F(StepCountNotifierLockedAtStart, TheFirstAggregationWaitsForTheUnlock) {
    pvtest::LogCapture log;
    fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, false, [](int32_t, bool) {});
    pvtest::drain();
    ASSERT_EQ(log.count("Aggregating records due to timer!"), 1u);
    EXPECT_FALSE(fNotifier->recorder()->isDatabaseAccessible());
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    pvtest::drain();
    ASSERT_TRUE(fNotifier->recorder()->isDatabaseAccessible());
    EXPECT_EQ(storedAges(), (std::vector<double>{8 * 86400}));
    auto batch = std::make_shared<std::vector<QJStepCountEntry>>(1);
    QJStepCountEntry& e = batch->front();
    e.timestamp = e.startTime = fNow - 10;
    e.firstStepTime = fNow - 11;
    e.count = 500;
    fNotifier->update(batch);
    pvtest::drain();
    EXPECT_EQ(storedAges(), (std::vector<double>{10}));
    EXPECT_TRUE(fNotifier->aggregator().hasAggregated());
}

} // namespace

namespace {

// The active-pedestrian state as the simulated coprocessor reports it: the hub publishes each report on
// its streams 7 and 9, and the notifier publishes a pedometer event per change.
class StepCountNotifierOnTheCoprocessor : public qjsqlitetest::SqliteTest {
public:
    std::vector<int32_t> fTypes;

protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJStepCountNotifier>(fUniverse, true, [](int32_t, bool) {});
        pvtest::drain();
    }
    void TearDown() override {
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        SqliteTest::TearDown();
    }
    void report(uint8_t state) {
        pvsim::Coprocessor::Bytes b = pvsim::Coprocessor::Encoder::blank(28);
        b[1] = state;
        pvsim::Coprocessor::postReport(b);
        pvtest::drain();
    }

    pvtest::VirtualClockScope clock;
    QJSimulatedSPU fSPU;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJStepCountNotifier> fNotifier;
    std::unique_ptr<Type::Notifier::Client> fClient;
};

TEST_F(StepCountNotifierOnTheCoprocessor, TheCoprocessorsActivePedestrianStateBecomesPedometerEvents) {
    fClient = std::make_unique<Type::Notifier::Client>(
        *fNotifier,
        [](int, const Type::Notification& n, const Type::NotificationData& data, void* context) {
            if (n == Type::kNotificationPedometerEvent)
                static_cast<StepCountNotifierOnTheCoprocessor*>(context)->fTypes.push_back(data.event.type);
        },
        this, fUniverse);
    fClient->registerForNotification(Type::kNotificationPedometerEvent);
    pvtest::drain();
    for (uint8_t state : {0, 1, 1, 2, 3, 1})
        report(state);
    EXPECT_EQ(fTypes, (std::vector<int32_t>{0, 1, 0}));
}

} // namespace
