/*
 * Checks the two estimators against worked numbers, then drives the controller through its states
 * and inspects the commands it hands back. TBFTests calls the handlers directly on the silo, while
 * TBFNotificationTests lets published notifications reach them through the controller's clients.
 * Two time lines run side by side: fixTime stamps the fixes and activities and so sets the
 * measured intervals, while the virtual clock decides the wake-up delay and the cooling-down.
 * Tests that need Awake at once set TBFWakeupDelayOverride to 0 before enabling, and TearDown
 * removes the settings again.
 */
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFController.h"

#include "Daemon/Core/ClientManagement/Tests/QJServiceDoubles.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Shared/LocationProvider/Tests/QJRecordingProvider.h"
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

constexpr QJPlatformInfo::Hardware kTbfHardware = 80;         // TBF and TBF for testing
constexpr QJPlatformInfo::Hardware kTestingOnlyHardware = 52; // TBF for testing only
constexpr QJPlatformInfo::Hardware kNoTbfHardware = 108;

TEST(GnssTBFStatistics, RunningStatisticsAndTheBayesFilter) {
    RunningStatistics statistics;
    const double values[] = {0.99, 1.03, 0.99, 1.03, 1.05};
    double sum = 0;
    for (double v : values) {
        EXPECT_EQ(statistics.AddSample(v, 1.0), 0);
        sum += v;
    }
    const double mean = sum / 5;
    double squares = 0;
    for (double v : values)
        squares += (v - mean) * (v - mean);
    EXPECT_NEAR(statistics.Mean(), mean, 1e-12);
    // The mean is 1.018 and the squared deviations add up to 0.00288, so the variance is 0.00288 /
    // 4 = 0.00072.
    EXPECT_NEAR(statistics.Variance(), squares / 4, 1e-12); // the ordinary sample variance
    // A weight of 0 is refused before the sample is counted, which is why the count below is still
    // five.
    EXPECT_EQ(statistics.AddSample(1, 0), -1);
    EXPECT_EQ(statistics.Count(), 5u);

    DiscreteEventDetector::Record record;
    EXPECT_DOUBLE_EQ(record.probability(), 0.5);
    // The state is carried over unchanged here: 0.5 * 1 + 0.5 * 0 = 0.5. Until Update runs,
    // probability() returns this predicted value.
    DiscreteEventDetector::Predict(record, 0.5, 1.0, 0.0);
    EXPECT_FALSE(record.updated);
    EXPECT_DOUBLE_EQ(record.probability(), 0.5);
    DiscreteEventDetector::Update(record, 0.0, 1.0); // a likelihood of 0 gives 0, not NaN
    EXPECT_EQ(record.probability(), 0.0);
    EXPECT_DEATH(DiscreteEventDetector::Predict(record, 1.5, 0.5, 0.5), "x >= zero && x <= one");
}

class TBFTests : public pvtest::VirtualClockTest {
protected:
    pvtest::TemporaryRoot root;
    std::shared_ptr<QJSilo> silo = QJDispatchSilo::create("TBFTestsSilo");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    std::vector<QJGnssTBFCommand> commands;
    std::unique_ptr<QJGnssTBFController> tbf;
    // Time stamp of the latest fix in seconds. It moves only when a test delivers a fix,
    // independently of the virtual clock.
    double fixTime = 700000000;

    void SetUp() override { QJPlatformInfo::resetCachesForTesting(kTbfHardware); }
    void TearDown() override {
        // The controller is destroyed on its silo, like everything else it does, and before the
        // settings and the hardware it was built under are put back.
        onSilo([&] { tbf.reset(); });
        for (const char* key : {"GpsEnableTBF", "GpsEnableTBFForTesting", "TBFWakeupDelayOverride"})
            QJDaemonSettings::instance()->remove(key);
        QJPlatformInfo::resetCachesForTesting();
    }
    // Calls that change the controller go through here, because it lives on the silo. The drain
    // follows before the test goes on to its expectations.
    template <class F> void onSilo(F&& f) {
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    // The callback appends to commands, which nothing empties during a test, so the expected sizes
    // are running totals that also span DisableTBF and EnableTBF.
    void make() {
        onSilo([&] {
            tbf = std::make_unique<QJGnssTBFController>(
                universe, [this](const QJGnssTBFCommand& command) { commands.push_back(command); });
        });
    }
    void enable() {
        make();
        onSilo([&] { tbf->EnableTBF(); });
    }
    // A fix published interval seconds after the previous one.
    void location(double interval, int32_t type = kQJLocationTypeGPS, double speed = -1) {
        // Only the fix time moves. A test that wants the cooling-down or the wake-up delay to pass
        // has to call clock.advance itself.
        fixTime += interval;
        QJLocationProvider_Type::NotificationData data;
        data.location.timestamp = fixTime;
        data.location.type = type;
        data.location.speed = speed;
        // The default speed of -1 gets an accuracy of -1 as well; only a positive speed comes with
        // a usable accuracy of 1.
        data.location.speedAccuracy = speed > 0 ? 1 : -1;
        onSilo([&] {
            tbf->HandleLocationNotification(0, QJLocationProvider_Type::kNotificationLocationLeech, data);
        });
    }
    void motion(QJMotionActivity::Type type) {
        QJMotionActivity activity;
        activity.type = type;
        activity.confidence = QJMotionActivity::kConfidenceHigh;
        // Activities take the time of the latest fix, so several in a row carry the same stamp and
        // no time passes between them.
        activity.timestamp = fixTime;
        onSilo([&] {
            tbf->HandleMotionStateNotification(0, QJMotionState_Type::kNotificationContext, activity);
        });
    }
    void status(QJDaemonStatus_Type::Notification notification) {
        onSilo(
            [&] { tbf->HandleStatusNotification(0, notification, QJDaemonStatus_Type::NotificationData()); });
    }
    std::string state() { return tbf->stateName(); }
};

TEST_F(TBFTests, AControllerExistsOnlyWhereTheSettingAndTheHardwareAgree) {
    struct Case {
        const char* setting;
        QJPlatformInfo::Hardware hardware;
        bool exists;
        const char* logged;
    };
    const Case cases[] = {
        {nullptr, kTbfHardware, false, "TBF: feature disabled"},
        {"GpsEnableTBF", kTbfHardware, true, "TBF: feature enabled"},
        {"GpsEnableTBF", kNoTbfHardware, false, "TBF: feature disabled"},
        {"GpsEnableTBF", kTestingOnlyHardware, false, "TBF: feature disabled"},
        {"GpsEnableTBFForTesting", kTestingOnlyHardware, true, "TBF: feature enabled for testing"},
        {"GpsEnableTBFForTesting", kNoTbfHardware, false, "TBF: feature disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "none") + " " + std::to_string(c.hardware));
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        if (c.setting)
            QJDaemonSettings::instance()->set(c.setting, 1);
        // A fresh capture for each row, so that a line logged by an earlier row cannot satisfy
        // this one.
        pvtest::LogCapture log;
        onSilo([&] {
            tbf = QJGnssTBFController::CreateTBFController(universe, [](const QJGnssTBFCommand&) {});
        });
        EXPECT_EQ(tbf != nullptr, c.exists);
        EXPECT_TRUE(log.contains(c.logged));
        onSilo([&] { tbf.reset(); });
        // The setting is taken away again so that the next row runs with its own setting alone.
        if (c.setting)
            QJDaemonSettings::instance()->remove(c.setting);
    }
}

TEST_F(TBFTests, CommandsNeedElevenFixStampsWithoutAGap) {
    QJDaemonSettings::instance()->set("TBFWakeupDelayOverride", 0.0);
    enable();
    EXPECT_EQ(state(), "TBFAsleepState");
    pvtest::LogCapture log;
    location(2); // the override 0 wakes at the first input
    EXPECT_EQ(state(), "TBFAwakeState");
    // The fix that woke the controller is already in the history, so these nine bring it to ten
    // stamps, one short of what the statistics need.
    for (int i = 2; i <= 10; ++i)
        location(2);
    EXPECT_TRUE(commands.empty());
    EXPECT_TRUE(log.contains("TBF: can't compute statistics due to history length,10"));
    location(2); // eleven stamps 2 s apart: the receiver is asked for one fix a second
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_FALSE(commands[0].enable);
    EXPECT_EQ(commands[0].tbf, 1.0);
    EXPECT_EQ(tbf->historyLength(), 11u);

    // A gap over 10 s keeps commands back until it has left the last eleven stamps.
    onSilo([&] { tbf->DisableTBF(); });
    EXPECT_EQ(tbf->historyLength(), 0u);
    onSilo([&] { tbf->EnableTBF(); });
    location(2);
    location(10.5);
    // With the two fixes above these make eleven stamps. The length is now sufficient, and only
    // the 10.5 s interval, over the limit of 10 s, holds the command back.
    for (int i = 0; i < 9; ++i)
        location(2);
    EXPECT_TRUE(log.contains("TBF: can't compute statistics due to tbf,10.500"));
    EXPECT_EQ(commands.size(), 1u);
    // The twelfth stamp pushes out the first, and the gap goes with it. The clock is not advanced
    // between the two commands, so the second also shows that disabling and enabling ended the
    // cooling-down of the first.
    location(2); // the gap has left the history
    EXPECT_EQ(commands.size(), 2u);
    // Other location types update the navigation mode but never the history.
    location(2, kQJLocationTypeWifi);
    location(2, kQJLocationTypeCell);
    EXPECT_EQ(tbf->historyLength(), 11u);
}

TEST_F(TBFTests, WalkingAsksForThreeSecondsAndTheStatisticsDecide) {
    QJDaemonSettings::instance()->set("TBFWakeupDelayOverride", 0.0);
    enable();
    // Intervals of 0.99 and 1.03 s: mean 1.01, sigma 0.021.
    for (int i = 0; i < 11; ++i)
        location(i % 2 ? 1.03 : 0.99);
    pvtest::LogCapture log;
    // The last eleven stamps span ten intervals, five of each length: the mean is 1.01 and sigma
    // is sqrt(10 * 0.02 * 0.02 / 9) = 0.021.
    location(1.03);
    EXPECT_TRUE(log.contains("TBF: should not send command due to statistics mean,1.010,sigma,0.021"));
    EXPECT_TRUE(commands.empty()) << "already about one fix a second";

    // Each walking activity doubles the odds, starting from 1 to 1: 2, 4, 8, 16 and 32 to 1. The
    // fourth gives 16 / 17 = 0.941, still below the threshold, and the fifth 32 / 33 = 0.970.
    const double expected[] = {0.667, 0.8, 0.889, 0.941, 0.970};
    for (double p : expected) {
        EXPECT_EQ(state(), "TBFAwakeState");
        motion(QJMotionActivity::kTypeWalking);
        EXPECT_NEAR(tbf->probability(), p, 5e-4);
    }
    EXPECT_EQ(state(), "TBFActiveState"); // the fifth is the first at or above 0.95
    // The command goes out on the activity itself, without waiting for another fix: the history is
    // full, the measured 1.01 s is far from 3 s, and no earlier command is cooling down.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_TRUE(commands[0].enable);
    EXPECT_EQ(commands[0].tbf, 3.0);

    location(1.03);
    EXPECT_TRUE(log.contains("TBF: should not send command while cooling down"));
    EXPECT_EQ(commands.size(), 1u);
    // Exactly 30 s is enough to end the cooling-down. The fixes still arrive about once a second,
    // so the next one leads to the same request again.
    clock.advance(30);
    location(0.99);
    EXPECT_EQ(commands.size(), 2u);
    // The Active exit always sends Disable, cooling down or not.
    onSilo([&] { tbf->DisableTBF(); });
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_FALSE(commands[2].enable);
    EXPECT_EQ(state(), "TBFDisabledState");
    EXPECT_FALSE(tbf->isRegistered());
}

TEST_F(TBFTests, DrivingTakesActiveBackToAwake) {
    QJDaemonSettings::instance()->set("TBFWakeupDelayOverride", 0.0);
    enable();
    for (int i = 0; i < 11; ++i)
        location(1);
    for (int i = 0; i < 5; ++i)
        motion(QJMotionActivity::kTypeWalking);
    ASSERT_EQ(state(), "TBFActiveState");
    motion(QJMotionActivity::kTypeDriving);
    // Counted after the driving activity, so the one further command expected below has to come
    // from the loop.
    const size_t before = commands.size();
    // The limit of 30 makes the test fail rather than run forever if the controller never leaves
    // Active.
    for (int i = 0; i < 30 && state() == "TBFActiveState"; ++i)
        location(1, kQJLocationTypeGPS, 25);
    EXPECT_EQ(state(), "TBFAwakeState");
    // Entering Active took 0.95, but the exit is expected only once the probability is down to
    // 0.4, so the loop runs on through the values in between.
    EXPECT_LE(tbf->probability(), 0.4);
    // The clock stands still in this test, so the cooling-down keeps back repeated requests for 3
    // s and the one new command is the Disable of the Active exit.
    ASSERT_EQ(commands.size(), before + 1);
    EXPECT_FALSE(commands.back().enable);
}

TEST_F(TBFTests, TheProbabilityMovesByTheTableAndDecaysTowardsAHalf) {
    // The controller is made but not enabled: UpdateNavMode is called directly, so no state or
    // registration plays a part.
    make();
    double t = 100;
    // The time stays at t for all the updates up to the decay loop, so these numbers show the
    // likelihoods alone, without any decay.
    for (double p : {0.667, 0.8, 0.889, 0.941, 0.970}) {
        onSilo([&] { tbf->UpdateNavMode(t, {t, kQJNavModeRecentlyPedestrian, false}); });
        EXPECT_NEAR(tbf->probability(), p, 5e-4);
    }
    // Each vehicular step divides the odds by three: 32 to 1 becomes 10.67 to 1, which is 0.914,
    // and the fourth step leaves 0.395 to 1, which is 0.283.
    for (double p : {0.914, 0.780, 0.542, 0.283}) {
        onSilo([&] { tbf->UpdateNavMode(t, {t, kQJNavModeRecentlyVehicular, false}); });
        EXPECT_NEAR(tbf->probability(), p, 5e-4);
    }
    const double now = tbf->probability();
    // With no time passed, an uninitialized classification must leave the probability where it is.
    onSilo([&] { tbf->UpdateNavMode(t, {t, kQJNavModeUninitialized, false}); });
    EXPECT_NEAR(tbf->probability(), now, 1e-12);
    // From above a half, time alone never takes it to 0.4 or below.
    onSilo([&] {
        // Five doublings take the odds from 0.395 to 12.6, a probability of about 0.927, so the
        // decay below starts above a half.
        for (int i = 0; i < 5; ++i)
            tbf->UpdateNavMode(t, {t, kQJNavModeRecentlyPedestrian, false});
    });
    // The steps add up, since t and the probability carry over from one to the next. Decay
    // approaches 0.5 from above and must not cross it.
    for (double dt : {2000.0, 1e4, 1e6}) {
        t += dt;
        onSilo([&] { tbf->UpdateNavMode(t, {t, kQJNavModeUninitialized, false}); });
        EXPECT_GE(tbf->probability(), 0.5);
    }
}

TEST_F(TBFTests, TheWakeUpDelaySleepAndCommandsThatChangeNothing) {
    // No override is set here, so the full delay of 5400 s applies.
    enable();
    onSilo([&] { tbf->EnableTBF(); }); // in Asleep: nothing
    EXPECT_EQ(state(), "TBFAsleepState");
    EXPECT_TRUE(tbf->isRegistered());
    location(1);
    clock.advance(5399);
    location(1);
    motion(QJMotionActivity::kTypeWalking);
    EXPECT_EQ(state(), "TBFAsleepState");
    status(QJDaemonStatus_Type::kNotificationSleep); // ignored while asleep
    EXPECT_EQ(state(), "TBFAsleepState");
    // This completes 5400 s since enabling, and reaching the delay exactly counts as having waited
    // it out. The state changes with the next input, not with the clock.
    clock.advance(1);
    location(1);
    EXPECT_EQ(state(), "TBFAwakeState");
    status(QJDaemonStatus_Type::kNotificationWake);
    EXPECT_EQ(state(), "TBFAwakeState");
    pvtest::LogCapture log;
    status(QJDaemonStatus_Type::kNotificationSleep);
    EXPECT_TRUE(log.contains("TBF: application processor going to sleep"));
    EXPECT_EQ(state(), "TBFAsleepState");
    EXPECT_DOUBLE_EQ(tbf->probability(), 0.5) << "Asleep starts the estimate afresh";
    onSilo([&] { tbf->DisableTBF(); });
    onSilo([&] { tbf->DisableTBF(); }); // in Disabled: nothing
    EXPECT_EQ(state(), "TBFDisabledState");
    // Cleared so that the warning can only come from the fix that follows.
    log.clear();
    // Calling the handler directly gets past the deregistration, which is how a fix can reach the
    // Disabled state at all.
    location(1);
    EXPECT_TRUE(log.contains("#Warning TBF: encountered unexpected location notification while in"));
    // Only four fixes were delivered, too few for the statistics, and Active was never entered, so
    // there was no Disable to send either.
    EXPECT_TRUE(commands.empty());
}

// The controller's three clients against the location controller's publication, a motion-state double
// and a daemon-status double registered with a vendor of the test's own: what they publish drives it.
using LocationController = pvtest::RecordingProviderAdapter<11>;
using MotionStateNotifier = qjtest::PublishingNotifier<QJMotionState_Type::Notification, QJMotionActivity>;
class MotionStateDouble
    : public qjtest::NotifierDouble<MotionStateNotifier, QJNotifierServiceProtocol, MotionStateDouble> {};
using DaemonStatusNotifier =
    qjtest::PublishingNotifier<QJDaemonStatus_Type::Notification, QJDaemonStatus_Type::NotificationData>;
class DaemonStatusDouble
    : public qjtest::NotifierDouble<DaemonStatusNotifier, QJNotifierServiceProtocol, DaemonStatusDouble> {};

class TBFNotificationTests : public TBFTests {
protected:
    // Runs once, before the first test's SetUp, so the service classes are registered before a
    // controller looks for them.
    static void SetUpTestSuite() {
        QJRegisterServiceClass<LocationController>("QJLocationControllerAdapter");
        QJRegisterServiceClass<MotionStateDouble>(QJMotionState_Type::kServiceName);
        QJRegisterServiceClass<DaemonStatusDouble>("QJDaemonStatus");
    }
    void SetUp() override {
        TBFTests::SetUp();
        // Replaces the universe from the base fixture. This has to happen before enable(), because
        // the controller is built with the universe it finds at that moment.
        universe = std::make_shared<QJIntersiloUniverse>(silo, QJServiceVendor::create());
        // Empties the record, so that the first take() in the test returns only what the test
        // itself caused.
        pvtest::RecordingProviderLog<11>::take();
    }
    void TearDown() override {
        // The base goes first: it destroys the controller, and with it the clients, while the
        // services they use are still there.
        TBFTests::TearDown();
        universe->vendor()->retireAllServices();
        pvtest::drain();
    }
    void published(double interval) {
        fixTime += interval;
        auto controller = std::dynamic_pointer_cast<LocationController>(
            universe->vendor()->getServiceWithName("QJLocationController"));
        // A fatal assertion in a helper ends only the helper. The test itself goes on and then
        // fails at its next ASSERT or runs to its end.
        ASSERT_TRUE(controller);
        QJLocationProvider_Type::NotificationData data;
        data.location.timestamp = fixTime;
        data.location.type = kQJLocationTypeGPS;
        controller->publish(QJLocationProvider_Type::kNotificationLocationLeech, data);
        pvtest::drain();
    }
};

TEST_F(TBFNotificationTests, PublishedLocationsActivitiesAndSleepDriveTheController) {
    QJDaemonSettings::instance()->set("TBFWakeupDelayOverride", 0.0);
    enable();
    EXPECT_TRUE(tbf->isRegistered());
    // Enabling leaves one registration entry for locations, which the entry with a minus after
    // DisableTBF matches.
    EXPECT_EQ(pvtest::RecordingProviderLog<11>::take(), std::vector<std::string>{"+5"});
    for (int i = 0; i < 11; ++i)
        published(2);
    EXPECT_EQ(state(), "TBFAwakeState");
    EXPECT_EQ(tbf->historyLength(), 11u);
    ASSERT_EQ(commands.size(), 1u) << "eleven published fixes 2 s apart: back to one a second";
    EXPECT_FALSE(commands[0].enable);

    // Puts the cooling-down of the first command behind, so that it cannot hold back the request
    // for 3 s.
    clock.advance(30);
    for (int i = 0; i < 5; ++i) {
        QJMotionActivity activity;
        activity.type = QJMotionActivity::kTypeWalking;
        activity.confidence = QJMotionActivity::kConfidenceHigh;
        activity.timestamp = fixTime;
        MotionStateDouble::onNotifier(
            [&](MotionStateNotifier& n) { n.publish(QJMotionState_Type::kNotificationContext, activity); });
    }
    EXPECT_EQ(state(), "TBFActiveState");
    // The fixes are 2 s apart, which matches neither 1 s nor 3 s, so both the Awake and the Active
    // request count as a change.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_TRUE(commands[1].enable);

    DaemonStatusDouble::onNotifier([&](DaemonStatusNotifier& n) {
        n.publish(QJDaemonStatus_Type::kNotificationSleep, QJDaemonStatus_Type::NotificationData());
    });
    EXPECT_EQ(state(), "TBFAsleepState");
    // The clock has not moved since the previous command, so this one goes out in spite of the
    // cooling-down.
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_FALSE(commands[2].enable) << "leaving Active sends Disable";

    onSilo([&] { tbf->DisableTBF(); });
    pvtest::drain();
    EXPECT_FALSE(tbf->isRegistered());
    EXPECT_EQ(pvtest::RecordingProviderLog<11>::take(), std::vector<std::string>{"-5"});
    // The service still publishes after the controller has deregistered, so the empty history
    // below shows that the fix was not delivered to it.
    published(2);
    EXPECT_EQ(tbf->historyLength(), 0u) << "nothing reaches a disabled controller";
}

} // namespace
