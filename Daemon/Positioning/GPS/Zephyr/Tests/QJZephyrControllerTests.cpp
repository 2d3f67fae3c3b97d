// The controller's object and lifecycle on the simulated modem: start and stop with the service lock,
// the tracking-session monitor, connection changes and the deferred modem reset.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cstdlib>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_tests {

namespace {

using namespace zephyrtest;
using Event = QJGnssDeviceFacade::QJGnssDeviceEvent;

class ZephyrLifecycleTest : public ZephyrControllerTest {
protected:
    // The allowed-services values of the set-service-state requests, in order (0 when the TLV is absent).
    std::vector<uint64_t> serviceStates() const {
        std::vector<uint64_t> values;
        for (const auto& request : requests(0x0021)) {
            const std::vector<uint8_t> value = tlvValue(request, 0x10);
            uint64_t services = 0;
            if (value.size() == 8)
                std::memcpy(&services, value.data(), 8);
            values.push_back(services);
        }
        return values;
    }
    void start() {
        onQueue([](QJZephyrController& c) { c.start({}); });
    }
    void stop() {
        onQueue([](QJZephyrController& c) { c.stop(); });
    }
};

TEST_F(ZephyrLifecycleTest, StartUnlocksConfiguresTheSessionAndStopLocks) {
    struct Case {
        bool conformance;
        uint64_t unlock, lock;
    };
    for (const Case& c : {Case{false, 1, 0}, Case{true, 3, 2}}) {
        SCOPED_TRACE(c.conformance);
        destroy();
        makeConnected(c.conformance);
        start();
        // Start: unlock, default tracking session, auto-tracking on, then the monitor's first request.
        EXPECT_EQ(sent(), (std::vector<uint16_t>{0x0021, 0x002A, 0x0031, 0x0020}));
        EXPECT_EQ(serviceStates(), std::vector<uint64_t>{c.unlock});
        const auto session = requests(0x002A);
        ASSERT_EQ(session.size(), 1u);
        EXPECT_TRUE(log.contains("sendSetDefaultTrackingSession(mode,0,timeout,255,accuracy,400,period,1)"));
        EXPECT_TRUE(log.contains("@QjxGps, state, 1, Zephyr"));
        EXPECT_EQ(tlvValue(requests(0x0031)[0], 0x01), std::vector<uint8_t>{1});
        pvsim::modem().clearJournal();
        stop();
        EXPECT_EQ(sent(), (std::vector<uint16_t>{0x0031, 0x0021}));
        EXPECT_EQ(tlvValue(requests(0x0031)[0], 0x01), std::vector<uint8_t>{0});
        EXPECT_EQ(serviceStates(), std::vector<uint64_t>{c.lock});
        EXPECT_TRUE(log.contains("@QjxGps, state, 0, Zephyr"));
    }
}

TEST_F(ZephyrLifecycleTest, AStartWhileStartedAndAStopWhileStoppedOnlyLog) {
    makeConnected();
    stop();
    EXPECT_TRUE(log.contains("Early return, was not started, hence not stopping"));
    EXPECT_TRUE(sent().empty());
    start();
    pvsim::modem().clearJournal();
    start();
    EXPECT_TRUE(log.contains("#Warning,Early return, already started"));
    EXPECT_TRUE(sent().empty());
    onQueue([](QJZephyrController& c) { EXPECT_TRUE(Access::fIsStarted(c)); });
}

TEST_F(ZephyrLifecycleTest, TheMonitorAsksEveryFourSecondsAndCountsUnansweredRequests) {
    makeConnected();
    // The engine stops answering the service-state request.
    pvsim::modem().setResponder(kPds, 0x0020, [](const QMIServiceMsg&) {
        pvsim::Modem::Answer answer;
        answer.drop = true;
        return answer;
    });
    start();
    auto pending = [&] {
        int32_t count = 0;
        onQueue([&](QJZephyrController& c) { count = Access::fErrorCountResponsePending(c); });
        return count;
    };
    EXPECT_EQ(pending(), 1);
    EXPECT_EQ(log.count("#bb.e,#trkstate,missed response"), 0u);
    for (int firing = 2; firing <= 7; ++firing) {
        advance(4);
        EXPECT_EQ(pending(), firing);
    }
    // Firings 2 to 7 warn; the eighth reports the unresponsive engine instead.
    EXPECT_EQ(log.count("#bb.e,#trkstate,missed response"), 6u);
    EXPECT_FALSE(log.contains("vantaged,bbNoResponse"));
    advance(4);
    EXPECT_EQ(pending(), 8);
    EXPECT_EQ(log.count("#bb.e,#trkstate,missed response"), 6u);
    EXPECT_TRUE(log.contains("\"error\":\"vantaged,bbNoResponse\""));
    const auto ids = sent();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 0x0020), 8);
    // The reset waits for the error handling's delay.
    onQueue([](QJZephyrController& c) {
        EXPECT_TRUE(Access::fErrorHandlingInProgress(c));
        EXPECT_EQ(Access::fResetReason(c), "vantaged,bbNoResponse");
    });

    // An answer sets the count back.
    answerServiceState(true, 2);
    advance(4);
    EXPECT_EQ(pending(), 0);
    advance(4);
    EXPECT_EQ(pending(), 0);
}

TEST_F(ZephyrLifecycleTest, AFiringWhileStoppedIsSkippedAndStopDisarmsTheMonitor) {
    makeConnected();
    onQueue([](QJZephyrController& c) { Access::onTrackingSessionMonitorTimeout(c); });
    EXPECT_TRUE(log.contains("#bb.e,#trkstate,skipped"));
    EXPECT_TRUE(sent().empty());
    start();
    stop();
    pvsim::modem().clearJournal();
    advance(20);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ZephyrLifecycleTest, AReconnectionConfiguresOnceBeforeTheConnectedEvent) {
    make();
    advance(6);
    ASSERT_EQ(events, std::vector<Event>{QJGnssDeviceFacade::DeviceConnect});
    auto configuredBeforeConnect = [&] {
        // The emergency support configuration is sent by the configuration alone.
        const auto ids = sent();
        return std::count(ids.begin(), ids.end(), 0x008A);
    };
    EXPECT_EQ(configuredBeforeConnect(), 1);

    // The connection goes down and comes back: one more configuration, then the connected event.
    pvsim::modem().clearJournal();
    events.clear();
    pvsim::modem().setConnectionDown(kPds, true);
    pvtest::drain();
    EXPECT_EQ(events, std::vector<Event>{QJGnssDeviceFacade::DeviceDisconnect});
    pvsim::modem().setConnectionDown(kPds, false);
    advance(6);
    EXPECT_EQ(events, (std::vector<Event>{QJGnssDeviceFacade::DeviceDisconnect, QJGnssDeviceFacade::DeviceConnect}));
    EXPECT_EQ(configuredBeforeConnect(), 1);

    // A repeated running notification sends no configuration but raises the event and clears recovery.
    pvsim::modem().clearJournal();
    onQueue([](QJZephyrController& c) {
        Access::fErrorHandlingInProgress(c) = true;
        Access::onConnected(c);
        EXPECT_FALSE(Access::fErrorHandlingInProgress(c));
    });
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(events.back(), QJGnssDeviceFacade::DeviceConnect);
    EXPECT_EQ(events.size(), 3u);
}

TEST_F(ZephyrLifecycleTest, TheConfigurationPrecedesTheConnectedEvent) {
    // A controller whose connect callback notes the journal's length at that moment.
    size_t atEvent = 0;
    std::map<QJGnssDeviceFacade::QJGnssDeviceEvent, QJGnssDeviceFacade::EventCallback> callbacks;
    callbacks[QJGnssDeviceFacade::DeviceConnect] = [&] { atEvent = pvsim::modem().journal().size(); };
    silo->sync([&] {
        controller = std::make_unique<QJZephyrController>(silo->queue(), std::move(callbacks), nullptr, nullptr,
                                                          nullptr, nullptr, nullptr, false, false);
    });
    advance(6);
    const auto ids = sent();
    const auto configured = std::find(ids.begin(), ids.end(), 0x008A);
    ASSERT_NE(configured, ids.end());
    EXPECT_GT(atEvent, size_t(configured - ids.begin()));
}

TEST_F(ZephyrLifecycleTest, ContentAndRestartAnswers) {
    make();
    onQueue([](QJZephyrController& c) {
        PVTimeInterval interval = 0;
        gnss::GnssContent content = gnss::kContentNone;
        c.getGnssContent(interval, content);
        EXPECT_EQ(interval, -1.0);
        EXPECT_EQ(content, gnss::kContentUnknown);
        QJGnssDeviceFacade::DeviceOperatingContext_t a, b;
        b.fB13 = true;
        EXPECT_FALSE(c.isRestartRequired(a, b));
        b.mode = 20;
        EXPECT_TRUE(c.isRestartRequired(a, b));
    });
}

TEST_F(ZephyrLifecycleTest, TheDeferredResetResetsTheModemOutsideAnEmergencyOnly) {
    makeConnected();
    pvsim::Telephony::clearJournal();
    onQueue([](QJZephyrController& c) {
        Access::fIsInEmergency(c) = true;
        Access::resetDevice(c, std::string("vantaged,bbNoResponse"));
        EXPECT_TRUE(Access::fReinitRequested(c));
    });
    EXPECT_TRUE(log.contains("#Warning,#bb.e,Cannot reset during emergency, scheduling reinit at end of call"));
    pvtest::drain();
    for (const auto& call : pvsim::Telephony::journal())
        EXPECT_NE(call.name, "ResetModemWithCrashLogs");

    // The timer clears the recovery flags, then resets with the pending reason.
    onQueue([](QJZephyrController& c) {
        Access::fIsInEmergency(c) = false;
        Access::fErrorHandlingInProgress(c) = true;
        Access::fResetReason(c) = "vantaged,bbNoResponse";
        Access::fErrorProcDelayTimer(c)->setNextFireAfterDelay(18);
    });
    advance(17);
    onQueue([](QJZephyrController& c) { EXPECT_TRUE(Access::fErrorHandlingInProgress(c)); });
    advance(1);
    onQueue([](QJZephyrController& c) {
        EXPECT_FALSE(Access::fErrorHandlingInProgress(c));
        EXPECT_FALSE(Access::fReinitRequested(c));
    });
    EXPECT_TRUE(log.contains("#bb.e,Reset device"));
    pvtest::drain();
    bool reset = false;
    for (const auto& call : pvsim::Telephony::journal())
        reset = reset || (call.name == "ResetModemWithCrashLogs" && call.text == "vantaged,bbNoResponse");
    EXPECT_TRUE(reset);
}

// The calibration the controller makes reaches the telephony service through the controller's own universe:
// a run of its background activity votes client 2 at level 3 for a minute with the service's inter-RAT
// manager, which holds the coexistence manager at kCmas (1) meanwhile; the controller's end unregisters the
// activity.
TEST_F(ZephyrLifecycleTest, TheCalibrationActivityRaisesClientTwoThroughTheTelephonyService) {
    PVBackgroundActivityScheduler::reset();
    makeConnected();
    const char* name = "com.veltrix.vantaged.Gnss.XoCalib";
    ASSERT_NE(PVBackgroundActivityScheduler::activity(name), nullptr);
    const auto clientTwo = [this] {
        pvtest::drain();
        std::vector<int64_t> levels;
        const std::string vote = "QJTelephonyService assertRadiohost\", \"client\":2, \"level\":";
        for (const auto& line : log.lines())
            if (const size_t at = line.find(vote); at != std::string::npos)
                levels.push_back(std::atoi(line.c_str() + at + vote.size()));
        return levels;
    };
    const auto coexistenceState = [] {
        pvtest::drain();
        int64_t state = -1;
        for (const auto& call : pvsim::Telephony::journal())
            if (call.name == "assertRadiohostBaseBand:")
                state = call.value;
        return state;
    };
    EXPECT_TRUE(clientTwo().empty());
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow(name));
    EXPECT_EQ(clientTwo(), (std::vector<int64_t>{3}));
    EXPECT_EQ(coexistenceState(), 1);
    advance(59);
    EXPECT_EQ(clientTwo(), (std::vector<int64_t>{3}));
    advance(1);
    EXPECT_EQ(clientTwo(), (std::vector<int64_t>{3, 1}));
    EXPECT_EQ(coexistenceState(), 0);
    destroy();
    EXPECT_EQ(PVBackgroundActivityScheduler::activity(name), nullptr);
    PVBackgroundActivityScheduler::reset();
}

TEST_F(ZephyrLifecycleTest, TheMachinesRequestsGoThroughTheController) {
    makeConnected();
    onQueue([](QJZephyrController& c) {
        c.sendSuplUdpPortConfig(2);
        c.sendSuplApnConfig(0, 2, "supl.example");
        c.cancelOngoingSession();
    });
    EXPECT_EQ(sent(), (std::vector<uint16_t>{0x0083, 0x0078, 0x0084}));
    EXPECT_TRUE(log.contains("setSuplUdpPortConfig,2"));
    EXPECT_TRUE(log.contains("setApnProfiles,apn,0,pdnType,2,apnName,supl.example"));
    EXPECT_TRUE(log.contains("cancelOngoingSession"));
}

TEST_F(ZephyrLifecycleTest, TheModemsLowPowerRequestReachesTheSleepCallbackAndIsReleased) {
    makeConnected();
    pvsim::modem().enterLowPower(kPds);
    pvtest::drain();
    EXPECT_EQ(sleeps, 1);
    const auto entries = pvsim::modem().lowPowerEntries();
    ASSERT_FALSE(entries.empty());
    EXPECT_TRUE(entries.back().released);
}

} // namespace

}  // namespace qj_zephyr_controller_tests
