// The ski notifier on the main silo, the virtual clock and the simulated SPU: workout events of other
// types, a session with no data, low power and the ski alarm, the odometer notifications it takes, the
// simulator's wake, an alarm outside a session, and where the service is supported.
#include "Daemon/Motion/Skiing/QJSkiNotifier.h"
#include "Daemon/Motion/Skiing/QJSkiController.h"
#include "Daemon/Motion/Skiing/QJSkiNotifierAdapter.h"
#include "Daemon/Motion/Skiing/QJSkiRecorderDb.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Sqlite/Tests/QJSqliteTestSupport.h"
#include "Daemon/Motion/Utilities/Tests/QJSimulatedSPU.h"
#include "Platform/Coprocessor/PVCoprocessorSim.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Device/PVDevice.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/QJSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

namespace {

using Type = QJSkiNotifier_Type;
using Mediator = QJMotionStateMediator_Type;
namespace sim = pvsim::Coprocessor;

class SkiNotifier : public qjsqlitetest::SqliteTest {
protected:
    void SetUp() override {
        SqliteTest::SetUp();
        fSPU = std::make_unique<QJSimulatedSPU>();
        fUniverse = std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
        fNotifier = std::make_shared<QJSkiNotifier>(fUniverse, true);
        fClient = std::make_unique<Type::Notifier::Client>(
            *fNotifier,
            [](int, const int32_t& n, const Type::NotificationData& data, void* context) {
                static_cast<SkiNotifier*>(context)->fHeard.push_back({n, data});
            },
            this, fUniverse);
        fClient->registerForNotification(Type::kNotificationSkiEntry);
        fClient->registerForNotification(Type::kNotificationSkiTracking);
        pvtest::drain();
        sim::clearJournal();
    }
    void TearDown() override {
        fClient.reset();
        fNotifier.reset();
        pvtest::drain();
        fSPU.reset();
        SqliteTest::TearDown();
    }
    void workout(int32_t eventType, int32_t workoutType = Mediator::kWorkoutSkiing) {
        Mediator::NotificationData data;
        data.workoutEvent.sessionId.fill(9);
        data.workoutEvent.workoutType = workoutType;
        data.workoutEvent.eventType = eventType;
        fNotifier->onMotionStateMediatorNotification(Mediator::kNotificationWorkoutEvent, data);
        pvtest::drain();
    }
    std::vector<std::vector<uint8_t>> transitions() { return sim::commandsWithId(0x1A); }
    size_t heard(int32_t n) {
        size_t count = 0;
        for (const auto& [number, data] : fHeard)
            count += number == n;
        return count;
    }
    uint8_t lastTracking() {
        for (auto it = fHeard.rbegin(); it != fHeard.rend(); ++it)
            if (it->first == Type::kNotificationSkiTracking)
                return Type::trackingState(it->second);
        return 0xFF;
    }
    size_t stored() {
        std::vector<QJSkiEntry> out;
        fNotifier->dataStore().history()->getAllRecords(out);
        return out.size();
    }
    // One elevation record (cumulative centimetres) and one odometer record now, through the given
    // notifications.
    void deliver(uint32_t up, uint32_t down, int32_t elevation = QJOdometerNotifier_Type::kNotificationElevation,
                 int32_t odometer = QJOdometerNotifier_Type::kNotificationCycling) {
        QJOdometerNotifier_Type::NotificationData data;
        data.elevation.startTime = data.odometer.startTime = PVAbsoluteTimeGetCurrent();
        data.elevation.elevationAscended = up;
        data.elevation.elevationDescended = down;
        fNotifier->onOdometerNotification(elevation, data);
        fNotifier->onOdometerNotification(odometer, data);
    }
    // A lift: climbing records 5 s apart, each followed by the notifier's tick.
    void lift() {
        for (uint32_t i = 0; i < 10; ++i) {
            clock.advance(5);
            deliver(300 * i, 0);
            fNotifier->onTimer();
        }
        pvtest::drain();
    }

    pvtest::VirtualClockScope clock;
    std::unique_ptr<QJSimulatedSPU> fSPU;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::shared_ptr<QJSkiNotifier> fNotifier;
    std::unique_ptr<Type::Notifier::Client> fClient;
    std::vector<std::pair<int32_t, Type::NotificationData>> fHeard;
};

TEST_F(SkiNotifier, OtherWorkoutTypesChangeNothing) {
    workout(Mediator::kEventStart, Mediator::kWorkoutRunning);
    EXPECT_EQ(fNotifier->controller(), nullptr);
    EXPECT_FALSE(fNotifier->hasTimer());
    workout(Mediator::kEventStop, Mediator::kWorkoutRunning);
    EXPECT_TRUE(transitions().empty());
    EXPECT_EQ(stored(), 0u);
    EXPECT_TRUE(fHeard.empty());
}

TEST_F(SkiNotifier, ASessionWithNoData) {
    workout(Mediator::kEventStart);
    ASSERT_NE(fNotifier->controller(), nullptr);
    EXPECT_TRUE(fNotifier->hasTimer());
    EXPECT_TRUE(fNotifier->odometerRegistered());
    EXPECT_EQ(heard(Type::kNotificationSkiEntry), 1u) << "the first entry";
    workout(Mediator::kEventStop);
    EXPECT_EQ(fNotifier->controller(), nullptr);
    EXPECT_FALSE(fNotifier->hasTimer());
    EXPECT_FALSE(fNotifier->odometerRegistered());
    EXPECT_EQ(stored(), 1u);
    EXPECT_EQ(heard(Type::kNotificationSkiEntry), 1u) << "no run entry";
    EXPECT_EQ(heard(Type::kNotificationSkiTracking), 0u);
    EXPECT_EQ(transitions(), (std::vector<std::vector<uint8_t>>{{0x1A, 5}}));
}

TEST_F(SkiNotifier, LowPowerUntilTheSkiAlarm) {
    workout(Mediator::kEventStart);
    lift();
    EXPECT_EQ(lastTracking(), 0) << "tracking off";
    EXPECT_EQ(transitions(), (std::vector<std::vector<uint8_t>>{{0x1A, 3}}));
    EXPECT_FALSE(fNotifier->hasTimer());
    EXPECT_FALSE(fNotifier->odometerRegistered());
    ASSERT_NE(fNotifier->controller(), nullptr);
    EXPECT_EQ(fNotifier->controller()->state(), QJSkiController::kLowPower);
    // The coprocessor's ski alarm, through the simulated SPU.
    sim::postReport(sim::Encoder::blank(34));
    pvtest::drain();
    EXPECT_EQ(lastTracking(), 1) << "tracking on again";
    EXPECT_TRUE(fNotifier->hasTimer());
    EXPECT_TRUE(fNotifier->odometerRegistered());
    EXPECT_EQ(fNotifier->controller()->state(), QJSkiController::kTracking);
    workout(Mediator::kEventStop);
    EXPECT_EQ(transitions().back(), (std::vector<uint8_t>{0x1A, 5}));
}

// A ski alarm while tracking (the coprocessor's, unasked) resumes the controller, whose fresh inputs hold
// nothing of the run in progress: the run ending before new records come measures its end from the records
// of its last in-run time, not from zero counts, which would store the whole cumulative counters as a run.
TEST_F(SkiNotifier, ARunInterruptedByAnAlarmWhileTrackingStoresItsOwnDescent) {
    workout(Mediator::kEventStart);
    constexpr uint32_t kBase = 2000000; // cumulative centimetres before the run
    for (uint32_t i = 0; i < 12; ++i) {
        clock.advance(5);
        QJOdometerNotifier_Type::NotificationData data;
        data.elevation.startTime = data.odometer.startTime = PVAbsoluteTimeGetCurrent();
        data.elevation.elevationDescended = kBase + 300 * i;
        data.odometer.odometer = 50000 + 10.0 * i;
        data.odometer.gpsSpeed = 10;
        fNotifier->onOdometerNotification(QJOdometerNotifier_Type::kNotificationElevation, data);
        fNotifier->onOdometerNotification(QJOdometerNotifier_Type::kNotificationCycling, data);
        fNotifier->onTimer();
    }
    pvtest::drain();
    ASSERT_NE(fNotifier->controller(), nullptr);
    ASSERT_NE(fNotifier->controller()->runStartTime(), QJSkiController::kUnset) << "a run is in progress";
    sim::postReport(sim::Encoder::blank(34));
    pvtest::drain();
    ASSERT_EQ(fNotifier->controller()->state(), QJSkiController::kTracking);
    workout(Mediator::kEventStop);
    std::vector<QJSkiEntry> entries;
    fNotifier->dataStore().history()->getAllRecords(entries);
    double descent = -1, distance = -1;
    for (const QJSkiEntry& e : entries)
        if (e.runElevationDescent > 0)
            descent = e.runElevationDescent, distance = e.runDistance;
    EXPECT_GT(descent, 0) << "the run is stored";
    EXPECT_LE(descent, 33.0) << "at most the run's 11 x 3 m";
    EXPECT_LE(distance, 200.0);
}

// The mediator registers for the tracking state at each skiing workout's start: a session that ended in
// low power (on a lift, or sitting) must not hand its "off" to the next workout, which would start paused.
TEST_F(SkiNotifier, AnEndedSessionsTrackingStateIsNotHandedToTheNextSessionsClient) {
    auto registrant = [this](std::vector<uint8_t>& heard) {
        auto client = std::make_unique<Type::Notifier::Client>(
            *fNotifier,
            [](int, const int32_t& n, const Type::NotificationData& data, void* context) {
                if (n == Type::kNotificationSkiTracking)
                    static_cast<std::vector<uint8_t>*>(context)->push_back(Type::trackingState(data));
            },
            &heard, fUniverse);
        client->registerForNotification(Type::kNotificationSkiTracking);
        pvtest::drain();
        return client;
    };
    workout(Mediator::kEventStart);
    lift();
    ASSERT_EQ(lastTracking(), 0);
    workout(Mediator::kEventStop);
    std::vector<uint8_t> afterTheSession;
    auto next = registrant(afterTheSession);
    EXPECT_TRUE(afterTheSession.empty());
    // Within a session a new registrant still hears the state at once.
    workout(Mediator::kEventStart);
    lift();
    next.reset();
    std::vector<uint8_t> duringTheSession;
    auto during = registrant(duringTheSession);
    EXPECT_EQ(duringTheSession, std::vector<uint8_t>{0});
}

TEST_F(SkiNotifier, TheOdometerNotificationsItTakes) {
    workout(Mediator::kEventStart);
    // The controller reads its inputs only on its tick: what each notification reached shows there as
    // the elevation reference (3 and 7) or not at all.
    for (int32_t ignored : {QJOdometerNotifier_Type::kNotificationCoarseElevation,
                            QJOdometerNotifier_Type::kNotificationSignificantElevation}) {
        deliver(0, 0, ignored, ignored);
        fNotifier->onTimer();
        EXPECT_TRUE(fNotifier->controller()->elevationRates().empty());
    }
    clock.advance(5);
    deliver(0, 0);
    fNotifier->onTimer();
    clock.advance(5);
    deliver(0, 500, QJOdometerNotifier_Type::kNotificationElevationSpectator,
            QJOdometerNotifier_Type::kNotificationCyclingSpectator);
    fNotifier->onTimer();
    ASSERT_EQ(fNotifier->controller()->elevationRates().size(), 1u);
    EXPECT_DOUBLE_EQ(fNotifier->controller()->elevationRates().back(), -100);
    EXPECT_NE(fNotifier->controller()->runStartTime(), QJSkiController::kUnset);
}

TEST_F(SkiNotifier, InSimulationAWakeLeavesOneTimer) {
    fNotifier->setSimulateForTesting(true);
    workout(Mediator::kEventStart);
    // The first tick goes to low power; the ski alarm wakes; 30 s later the simulator answers 2.
    fNotifier->onTimer();
    EXPECT_FALSE(fNotifier->hasTimer());
    fNotifier->wake();
    ASSERT_TRUE(fNotifier->hasTimer());
    clock.advance(30);
    fNotifier->onTimer();
    EXPECT_TRUE(fNotifier->hasTimer());
    EXPECT_EQ(lastTracking(), 1);
    // One timer: its 5.12-s ticks come once each.
    clock.advance(QJSkiNotifier::kTickInterval);
    pvtest::drain();
    EXPECT_TRUE(fNotifier->hasTimer());
    clock.advance(30);
    fNotifier->onTimer();
    pvtest::drain();
    EXPECT_EQ(stored(), 2u) << "the first entry and one fabricated run";
    EXPECT_EQ(heard(Type::kNotificationSkiEntry), 2u);
}

TEST_F(SkiNotifier, ASecondStartKeepsTheRunningSession) {
    workout(Mediator::kEventStart);
    const QJSkiController* controller = fNotifier->controller();
    ASSERT_NE(controller, nullptr);
    clock.advance(60);
    workout(Mediator::kEventStart);
    EXPECT_EQ(fNotifier->controller(), controller) << "the controller runs on";
    EXPECT_TRUE(fNotifier->hasTimer());
    EXPECT_TRUE(fNotifier->odometerRegistered());
    EXPECT_EQ(heard(Type::kNotificationSkiEntry), 2u) << "a new first entry";
    EXPECT_EQ(stored(), 2u);
    EXPECT_EQ(heard(Type::kNotificationSkiTracking), 0u);
    EXPECT_TRUE(transitions().empty());
}

TEST_F(SkiNotifier, AnAlarmWithNoSessionIsIgnored) {
    sim::postReport(sim::Encoder::blank(34));
    pvtest::drain();
    EXPECT_FALSE(fNotifier->hasTimer());
    EXPECT_FALSE(fNotifier->odometerRegistered());
    EXPECT_EQ(heard(Type::kNotificationSkiTracking), 0u);
}

TEST_F(SkiNotifier, TheTimerTicksEvery512Milliseconds) {
    workout(Mediator::kEventStart);
    EXPECT_EQ(QJSkiNotifier::kTickInterval, 5.119999885559082);
    // A lift from records delivered between the timer's own ticks.
    for (uint32_t i = 0; i < 12 && fNotifier->hasTimer(); ++i) {
        deliver(300 * i, 0);
        clock.advance(QJSkiNotifier::kTickInterval);
        pvtest::drain();
    }
    EXPECT_FALSE(fNotifier->hasTimer()) << "low power";
    EXPECT_EQ(transitions(), (std::vector<std::vector<uint8_t>>{{0x1A, 3}}));
}

class SkiSupport : public qjsqlitetest::SqliteTest {
protected:
    void TearDown() override {
        fSPU.reset();
        QJPlatformInfo::resetCachesForTesting();
        SqliteTest::TearDown();
    }
    bool supported(QJPlatformInfo::Hardware hardware, bool companion, bool skiBit) {
        fSPU.reset();
        auto answers = PVDictionary::create({{"watch-companion", PVBoolean::create(companion)}});
        if (skiBit)
            answers = PVDictionary::create({{"watch-companion", PVBoolean::create(companion)},
                                            {"ExtraMotionCapabilities", PVNumber::createSInt64(int64_t(1) << 29)}});
        PVDataRef data =
            PVPropertyListCreateData(PVDictionary::create({{"Answers", answers}}), kPVPropertyListXMLFormat_v1_0);
        root.writeFile("etc/vantaged/device.plist",
                       std::string(reinterpret_cast<const char*>(data->bytes()), data->length()));
        PVDevice::reload();
        fSPU = std::make_unique<QJSimulatedSPU>(hardware);
        return QJSkiNotifierAdapter::computeSupported();
    }
    std::unique_ptr<QJSimulatedSPU> fSPU;
};

TEST_F(SkiSupport, ThreeConditions) {
    EXPECT_TRUE(supported(65, false, true)) << "a watch with the coprocessor and the skiing bit";
    EXPECT_FALSE(supported(65, false, false)) << "without the skiing bit";
    EXPECT_FALSE(supported(65, true, true)) << "the companion";
    EXPECT_FALSE(supported(1, false, true)) << "no coprocessor";
}

} // namespace

namespace {

// With the simulator and the simulated coprocessor's own ski alarms, the notifier's cycle runs by
// itself: low power, the alarm's wake, the simulator's 2 (tracking on), then one fabricated run and
// low power again.
TEST_F(SkiNotifier, InSimulationTheCoprocessorsAlarmsKeepTheCycleGoing) {
    fNotifier->setSimulateForTesting(true);
    workout(Mediator::kEventStart);
    const size_t first = stored();
    for (int i = 0; i < 60 && stored() < first + 3; ++i) {
        clock.advance(QJSkiNotifier::kTickInterval);
        pvtest::drain();
    }
    EXPECT_EQ(stored(), first + 3) << "three fabricated runs within five minutes";
    size_t lowPower = 0;
    for (const auto& command : transitions())
        lowPower += command == std::vector<uint8_t>{0x1A, 3};
    EXPECT_GE(lowPower, 4u);
    EXPECT_GE(heard(Type::kNotificationSkiTracking), 6u);
}

} // namespace
