// The QMI controller's state machine against the simulated modem on the virtual clock: the transition
// table (each event in each state), the low-power holders, the kDisconnected and kRunning events, the
// InitError exceptions and destruction with work still posted.
#include "Daemon/Positioning/GPS/Zephyr/QJQmiController.h"

#include "Platform/Baseband/PVModemSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The using declarations make the inner steps of the state machine public, so a test can take the
// current state object, apply one operation and commit the result through changeState.
class Probe : public QJQmiController {
public:
    Probe(qmi::Client&& client, PVDispatchQueueRef queue)
        : QJQmiController("PDS", std::move(client), queue) {}
    using QJQmiController::changeState;
    using QJQmiController::currentState;
    using QJQmiController::setStateCallbacks;
};

// Inputs that apply() turns into calls or modem events. Send and Run are the two whose outcome
// apply() reports; for the others the state reached afterwards is the result. OkToSleep has no row
// in the transition table and gets its own loop after it.
enum class Event {
    Send,
    Run,
    InitComplete,
    ServerError,
    Start,
    Stopped,
    Sleep,
    OkToSleep,
    Wake,
    Reset,
    InitError
};

// Keeps one controller and the serial queue it lives on. The controller is created and destroyed
// on that queue, while the test body runs outside it and drains so that posted work has run before
// a result is checked.
class QJQmiControllerTests : public pvtest::VirtualClockTest {
protected:
    void SetUp() override {
        pvsim::modem().reset();
        queue = PVDispatchQueue::createSerial("qmi.controller.test");
        makeController();
    }
    void TearDown() override {
        destroy();
        pvsim::modem().reset();
    }
    void makeController() {
        // The client is built outside the queue and moved in on it; capturing it by reference
        // works because on() returns after the work has run. The queue is kept, so destroy() and
        // makeController() in turn give a fresh controller.
        qmi::Client client = qmi::Client::create("pds", qmi::kServicePds, queue, "location");
        on([&] { controller = std::make_unique<Probe>(std::move(client), queue); });
    }
    // The drain lets work posted before the destruction run while the controller is already gone.
    // A second call finds an empty pointer, so TearDown may follow a test that destroyed the
    // controller itself.
    void destroy() {
        on([&] { controller.reset(); });
        pvtest::drain();
    }
    // Runs on the controller's queue and waits.
    void on(std::function<void()> work) {
        queue->sync([&] { work(); });
    }
    std::string state() {
        std::string name;
        on([&] { name = controller->stateName(); });
        return name;
    }
    // Takes a freshly made controller to the named state: client start gives Initializing, then
    // initializationError gives InitError or initializationComplete gives Running, and low power
    // takes Running on to Sleeping. It presumes Disconnected at the start and does nothing for
    // that target.
    void reach(const std::string& target) {
        if (target == "DisconnectedState")
            return;
        controller->client().start();
        // The start must be handled before the next step: initializationError and
        // initializationComplete leave a controller that is still Disconnected where it is, as the
        // transition table shows.
        pvtest::drain();
        if (target == "InitErrorState")
            on([&] { controller->initializationError(); });
        if (target == "RunningState" || target == "SleepingState")
            on([&] { controller->initializationComplete(); });
        if (target == "SleepingState") {
            pvsim::modem().enterLowPower(6);
        }
        pvtest::drain();
        ASSERT_EQ(state(), target);
    }
    size_t sentCount(uint16_t id) {
        size_t n = 0;
        for (const auto& request : pvsim::modem().journal())
            n += request.messageId == id;
        return n;
    }
    // Applies one event; returns whether a send was answered / a task ran.
    bool apply(Event event) {
        // Stays false when a send is dropped, since its callback then does not run. The Send case
        // drains before it returns because the callback writes to this local.
        bool through = false;
        switch (event) {
        case Event::Send:
            on([&] {
                controller->send(QMIServiceMsg::create(0x0001),
                                 [&through](const QMIServiceMsgRef&) { through = true; });
            });
            pvtest::drain();
            return through;
        case Event::Run:
            // The value run() returns is what counts: the assignment happens after the call and
            // overwrites what the task stored.
            on([&] { through = controller->run([&through] { through = true; }); });
            return through;
        case Event::InitComplete:
            on([&] { controller->initializationComplete(); });
            break;
        case Event::ServerError:
            pvsim::modem().raiseEvent(6, qmi::kClientServerError);
            break;
        case Event::Start:
            // Start, Stopped, Sleep and OkToSleep call the operation on the state object itself
            // and hand the state it returns to changeState, so no client event is involved.
            on([&] { controller->changeState(controller->currentState().start()); });
            break;
        case Event::Stopped:
            on([&] { controller->changeState(controller->currentState().stopped()); });
            break;
        case Event::Sleep:
            // No delay is passed, so the table expects all five states to stay. The move to
            // Sleeping comes with an okToSleep while low power is pending.
            on([&] { controller->changeState(controller->currentState().sleep(nullptr)); });
            break;
        case Event::OkToSleep:
            on([&] { controller->changeState(controller->currentState().okToSleep()); });
            break;
        case Event::Wake:
            // Raised at the modem, so it reaches the controller through its client; the drain
            // after the switch lets it arrive before the state is checked.
            pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
            break;
        case Event::Reset:
            on([&] { controller->setBasebandResetInProgress(); });
            break;
        case Event::InitError:
            on([&] { controller->initializationError(); });
            break;
        }
        pvtest::drain();
        return false;
    }

    PVDispatchQueueRef queue;
    std::unique_ptr<Probe> controller;
};

// Tries ten events in five states, 50 pairs, each with a new controller on a reset modem, so that
// no pair inherits a state or pending low power from the one before.
TEST_F(QJQmiControllerTests, TransitionTable) {
    const char* const D = "DisconnectedState";
    const char* const I = "InitializingState";
    const char* const R = "RunningState";
    const char* const S = "SleepingState";
    const char* const E = "InitErrorState";
    const std::vector<const char*> states = {D, I, R, S, E};
    struct Row {
        Event event;
        const char* name;
        std::vector<const char*> next; // per state in the order above
        std::vector<bool> through;     // send answered / task ran
    };
    // okToSleep is applied without low power pending here: every state stays (the low-power cases are
    // the tests below). Wake from Sleeping returns to Running, the state left for it.
    const std::vector<Row> rows = {
        {Event::Send, "send", {D, I, R, S, E}, {false, true, true, false, false}},
        {Event::Run, "run", {D, I, R, S, E}, {false, false, true, false, true}},
        {Event::InitComplete, "initializationComplete", {D, R, R, S, E}, {}},
        {Event::ServerError, "serverError", {D, D, D, D, D}, {}},
        {Event::Start, "start", {I, I, I, I, I}, {}},
        {Event::Stopped, "stopped", {D, D, D, D, D}, {}},
        {Event::Sleep, "sleep", {D, I, R, S, E}, {}},
        {Event::Wake, "wake", {D, I, R, R, E}, {}},
        {Event::Reset, "reset", {D, D, D, D, D}, {}},
        {Event::InitError, "initializationError", {D, E, R, S, E}, {}},
    };
    for (const Row& row : rows) {
        for (size_t i = 0; i < states.size(); ++i) {
            SCOPED_TRACE(std::string(row.name) + " in " + states[i]);
            destroy();
            pvsim::modem().reset();
            makeController();
            reach(states[i]);
            // For wake in SleepingState i is 3: reach() passes Initializing and Running, the
            // low-power exit is raised, and next[3] is RunningState.
            bool through = apply(row.event);
            EXPECT_EQ(state(), row.next[i]);
            // An empty list marks the events for which apply() returns a fixed false; indexing it
            // would read past its end.
            if (!row.through.empty()) {
                EXPECT_EQ(through, row.through[i]);
            }
        }
    }
    // okToSleep without low power pending keeps every state.
    for (const char* s : {D, I, R, E}) {
        SCOPED_TRACE(std::string("okToSleep in ") + s);
        destroy();
        makeController();
        reach(s);
        apply(Event::OkToSleep);
        EXPECT_EQ(state(), std::string(s));
    }
}

TEST_F(QJQmiControllerTests, DisconnectedFiresOnlyForLaterTransitionsBeforeTheOldExitCallback) {
    std::vector<std::string> order;
    // The handlers are set while the controller is already Disconnected; the empty list checked
    // below shows that registering does not report the current state.
    on([&] {
        controller->setEventHandler(QJQmiController::kDisconnected,
                                    [&] { order.push_back("kDisconnected"); });
        controller->setEventHandler(QJQmiController::kRunning, [&] { order.push_back("kRunning"); });
        // The pair is the enter callback, then the exit callback. The exit one records the state
        // name as it runs, which shows that the new state is already in place by then.
        controller->setStateCallbacks(
            QJQmiController::initializingType(),
            {[&] { order.push_back("enterInit"); },
             [&] { order.push_back(std::string("exitInit,") + controller->stateName()); }});
    });
    EXPECT_TRUE(order.empty());
    controller->client().start();
    pvtest::drain();
    pvsim::modem().raiseEvent(6, qmi::kClientStarted); // a second start while Initializing: no new enter
    pvtest::drain();
    pvsim::modem().raiseEvent(6, qmi::kClientServerError);
    pvtest::drain();
    // The second start left no entry, and kRunning is absent because this path does not reach
    // Running.
    EXPECT_EQ(order, (std::vector<std::string>{"enterInit", "kDisconnected", "exitInit,DisconnectedState"}));
}

TEST_F(QJQmiControllerTests, InitErrorSendsOnlyTheFiveExceptions) {
    reach("InitErrorState");
    // Of the seven requests, the first and last, 0x0001 and 0x0020, are dropped; the other five
    // appear in the journal in the order sent. The exact comparison also requires that reaching
    // InitError sent nothing itself.
    for (uint16_t id : {0x0001, 0x002D, 0x0037, 0x0038, 0x003C, 0x003D, 0x0020})
        on([&] { controller->send(QMIServiceMsg::create(id), nullptr); });
    pvtest::drain();
    std::vector<uint16_t> sent;
    for (const auto& request : pvsim::modem().journal())
        sent.push_back(request.messageId);
    EXPECT_EQ(sent, (std::vector<uint16_t>{0x002D, 0x0037, 0x0038, 0x003C, 0x003D}));
}

TEST_F(QJQmiControllerTests, RunningWithoutSleepHandlerSleepsOnceTheHolderIsDroppedAndWakesToRunning) {
    reach("RunningState");
    std::vector<int> running;
    // Set after Running was reached, so the first entry is not counted.
    on([&] { controller->setEventHandler(QJQmiController::kRunning, [&] { running.push_back(1); }); });
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_EQ(state(), "SleepingState");
    ASSERT_EQ(pvsim::modem().lowPowerEntries().size(), 1u);
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
    pvtest::drain();
    EXPECT_EQ(state(), "RunningState");
    EXPECT_EQ(running.size(), 1u); // Running entered again
}

TEST_F(QJQmiControllerTests, AHeldDelayKeepsLowPowerBackUntilReleasedAndALowPowerExitFirstKeepsTheState) {
    reach("RunningState");
    std::shared_ptr<QJQmiController::SleepDelay> held;
    on([&] {
        // Keeping the shared pointer is what delays sleep: while the test holds it, the controller
        // stays in Running and the modem's entry stays unreleased.
        controller->setSleepHandler([&](std::shared_ptr<QJQmiController::SleepDelay> d) { held = d; });
    });
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_EQ(state(), "RunningState");
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[0].released);
    pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
    pvtest::drain();
    held.reset(); // released off the queue, after the exit: nothing changes
    pvtest::drain();
    // Dropping the delay still releases the entry, but with the exit handled first no low power is
    // pending, so Running does not go to Sleeping.
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    EXPECT_EQ(state(), "RunningState");
}

TEST_F(QJQmiControllerTests, LowPowerInStatesThatDoNotHoldProceedsAtOnce) {
    for (const char* s : {"DisconnectedState", "InitErrorState"}) {
        SCOPED_TRACE(s);
        destroy();
        pvsim::modem().reset();
        makeController();
        reach(s);
        pvsim::modem().enterLowPower(6);
        pvtest::drain();
        // This has to be fatal: the next line indexes the first entry, which an empty list does
        // not have.
        ASSERT_EQ(pvsim::modem().lowPowerEntries().size(), 1u);
        EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
        EXPECT_EQ(state(), s);
    }
}

TEST_F(QJQmiControllerTests, ADelayHeldWhileInitializingIsReleasedInTheNextStateAndWakeReturnsThere) {
    reach("InitializingState");
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    EXPECT_EQ(state(), "InitializingState");
    EXPECT_FALSE(pvsim::modem().lowPowerEntries()[0].released);
    // Leaving Initializing drops the delay it held, and the okToSleep that follows is handled in
    // InitError with low power still pending. The path is Initializing, InitError, Sleeping, then
    // back to InitError on wake. Low power that first arrives in InitError, as in the test above,
    // does not lead to Sleeping.
    on([&] { controller->initializationError(); });
    pvtest::drain();
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    EXPECT_EQ(state(), "SleepingState");
    pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
    pvtest::drain();
    EXPECT_EQ(state(), "InitErrorState");
}

// A second low-power entry while Initializing replaces the held delay; the okToSleep its release asks
// for is handled after the sleep operation has returned, by the state then current.
TEST_F(QJQmiControllerTests, ASecondLowPowerEntryWhileInitializingPostsTheOkToSleep) {
    reach("InitializingState");
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    auto entries = pvsim::modem().lowPowerEntries();
    ASSERT_EQ(entries.size(), 2u);
    // The posted okToSleep finds Initializing with low power pending and moves it to Sleeping. The
    // wake then returns to Initializing, so sleeping does not count as finishing the
    // initialization.
    EXPECT_EQ(state(), "SleepingState");
    pvsim::modem().raiseEvent(6, qmi::kClientLowPowerExit);
    pvtest::drain();
    EXPECT_EQ(state(), "InitializingState");
}

// Destruction while Initializing with a delay held, and while a holder is posted: the group is left (the
// baseband is not held awake) and no callback reaches the controller.
TEST_F(QJQmiControllerTests, DestructionWithADelayHeldRunsNoCallbackAndReleasesTheGroup) {
    // Counts the exit callback and kDisconnected together, since destruction must raise neither.
    // Going from Disconnected to Initializing raises neither as well, so both can be set before
    // reach().
    int exits = 0;
    on([&] {
        controller->setStateCallbacks(QJQmiController::initializingType(), {nullptr, [&] { ++exits; }});
        controller->setEventHandler(QJQmiController::kDisconnected, [&] { ++exits; });
    });
    reach("InitializingState");
    std::shared_ptr<QJQmiController::SleepDelay> outside;
    pvsim::modem().enterLowPower(6);
    pvtest::drain();
    // A second holder, owned by the test, that outlives the controller. The entry must be released
    // at destruction although this one still exists.
    on([&] { outside = controller->delaySleep(nullptr); });
    destroy();
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(pvsim::modem().lowPowerEntries()[0].released);
    // The capture starts after the destruction, so messages logged by the destruction itself
    // cannot satisfy the check.
    pvtest::LogCapture log;
    outside.reset(); // the controller is gone: only the absent group is noted
    pvtest::drain();
    EXPECT_TRUE(log.contains("stored nullptr"));
}

TEST_F(QJQmiControllerTests, ResetWhileDisconnectedLogsOnly) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    on([&] { controller->setBasebandResetInProgress(); });
    EXPECT_EQ(state(), "DisconnectedState");
    EXPECT_TRUE(log.contains("#bb.e,smEvent,service,PDS,state,DisconnectedState,event,reset"));
    EXPECT_FALSE(log.contains("#bb.e,stateChange"));
}

} // namespace
