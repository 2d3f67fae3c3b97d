// The QMI client adapter against the simulated modem on the virtual clock: event replay, the response
// time-out setting, sends before the start, low-power entries and their wait groups, the ping timer,
// emergency calls, error recovery through the telephony service's modem reset, destruction, and the
// manager of a device without the baseband QMI interface.
#include "Daemon/Positioning/GPS/QMI/QJNoClientManager.h"
#include "Daemon/Positioning/GPS/QMI/QJQmiClientAdapter.h"
#include "Daemon/Positioning/GPS/QMI/QJZepClientManager.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/QJQmiDefaultNames.h"
#include "Daemon/Positioning/GPS/Zephyr/QJQmiDiag.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Core/PVCore.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Platform/Telephony/PVTelephonySim.h"
#include "Platform/Testing/PVDeviceProfileFile.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace {

// What the handlers saw, in order; handlers run on the callback queue, the test reads after a drain.
struct Seen {
    // Guards both vectors. Handlers append under it from the callback queue; tests that read the
    // vectors directly must drain first.
    std::mutex mutex;
    std::vector<int> events;
    std::vector<int> errors;
    void event(int n) {
        std::lock_guard lock(mutex);
        events.push_back(n);
    }
    void error(int n) {
        std::lock_guard lock(mutex);
        errors.push_back(n);
    }
    size_t count(int n) {
        std::lock_guard lock(mutex);
        return size_t(std::count(events.begin(), events.end(), n));
    }
};

// Gives each test a simulated modem and telephony service on the virtual clock. A test calls
// make() for an adapter with recording handlers, then connect() if it needs a started client.
// Requests are posted to queues, so a drain or a clock advance has to come between an action and
// the check of its effect.
class QJQmiClientAdapterTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        // The profile decides whether a baseband is found; tests that need a device without one
        // overwrite it with an empty dictionary.
        pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
        pvsim::Telephony::reset();
        pvsim::modem().reset();
        QJPlatformInfo::resetCachesForTesting(52); // a watch with the baseband QMI interface
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        universe =
            std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("QJQmiPdsManagerSilo"), vendor);
        // A first synchronous query gets the telephony service going here. The drain and the
        // cleared journal after it leave a test with only the calls that it causes itself.
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        pvsim::Telephony::clearJournal();
    }
    // The adapter goes first and its queues are drained while the services it uses still exist.
    // The setting, the platform cache and the modem are shared by the whole process, so they are
    // put back for the next test.
    void TearDown() override {
        adapter.reset();
        pvtest::drain();
        vendor->retireAllServices();
        pvtest::drain();
        QJDaemonSettings::instance()->remove("DebugQmiResponseTimeout");
        QJPlatformInfo::resetCachesForTesting();
        pvsim::modem().reset();
    }
    // Replaces any earlier adapter. The event numbers the tests count are 0 started, 1 stopped, 2
    // ping, 3 emergency call begun, 4 emergency call ended, 5 low-power entry and 6 low-power
    // exit.
    void make(bool autostart = false) {
        adapter = QJQmiClientAdapter::create(universe, QJQmiClientAdapter::kServicePds, "QMI-PDS", autostart);
        for (int n = 0; n <= 6; ++n)
            adapter->setEventHandler(n, [this](int e) { seen.event(e); });
        adapter->setErrorHandler(0, [this](int e) { seen.error(e); });
        pvtest::drain();
    }
    void connect() {
        adapter->connect();
        pvtest::drain();
        // A failed ASSERT here returns from this helper only; the calling test carries on.
        ASSERT_TRUE(adapter->isConnected());
    }
    // The reason texts of the modem resets asked of the telephony service since its journal was
    // last cleared.
    std::vector<std::string> resets() {
        std::vector<std::string> out;
        for (auto& call : pvsim::Telephony::journal())
            if (call.name == "ResetModemWithCrashLogs")
                out.push_back(call.text);
        return out;
    }
    // Sends a request and counts its responses.
    std::shared_ptr<int> send(uint16_t id, unsigned seconds) {
        // Shared with the response block, so a late response still has a valid counter after the
        // test body has returned.
        auto calls = std::make_shared<int>(0);
        auto queue = adapter->callbackQueue();
        adapter->sendInternal(
            QMIServiceMsg::create(id),
            [calls, queue](const QMIServiceMsgRef&) {
                EXPECT_TRUE(queue->isCurrent());
                ++*calls;
            },
            seconds);
        return calls;
    }

    pvtest::TemporaryRoot root;
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJIntersiloUniverse> universe;
    // Declared before seen and so destroyed after it; TearDown resets the adapter explicitly
    // because its handlers write into seen.
    std::shared_ptr<QJQmiClientAdapter> adapter;
    Seen seen;
};

TEST_F(QJQmiClientAdapterTests, ANewHandlerHearsTheConnectionStateAtOnce) {
    make();
    // Not connected: the stopped handler was called at once with 1, nothing else replayed.
    EXPECT_EQ(seen.events, std::vector<int>{1});
    connect();
    EXPECT_EQ(seen.events, (std::vector<int>{1, 0}));
    std::vector<int> replayed;
    // Setting a handler replaces the one with the same number. The client is connected now, so 0
    // is replayed and 1 is not.
    for (int n = 0; n <= 6; ++n)
        adapter->setEventHandler(n, [&replayed](int e) { replayed.push_back(e); });
    pvtest::drain();
    EXPECT_EQ(replayed, std::vector<int>{0});
    // An empty block removes the handler.
    adapter->setEventHandler(0, nullptr);
    // With handler 0 removed, the stop is recorded as 1 and the start that follows leaves no
    // trace.
    pvsim::modem().raiseEvent(6, qmi::kClientStopped);
    pvsim::modem().raiseEvent(6, qmi::kClientStarted);
    pvtest::drain();
    EXPECT_EQ(replayed, (std::vector<int>{0, 1}));
}

// A client made to start by itself starts without connect; setAutoStart(true) starts a stopped one and
// the flag reads back; setAutoStart(false) leaves a stopped client stopped.
TEST_F(QJQmiClientAdapterTests, AutoStartStartsTheClientWithoutConnect) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // make() drains but does not call connect, so the started client seen below comes from the
    // auto-start flag alone.
    make(true);
    EXPECT_TRUE(adapter->isConnected());
    EXPECT_TRUE(adapter->getAutoStart());
    EXPECT_TRUE(log.contains("GPS_ZEP_CLIENT: autostart"));
    EXPECT_EQ(seen.count(0), 1u);

    // The first client is gone and its queues are empty before the second adapter is made with the
    // same name.
    adapter.reset();
    pvtest::drain();
    make(false);
    EXPECT_FALSE(adapter->getAutoStart());
    adapter->setAutoStart(false);
    pvtest::drain();
    EXPECT_FALSE(adapter->isConnected());
    adapter->setAutoStart(true);
    pvtest::drain();
    EXPECT_TRUE(adapter->getAutoStart());
    EXPECT_TRUE(adapter->isConnected());
}

TEST_F(QJQmiClientAdapterTests, TheResponseTimeOutSettingGivesTheSendsTimeOut) {
    struct Case {
        const char* name;
        std::optional<long long> setting;
        unsigned expected;
    };
    // The order of the rows matters: with the setting absent the value stays at the 7 set by the
    // row before. Zero and negative settings give 25.
    const Case cases[] = {
        {"7", 7, 7}, {"absent keeps the last", std::nullopt, 7}, {"0", 0, 25}, {"-3", -3, 25}};
    for (const auto& c : cases) {
        if (c.setting)
            QJDaemonSettings::instance()->set("DebugQmiResponseTimeout", c.setting.value());
        else
            QJDaemonSettings::instance()->remove("DebugQmiResponseTimeout");
        // The time-out belongs to the class and not to one adapter; each row changes the setting
        // first, then creates an adapter, then reads the value.
        adapter = QJQmiClientAdapter::create(universe, QJQmiClientAdapter::kServicePds, "QMI-PDS", false);
        EXPECT_EQ(QJQmiClientAdapter::responseTimeout(), c.expected) << c.name;
    }
    QJDaemonSettings::instance()->set("DebugQmiResponseTimeout", 7ll);
    make();
    connect();
    // With answers dropped, the time-out is what calls the response block, so the count of 1 below
    // is the time-out and not a reply.
    pvsim::modem().setDropAnswers(true);
    auto calls = send(0x0020, QJQmiClientAdapter::responseTimeout());
    clock.advance(6.99);
    EXPECT_EQ(*calls, 0);
    clock.advance(0.02); // 7000 ms after the send
    EXPECT_EQ(*calls, 1);
}

TEST_F(QJQmiClientAdapterTests, ASendBeforeTheStartedEventNeverCallsItsBlock) {
    make();
    // With the service unavailable, connect brings no started event, and the early request meets a
    // client that has not started.
    pvsim::modem().setServiceAvailable(6, false);
    auto early = send(0x0020, 25);
    adapter->connect();
    // 60 seconds is well past the request's 25, so not even a time-out calls the block of a
    // request made before the start.
    clock.advance(60);
    EXPECT_EQ(*early, 0);
    EXPECT_TRUE(pvsim::modem().journal().empty());
    pvsim::modem().raiseEvent(6, qmi::kClientStarted);
    pvtest::drain();
    auto late = send(0x0020, 25);
    pvtest::drain();
    EXPECT_EQ(*late, 1);
    EXPECT_EQ(*early, 0);
    // One journal entry for two requests: the early one was dropped, not kept and sent once the
    // client had started.
    ASSERT_EQ(pvsim::modem().journal().size(), 1u);
}

TEST_F(QJQmiClientAdapterTests, LowPowerWaitsForTheOwnerOnlyWhenTheOwnerListens) {
    make();
    connect();
    // With no handler for event 5 nobody would answer the entry, so the manager has to release the
    // group itself or the baseband would wait on.
    adapter->setEventHandler(5, nullptr);
    pvtest::drain();
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    ASSERT_EQ(pvsim::modem().lowPowerEntries().size(), 1u);
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    EXPECT_EQ(seen.count(5), 0u);

    adapter->setEventHandler(5, [this](int e) { seen.event(e); });
    pvtest::drain();
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_EQ(seen.count(5), 1u);
    // Now that a handler is set, the group stays held until okToEnterLowPower, or until a newer
    // group takes its place.
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[1].released);
    // A second entry with a new group while the first is pending releases the older one first.
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_EQ(seen.count(5), 2u);
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[1].released);
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[2].released);
    adapter->okToEnterLowPower();
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[2].released);
    pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
    pvtest::drain();
    EXPECT_EQ(seen.count(6), 1u);
}

// The same group handed again while it is pending is undone and logged: no second event, and the
// baseband still waits for the owner's one answer.
TEST_F(QJQmiClientAdapterTests, TheSameLowPowerGroupAgainIsUndoneAndLogged) {
    make();
    connect();
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    ASSERT_EQ(seen.count(5), 1u);
    // Capturing starts after the first entry, so the logged line can only come from the repeat.
    pvtest::LogCapture log;
    pvsim::modem().repeatLastLowPower();
    pvtest::drain();
    EXPECT_TRUE(
        log.contains("GPS_ZEP_CLIENT: Received another low power entry handler callback when a previous "
                     "one was still in progress."));
    EXPECT_EQ(seen.count(5), 1u);
    EXPECT_FALSE(pvsim::modem().lowPowerEntries().back().released);
    // One answer must be enough. If the repeat had left a second hold on the group, the entry
    // would still be unreleased after this call.
    adapter->okToEnterLowPower();
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries().back().released);
}

TEST_F(QJQmiClientAdapterTests, TheWatchdogTimesALowPowerEntryThatTheOwnerHoldsBack) {
    // Counts the baseband state dumps in the telephony journal, which is how an expired low-power
    // watchdog shows itself here.
    auto dumps = [] {
        size_t n = 0;
        for (auto& call : pvsim::Telephony::journal())
            n += call.name == "DumpBasebandState";
        return n;
    };
    make();
    connect();
    adapter->setDiag(QJQmiDiag::create(universe));
    pvsim::modem().enterLowPower(6);
    clock.advance(9);
    adapter->okToEnterLowPower(); // in time: no dump
    // This takes the clock to 14 seconds after the entry, past the point where the watchdog would
    // have fired, so it shows that the answer at 9 seconds disarmed it.
    clock.advance(5);
    EXPECT_EQ(dumps(), 0u);
    pvsim::modem().enterLowPower(6);
    clock.advance(10.5); // held back too long
    EXPECT_EQ(dumps(), 1u);
    // The dump only reports the delay. The group stays held until the owner answers, however late
    // that is.
    EXPECT_FALSE(pvsim::modem().lowPowerEntries().back().released);
    adapter->okToEnterLowPower();
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries().back().released);
}

TEST_F(QJQmiClientAdapterTests, ThePingTimerTicksAtOnceAndEveryPeriodUntilStopped) {
    pvtest::LogCapture log;
    make();
    connect();
    adapter->startPing(5);
    pvtest::drain();
    EXPECT_EQ(seen.count(2), 1u);
    // The first tick came at the start without any clock advance; 10 more seconds add those at 5
    // and 10, which makes 3.
    clock.advance(10);
    EXPECT_EQ(seen.count(2), 3u);
    // Starting again while running cancels the old timer and ticks at once, hence 4. Had the old
    // timer survived, later ticks would come twice per period.
    adapter->startPing(5);
    pvtest::drain();
    EXPECT_TRUE(log.contains("already running.  Canceling and creating a new one."));
    EXPECT_EQ(seen.count(2), 4u);
    adapter->stopPing();
    // Four more periods pass with the count unchanged, so the stop took effect.
    clock.advance(20);
    EXPECT_EQ(seen.count(2), 4u);
    // Stopping the client stops the ping too.
    adapter->startPing(1);
    pvsim::modem().raiseEvent(6, qmi::kClientStopped);
    pvtest::drain();
    // The baseline is taken after the stop has been handled, since the restarted ping may already
    // have ticked.
    size_t ticks = seen.count(2);
    clock.advance(5);
    EXPECT_EQ(seen.count(2), ticks);
}

TEST_F(QJQmiClientAdapterTests, ErrorRecoveryResetsTheModemUnlessItMustNot) {
    // Each row gives the state in which the error arrives, a text that must be logged and the
    // number of modem resets expected.
    struct Case {
        const char* name;
        bool connected;
        bool inReset;
        bool noBaseband;
        const char* logged;
        size_t resets;
    };
    const Case cases[] = {
        {"not connected", false, false, false,
         "#Warning Tried to trigger error recovery when the mux wasn't connected, with reason: stuck", 0},
        {"baseband in reset", true, true, false, "baseband in reset", 0},
        {"no baseband", true, false, true, "No Telephony baseband reference.", 0},
        {"else", true, false, false, "GPS_ZEP_CLIENT: stopped", 1},
    };
    for (const auto& c : cases) {
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        // Written before make(), because the new adapter looks for its baseband controller in this
        // profile; the empty dictionary stands for a device without one.
        pvtest::writeDeviceProfile(root, c.noBaseband
                                             ? PVDictionary::create({})
                                             : pvtest::registryProfile("baseband", "VeltrixBaseband"));
        pvsim::Telephony::setBasebandInReset(c.inReset);
        // All rows share one fixture, so the resets and events of the row before are cleared to
        // keep the counts below per row.
        pvsim::Telephony::clearJournal();
        seen.events.clear();
        make();
        if (c.connected)
            connect();
        adapter->handleError("stuck");
        pvtest::drain();
        EXPECT_TRUE(log.contains(c.logged)) << c.name;
        auto done = resets();
        ASSERT_EQ(done.size(), c.resets) << c.name;
        if (c.resets) {
            // The reason reaches the telephony service with the process name in front: "stuck"
            // becomes "vantaged stuck".
            EXPECT_EQ(done[0], "vantaged stuck") << c.name;
        }
        // The replay to the new handler, and when connected the stop that the recovery reports.
        EXPECT_EQ(seen.count(1), c.connected ? 2u : 1u) << c.name;
        // The client ends up stopped in the rows without a modem reset as well, so an owner has to
        // connect again in those cases too.
        EXPECT_FALSE(adapter->isConnected()) << c.name;
        if (c.noBaseband) {
            EXPECT_TRUE(log.contains("Could not get reference to baseband!")) << c.name;
        }
    }
}

TEST_F(QJQmiClientAdapterTests, AnErrorDuringAnEmergencyCallWaitsForTheCallToEnd) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    make();
    connect();
    adapter->handleEmergencyStateChange(QJEmergencyController::kWifi); // 4 and 5 are no call for the adapter
    adapter->handleEmergencyStateChange(QJEmergencyController::kQJEmergencyEnablementAssertion);
    pvtest::drain();
    EXPECT_EQ(seen.count(3), 0u);
    adapter->handleEmergencyStateChange(QJEmergencyController::kCellular);
    // Event 3 marks the change from no call to a call. Moving from one emergency state to another
    // inside the call raises nothing, so the count stays at 1.
    adapter->handleEmergencyStateChange(QJEmergencyController::kEcbm); // still a call: no change
    pvtest::drain();
    EXPECT_EQ(seen.count(3), 1u);
    adapter->handleError("stuck");
    pvtest::drain();
    EXPECT_TRUE(log.contains("#Warning in emergency call. Delay handling for error vantaged stuck"));
    // During the call the error is only remembered: no reset is asked for, and isHandlingError
    // stays true until the call ends.
    EXPECT_TRUE(resets().empty());
    EXPECT_TRUE(adapter->isHandlingError());
    adapter->handleEmergencyStateChange(QJEmergencyController::kNone);
    pvtest::drain();
    // The end of the call is reported through the error handler in place of event 4, and the
    // recovery flag is cleared with it.
    EXPECT_EQ(seen.errors, std::vector<int>{0});
    EXPECT_EQ(seen.count(4), 0u);
    EXPECT_FALSE(adapter->isHandlingError());
    // The next call's end is an ordinary exit.
    adapter->handleEmergencyStateChange(QJEmergencyController::kPresumedCellularEmergency);
    adapter->handleEmergencyStateChange(QJEmergencyController::kNone);
    pvtest::drain();
    EXPECT_EQ(seen.count(4), 1u);
    EXPECT_TRUE(log.contains("Exit emergency call. Setting GPS state"));
}

// The owner's answer to the delayed error, as the position manager gives it: a disconnect and a connect
// bring the client back, reported as started, with no modem reset on the way.
TEST_F(QJQmiClientAdapterTests, TheOwnersReconnectAfterTheDelayedErrorStartsTheClientAgain) {
    make();
    connect();
    // Replaces the recording handler from make(). It calls back into the adapter from inside the
    // handler, with the disconnect before the connect.
    adapter->setErrorHandler(0, [this](int e) {
        seen.error(e);
        adapter->disconnect();
        adapter->connect();
    });
    adapter->handleEmergencyStateChange(QJEmergencyController::kCellular);
    adapter->handleError("stuck");
    pvtest::drain();
    // The client is already down while the error waits for the call to end, so the start counted
    // below can only be the owner's reconnect.
    EXPECT_FALSE(adapter->isConnected());
    const size_t starts = seen.count(0);
    adapter->handleEmergencyStateChange(QJEmergencyController::kNone);
    pvtest::drain();
    EXPECT_EQ(seen.errors, std::vector<int>{0});
    EXPECT_EQ(seen.count(0), starts + 1);
    EXPECT_TRUE(adapter->isConnected());
    EXPECT_FALSE(adapter->isHandlingError());
    EXPECT_TRUE(resets().empty());
    // An answered request shows that the restarted client really carries traffic and is not merely
    // flagged as connected.
    auto calls = send(0x0020, 2);
    pvtest::drain();
    EXPECT_EQ(*calls, 1);
}

// The adapter is dropped with three things outstanding: a running ping, a held low-power group and
// an unanswered request.
TEST_F(QJQmiClientAdapterTests, NothingRunsOnADestroyedAdapter) {
    make();
    connect();
    adapter->startPing(1);
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    size_t before = seen.events.size();
    pvsim::modem().setDropAnswers(true);
    auto calls = send(0x0020, 2);
    adapter.reset();
    // Ten seconds cover many 1 second ping periods and the request's 2 second time-out; neither
    // may reach a handler.
    clock.advance(10);
    EXPECT_EQ(seen.events.size(), before);
    EXPECT_EQ(*calls, 0);
    // The pending low-power entry is not left held by a manager that is gone.
    EXPECT_TRUE(pvsim::modem().lowPowerEntries().back().released);
    EXPECT_EQ(pvsim::modem().connectedClients(6), 0u);
}

TEST_F(QJQmiClientAdapterTests, WithoutTheBasebandInterfaceEveryRequestOnlyLogs) {
    // Set before make(), because create() chooses the manager class from the platform.
    QJPlatformInfo::resetCachesForTesting(111);
    pvtest::LogCapture log;
    make();
    EXPECT_NE(dynamic_cast<QJNoClientManager*>(adapter.get()), nullptr);
    EXPECT_TRUE(log.contains("Unhandled qmi interface"));
    adapter->connect();
    auto calls = send(0x0020, 1);
    clock.advance(5);
    EXPECT_EQ(*calls, 0);
    EXPECT_FALSE(adapter->isConnected());
    // This manager reports an error in progress although none was raised, so callers must not take
    // the flag as proof of an earlier handleError.
    EXPECT_TRUE(adapter->isHandlingError());
    EXPECT_EQ(adapter->getName(), "No Service");
    EXPECT_EQ(adapter->getServiceType(), QJQmiClientAdapter::kServiceUnknown);
    EXPECT_GE(log.count("No Qmi Interface for service 0, No Service"), 5u);
    adapter->handleError("x");
    EXPECT_TRUE(log.contains("No Qmi Interface!  Error x"));
    EXPECT_TRUE(pvsim::modem().journal().empty());
    // Only the base's emergency handling raises events.
    adapter->handleEmergencyStateChange(QJEmergencyController::kCellularS);
    adapter->handleEmergencyStateChange(QJEmergencyController::kNone);
    pvtest::drain();
    // The 1 is the replay to the new stopped handler; 3 and 4 are the start and end of the call.
    // Neither connect nor handleError added an event.
    EXPECT_EQ(seen.events, (std::vector<int>{1, 3, 4}));
}

TEST_F(QJQmiClientAdapterTests, NameProvidersDefaultToTheNoDefinitionTexts) {
    make();
    EXPECT_EQ(adapter->responseName(0x21), QJQmiDefaultMessageName(0x21));
    EXPECT_EQ(adapter->indicationTlvName(0x01, 0x13), QJQmiDefaultTlvName(0x01, 0x13));
    // Each kind of name has its own provider: this one changes response names (0x21 is 33) and
    // leaves indication names at their default. Setting null brings the default back.
    adapter->setResponseNameProvider([](uint16_t id) { return "named " + std::to_string(id); });
    EXPECT_EQ(adapter->responseName(0x21), "named 33");
    EXPECT_EQ(adapter->indicationName(0x21), QJQmiDefaultMessageName(0x21));
    adapter->setResponseNameProvider(nullptr);
    EXPECT_EQ(adapter->responseName(0x21), QJQmiDefaultMessageName(0x21));
}

TEST(QJEmergencyControllerTypes, CellularEmergenciesAndTheSettingsDefaults) {
    const std::set<int32_t> cellular = {1, 2, 3, 6, 7, 8, 10};
    // The range runs past both ends of the set, so negative and unlisted states are checked as
    // well as the gaps at 0, 4, 5 and 9.
    for (int32_t state = -1; state <= 12; ++state)
        EXPECT_EQ(QJEmergencyController::isCellularEmergency(state), cellular.count(state) == 1) << state;
    QJEmergencyController::LocationSettings settings;
    EXPECT_EQ(settings.supl.port, 7275);
    EXPECT_EQ(settings.emergency.userPlane.glonass, 1);
    EXPECT_EQ(settings.emergency.controlPlane.beidou, 0);
    EXPECT_EQ(settings.allowOTDOADuringEmergencyMode, 0);
}

TEST(QJQmiClientAdapterServiceTypes, QmiAndAdapterServiceTypesMapBothWays) {
    pvtest::LogCapture log;
    // The two numberings differ: PDS is 6 in QMI and 1 in the adapter, while DMS is 2 in both. An
    // unmapped number is logged and gives kServiceUnknown one way and 255 the other.
    EXPECT_EQ(QJQmiClientAdapter::qmiToQJAdapaterServiceType(6), QJQmiClientAdapter::kServicePds);
    EXPECT_EQ(QJQmiClientAdapter::qmiToQJAdapaterServiceType(2), QJQmiClientAdapter::kServiceDms);
    EXPECT_EQ(QJQmiClientAdapter::qmiToQJAdapaterServiceType(3), QJQmiClientAdapter::kServiceUnknown);
    EXPECT_TRUE(log.contains("Unhandled qmi service 3"));
    EXPECT_EQ(QJQmiClientAdapter::qjAdapterToQmiServiceType(1), 6u);
    EXPECT_EQ(QJQmiClientAdapter::qjAdapterToQmiServiceType(2), 2u);
    EXPECT_EQ(QJQmiClientAdapter::qjAdapterToQmiServiceType(9), 255u);
    EXPECT_TRUE(log.contains("Unhandled QJ Adapter service 9"));
}

} // namespace

// A controller that could not be made is asked for again at the next use, so a baseband that turns up
// later is queried then.
TEST_F(QJQmiClientAdapterTests, ABasebandMissingAtFirstUseIsTakenUpAtALaterOne) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    // No baseband can be found at the first error. The profile is filled in later while the same
    // adapter lives on, so a failed lookup must not be remembered as final.
    pvtest::writeDeviceProfile(root, PVDictionary::create({}));
    pvsim::Telephony::setBasebandInReset(false);
    make();
    connect();
    adapter->handleError("first");
    pvtest::drain();
    EXPECT_TRUE(log.contains("No Telephony baseband reference."));
    EXPECT_EQ(resets().size(), 0u);
    pvtest::writeDeviceProfile(root, pvtest::registryProfile("baseband", "VeltrixBaseband"));
    // The first error left the client stopped. Without this reconnect the second one would be
    // refused as not connected and would never get as far as looking for the baseband.
    connect();
    adapter->handleError("second");
    pvtest::drain();
    EXPECT_EQ(resets().size(), 1u);
}
