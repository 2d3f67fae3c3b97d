// The SUPL helper of the newer QMI GPS controller over the recording PDS double, on its own silo with the
// virtual clock: set-up of the baseband's SUPL, answers, the session's timers and counters, its ends.
#include "Daemon/Positioning/GPS/Baseband/QJSuplHelper.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/QmiManagerDoubles.h"
#include "Platform/Net/PVNetworkConfiguration.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_supl_helper_tests {

using namespace QJQmiClientManager_Type;
using qmitest::has;
using qmitest::Journal;
using qmitest::PdsAnswers;
using qmitest::PdsDouble;

namespace {

// Lets a test choose the APN entries the helper works with. In these tests a second value of 1
// reaches the baseband as profile type 0 and a 3 as type 2, and a third value of 1 marks a UMTS
// entry.
class TestHelper : public QJSuplHelper {
public:
    using QJSuplHelper::QJSuplHelper;
    std::vector<QJGpsUtilities::ApnInfo> apns{{"internet.sim", 1, 1}};
    // When true, the override falls through to the base class. It has to be set before
    // setEnabled(), because enabling is what asks for the APNs.
    bool fromConfiguration = false; // the helper's own reading of the network configuration
    std::vector<QJGpsUtilities::ApnInfo> allowedApns() override {
        return fromConfiguration ? QJSuplHelper::allowedApns() : apns;
    }
};

// Shared ground for the tests: make() builds a disabled helper, makeIdle() an enabled one, and
// allow() and advance() drive it. The helper is touched through onSilo() alone, while its requests
// are read back from the journal and its callbacks from ends and starts.
class SuplHelperTest : public ::testing::Test {
protected:
    pvtest::TemporaryRoot root;
    pvtest::VirtualClockScope clock{800000000.0};
    pvtest::LogCapture log{{}, kPVLogTypeDebug};
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("test.supl");
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::unique_ptr<TestHelper> helper;
    std::vector<int32_t> ends;
    int starts = 0;

    // The answers and the journal are process-wide, so whatever an earlier test left in them has
    // to go before the helper is made. The hardware number is set here too, because an allow takes
    // a different path on 20 than on 52.
    void SetUp() override {
        QJPlatformInfo::resetCachesForTesting(20);
        qmitest::registerDoubles();
        PdsAnswers::shared() = PdsAnswers{};
        Journal::shared().take();
    }
    void TearDown() override {
        // The helper goes first, on its own silo, while the vendor it was built with is still in
        // service.
        onSilo([&] { helper.reset(); });
        vendor->retireAllServices();
        pvtest::drain();
        QJDaemonSettings::instance()->remove("GpsSimulateSuplEndTimeout");
        QJPlatformInfo::resetCachesForTesting();
        // The notifier sits in a static and outlives the retired service, so it is dropped here,
        // on the silo where post() reads it.
        PdsDouble::getSilo()->sync([] { PdsDouble::current().reset(); });
        PdsAnswers::shared() = PdsAnswers{};
        Journal::shared().take();
    }
    // Runs f on the helper's silo and waits for it, which is why callers may capture locals by
    // reference. Checks made after it returns rely on the drain to have finished the work that f
    // set off.
    template <class F> void onSilo(F&& f) {
        silo->sync([&] { f(); });
        pvtest::drain();
    }
    void make() {
        onSilo([&] {
            // The assignment builds the new helper before it destroys an old one. Tests that loop
            // over cases therefore reset the helper at the end of each round, so that two never
            // exist at once.
            helper = std::make_unique<TestHelper>(silo, vendor);
            helper->setUdpPortConfig(7275);
            helper->setEventCallback(QJSuplHelper::kCallbackSessionStarted,
                                     [this](int32_t, QJSuplHelper::SuplEventCallbackData*) { ++starts; });
            // Every end is appended, so comparing the whole vector also shows that a session ended
            // exactly once.
            helper->setEndCallback([this](int32_t reason) { ends.push_back(reason); });
        });
    }
    // An enabled helper in Idle, its set-up requests taken from the journal.
    void makeIdle() {
        make();
        onSilo([&] { helper->setEnabled(true); });
        // Discards the set-up requests, so that a later take() holds only what the test itself
        // caused.
        Journal::shared().take();
    }
    // 1 is an allow and 0 a deny, as in the journal's "pds.sendSuplNiResponse:0".
    static SuplNiResponse answer(int32_t response) {
        SuplNiResponse r;
        r.response = response;
        return r;
    }
    void allow() {
        onSilo([&] { helper->handleUserResponse(answer(1)); });
    }
    // Time moves only here. The drain lets the handlers of timers that came due finish before the
    // caller looks at the state.
    void advance(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }
    int state() {
        int s = -2;
        onSilo([&] { s = helper->currentState(); });
        return s;
    }
    // rfind from position 0 matches at the start of the string only, so a name without its
    // arguments counts every call of that selector.
    static size_t countOf(const std::vector<std::string>& calls, const std::string& prefix) {
        return size_t(std::count_if(calls.begin(), calls.end(),
                                    [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
};

} // namespace

TEST_F(SuplHelperTest, AFreshHelperIsDisabledAndDeniesAnAllow) {
    make();
    EXPECT_EQ(state(), QJSuplHelper::kStateDisabled);
    allow();
    const auto calls = Journal::shared().take();
    EXPECT_TRUE(has(calls, "pds.sendSuplNiResponse:0"));
    // Counted by prefix, so a second answer with any value would fail too.
    EXPECT_EQ(countOf(calls, "pds.sendSuplNiResponse"), 1u);
    EXPECT_TRUE(log.contains("#Warning SUPL: got allow when disabled. changing to deny"));
    EXPECT_EQ(state(), QJSuplHelper::kStateDisabled);
    EXPECT_EQ(starts, 0);
}

TEST_F(SuplHelperTest, EnablingSetsUpSuplOnceWhileTheClientRuns) {
    make();
    onSilo([&] { helper->setEnabled(true); });
    auto calls = Journal::shared().take();
    // Comparing the whole vector pins the order as well: the UDP port goes out before
    // initializeSupl and the APN comes last.
    EXPECT_EQ(calls, (std::vector<std::string>{"pds.sendSetSuplUdpConfig:7275", "pds.initializeSupl",
                                               "pds.sendGetSuplHslpAddress",
                                               "pds.sendSetSuplApnProfiles:0:internet.sim"}));
    // SUPL is still set up, so neither a second enable nor the end of a reset may send anything
    // again.
    onSilo([&] {
        EXPECT_TRUE(helper->isSuplInitialized());
        helper->setEnabled(true);
        helper->handleBasebandReset(false);
    });
    EXPECT_TRUE(Journal::shared().take().empty());
    EXPECT_TRUE(log.contains("SUPL: already initalized. Resuming from low power?"));
    EXPECT_EQ(state(), QJSuplHelper::kStateIdle);

    // Not running: deferred, then retried when the baseband is up.
    onSilo([&] { helper->handleBasebandReset(true); });
    // The reset just reported has made the set-up invalid, so the next call would normally repeat
    // it. The stopped client alone holds it back.
    PdsAnswers::shared().clientRunning = false;
    onSilo([&] { helper->handleBasebandReset(false); });
    EXPECT_TRUE(Journal::shared().take().empty());
    EXPECT_TRUE(log.contains("SUPL: client not running. defer supl initialization"));
    PdsAnswers::shared().clientRunning = true;
    onSilo([&] { helper->handleBasebandReset(false); });
    EXPECT_EQ(countOf(Journal::shared().take(), "pds.initializeSupl"), 1u);
}

TEST_F(SuplHelperTest, TheApnIsChosenFromTheCarriersEntries) {
    // One character past the limit, which gives the 101 and the 100 in the expected log line.
    const std::string longName(QJSuplHelper::kMaxApnNameLength + 1, 'a');
    struct Case {
        const char* name;
        std::vector<QJGpsUtilities::ApnInfo> apns;
        const char* sent; // nullptr: none
        const char* line;
    } cases[] = {
        {"umts first",
         {{"any.sim", 1, 0}, {"web.sim", 3, 1}},
         "pds.sendSetSuplApnProfiles:2:web.sim",
         nullptr},
        {"none umts",
         {{"any.sim", 1, 0}, {"web.sim", 3, 0}},
         "pds.sendSetSuplApnProfiles:0:any.sim",
         "#Warning SUPL: using first apn ["},
        {"none", {}, nullptr, "SUPL: can't find CB with usable APN"},
        // A carrier entry past the limit is never handed to the baseband.
        {"too long", {{longName, 1, 1}}, nullptr, "SUPL: apn name of 101 characters exceeds 100. Skipping"},
        {"too long then usable",
         {{longName, 1, 1}, {"ok.sim", 1, 1}},
         "pds.sendSetSuplApnProfiles:0:ok.sim",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Otherwise a line logged by an earlier case could satisfy this one.
        log.clear();
        make();
        onSilo([&] {
            helper->apns = c.apns;
            helper->setEnabled(true);
            // Holds for the cases without a usable APN as well: a missing APN does not undo the
            // set-up.
            EXPECT_TRUE(helper->isSuplInitialized());
        });
        const auto calls = Journal::shared().take();
        EXPECT_EQ(countOf(calls, "pds.sendSetSuplApnProfiles"), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_TRUE(has(calls, c.sent));
        }
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        onSilo([&] { helper.reset(); });
    }
}

// The helper's own reading of the carrier's services: a service of unknown technology comes first, the
// UMTS one after it is the one the baseband gets.
TEST_F(SuplHelperTest, TheBasebandGetsTheFirstUmtsApnOfTheConfiguration) {
    // Builds one cellular service entry. The type mask is fixed at 3, which is why the profile
    // expected below has type 2; the technology mask is 0 for unknown and 1 for UMTS.
    auto service = [](const std::string& id, int techMask, const std::string& apn) {
        return "<key>" + id + "</key><dict><key>ServiceID</key><string>" + id +
               "</string><key>Interface</key><dict><key>Type</key><string>" +
               PVNetworkConfiguration::kInterfaceTypeCellularData +
               "</string><key>Configuration</key><dict><key>AllowNetworkAccess</key><integer>1</integer>"
               "<key>Setup</key><dict><key>type-mask</key><integer>3</integer><key>tech-type-mask</key>"
               "<integer>" +
               std::to_string(techMask) + "</integer><key>apn</key><string>" + apn +
               "</string></dict></dict></dict></dict>";
    };
    // ServiceOrder puts "a" before "b", so a helper that simply took the first service would send
    // any.sim.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                            "<key>CurrentSet</key><string>s</string><key>Sets</key><dict><key>s</key><dict>"
                            "<key>ServiceOrder</key><array><string>a</string><string>b</string></array>"
                            "</dict></dict><key>NetworkServices</key><dict>" +
                            service("a", 0, "any.sim") + service("b", 1, "umts.sim") +
                            "</dict></dict></plist>";
    pvsim::setNetworkConfiguration(std::vector<uint8_t>(xml.begin(), xml.end()));
    make();
    onSilo([&] {
        helper->fromConfiguration = true;
        helper->setEnabled(true);
    });
    // Enabling has already read the configuration, so it can be withdrawn before the checks and
    // does not reach later tests.
    pvsim::setNetworkConfiguration(std::nullopt);
    const auto calls = Journal::shared().take();
    EXPECT_EQ(countOf(calls, "pds.sendSetSuplApnProfiles"), 1u);
    EXPECT_TRUE(has(calls, "pds.sendSetSuplApnProfiles:2:umts.sim"));
    onSilo([&] { helper.reset(); });
}

TEST_F(SuplHelperTest, AnAllowInIdleStartsASessionOnBothHardwarePaths) {
    // Hardware 20 turns the GPS service on with a mask, while 52 cancels the ongoing session and
    // turns the service off. On both, the answer to the baseband comes last.
    struct Case {
        int hardware;
        std::vector<std::string> calls;
    } cases[] = {
        {20, {"pds.sendSetGpsServiceState:mask:YES:2", "pds.sendSuplNiResponse:1"}},
        {52, {"pds.sendCancelOngoingSession", "pds.sendSetGpsServiceState:NO", "pds.sendSuplNiResponse:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hardware);
        // Has to come before makeIdle(), so that the helper is built and run under this case's
        // hardware number.
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        starts = 0;
        makeIdle();
        allow();
        EXPECT_EQ(Journal::shared().take(), c.calls);
        EXPECT_EQ(state(), QJSuplHelper::kStateSessionInProgress);
        EXPECT_EQ(starts, 1);
        onSilo([&] { EXPECT_TRUE(helper->powerAssertionHeld()); });
        EXPECT_TRUE(log.contains("SUPL: wait timer set for 60.000000 seconds later"));
        // A second allow during the session is denied; the session goes on.
        allow();
        // The deny is the only request: the running session's service state is left alone, and no
        // second start is reported.
        EXPECT_EQ(Journal::shared().take(), (std::vector<std::string>{"pds.sendSuplNiResponse:0"}));
        EXPECT_EQ(starts, 1);
        onSilo([&] { helper.reset(); });
    }
}

TEST_F(SuplHelperTest, TheSuplEndEndsTheSessionWithItsReason) {
    // Each case feeds the statuses, then the optional end status, then the end itself, and expects
    // a single reason. For example, status 2 followed by a successful end still gives reason 4,
    // not 0.
    struct Case {
        const char* name;
        std::vector<int32_t> statuses; // position-report session statuses before the end
        int32_t endStatus;             // the baseband's SUPL END status (notification 25), or -1
        bool success;
        int32_t reason;
    } cases[] = {
        {"success", {}, -1, true, 0},
        {"general failure", {2}, -1, true, 4},
        {"timeout status", {3}, -1, false, 1},
        {"user ended", {1, 5}, -1, true, 3},
        // The baseband's status is logged, never taken for an end reason.
        {"failure status", {}, 1, false, 4},
        {"normal ending", {}, 5, true, 0},
        // A failed end with nothing else said is a failure, not a success.
        {"failed end", {}, -1, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ends.clear();
        makeIdle();
        allow();
        onSilo([&] {
            // Starts each case from a known status, which a case with an endStatus of its own then
            // overwrites.
            helper->setSuplEndStatus(0);
            // A reason taken from a status outlasts the end: after status 3 the failed end must
            // neither turn the 1 into a 4 nor report a second end.
            for (int32_t s : c.statuses)
                helper->handleSessionStatus(s);
            if (c.endStatus >= 0)
                helper->setSuplEndStatus(c.endStatus);
            helper->handleSuplEnd(c.success);
            // A success leaves the status at 5 even if the baseband sent none. The step from 0 to
            // 5 is what logs the warning checked after the loop.
            if (c.success) {
                EXPECT_EQ(helper->suplEndStatus(), 5);
            }
            EXPECT_FALSE(helper->powerAssertionHeld());
        });
        EXPECT_EQ(ends, (std::vector<int32_t>{c.reason}));
        EXPECT_EQ(state(), QJSuplHelper::kStateIdle);
        EXPECT_TRUE(has(Journal::shared().take(), "pds.sendSetGpsServiceState:NO"));
        onSilo([&] { helper.reset(); });
    }
    EXPECT_TRUE(log.contains("#Warning SUPL: SUPL_END success,1,end reason,0,expected,5"));
}

TEST_F(SuplHelperTest, InProgressStatusesAndTheWaitTimerBoundASession) {
    makeIdle();
    allow();
    // 300 in-progress statuses keep it; the 301st ends it as a timeout.
    onSilo([&] {
        // The limit is exclusive: the counter may reach 300, and only 301 is greater than it.
        for (int i = 0; i < 300; ++i)
            helper->handleSessionStatus(1);
        EXPECT_TRUE(helper->isActive());
        helper->handleSessionStatus(1);
    });
    EXPECT_EQ(ends, (std::vector<int32_t>{1}));
    EXPECT_TRUE(log.contains(
        "#Warning SUPL: fInProgressCounter,301 > kMaxInProgressCount, 300. terminating session"));

    // Progress re-arms the wait timer; its expiry more than 60 s after the start ends the session.
    ends.clear();
    // A second session on the same helper, which has to be back in Idle for this allow to be
    // accepted.
    allow();
    advance(30);
    // Event 0 on protocol 9 counts as progress and moves the deadline from 60 to 90 seconds after
    // the allow.
    onSilo([&] { helper->handleCommEvent({0, 9}); });
    // 61 seconds after the allow: past the first deadline, but only 31 seconds after the event.
    advance(31);
    EXPECT_EQ(state(), QJSuplHelper::kStateSessionInProgress);
    EXPECT_TRUE(ends.empty());
    // 91 seconds after the allow and 61 after the event, so the moved deadline has passed too and
    // the session ends as a timeout.
    advance(30);
    EXPECT_EQ(ends, (std::vector<int32_t>{1}));
    EXPECT_EQ(state(), QJSuplHelper::kStateIdle);
    // Disarmed in Idle.
    advance(600);
    EXPECT_EQ(ends.size(), 1u);
}

TEST_F(SuplHelperTest, CommunicationEventsReArmOrRecordAFailure) {
    makeIdle();
    allow();
    onSilo([&] {
        // The first value is the event and the second the protocol, as the log line for {0, 10}
        // shows.
        helper->handleCommEvent({1, 9});
        helper->handleCommEvent({3, 0});
        helper->handleCommEvent({2, 1});
        // Read before the end arrives: the reason is stored at once, and the successful end below
        // reports this 2 instead of 0.
        EXPECT_EQ(helper->endReason(), 2);
        helper->handleCommEvent({0, 10}); // not a user-plane protocol
        helper->handleSuplEnd(true);
    });
    EXPECT_TRUE(log.contains("SUPL: CommEvent_Connected"));
    EXPECT_TRUE(log.contains("SUPL: CommEvent_Done. Assistance data downloaded"));
    EXPECT_TRUE(log.contains("#Warning Unusual COM event failure response returned 2"));
    EXPECT_TRUE(log.contains("SUPL: unhandled comm protocol, 10, event, 0"));
    EXPECT_EQ(ends, (std::vector<int32_t>{2}));
}

TEST_F(SuplHelperTest, DisableAndBasebandResetEndASession) {
    makeIdle();
    allow();
    // Disabling ends the session with reason 3, the same reason a baseband reset gives further
    // down.
    onSilo([&] { helper->setEnabled(false); });
    EXPECT_EQ(ends, (std::vector<int32_t>{3}));
    EXPECT_EQ(state(), QJSuplHelper::kStateDisabled);
    EXPECT_TRUE(log.contains("#Warning SUPL: disabled during session"));
    EXPECT_TRUE(log.contains("#Warning SUPL: aborted during session"));

    // A reset during a session: Idle at once, which sets SUPL up again (deferred while the client is down).
    ends.clear();
    onSilo([&] { helper->setEnabled(true); });
    allow();
    // Empties the journal, so that the count at the end sees only the set-up made after the reset.
    Journal::shared().take();
    // Set before the reset, because the return to Idle would otherwise set SUPL up again at once
    // and the cleared flag could not be seen.
    PdsAnswers::shared().clientRunning = false;
    onSilo([&] { helper->handleBasebandReset(true); });
    EXPECT_EQ(ends, (std::vector<int32_t>{3}));
    EXPECT_EQ(state(), QJSuplHelper::kStateIdle);
    onSilo([&] { EXPECT_FALSE(helper->isSuplInitialized()); });
    PdsAnswers::shared().clientRunning = true;
    onSilo([&] { helper->handleBasebandReset(false); });
    EXPECT_EQ(countOf(Journal::shared().take(), "pds.initializeSupl"), 1u);
}

TEST_F(SuplHelperTest, ASimulatedEndTimeoutLeavesItToTheTimer) {
    // Must be set before makeIdle(), by whose return the warning has to be in the log.
    QJDaemonSettings::instance()->set("GpsSimulateSuplEndTimeout", true);
    makeIdle();
    EXPECT_TRUE(log.contains("#Warning SUPL: simulating supl end timeout"));
    onSilo([&] { helper->setSimulatorMode(true); });
    allow();
    // The end is swallowed: no reason is reported, and the session waits for its timer.
    onSilo([&] { helper->handleSuplEnd(true); });
    EXPECT_TRUE(ends.empty());
    // Well past the 60-second wait, so the reason is the timer's 1 and not the 0 of a successful
    // end.
    advance(120);
    EXPECT_EQ(ends, (std::vector<int32_t>{1}));
    EXPECT_TRUE(has(Journal::shared().take(), "pds.clearGnssData"));
}

TEST_F(SuplHelperTest, NamesAndUnknownValues) {
    // Values outside the tables get a fixed name. For events, -1 and 16 still have names of their
    // own and 17 is the first that does not.
    EXPECT_STREQ(QJSuplHelper::stateName(7), "UnknownState");
    EXPECT_STREQ(QJSuplHelper::eventName(17), "UnknownEvent");
    EXPECT_STREQ(QJSuplHelper::eventName(-1), "kEventNotInitialized");
    EXPECT_STREQ(QJSuplHelper::eventName(16), "kEventAbort");
    makeIdle();
    // A fix outside a session is event 12. In Idle, which is state 0, it is reported as
    // unexpected.
    onSilo([&] { helper->handleFix(FixInfo_t{}); });
    EXPECT_TRUE(log.contains("SUPL: unexpected event 12 in state 0 "));
}

} // namespace qj_supl_helper_tests
