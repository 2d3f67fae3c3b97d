// The state machine template on the virtual clock: transitions and their exit and enter actions, a
// nested event, timers moved, refused and cancelled, handler replacement, and the invariants that end
// the process.
#include "Daemon/Positioning/GPS/Device/QJStateMachine.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A client for the machine with three states, whose handlers record the events they receive in
// trace, so that a test can compare the exact order of deliveries. A handler returns the state to
// go to next; returning its own state means staying.
class Owner {
public:
    // The values index the name tables below, so a new one needs a name at the same position and a
    // larger bound. The machine itself delivers 0 on entering a state and 1 on leaving it.
    enum State : int { kA = 0, kB = 1, kC = 2 };
    enum Event : int { kEnter = 0, kExit = 1, kGo = 2, kStay = 3, kNest = 4, kTimeout = 5, kBadEnter = 6 };

    static const char* stateToString(int state) {
        static const char* const names[] = {"A", "B", "C"};
        return state >= 0 && state < 3 ? names[state] : "StateUnknown";
    }
    static const char* eventToString(int event) {
        static const char* const names[] = {"Enter", "Exit", "Go", "Stay", "Nest", "Timeout", "BadEnter"};
        return event >= 0 && event < 7 ? names[event] : "EventUnknown";
    }

    // The machine is a member of the object it calls back into, so the pointer it gets must not
    // delete that object.
    Owner() : machine("Owner", QJStateMachine<Owner>::noDelete(this)) {
        machine.setStateHandler(kA, &Owner::handleA);
        machine.setStateHandler(kB, &Owner::handleB);
        machine.setStateHandler(kC, &Owner::handleC);
    }

    int handleA(int event) {
        trace.push_back(std::string("A:") + eventToString(event));
        switch (event) {
        case kGo:
            return kB;
        case kNest:
            nestedResult = machine.handleEvent(kGo); // moves to B before this handler returns
            return kC;
        case kBadEnter:
            // Makes B answer the Enter that follows with C: a state change from within an enter
            // action.
            enterChangesState = true;
            return kB;
        default:
            return kA;
        }
    }
    // Go leads back to A. With the flag set, an Enter returns C whichever state this handler is
    // registered for, which the death test uses by installing it for A.
    int handleB(int event) {
        trace.push_back(std::string("B:") + eventToString(event));
        if (event == kEnter && enterChangesState)
            return kC;
        return event == kGo ? kA : kB;
    }
    int handleC(int event) {
        trace.push_back(std::string("C:") + eventToString(event));
        return kC;
    }
    // Stays in A even on Go, which handleA answers with B, so the result tells the two handlers
    // apart.
    int replacement(int event) {
        trace.push_back(std::string("A2:") + eventToString(event));
        return kA;
    }

    QJStateMachine<Owner> machine;
    std::vector<std::string> trace;
    // No state has the value -1, so a nested call that did not run cannot pass for one that did.
    int nestedResult = -1;
    bool enterChangesState = false;
};

class QJStateMachineTests : public pvtest::VirtualClockTest {
protected:
    // The machine's names are %s conversions, redacted unless private logging is on.
    void SetUp() override {
        PVLogSetShowPrivate(true);
        fQueue = PVDispatchQueue::createSerial("com.veltrix.vantaged.test.fsm");
        // Setting a timeout asserts that there is a callback queue, so the timer tests depend on
        // this.
        owner.machine.callbackQueue = fQueue;
    }
    void TearDown() override { PVLogSetShowPrivate(false); }
    // Waits for the work to finish, so the caller can read trace right afterwards and the work can
    // capture locals by reference.
    void onQueue(std::function<void()> work) {
        fQueue->sync([&] { work(); });
    }
    PVDispatchQueueRef fQueue;
    Owner owner;
};

TEST_F(QJStateMachineTests, InitializeDeliversEnterAndTransitionsRunExitThenEnter) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Enter"}));
    owner.trace.clear();

    onQueue([&] { EXPECT_EQ(owner.machine.handleEvent(Owner::kStay), Owner::kA); });
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Stay"})); // own state: no exit, no enter
    EXPECT_TRUE(logs.contains("Owner,newState,A"));
    owner.trace.clear();

    onQueue([&] { EXPECT_EQ(owner.machine.handleEvent(Owner::kGo), Owner::kB); });
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Go", "A:Exit", "B:Enter"}));
    EXPECT_TRUE(logs.contains("Owner,current_state,A,event,Go"));
    EXPECT_TRUE(logs.contains("Owner,oldState,A,event,Exit"));
    EXPECT_TRUE(logs.contains("Owner,newState,B,event,Enter"));
    EXPECT_FALSE(logs.contains("Nested invocation"));
}

TEST_F(QJStateMachineTests, NestedEventLogsAnErrorAndCompletesFirst) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    owner.trace.clear();
    onQueue([&] { EXPECT_EQ(owner.machine.handleEvent(Owner::kNest), Owner::kC); });
    EXPECT_EQ(owner.nestedResult, Owner::kB);
    // The inner Go ran its exit and enter before the outer call, which still compares against A: A's
    // exit runs again although B is current, and C is entered.
    EXPECT_EQ(owner.trace,
              (std::vector<std::string>{"A:Nest", "A:Go", "A:Exit", "B:Enter", "A:Exit", "C:Enter"}));
    EXPECT_EQ(logs.count("Owner,Nested invocation of state machine", {.type = kPVLogTypeError}), 1u);
}

TEST_F(QJStateMachineTests, SecondHandlerReplacesTheFirst) {
    // The constructor has already registered handleA for this state. The replacement answers Go
    // with A, so neither an exit nor an enter follows in the trace.
    owner.machine.setStateHandler(Owner::kA, &Owner::replacement);
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    onQueue([&] { owner.machine.handleEvent(Owner::kGo); });
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A2:Enter", "A2:Go"}));
}

TEST_F(QJStateMachineTests, TimerMovedToTheLaterDeadlineFiresOnce) {
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    owner.trace.clear();
    onQueue([&] {
        owner.machine.setTimeoutEvent(Owner::kTimeout, 2.0);
        // The event is the same, so this moves its one timer instead of adding a second. At 4.9 s
        // the first deadline has passed without a delivery, at 5.1 s the event arrives, and
        // another 30 s bring no more.
        owner.machine.setTimeoutEvent(Owner::kTimeout, 5.0);
    });
    clock.advance(4.9);
    EXPECT_TRUE(owner.trace.empty());
    clock.advance(0.2);
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Timeout"}));
    clock.advance(30);
    EXPECT_EQ(owner.trace.size(), 1u);
}

TEST_F(QJStateMachineTests, NegativeTimeoutArmsNothingAndKeepsAnEarlierDeadline) {
    pvtest::LogCapture logs;
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    owner.trace.clear();
    onQueue([&] { owner.machine.setTimeoutEvent(Owner::kGo, -1.0); });
    EXPECT_EQ(logs.count("Owner,Cannot start timer, event, Go, timeOutSec, -1.00", {.type = kPVLogTypeFault}),
              1u);
    clock.advance(10);
    EXPECT_TRUE(owner.trace.empty());

    onQueue([&] {
        owner.machine.setTimeoutEvent(Owner::kTimeout, 3.0);
        // The refused call leaves the 3 s deadline armed, so the event still arrives by 3.1 s.
        owner.machine.setTimeoutEvent(Owner::kTimeout, -1.0);
    });
    clock.advance(3.1);
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Timeout"}));
}

TEST_F(QJStateMachineTests, CancelWarnsOnlyForAnEventNeverSet) {
    pvtest::LogCapture logs;
    const char* notFound = "#Warning,Owner,,cancel timer,notFound, event,Timeout";
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    owner.trace.clear();
    onQueue([&] { owner.machine.cancelTimeoutEvent(Owner::kTimeout); });
    EXPECT_EQ(logs.count(notFound), 1u);

    onQueue([&] { owner.machine.setTimeoutEvent(Owner::kTimeout, 1.0); });
    clock.advance(1.5);
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Timeout"}));
    onQueue([&] {
        owner.machine.cancelTimeoutEvent(Owner::kTimeout); // fired
        owner.machine.cancelTimeoutEvent(Owner::kTimeout); // already cancelled
    });
    // Still the one warning from before: once an event has been given a timeout the machine knows
    // it, and cancelling after it fired, or twice, is silent.
    EXPECT_EQ(logs.count(notFound), 1u);

    onQueue([&] {
        owner.machine.setTimeoutEvent(Owner::kTimeout, 1.0);
        owner.machine.cancelTimeoutEvent(Owner::kTimeout);
    });
    clock.advance(5);
    EXPECT_EQ(owner.trace.size(), 1u);
}

TEST_F(QJStateMachineTests, ZeroTimeoutFiresWhenTheQueueRunsIt) {
    onQueue([&] { owner.machine.initialize(Owner::kA); });
    owner.trace.clear();
    // Zero is accepted, unlike a negative value. The clock is not advanced here; draining the
    // queue is enough for the event to arrive and make a full transition.
    onQueue([&] { owner.machine.setTimeoutEvent(Owner::kGo, 0); });
    pvtest::drain();
    EXPECT_EQ(owner.trace, (std::vector<std::string>{"A:Go", "A:Exit", "B:Enter"}));
}

TEST_F(QJStateMachineTests, DestroyedMachineDisarmsItsTimers) {
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    auto other = std::make_unique<Owner>();
    other->machine.callbackQueue = fQueue;
    onQueue([&] {
        other->machine.initialize(Owner::kA);
        other->machine.setTimeoutEvent(Owner::kTimeout, 1.0);
        other->machine.setTimeoutEvent(Owner::kGo, 2.0);
        // Destroyed on the callback queue while both timers are armed; each must log its own
        // cancellation.
        other.reset();
    });
    EXPECT_EQ(logs.count("Owner,cancel timer,event,Timeout"), 1u);
    EXPECT_EQ(logs.count("Owner,cancel timer,event,Go"), 1u);
    clock.advance(10);
    pvtest::drain();
    // The trace went away with its owner, so the log is searched for the line that a delivered
    // event writes.
    EXPECT_FALSE(logs.contains("Owner,current_state,A,event,Timeout"));
    EXPECT_FALSE(logs.contains("Owner,current_state,A,event,Go"));
}

// Sets no timers and so needs neither a callback queue nor the virtual clock of the fixture.
TEST(QJStateMachineNamesTests, UnnamedMachineHasAnEmptyPrefix) {
    struct Plain {
        static const char* stateToString(int) { return "S"; }
        static const char* eventToString(int event) { return event == 0 ? "Enter" : "E"; }
        int handle(int) { return 0; }
    };
    pvtest::LogCapture logs({}, kPVLogTypeDebug);
    PVLogSetShowPrivate(true);
    Plain plain;
    QJStateMachine<Plain> machine(QJStateMachine<Plain>::noDelete(&plain));
    machine.setStateHandler(0, &Plain::handle);
    machine.initialize(0);
    EXPECT_TRUE(logs.contains("state,0,S"));
    const std::vector<std::string> lines = logs.lines();
    // Compares whole lines, since contains() would also accept one with a stray comma or name in
    // front.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "current_state,S,event,Enter"), lines.end());
    // The setting is global to the process, and there is no fixture TearDown here to restore it.
    PVLogSetShowPrivate(false);
}

using QJStateMachineDeathTest = QJStateMachineTests;

// The statement of an EXPECT_DEATH runs in a child process. Its changes to owner do not reach the
// parent, so the next check again starts from a machine that is not initialized and has its
// callback queue.
TEST_F(QJStateMachineDeathTest, BrokenInvariantsEndTheProcess) {
    // Runs the test binary anew for the death checks instead of only forking, because a fork of a
    // process with other threads can inherit locks that nobody will release.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // An event before initialize.
    EXPECT_DEATH(owner.machine.handleEvent(Owner::kGo), "must call initialize");
    // A null handler, an empty name.
    EXPECT_DEATH(owner.machine.setStateHandler(Owner::kA, nullptr), "invalid handler");
    EXPECT_DEATH(QJStateMachine<Owner>("", QJStateMachine<Owner>::noDelete(&owner)), "!name.empty");
    // A timeout without a callback queue.
    EXPECT_DEATH(
        {
            owner.machine.callbackQueue = nullptr;
            owner.machine.setTimeoutEvent(Owner::kTimeout, 1);
        },
        "assertion");
    // An Enter delivered from outside that changes the state, and an enter action that does.
    EXPECT_DEATH(
        {
            owner.machine.initialize(Owner::kA);
            owner.enterChangesState = true;
            owner.machine.setStateHandler(Owner::kA, &Owner::handleB);
            owner.machine.handleEvent(Owner::kEnter);
        },
        "newState == oldState");
    // A answers this event with B and sets the flag; B then answers its Enter with C, so the state
    // returned differs from the state being entered.
    EXPECT_DEATH(
        {
            owner.machine.initialize(Owner::kA);
            owner.machine.handleEvent(Owner::kBadEnter);
        },
        "retState == newState");
    // No handler for the current state.
    EXPECT_DEATH(
        {
            QJStateMachine<Owner> bare("Bare", QJStateMachine<Owner>::noDelete(&owner));
            bare.initialize(Owner::kA);
        },
        "handlerFn != std::end");
}

} // namespace
