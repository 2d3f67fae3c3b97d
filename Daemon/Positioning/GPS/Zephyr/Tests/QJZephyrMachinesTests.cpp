// The reset, inter-RAT and oscillator-calibration machines of the baseband-integrated controller on the
// virtual clock. Their assertions are votes of the real telephony service's inter-RAT manager (client × 16
// + level, read from the service's own line), and what the manager then asks of the coexistence manager is
// in the simulated telephony journal.
#include "Daemon/Positioning/GPS/Zephyr/QJZephyrMachines.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Core/PVCore.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

class QJZephyrMachinesTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::Telephony::reset();
        PVBackgroundActivityScheduler::reset();
        QJPlatformInfo::resetCachesForTesting(77); // a watch with a baseband: the telephony service exists
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        clearVotes();
    }
    void TearDown() override {
        silo->sync([&] {
            reset.reset();
            irat.reset();
            xo.reset();
        });
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        PVBackgroundActivityScheduler::reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    template <class F> void onSilo(F&& f) {
        silo->sync(std::forward<F>(f));
        pvtest::drain();
    }
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    std::vector<int64_t> assertions() {
        pvtest::drain();
        std::vector<int64_t> values;
        for (const auto& line : votes.lines()) {
            const size_t at = line.find("QJTelephonyService assertRadiohost\", \"client\":");
            int client = 0, level = 0;
            if (at != std::string::npos &&
                std::sscanf(line.c_str() + at, "QJTelephonyService assertRadiohost\", \"client\":%d, \"level\":%d",
                            &client, &level) == 2)
                values.push_back(int64_t(client) * 16 + level);
        }
        return values;
    }
    // The states the inter-RAT manager handed to the coexistence manager.
    std::vector<int64_t> coexistenceStates() {
        pvtest::drain();
        std::vector<int64_t> states;
        for (const auto& call : pvsim::Telephony::journal())
            if (call.name == "assertRadiohostBaseBand:")
                states.push_back(call.value);
        return states;
    }
    void clearVotes() {
        pvtest::drain();
        votes.clear();
        pvsim::Telephony::clearJournal();
    }
    int resetState() {
        int s = -1;
        silo->sync([&] { s = reset->state(); });
        return s;
    }
    int iratState() {
        int s = -1;
        silo->sync([&] { s = irat->state(); });
        return s;
    }

    pvtest::LogCapture votes{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("QJZephyrMachinesTests");
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJZephyrResetGnss> reset;
    std::unique_ptr<QJZephyrGnssIratState> irat;
    std::unique_ptr<QJZephyrXoCalib> xo;
    int requests = 0;
};

} // namespace

TEST_F(QJZephyrMachinesTests, ResetOnlyWhenConnectedAndRetriedFourTimes) {
    onSilo([&] { reset = std::make_unique<QJZephyrResetGnss>(silo->queue(), [&] { ++requests; }); });
    EXPECT_EQ(resetState(), QJZephyrResetGnss::kDisconnected);
    // Switched off while disconnected: no reset, neither then nor on connecting.
    onSilo([&] {
        reset->setLocationServicesEnabled(false);
        reset->setConnected(true);
    });
    EXPECT_EQ(requests, 0);
    EXPECT_EQ(resetState(), QJZephyrResetGnss::kConnected);
    // 23 then four 3s: five requests in all, each retry 0.25 s after its answer; then Connected.
    onSilo([&] { reset->setLocationServicesEnabled(false); });
    EXPECT_EQ(requests, 1);
    for (int error : {23, 3, 3, 3}) {
        onSilo([&] { reset->handleResetResponse(error); });
        advance(0.2);
        const int before = requests;
        advance(0.6);
        EXPECT_EQ(requests, before + 1) << error;
    }
    EXPECT_EQ(requests, 5);
    pvtest::LogCapture capture({.category = "Gnss"});
    onSilo([&] { reset->handleResetResponse(3); });
    advance(1.0);
    EXPECT_EQ(requests, 5);
    EXPECT_EQ(resetState(), QJZephyrResetGnss::kConnected);
    onSilo([&] { EXPECT_EQ(reset->resetCount(), 0u); });
    onSilo([&] { reset->handleResetResponse(3); });
    EXPECT_TRUE(capture.contains("resetGnss,spurious event\", \"event\":\"ResetRetry\""));
}

TEST_F(QJZephyrMachinesTests, ResetEndsOnOtherErrorsOnLocationServicesAndOnDisconnection) {
    onSilo([&] {
        reset = std::make_unique<QJZephyrResetGnss>(silo->queue(), [&] { ++requests; });
        reset->setConnected(true);
    });
    struct Case {
        const char* what;
        std::function<void()> end;
        int state;
    } cases[] = {
        {"success", [&] { reset->handleResetResponse(0); }, QJZephyrResetGnss::kConnected},
        {"another error", [&] { reset->handleResetResponse(7); }, QJZephyrResetGnss::kConnected},
        {"switched back on", [&] { reset->setLocationServicesEnabled(true); }, QJZephyrResetGnss::kConnected},
        {"disconnected", [&] { reset->setConnected(false); }, QJZephyrResetGnss::kDisconnected},
    };
    for (const auto& c : cases) {
        onSilo([&] { reset->setConnected(true); });
        requests = 0;
        onSilo([&] { reset->setLocationServicesEnabled(false); });
        // A retry is pending when the reset ends: the timer must not send again.
        onSilo([&] { reset->handleResetResponse(3); });
        onSilo([&] { c.end(); });
        advance(1.0);
        EXPECT_EQ(requests, 1) << c.what;
        EXPECT_EQ(resetState(), c.state) << c.what;
        // The reset is over: an answer that comes late changes nothing and is logged as spurious.
        pvtest::LogCapture capture({.category = "Gnss"});
        onSilo([&] { reset->handleResetResponse(0); });
        advance(1.0);
        EXPECT_TRUE(capture.contains("resetGnss,spurious event\", \"event\":\"ResetComplete\"")) << c.what;
        EXPECT_EQ(requests, 1) << c.what;
        EXPECT_EQ(resetState(), c.state) << c.what;
    }
}

TEST_F(QJZephyrMachinesTests, InterRatLevelsOverASession) {
    onSilo([&] { irat = std::make_unique<QJZephyrGnssIratState>(universe); });
    EXPECT_EQ(assertions(), (std::vector<int64_t>{16 + 1}));
    // A fix 10 s after engaging: 3 at once, 2 sixty seconds after the fix, 1 on disengage.
    onSilo([&] { irat->engage(); });
    advance(10);
    onSilo([&] { irat->handleFix(); });
    advance(59);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{17, 19}));
    advance(2);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{17, 19, 18}));
    onSilo([&] { irat->handleFix(); });
    onSilo([&] { irat->disengage(); });
    EXPECT_EQ(assertions(), (std::vector<int64_t>{17, 19, 18, 17}));
    // The strongest vote reached the coexistence manager each time: kCmas 1, kLpm 2, kOff 0 (kOff was
    // already asserted when the manager was made).
    EXPECT_EQ(coexistenceStates(), (std::vector<int64_t>{1, 2, 0}));
    // Without a fix: 2 after 300 s.
    clearVotes();
    onSilo([&] { irat->engage(); });
    advance(299);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{19}));
    advance(2);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{19, 18}));
    EXPECT_EQ(iratState(), QJZephyrGnssIratState::kRunning);
    // Engage while waiting is invalid and changes nothing.
    pvtest::LogCapture capture({.category = "Gnss"});
    onSilo([&] {
        irat->disengage();
        irat->engage();
        irat->engage();
    });
    EXPECT_TRUE(capture.contains("GnssIratAssertion,invalid event\", \"event\":\"Engage\""));
    EXPECT_EQ(iratState(), QJZephyrGnssIratState::kWaitFirstFix);
}

TEST_F(QJZephyrMachinesTests, InterRatRetainsItsLevelAcrossAReconnection) {
    onSilo([&] {
        irat = std::make_unique<QJZephyrGnssIratState>(universe);
        irat->engage();
    });
    advance(301); // running: 2
    clearVotes();
    // Disconnected, a disengage (ignored), connected: 1 two seconds later.
    onSilo([&] {
        irat->handleDisconnected();
        irat->disengage();
        irat->handleConnected();
    });
    advance(1.9);
    EXPECT_TRUE(assertions().empty());
    EXPECT_EQ(iratState(), QJZephyrGnssIratState::kRetainAssertion);
    advance(0.7);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{17}));
    EXPECT_EQ(iratState(), QJZephyrGnssIratState::kOff);
    // Engage while retaining: 3 again, and the release never comes.
    onSilo([&] { irat->engage(); });
    advance(301);
    clearVotes();
    onSilo([&] {
        irat->handleDisconnected();
        irat->handleConnected();
        irat->engage();
    });
    advance(5);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{19}));
    EXPECT_EQ(iratState(), QJZephyrGnssIratState::kWaitFirstFix);
}

TEST_F(QJZephyrMachinesTests, OscillatorCalibrationEveryTwoDays) {
    onSilo([&] { xo = std::make_unique<QJZephyrXoCalib>(universe); });
    auto activity = PVBackgroundActivityScheduler::activity(QJZephyrXoCalib::kActivityName);
    ASSERT_NE(activity, nullptr);
    auto criteria = activity->copyCriteria();
    using namespace PVBackgroundActivityCriteria;
    auto interval = criteria->valueForKeyAs<PVNumber>(kInterval);
    ASSERT_NE(interval, nullptr);
    double seconds = 0;
    ASSERT_TRUE(interval->getDouble(seconds));
    EXPECT_EQ(seconds, 172800.0);
    auto priority = criteria->valueForKeyAs<PVString>(kPriority);
    ASSERT_NE(priority, nullptr);
    EXPECT_EQ(priority->str(), kPriorityMaintenance);
    auto battery = criteria->valueForKeyAs<PVBoolean>(kAllowBattery);
    ASSERT_NE(battery, nullptr);
    EXPECT_FALSE(battery->value());
    pvtest::drain();
    EXPECT_TRUE(assertions().empty()); // the check-in asserts nothing
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(QJZephyrXoCalib::kActivityName));
    EXPECT_EQ(assertions(), (std::vector<int64_t>{2 * 16 + 3}));
    EXPECT_NE(activity->state(), kPVBackgroundActivityStateRun); // done at once
    advance(59);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35}));
    advance(2);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35, 33}));
    // No activity, or one in a state other than check-in and run, is an error line and asserts nothing;
    // destruction unregisters the activity.
    ASSERT_EQ(activity->state(), kPVBackgroundActivityStateWait); // for the next interval
    struct Case {
        PVBackgroundActivityRef activity;
        const char* line;
    } cases[] = {{nullptr, "#xo,activity is nil"}, {activity, "#xo,unexpectedActivityState"}};
    for (const auto& c : cases) {
        pvtest::LogCapture capture({.category = "Gnss"});
        onSilo([&] { xo->processActivity(c.activity); });
        EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
    advance(60);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35, 33}));
    onSilo([&] { xo.reset(); });
    EXPECT_FALSE(PVBackgroundActivityScheduler::runNow(QJZephyrXoCalib::kActivityName));
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35, 33}));
}

// The owner may go (the controller torn down) inside a window: the window still closes at level 1, or the
// modem would stay held at level 3 with no later run to drop it.
TEST_F(QJZephyrMachinesTests, OscillatorCalibrationWindowClosesAfterItsOwnerIsGone) {
    onSilo([&] { xo = std::make_unique<QJZephyrXoCalib>(universe); });
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(QJZephyrXoCalib::kActivityName));
    EXPECT_EQ(assertions(), (std::vector<int64_t>{2 * 16 + 3}));
    advance(30);
    onSilo([&] { xo.reset(); });
    advance(29);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35}));
    advance(2);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35, 2 * 16 + 1}));
    // The calibration's window opened and closed at the coexistence manager: kCmas 1, then kOff 0.
    EXPECT_EQ(coexistenceStates(), (std::vector<int64_t>{1, 0}));
}

// The scheduler itself runs the calibration, on its own clock and criteria: none on battery, the
// window soon after the charger comes, and the next one two days after that run.
TEST_F(QJZephyrMachinesTests, TheSchedulerOpensAWindowEveryTwoDaysOnExternalPowerOnly) {
    const auto power = [](bool connected) {
        return PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(50)},
                                     {"MaxCapacity", PVNumber::createSInt64(100)},
                                     {"ExternalConnected", PVBoolean::create(connected)},
                                     {"FullyCharged", PVBoolean::create(false)}});
    };
    pvsim::PowerSources::set(1, power(false));
    onSilo([&] { xo = std::make_unique<QJZephyrXoCalib>(universe); });
    advance(172800 + 3600);
    EXPECT_TRUE(assertions().empty()) << "on battery";
    pvsim::PowerSources::set(1, power(true));
    advance(61);
    const std::vector<int64_t> window = {2 * 16 + 3};
    EXPECT_EQ(assertions(), window);
    advance(60);
    const std::vector<int64_t> closed = {35, 2 * 16 + 1};
    EXPECT_EQ(assertions(), closed);
    advance(172800 - 300);
    EXPECT_EQ(assertions(), closed) << "not before two days";
    advance(600);
    EXPECT_EQ(assertions(), (std::vector<int64_t>{35, 33, 35, 33}));
    pvsim::PowerSources::reset();
}

TEST(QJZephyrMachinesDeathTest, AResetMachineWithoutItsSenderIsABrokenInvariant) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto queue = PVDispatchQueue::createSerial("zephyr.reset.death");
    EXPECT_DEATH(QJZephyrResetGnss(queue, std::function<void()>()), "assert because of empty reset gnss callback");
}
