// The controller's emergency state, tracking-state checks and error recovery on the simulated modem:
// which state changes enter and leave an emergency and reach the session machines, what entering and
// leaving send, the NILR switches, the service-state answers (mismatch counting, malformed and error
// answers) and the paced recovery: a modem reset 18 s after an error, or a restart of the PDS client once
// an emergency is over.
#include "Daemon/Positioning/GPS/Zephyr/Tests/QJZephyrControllerFixture.h"

#include "Daemon/Positioning/GPS/Zephyr/QJZephyrSupl.h"

#include <algorithm>
#include <cstring>
#include <random>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_zephyr_controller_emergency_tests {

namespace {

using namespace zephyrtest;
using Event = QJGnssDeviceFacade::QJGnssDeviceEvent;
using State = QJEmergencyController::EmergencyState;

constexpr uint16_t kGetServiceState = 0x0020;
constexpr uint16_t kSetServiceState = 0x0021;
constexpr uint16_t kForceXtra = 0x002D;
constexpr uint16_t kSetBlacklist = 0x008B;

class ZephyrEmergencyTest : public ZephyrControllerTest {
protected:
    void setState(int state) {
        onQueue([&](QJZephyrController& c) { c.handleEmergencyStateChange(State(state)); });
    }
    bool inEmergency() {
        bool in = false;
        onQueue([&](QJZephyrController& c) { in = Access::fIsInEmergency(c); });
        return in;
    }
    // The emergency states the SUPL machine heard, from its own log line.
    std::vector<int> machineStates() const {
        std::vector<int> states;
        for (const std::string& line : log.lines())
            if (line.rfind("Supl,emergencyState,", 0) == 0)
                states.push_back(std::stoi(line.substr(20)));
        return states;
    }
    std::vector<std::string> modemResets() const {
        std::vector<std::string> reasons;
        for (const auto& call : pvsim::Telephony::journal())
            if (call.name == "ResetModemWithCrashLogs")
                reasons.push_back(call.text);
        return reasons;
    }
    void startEngine() {
        onQueue([&](QJZephyrController& c) { c.start(QJGnssDeviceFacade::DeviceOperatingContext_t{}); });
    }
    size_t count(Event event) const { return size_t(std::count(events.begin(), events.end(), event)); }
};

TEST_F(ZephyrEmergencyTest, OnlyAChangeOfTheFlagEntersOrLeavesAndReachesTheMachines) {
    struct Case {
        std::vector<int> states;
        std::vector<int> heard; // by the machines, in order
        size_t forcedXtraRequests;
        bool inEmergencyAfter;
    };
    const Case cases[] = {
        {{1, 2, 0}, {1, 0}, 1, false},        // 1 to 2 stays in emergency
        {{4, 5, 9}, {}, 0, false},            // Wi-Fi emergencies and the enablement assertion are none
        {{10, 3, 6, 11}, {10, 11}, 1, false}, // above 10 is not an emergency
        {{7, 8}, {7}, 1, true},
        {{0, 0}, {}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.states));
        makeConnected();
        log.clear();
        for (int state : c.states)
            setState(state);
        EXPECT_EQ(machineStates(), c.heard);
        EXPECT_EQ(requests(kForceXtra).size(), c.forcedXtraRequests);
        EXPECT_EQ(inEmergency(), c.inEmergencyAfter);
        destroy();
        pvsim::modem().clearJournal();
    }
}

TEST_F(ZephyrEmergencyTest, EnteringAndLeavingWhileStoppedSendTheRequestAndTheBlacklistAroundTheLock) {
    makeConnected();
    setState(1);
    // The forced request is not bracketed during an emergency; the blacklist of a stopped engine is.
    EXPECT_EQ(sent(), (std::vector<uint16_t>{kForceXtra, kSetServiceState, kSetBlacklist, kSetServiceState}));
    const auto lock = requests(kSetServiceState);
    ASSERT_EQ(lock.size(), 2u);
    EXPECT_EQ(tlvValue(lock[0], 0x01)[0], 1);
    EXPECT_EQ(tlvValue(lock[1], 0x01)[0], 0);
    EXPECT_TRUE(log.contains("\"msg\":\"#ee,forceBbToRequestInjection\"}"));
    pvsim::modem().clearJournal();
    setState(0);
    EXPECT_EQ(sent(), (std::vector<uint16_t>{kSetServiceState, kSetBlacklist, kSetServiceState}));
}

TEST_F(ZephyrEmergencyTest, TheNilrSwitchesBeginAndEndSessions) {
    makeConnected();
    // Locked out during a network-initiated session: the session ends and the coexistence goes.
    onQueue([&](QJZephyrController& c) {
        Access::fNilrSessionActive(c) = true;
        Access::fAllowLocalClientsInEmergency(c) = true;
        c.handleNilrLockoutStatus(true);
        EXPECT_TRUE(Access::fNilrLockout(c));
        EXPECT_FALSE(Access::fAllowLocalClientsInEmergency(c));
        EXPECT_FALSE(Access::fNilrSessionActive(c));
    });
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrEnd), 1u);
    // An emergency while locked out begins no session; unlocking during it does.
    setState(1);
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrBegin), 0u);
    onQueue([&](QJZephyrController& c) { c.handleNilrLockoutStatus(false); });
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrBegin), 1u);
    // Allowing local clients clears a lockout and begins a session only when none runs.
    onQueue([&](QJZephyrController& c) {
        Access::fNilrLockout(c) = true;
        c.allowLocalClientsInEmergency(true);
        EXPECT_FALSE(Access::fNilrLockout(c));
        EXPECT_TRUE(Access::fAllowLocalClientsInEmergency(c));
    });
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrBegin), 1u);
    onQueue([&](QJZephyrController& c) {
        Access::fNilrSessionActive(c) = false;
        c.allowLocalClientsInEmergency(true);
    });
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrBegin), 2u);
    // Leaving the emergency ends the session.
    setState(0);
    EXPECT_EQ(count(QJGnssDeviceFacade::NilrEnd), 2u);
}

TEST_F(ZephyrEmergencyTest, SettingsChangesAreKeptAndNamedInTheEmergencyLog) {
    makeConnected();
    QJEmergencyController::LocationSettings settings;
    settings.emergency.controlPlane.glonass =
        QJEmergencyController::LocationSettings::Emergency::Settings::kDisabled;
    onQueue([&](QJZephyrController& c) {
        c.handleEmergencySettingsChange(settings, QJEmergencyController::kCarrierChanged);
        EXPECT_EQ(Access::fEmergencySettings(c).emergency.controlPlane.glonass,
                  QJEmergencyController::LocationSettings::Emergency::Settings::kDisabled);
    });
    EXPECT_TRUE(log.contains("\"msg\":\"emergency settings changed\", \"reason\":\"kCarrierChanged\"",
                             {.category = "Emergency"}));
}

// Consecutive disagreeing answers: up to seven are tolerated, every further one is an error (dropped while
// the first one's recovery is pending).
TEST_F(ZephyrEmergencyTest, MismatchCountingAndItsErrors) {
    struct Case {
        int mismatches;
        bool thenMatch;
        size_t errors;  // "vantaged,trackStateMismatch" reported
        size_t dropped; // reported while the recovery was in progress
        int32_t countAfter;
    };
    const Case cases[] = {
        {7, true, 0, 0, 0},
        {8, false, 1, 0, 8},
        {9, false, 2, 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mismatches);
        makeConnected();
        answerServiceState(true, 2); // the monitor's first answer agrees
        startEngine();
        log.clear();
        onQueue([&](QJZephyrController& controller) {
            for (int i = 0; i < c.mismatches; ++i)
                Access::checkSanity(controller, i % 2 == 0, i % 2 == 0 ? 1 : 2); // 2 while disabled too
            if (c.thenMatch)
                Access::checkSanity(controller, true, 2);
            EXPECT_EQ(Access::fErrorCountTrackingStateMismatch(controller), c.countAfter);
        });
        EXPECT_EQ(log.count("\"error\":\"vantaged,trackStateMismatch\""), c.errors);
        EXPECT_EQ(log.count("#Warning,#bb.e,ErrorHandlingInProgress"), c.dropped);
        EXPECT_EQ(log.count("#Warning,#bb.e,#trkstate,mismatch"), size_t(c.mismatches));
        destroy();
    }
}

// The engine's answers through the monitor, each played on the first firing after the start.
TEST_F(ZephyrEmergencyTest, ServiceStateAnswersAreCheckedBeforeTheirValues) {
    struct Case {
        const char* what;
        qmi::Error error;
        std::vector<uint8_t> state; // empty: no TLV 0x01
        const char* reported;       // nullptr: no error
    };
    const Case cases[] = {
        {"tracking", 0, {1, 2}, nullptr},
        {"an error answer", 15, {1, 2}, "vantaged,errorResponse"},
        {"no state", 0, {}, "vantaged,decodeFailed"},
        {"one byte", 0, {1}, "vantaged,decodeFailed"},
        {"three bytes", 0, {1, 2, 0}, "vantaged,decodeFailed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        answerServiceState(true, 2); // for the start-up sequence
        makeConnected();
        pvsim::modem().setResponder(kPds, kGetServiceState, [&c](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.error = c.error;
            if (!c.state.empty())
                answer.tlvs.push_back(tlv(0x01, c.state));
            return answer;
        });
        log.clear();
        startEngine();
        onQueue([&](QJZephyrController& controller) {
            EXPECT_EQ(Access::fErrorCountResponsePending(controller), 0);
            EXPECT_EQ(Access::fErrorCountTrackingStateMismatch(controller), 0);
            EXPECT_EQ(Access::fErrorHandlingInProgress(controller), c.reported != nullptr);
        });
        EXPECT_EQ(log.count("#bb.e,#trkstate,error\""), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_TRUE(log.contains(std::string("\"error\":\"") + c.reported + "\""));
        }
        destroy();
    }
}

TEST_F(ZephyrEmergencyTest, AnAnswerAfterTheStopOnlyClearsThePendingCount) {
    makeConnected();
    onQueue([&](QJZephyrController& c) {
        Access::fErrorCountResponsePending(c) = 3;
        pds::getServiceState::Response response(nullptr, 0);
        Access::onServiceStateResponse(c, response);
        EXPECT_EQ(Access::fErrorCountResponsePending(c), 0);
        EXPECT_FALSE(Access::fErrorHandlingInProgress(c));
    });
    EXPECT_TRUE(log.contains("#trkstate,spurious,received after we stopped"));
}

// Random answers as the modem could send them: the state is read from an exact TLV only, and every
// answer clears the pending count.
TEST_F(ZephyrEmergencyTest, RandomAnswersAreReadInsideTheirTlvsOnly) {
    makeConnected();
    startEngine();
    std::mt19937 random(125);
    onQueue([&](QJZephyrController& c) {
        for (int round = 0; round < 2000; ++round) {
            std::vector<uint8_t> frame = {6, 0x20, 0x00, 1, 0, 1, 0, 0, 0, 0};
            const int tlvs = int(random() % 4);
            for (int i = 0; i < tlvs; ++i) {
                const uint8_t type = random() % 3 == 0 ? uint8_t(random()) : uint8_t(1 + random() % 2);
                const size_t length = random() % 5;
                frame.push_back(type);
                frame.push_back(uint8_t(length));
                frame.push_back(0);
                for (size_t b = 0; b < length; ++b)
                    frame.push_back(uint8_t(random()));
            }
            if (random() % 8 == 0)
                frame.resize(random() % frame.size()); // cut short
            const uint32_t body = uint32_t(frame.size() < 10 ? 0 : frame.size() - 10);
            if (frame.size() >= 10)
                std::memcpy(frame.data() + 6, &body, 4);
            const pds::getServiceState::Response answer(frame.data(), frame.size());
            bool isEnabled = false;
            int trackingState = -1;
            const bool read = QJZephyrController::readTrackingState(answer, isEnabled, trackingState);
            const auto state = answer.findTlvValue(0x01);
            ASSERT_EQ(read, state && state->length == 2);
            if (read) {
                ASSERT_EQ(trackingState, state->data[1]);
            }
            Access::fErrorCountResponsePending(c) = 5;
            Access::onServiceStateResponse(c, answer);
            ASSERT_EQ(Access::fErrorCountResponsePending(c), 0);
            Access::clearQmiPdsErrorRecovery(c);
        }
    });
}

TEST_F(ZephyrEmergencyTest, AnErrorOutsideAnEmergencyResetsTheModemEighteenSecondsLater) {
    makeConnected();
    answerServiceState(true, 1); // enabled but not tracking: a mismatch every 4 s
    startEngine();
    pvsim::Telephony::clearJournal();
    advance(28); // the eighth answer
    EXPECT_EQ(log.count("\"error\":\"vantaged,trackStateMismatch\""), 1u);
    EXPECT_TRUE(log.contains("\"msg\":\"#Warning,#bb.e,NotInEmergency,deferring Reset\", \"delay\":18"));
    // Two more mismatches meanwhile are dropped.
    advance(8);
    EXPECT_EQ(log.count("#Warning,#bb.e,ErrorHandlingInProgress"), 2u);
    EXPECT_TRUE(modemResets().empty());
    advance(10); // 18 s after the error
    EXPECT_EQ(modemResets(), std::vector<std::string>{"vantaged,trackStateMismatch"});
}

TEST_F(ZephyrEmergencyTest, AnErrorDuringAnEmergencyRestartsThePdsClientWhenItEnds) {
    makeConnected();
    setState(2);
    onQueue([&](QJZephyrController& c) { Access::reportInitError(c, "vantaged,bbInitFailed"); });
    EXPECT_TRUE(log.contains("#Warning,#bb.e,InEmergency,Triggering Reinit"));
    pvsim::Telephony::clearJournal();
    advance(30);
    EXPECT_TRUE(modemResets().empty());
    events.clear();
    pvsim::modem().clearJournal();
    setState(0);
    EXPECT_TRUE(log.contains("Restart QMI connection to enable reinitialization"));
    // The restart, not the blacklist: the reconnection sends the configuration again.
    EXPECT_TRUE(requests(kSetBlacklist).empty());
    EXPECT_EQ(count(QJGnssDeviceFacade::DeviceDisconnect), 1u);
    advance(6);
    EXPECT_EQ(count(QJGnssDeviceFacade::DeviceConnect), 1u);
    onQueue([&](QJZephyrController& c) {
        EXPECT_FALSE(Access::fReinitRequested(c));
        EXPECT_FALSE(Access::fErrorHandlingInProgress(c));
    });
    EXPECT_TRUE(modemResets().empty());
}

// The simulated modem's own engine (its service state follows the daemon's requests) agrees with every
// check of a started engine, through an emergency and after it, and a stop ends the checks.
TEST_F(ZephyrEmergencyTest, TheModemsOwnEngineAgreesWithEveryCheckThroughAnEmergency) {
    pvsim::modem().reset(); // no responder of the fixture's: the engine answers
    ASSERT_TRUE(pvsim::modem().loadScriptText(R"({"engine": true})"));
    makeConnected();
    startEngine();
    advance(40);
    setState(1);
    advance(40);
    setState(0);
    advance(40);
    EXPECT_GE(log.count("\"trackingState\":2}"), 25u);
    EXPECT_EQ(log.count("#trkstate,mismatch"), 0u);
    EXPECT_EQ(log.count("#bb.e,#trkstate,error"), 0u);
    onQueue([&](QJZephyrController& c) { c.stop(); });
    log.clear();
    advance(20);
    EXPECT_EQ(log.count("#bb.e,#trkstate,response"), 0u);
    EXPECT_TRUE(modemResets().empty());
}

} // namespace

}  // namespace qj_zephyr_controller_emergency_tests
