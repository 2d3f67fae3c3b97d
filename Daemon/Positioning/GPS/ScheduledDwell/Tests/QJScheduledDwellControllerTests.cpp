// The scheduled-dwell controller on its own silo with the virtual clock, its inputs handed to the
// handlers directly: creation by settings and hardware, the states, sample gaps, the gait model, the
// repeat of commands and the workout and body-metrics vetoes.
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusAdapter.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVSystemPower.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using C = QJScheduledDwellController;

// Fixture that builds one controller on an isolated universe, so that the inputs come from the
// tests through the public handlers. The commands the controller sends are collected in order;
// gtest makes a new fixture object per test, so the list starts empty.
class ScheduledDwellTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.scheduled.dwell");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::unique_ptr<C> controller;
    std::vector<QJScheduledDwellCommand> commands;
    // Stamp of the next accelerometer sample, in seconds. It is separate from the virtual clock:
    // gait() moves both by one second per batch, while the gap test moves this one alone.
    double sampleTime = 100;

    void SetUp() override {
        onSilo([&] {
            controller = std::make_unique<C>(
                universe, [this](const QJScheduledDwellCommand& c) { commands.push_back(c); });
        });
    }
    void TearDown() override {
        // The controller is destroyed on its silo while silo and universe still exist. Settings
        // and the hardware cache outlive the fixture, so they are put back here or a later test
        // would see them.
        onSilo([&] { controller.reset(); });
        QJDaemonSettings::instance()->remove("GpsEnableScheduledDwell");
        QJDaemonSettings::instance()->remove("GpsEnableScheduledDwellForTesting");
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        // Runs f synchronously on the silo, then drains, so that work f has queued is done before
        // the caller checks a result.
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void walk(QJMotionActivity::Confidence confidence = QJMotionActivity::kConfidenceHigh) {
        QJMotionActivity walking;
        walking.type = QJMotionActivity::kTypeWalking;
        walking.confidence = confidence;
        walking.timestamp = clock.absoluteTime();
        onSilo([&] {
            controller->HandleMotionStateNotification(0, QJMotionState_Type::kNotificationContext, walking);
        });
    }
    // Seconds of a gait at f Hz (f 0: a still wrist) in batches of 100, one virtual second each.
    void gait(double f, double seconds) {
        for (int b = 0; b < int(seconds); ++b) {
            std::vector<QJAccelerometer::Sample> batch(100);
            for (auto& s : batch) {
                s.timestamp = sampleTime;
                // A sine of 0.2 around 1, so z runs between 0.8 and 1.2. The phase comes from
                // sampleTime, which goes on across batches and calls, so two batches join without
                // a jump that would disturb the period.
                const double g = 1.0 + (f > 0 ? 0.2 * std::sin(2 * M_PI * f * sampleTime) : 0.0);
                s.acceleration.z = float(g);
                sampleTime += 0.01;
            }
            onSilo([&] { controller->HandleAccelerometerNotification(batch.data(), batch.size()); });
            // The clock moves after the batch is handled: the first batch is seen at the start
            // time and the twentieth 19 s later.
            clock.advance(1);
        }
    }
    void enable() {
        onSilo([&] { controller->EnableScheduledDwell(); });
    }
};

// A setting counts only together with its own hardware: GpsEnableScheduledDwell makes a controller
// on 80 but not on 52, where the testing key does.
TEST_F(ScheduledDwellTest, SettingsAndHardwareDecideWhetherThereIsOne) {
    struct Case {
        int hardware;
        const char* key; // null: no setting
        bool made;
        const char* line;
    } cases[] = {
        {80, nullptr, false, "Scheduled Dwell: feature disabled"},
        {80, "GpsEnableScheduledDwell", true, "Scheduled Dwell: feature enabled"},
        {52, "GpsEnableScheduledDwell", false, "Scheduled Dwell: feature disabled"},
        {52, "GpsEnableScheduledDwellForTesting", true, "Scheduled Dwell: feature enabled for testing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.hardware) + " " + (c.key ? c.key : "none"));
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        if (c.key)
            QJDaemonSettings::instance()->set(c.key, 1);
        std::unique_ptr<C> made;
        onSilo([&] {
            made = C::CreateScheduledDwellController(universe, [](const QJScheduledDwellCommand&) {});
        });
        EXPECT_EQ(made != nullptr, c.made);
        EXPECT_TRUE(log.contains(c.line));
        onSilo([&] { made.reset(); });
        if (c.key)
            QJDaemonSettings::instance()->remove(c.key);
    }
}

TEST_F(ScheduledDwellTest, EnableAndDisableOnlyActFromTheOtherSide) {
    EXPECT_EQ(controller->stateName(), "ScheduledDwellDisabledState");
    enable();
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAsleepState");
    EXPECT_TRUE(controller->isRegistered());
    // Cleared because the first enable may have logged the very line whose absence is checked
    // next.
    log.clear();
    enable();
    EXPECT_FALSE(log.contains("received external feature enable command"));
    onSilo([&] { controller->DisableScheduledDwell(); });
    EXPECT_EQ(controller->stateName(), "ScheduledDwellDisabledState");
    EXPECT_FALSE(controller->isRegistered());
    log.clear();
    onSilo([&] { controller->DisableScheduledDwell(); });
    EXPECT_FALSE(log.contains("received external feature disable command"));
}

// Follows a whole cycle: Awake on walking, Active once the tracker has a full window of periodic
// samples, and Awake again when the period is lost.
TEST_F(ScheduledDwellTest, APeriodicGaitEnablesDwellAndItsEndDisablesIt) {
    enable();
    walk();
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAwakeState");
    gait(1.0, 19);
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAwakeState"); // the window is not full yet
    // The twentieth batch brings the count to 2000 samples at 100 Hz, and entering Active sends
    // the first command at once.
    gait(1.0, 1); // 20 s: the window is full
    ASSERT_EQ(controller->stateName(), "ScheduledDwellActiveState");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].enable);
    // 1000 / 1.0 Hz gives 1000 ms; the margin of 50 ms leaves room for a tracker estimate slightly
    // off 1 Hz.
    EXPECT_NEAR(*commands[0].dwellPeriod, 1000.0, 50.0);

    // Repeated no sooner than 10 s apart.
    gait(1.0, 9);
    // The first command went out in the twentieth batch, at 19 s. The ninth batch after it is
    // handled at 28 s, still too early, and the tenth at 29 s, which reaches kCommandRepeat.
    EXPECT_EQ(commands.size(), 1u);
    gait(1.0, 1);
    EXPECT_EQ(commands.size(), 2u);

    // A still wrist: the tracker loses the period, a disable goes out on leaving.
    gait(0, 21);
    // 21 still batches are one more than the window holds, so no gait sample is left in it. The
    // number of commands is checked as a minimum because a repeat may still go out before the
    // period is lost.
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAwakeState");
    ASSERT_GE(commands.size(), 3u);
    EXPECT_FALSE(commands.back().enable);
    EXPECT_FALSE(commands.back().dwellPeriod.has_value());
}

// The wall clock set back (by the user or the network) while the gait goes on: the repeats keep their
// 10 s, measured on the time that really passed, and a clock set forward does not bring one early.
TEST_F(ScheduledDwellTest, TheRepeatOfCommandsIgnoresStepsOfTheWallClock) {
    enable();
    walk();
    gait(1.0, 20);
    ASSERT_EQ(controller->stateName(), "ScheduledDwellActiveState");
    ASSERT_EQ(commands.size(), 1u);

    // A batch a second: the next repeat within 11 of them (the machine clock's ticks round).
    clock.setAbsoluteTime(clock.absoluteTime() - 3600);
    gait(1.0, 11);
    // Measured on the wall clock, the elapsed time would be almost an hour below zero and the
    // second command would be missing.
    EXPECT_EQ(commands.size(), 2u);

    clock.setAbsoluteTime(clock.absoluteTime() + 7200);
    gait(1.0, 1);
    // The wall clock has jumped 7200 s ahead, yet only a second or two has really passed since the
    // second command, so the count must stay.
    EXPECT_EQ(commands.size(), 2u);
    gait(1.0, 10);
    EXPECT_EQ(commands.size(), 3u);
}

TEST_F(ScheduledDwellTest, SampleGapsAndRepeatedStampsSendItToSleep) {
    struct Case {
        const char* name;
        double step;
        const char* line;
    } cases[] = {
        {"a gap of 0.016 s", 0.016, "encountered unexpected accelerometer sample time"},
        {"a repeated stamp", 0.0, "encountered out-of-order accelerometer sample time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enable();
        walk();
        ASSERT_EQ(controller->stateName(), "ScheduledDwellAwakeState");
        std::vector<QJAccelerometer::Sample> batch(3);
        batch[0].timestamp = sampleTime;
        // The first pair is in order, so the third stamp alone breaks the rule: 0.016 s is just
        // above kMaxSampleGap, and a step of 0 repeats the stamp.
        batch[1].timestamp = sampleTime + 0.01; // 0.01 s apart is fine
        batch[2].timestamp = batch[1].timestamp + c.step;
        onSilo([&] { controller->HandleAccelerometerNotification(batch.data(), batch.size()); });
        EXPECT_EQ(controller->stateName(), "ScheduledDwellAsleepState");
        EXPECT_TRUE(log.contains(c.line));
        sampleTime += 10;
        // Back to Disabled, because enable() in the next case acts from that state alone.
        onSilo([&] { controller->DisableScheduledDwell(); });
    }
    // An oversized batch sends it to sleep too; after entering sleep any first sample is valid.
    enable();
    walk();
    // One more than kBatchSize. These samples are given no stamps, so the logged batch size is
    // what shows which check refused them.
    std::vector<QJAccelerometer::Sample> big(101);
    onSilo([&] { controller->HandleAccelerometerNotification(big.data(), big.size()); });
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAsleepState");
    EXPECT_TRUE(log.contains("encountered unexpected accelerometer batch size of 101"));
}

// 2.0 lies in the high group and is halved to 1.0, while 1.0 stays as it is. 0.2 and 4.0 lie
// outside kMinGaitFrequency to kMaxGaitFrequency, about 0.215 to 2.354. The function is static, so
// neither controller nor silo is needed.
TEST_F(ScheduledDwellTest, TheGaitModelKeepsLowFrequenciesHalvesHighOnesAndRefusesTheRest) {
    struct Case {
        double tracker;
        bool accepted;
        double gait;
    } cases[] = {{1.0, true, 1.0}, {2.0, true, 1.0}, {0.2, false, 0},
                 {4.0, false, 0},  {NAN, false, 0},  {-1.0, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tracker);
        const auto gait = C::FinalizeFrequency(c.tracker, true);
        ASSERT_EQ(gait.has_value(), c.accepted);
        if (gait) {
            EXPECT_DOUBLE_EQ(*gait, c.gait);
        }
    }
    // The refused cases were passed as high-confidence walks, which is what brings the warning;
    // the flag does not change the result.
    EXPECT_TRUE(log.contains(
        "#Warning Scheduled Dwell: failed to recognize high confidence pedestrian motion state."));
}

TEST_F(ScheduledDwellTest, WorkoutsAndBodyMetricsVetoPedestrianMotion) {
    struct Case {
        const char* name;
        int32_t sessionType;
        uint32_t condition;
        bool vetoed;
    } cases[] = {
        {"cycling session", QJMotionActivity::kTypeCycling, 0, true},
        {"walking session", QJMotionActivity::kTypeWalking, 0, false},
        {"session type 32", 32, 0, false},
        {"wheelchair condition", 0, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        enable();
        walk();
        ASSERT_EQ(controller->stateName(), "ScheduledDwellAwakeState");
        QJMotionStateObserver_Type::NotificationData session;
        session.session.startTime = clock.absoluteTime() - 60;
        session.session.userType = c.sessionType;
        QJBodyMetrics metrics;
        metrics.condition = c.condition;
        // Both notifications go out in each case, so the cases differ by their two numbers alone.
        onSilo([&] {
            controller->HandleMotionStateObserverNotification(
                0, QJMotionStateObserver_Type::kNotificationSession, session);
            controller->HandleVerbenametryNotification(2, metrics);
        });
        EXPECT_EQ(controller->stateName(), "ScheduledDwellAwakeState"); // flags alone change nothing
        // The flags take effect with this activity: a vetoed walk no longer counts as pedestrian
        // and sends the Awake controller to sleep.
        walk();
        EXPECT_EQ(controller->stateName(),
                  c.vetoed ? "ScheduledDwellAsleepState" : "ScheduledDwellAwakeState");
        // A vetoed controller does not wake on the next pedestrian activity either.
        walk();
        EXPECT_EQ(controller->stateName() == "ScheduledDwellAsleepState", c.vetoed);
        // Disabling clears both flags, so a veto does not pass into the next case.
        onSilo([&] { controller->DisableScheduledDwell(); });
        EXPECT_FALSE(controller->nonPedestrianFitnessSession());
        EXPECT_FALSE(controller->nonPedestrianUserMotion());
    }
}

TEST_F(ScheduledDwellTest, SleepOfTheProcessorSendsAnActiveControllerToSleepWithACommand) {
    enable();
    walk();
    gait(1.3, 21);
    ASSERT_EQ(controller->stateName(), "ScheduledDwellActiveState");
    const size_t before = commands.size();
    onSilo([&] { controller->HandleStatusNotification(0, QJDaemonStatus_Type::kNotificationSleep, {}); });
    EXPECT_EQ(controller->stateName(), "ScheduledDwellAsleepState");
    EXPECT_TRUE(log.contains("Scheduled Dwell: application processor going to sleep"));
    // Leaving Active sends one command built from the tracker's state at that moment. The gait
    // still shows, so it is an enable, unlike the still-wrist test, where the period was already
    // lost.
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_TRUE(commands.back().enable); // what the tracker still showed
}

// ---- over the real daemon status ----

std::shared_ptr<QJServiceVendor>& statusVendor() {
    // Allocated once and not deleted, so no destructor runs for it at process exit; the test
    // empties the pointer inside instead.
    static auto* vendor = new std::shared_ptr<QJServiceVendor>();
    return *vendor;
}
std::shared_ptr<QJServiceVendor> provideStatusVendor() {
    return statusVendor();
}

// The processor's sleep, as the daemon status publishes it, enters the controller through a callback that
// names itself, checks the silo and opens its activity (seen while the notifier category's debug lines
// are on).
TEST(ScheduledDwellOverDaemonStatusTest, TheSleepEntersThroughItsNamedActivity) {
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock;
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    pvsim::SystemPower::reset();
    QJDaemonStatusAdapter::registerServiceClass();
    statusVendor() = QJServiceVendor::create();
    // The vendor is filled before its provider is installed, or the universe made below could be
    // handed a null one.
    QJIntersiloUniverse::setSharedVendorProvider(&provideStatusVendor);
    auto silo = QJDispatchSilo::create("test.scheduled.dwell.status");
    std::unique_ptr<C> controller;
    silo->sync([&] {
        controller = std::make_unique<C>(QJIntersiloUniverse::newSharedVendorUniverse(silo),
                                         [](const QJScheduledDwellCommand&) {});
        // Enabling enters Asleep, where the controller is registered for notifications; without
        // that the sleep message would not reach it.
        controller->EnableScheduledDwell();
    });
    pvtest::drain();
    pvsim::SystemPower::send(kPVSystemPowerMessageSystemWillSleep);
    pvtest::drain();
    bool opened = false;
    // Name and activity must stand in the same log line, since either alone could come from other
    // logging.
    for (const std::string& line : log.lines())
        opened = opened ||
                 (line.find("\"QJScheduledDwellController::HandleStatusNotification\"") != std::string::npos &&
                  line.find("activity") != std::string::npos);
    EXPECT_TRUE(opened);
    // The controller goes first, on its silo, and the services after it. The provider is put back
    // before the vendor is released, so it does not return an emptied pointer.
    silo->sync([&] { controller.reset(); });
    statusVendor()->retireAllServices();
    pvtest::drain();
    QJIntersiloUniverse::setSharedVendorProvider(&QJServiceVendor::sharedInstance);
    statusVendor().reset();
    pvsim::SystemPower::reset();
}

} // namespace
