// The PDS controller against the simulated modem on the virtual clock: the start-up sequence in order
// (with and without LPP), error 26, the service-state TLV, the PDS ready indication against the init
// timer, executeMessageSend by state, the telephony assertions and destruction mid-sequence.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiPdsController.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Platform/Baseband/PVModemSim.h"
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

// Adds a telephony service and its simulator to the modem and the virtual clock, as the controller
// also votes on the radio while it starts. The counters record what the owner would hear: client
// registrations, initialization errors and reaching the running state.
class QJQmiPdsControllerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::modem().reset();
        pvsim::Telephony::reset();
        QJPlatformInfo::resetCachesForTesting(77); // SUPL and LPP
        QJCommonSetRunLoop(PVRunLoop::main());
        QJTelephonyServiceAdapter::registerServiceClass();
        vendor = QJServiceVendor::create();
        silo = QJDispatchSilo::create("PdsControllerTestSilo");
        universe = std::make_shared<QJIntersiloUniverse>(silo, vendor);
        // The answer is not used. The synchronous call gets the telephony service going before the
        // test starts, and the journal is cleared after the drain so that calls made up to here
        // are not counted as the controller's.
        vendor->proxyForService<QJTelephonyServiceProtocol>("QJTelephonyService")
            ->syncgetIsRegisteredOnCell();
        pvtest::drain();
        pvsim::Telephony::clearJournal();
        // Two bytes is the length the controller accepts; ErrorsOfTheSequence shows that one or
        // three end in an initialization error.
        answerServiceState({0x01, 0x00});
    }
    void TearDown() override {
        // The controller is destroyed while the services it uses still exist; they are retired
        // after it.
        destroy();
        vendor->retireAllServices();
        pvtest::drain();
        pvsim::modem().reset();
        QJPlatformInfo::resetCachesForTesting();
    }
    void answerServiceState(std::vector<uint8_t> value) {
        // The responder outlives this call, so it holds its own copy of the value.
        pvsim::modem().setResponder(6, 0x0020, [value](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.tlvs.push_back(Tlv::create(0x01, value.data(), value.size()));
            return answer;
        });
    }
    void answerError(uint16_t id, qmi::Error error) {
        pvsim::modem().setResponder(6, id, [error](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.error = error;
            return answer;
        });
    }
    void create() {
        // The handlers are set in the same silo block as the construction, so they are in place
        // before later work on the silo can raise an event.
        silo->sync([&] {
            controller =
                std::make_unique<QJQmiPdsController>(universe, [&](const qmi::Client&) { ++registrations; });
            controller->setEventHandler(QJQmiController::kInitError, [&] { ++initErrors; });
            controller->setEventHandler(QJQmiController::kRunning, [&] { ++running; });
        });
        pvtest::drain();
    }
    void destroy() {
        silo->sync([&] { controller.reset(); });
        pvtest::drain();
    }
    std::string state() {
        std::string name;
        silo->sync([&] { name = controller->stateName(); });
        return name;
    }
    std::vector<uint16_t> sent() {
        // Requests are not filtered by service, so a message to another one would also show up in
        // the comparisons.
        std::vector<uint16_t> ids;
        for (const auto& request : pvsim::modem().journal())
            ids.push_back(request.messageId);
        return ids;
    }
    // The votes the telephony service's inter-RAT manager took (client * 16 + level, from the service's
    // own line) and the states it then handed to the coexistence manager.
    std::vector<int64_t> assertions() {
        std::vector<int64_t> values;
        const std::string vote = "QJTelephonyService assertRadiohost\", \"client\":";
        for (const auto& line : votes.lines()) {
            int client = 0, level = 0;
            // Both numbers must parse for a line to count. Text ending in "client":3, "level":2
            // gives 3 * 16 + 2 = 50.
            if (const size_t at = line.find(vote); at != std::string::npos &&
                std::sscanf(line.c_str() + at + vote.size(), "%d, \"level\":%d", &client, &level) == 2)
                values.push_back(int64_t(client) * 16 + level);
        }
        return values;
    }
    std::vector<int64_t> coexistenceStates() {
        std::vector<int64_t> states;
        for (const auto& call : pvsim::Telephony::journal())
            if (call.name == "assertRadiohostBaseBand:")
                states.push_back(call.value);
        return states;
    }
    void advanceAndDrain(double seconds) {
        clock.advance(seconds);
        pvtest::drain();
    }

    // As a member it captures from before SetUp until the fixture is gone, at debug level. A test
    // that goes through several cases clears it between them.
    pvtest::LogCapture votes{{}, kPVLogTypeDebug};
    std::shared_ptr<QJServiceVendor> vendor;
    std::shared_ptr<QJDispatchSilo> silo;
    std::shared_ptr<QJIntersiloUniverse> universe;
    std::unique_ptr<QJQmiPdsController> controller;
    int registrations = 0;
    int initErrors = 0;
    int running = 0;
};

// The first message is the reset, sent on its own; the other eleven follow as one sequence. 0x0021
// occurs twice, and 0x007E, at index 4, is sent only where LPP is available.
const std::vector<uint16_t> kWithLpp = {0x0000, 0x0020, 0x0049, 0x0001, 0x007E, 0x0021,
                                        0x0031, 0x0057, 0x5557, 0x0027, 0x0040, 0x0021};

TEST_F(QJQmiPdsControllerTests, StartUpSequenceInOrderByPlatform) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        std::vector<uint16_t> ids;
        uint8_t reportTlv18; // enabled with SUPL only
    };
    std::vector<uint16_t> withoutLpp = kWithLpp;
    withoutLpp.erase(withoutLpp.begin() + 4);
    const Case cases[] = {{77, kWithLpp, 1}, {20, withoutLpp, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        pvsim::modem().clearJournal();
        pvsim::Telephony::clearJournal();
        votes.clear();
        running = 0;
        create();
        EXPECT_EQ(state(), "InitializingState");
        EXPECT_EQ(registrations, 1);
        // The reset goes out four seconds after the start: nothing at 3.9, one message at 4.0. The
        // rest waits one more second for the init timer.
        advanceAndDrain(3.9);
        EXPECT_TRUE(sent().empty());
        advanceAndDrain(0.1);
        EXPECT_EQ(sent(), std::vector<uint16_t>{0x0000});
        advanceAndDrain(1);
        EXPECT_EQ(sent(), c.ids);
        EXPECT_EQ(state(), "RunningState");
        EXPECT_EQ(running, 1);
        // Client 3 votes level 2 and then level 1, encoded as 50 and 49, so the vote taken for the
        // start-up is lowered again by its end.
        EXPECT_EQ(assertions(), (std::vector<int64_t>{3 * 16 + 2, 3 * 16 + 1}));
        // Level 2 (kLpm) reaches the coexistence manager as its state 2, level 1 (kOff) as 0.
        EXPECT_EQ(coexistenceStates(), (std::vector<int64_t>{2, 0}));
        // Index 3 is message 0x0001 on both platforms, because the message left out without LPP
        // comes after it.
        auto journal = pvsim::modem().journal();
        auto report = qmi::decodeFrame(journal[3].frame.data(), journal[3].frame.size());
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(report->tlvCount(), 23u);
        EXPECT_EQ(report->getTlv(0x18)->value()[0], c.reportTlv18);
        destroy();
        // The fixture is shared by both cases, so the count goes back to 0 for the next create().
        registrations = 0;
    }
}

TEST_F(QJQmiPdsControllerTests, ErrorsOfTheSequence) {
    struct Case {
        const char* name;
        uint16_t id;
        qmi::Error error;
        std::vector<uint8_t> serviceState;
        const char* state;
        const char* fault;
    };
    // Error 26 is tolerated for 0x0057 but not for the reset. The rows with both id and error 0
    // install no error and rely on a service state of the wrong length.
    const Case cases[] = {
        {"no effect in the configuration", 0x0057, 26, {1, 0}, "RunningState", nullptr},
        {"no effect on the reset", 0x0000, 26, {1, 0}, "InitErrorState", "#bb.e,GPS Reset failed"},
        {"dpo failure", 0x0040, 1, {1, 0}, "InitErrorState", "error,sendSetDpoConfig"},
        {"service state of 1 byte", 0, 0, {1}, "InitErrorState", "#bb.e,ServiceStateResponseParseError"},
        {"service state of 3 bytes",
         0,
         0,
         {1, 0, 0},
         "InitErrorState",
         "#bb.e,ServiceStateResponseParseError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the responders of the previous case. It has to come before answerServiceState(),
        // whose responder it would otherwise remove too.
        pvsim::modem().reset();
        answerServiceState(c.serviceState);
        // 0x0000 is a real message, the reset, so the id alone can't say whether an error is
        // wanted; a row counts as having none when both are zero.
        if (c.id || c.error)
            answerError(c.id, c.error);
        initErrors = 0;
        pvtest::LogCapture log;
        create();
        // Covers the four seconds to the reset and the one second of the init timer.
        advanceAndDrain(5);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(initErrors, c.fault ? 1 : 0);
        if (c.fault) {
            EXPECT_TRUE(log.contains(c.fault));
        }
        destroy();
    }
}

TEST_F(QJQmiPdsControllerTests, PdsReadyBeforeOrAfterTheInitTimerSendsTheSequenceOnce) {
    for (bool readyFirst : {true, false}) {
        SCOPED_TRACE(readyFirst);
        pvsim::modem().clearJournal();
        create();
        // The reset has been answered and the init timer has one second left, so either the
        // indication or the timer can release the sequence.
        advanceAndDrain(4);
        if (readyFirst) {
            pvsim::modem().indicate(6, 0x0060, {});
            pvtest::drain();
            // The indication releases the sequence without any time passing. The second that
            // follows would let the timer fire, and must not send the sequence again.
            EXPECT_EQ(sent().size(), kWithLpp.size());
            advanceAndDrain(1);
        } else {
            advanceAndDrain(1);
            pvsim::modem().indicate(6, 0x0060, {});
            pvtest::drain();
        }
        EXPECT_EQ(sent(), kWithLpp);
        EXPECT_EQ(state(), "RunningState");
        destroy();
    }
}

TEST_F(QJQmiPdsControllerTests, ExecuteMessageSendByState) {
    // A failed reset is used to bring the controller to InitErrorState, where sending is allowed
    // although the start-up did not succeed.
    answerError(0x0000, 1);
    create();
    bool ran = false;
    silo->sync(
        [&] { EXPECT_FALSE(controller->executeMessageSend([&](QJQmiPdsMessenger&) { ran = true; })); });
    EXPECT_FALSE(ran);
    advanceAndDrain(4);
    ASSERT_EQ(state(), "InitErrorState");
    // Drops the reset from the journal, so that what remains was sent by the function below.
    pvsim::modem().clearJournal();
    silo->sync([&] {
        EXPECT_TRUE(controller->executeMessageSend([&](QJQmiPdsMessenger& m) {
            qmi::pds::InjectedPosition p;
            p.horizontalUncertainty = 10;
            p.horizontalConfidence = p.verticalConfidence = 68;
            m.sendInjectPositionData(p, nullptr);
            m.sendSetServiceState(1, nullptr);
        }));
    });
    pvtest::drain();
    // Two sends are asked for but a single request reaches the modem in this state.
    EXPECT_EQ(sent(), std::vector<uint16_t>{0x0038});
}

TEST_F(QJQmiPdsControllerTests, EachStartRegistersAgain) {
    create();
    advanceAndDrain(5);
    pvsim::modem().raiseEvent(6, qmi::kClientStopped);
    pvtest::drain();
    EXPECT_EQ(state(), "DisconnectedState");
    pvsim::modem().raiseEvent(6, qmi::kClientStarted);
    pvtest::drain();
    // One registration came from create() and one from the restart, so the callback runs per
    // client start and not once per controller.
    EXPECT_EQ(registrations, 2);
    EXPECT_EQ(state(), "InitializingState");
}

// The client stops after the reset was answered but before the sequence went out: the next start resets
// the service again before configuring it, even when the PDS ready indication comes first.
TEST_F(QJQmiPdsControllerTests, ARestartedClientIsResetAgainBeforeItsSequence) {
    create();
    advanceAndDrain(4);
    ASSERT_EQ(sent(), std::vector<uint16_t>{0x0000});
    pvsim::modem().raiseEvent(6, qmi::kClientStopped);
    pvtest::drain();
    ASSERT_EQ(state(), "DisconnectedState");
    pvsim::modem().clearJournal();
    pvsim::modem().raiseEvent(6, qmi::kClientStarted);
    pvtest::drain();
    pvsim::modem().indicate(6, 0x0060, {});
    pvtest::drain();
    // The indication arrives before this client has been reset, so it releases nothing. The answer
    // to the reset sent before the stop doesn't count for the new start.
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(state(), "InitializingState");
    advanceAndDrain(5);
    // The comparison starts at 0x0000, so it includes the second reset as well as the full
    // sequence.
    EXPECT_EQ(sent(), kWithLpp);
    EXPECT_EQ(state(), "RunningState");
}

// The client stops (or its server fails) while the reset or a request of the sequence waits for its
// answer: the library fails that answer, which is the stop's and no initialization failure, so the owner
// hears only the disconnection, and the next start initializes as usual.
TEST_F(QJQmiPdsControllerTests, AnAnswerFailedByAStopIsNoInitError) {
    // One case stalls on the reset and two on the first 0x0021, in the middle of the sequence,
    // with each kind of disconnection.
    const struct {
        uint16_t unanswered;
        qmi::ClientEvent stop;
    } cases[] = {
        {0x0000, qmi::kClientStopped}, {0x0021, qmi::kClientStopped}, {0x0021, qmi::kClientServerError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unanswered);
        pvsim::modem().setResponder(6, c.unanswered, [](const QMIServiceMsg&) {
            pvsim::Modem::Answer answer;
            answer.drop = true;
            return answer;
        });
        initErrors = running = 0;
        create();
        advanceAndDrain(5);
        // The unanswered request is still waiting at this point, so the stop that follows is what
        // fails it.
        ASSERT_EQ(state(), "InitializingState");
        pvsim::modem().raiseEvent(6, c.stop);
        pvtest::drain();
        EXPECT_EQ(state(), "DisconnectedState");
        EXPECT_EQ(initErrors, 0);
        // The request is answered normally from here on, so the second start can get past the
        // point where the first one stalled.
        pvsim::modem().setResponder(6, c.unanswered, nullptr);
        answerServiceState({0x01, 0x00});
        pvsim::modem().raiseEvent(6, qmi::kClientStarted);
        pvtest::drain();
        advanceAndDrain(5);
        EXPECT_EQ(state(), "RunningState");
        EXPECT_EQ(initErrors, 0);
        // Exactly one: the cut start never reported running, and the restarted one did so once.
        EXPECT_EQ(running, 1);
        destroy();
    }
}

// Destroyed while Initializing with the reset answered and the init timer armed: the timer is cancelled
// and nothing more is sent.
TEST_F(QJQmiPdsControllerTests, DestructionMidSequenceSendsNothingMore) {
    create();
    advanceAndDrain(4);
    EXPECT_EQ(sent(), std::vector<uint16_t>{0x0000});
    destroy();
    // Longer than the second that was left on the init timer, so a timer that had survived would
    // have fired and sent the rest of the sequence.
    advanceAndDrain(5);
    EXPECT_EQ(sent(), std::vector<uint16_t>{0x0000});
}

} // namespace
