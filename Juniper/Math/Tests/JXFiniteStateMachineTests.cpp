/*
 * Sends events to a table-driven state machine and checks the final state, the order of guard and
 * action calls, and the log lines. The guards and actions are static functions that receive the
 * machine pointer, cast it back to the owner and append to its call list. The tests share one
 * constant table but build their own owners, so no state carries over between them. The legacy
 * line writer is the exception: it is set for the class as a whole, and the test that installs it
 * has to remove it again.
 */
#include "Juniper/Math/JXFiniteStateMachine.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An owner that derives from the machine and records what its guards and actions saw.
struct Owner : JXFiniteStateMachine {
    // Starts in state 0. Without an explicit id the machine writes no transition lines.
    Owner(const Transition* table, uint32_t count, uint8_t id = kUnloggedMachineId)
        : JXFiniteStateMachine(table, count, 0, id) {}
    std::vector<std::string> calls;
    bool accept = true;

    // Valid only because the machines run with this table are Owner objects; the cast itself
    // checks nothing.
    static Owner* of(JXFiniteStateMachine* m) { return static_cast<Owner*>(m); }
    static bool guardFlag(JXFiniteStateMachine* m, const void*) {
        of(m)->calls.push_back("guard");
        return of(m)->accept;
    }
    // Records the call before judging the data, so a rejection shows in the list too. Null data
    // rejects.
    static bool guardData(JXFiniteStateMachine* m, const void* data) {
        of(m)->calls.push_back("guardData");
        return data && *static_cast<const int*>(data) > 0;
    }
    // Reads the state while the action runs: "action in 1" after a move from 0 to 1 shows that the
    // state is changed before the action is called.
    static void actionRecord(JXFiniteStateMachine* m, const void*) {
        of(m)->calls.push_back("action in " + std::to_string(m->currentState));
    }
    static void actionSecond(JXFiniteStateMachine* m, const void*) { of(m)->calls.push_back("second"); }
    // Signals from inside an action. Event 9 has an entry in state 3 alone, so it is answered only
    // if the machine has already moved there.
    static void actionChain(JXFiniteStateMachine* m, const void*) { m->signal(9, nullptr); }
};

// Columns are source state, event, target state, guard, action. The first two rows share state 0
// and event 1, so their order decides which is tried first.
const JXFiniteStateMachine::Transition kTable[] = {
    {0, 1, 1, &Owner::guardData, &Owner::actionRecord},
    {0, 1, 2, &JXFiniteStateMachine::guardAlways, &Owner::actionSecond},
    {1, 2, 1, &Owner::guardFlag, &Owner::actionRecord}, // self-transition
    {1, 3, 3, &JXFiniteStateMachine::guardAlways, &Owner::actionChain},
    {3, 9, 4, &JXFiniteStateMachine::guardAlways, &Owner::actionRecord},
};

TEST(JXFiniteStateMachineTests, TheFirstAcceptingEntryWins) {
    struct Case {
        const char* name;
        int data;
        uint8_t wantState;
        std::vector<std::string> wantCalls;
    };
    const Case cases[] = {
        {"first accepts", 1, 1, {"guardData", "action in 1"}},
        {"first rejects, second taken", 0, 2, {"guardData", "second"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Owner owner(kTable, 5);
        owner.signal(1, &c.data);
        EXPECT_EQ(owner.currentState, c.wantState);
        EXPECT_EQ(owner.calls, c.wantCalls);
    }
}

TEST(JXFiniteStateMachineTests, UnmatchedOrRejectedEventsChangeNothing) {
    Owner owner(kTable, 5);
    owner.signal(7, nullptr); // no entry for event 7 in state 0
    EXPECT_EQ(owner.currentState, 0);
    EXPECT_TRUE(owner.calls.empty());

    const int one = 1;
    owner.signal(1, &one);
    // Drops the calls of the move into state 1, leaving only what event 2 causes.
    owner.calls.clear();
    owner.accept = false;
    owner.signal(2, nullptr); // the only entry's guard rejects
    EXPECT_EQ(owner.currentState, 1);
    EXPECT_EQ(owner.calls, std::vector<std::string>{"guard"});
}

TEST(JXFiniteStateMachineTests, SelfTransitionsAndReentrantSignals) {
    pvtest::LogCapture capture({}, kPVLogTypeDebug);
    Owner owner(kTable, 5, 3);
    const int one = 1;
    owner.signal(1, &one);
    owner.calls.clear();
    owner.signal(2, nullptr); // self-transition: action runs, no line
    EXPECT_EQ(owner.calls, (std::vector<std::string>{"guard", "action in 1"}));
    owner.signal(3, nullptr); // its action fires event 9, which the new state 3 answers
    EXPECT_EQ(owner.currentState, 4);
    // The line for event 3 comes before the one for event 9, so a change is logged before its
    // action runs; otherwise the nested signal would log first.
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[FSM] 3,event,1,transition,from,0,to,1",
                                                         "[FSM] 3,event,3,transition,from,1,to,3",
                                                         "[FSM] 3,event,9,transition,from,3,to,4"}));
}

TEST(JXFiniteStateMachineTests, OnlyIdsUpToSevenLog) {
    // 7 and 8 lie on either side of the limit. A fresh capture per id keeps the counts apart.
    for (uint8_t id : {uint8_t(0), uint8_t(7), uint8_t(8), uint8_t(200)}) {
        pvtest::LogCapture capture({}, kPVLogTypeDebug);
        Owner owner(kTable, 5, id);
        const int one = 1;
        owner.signal(1, &one);
        EXPECT_EQ(capture.count("[FSM]"), id <= 7 ? 1u : 0u) << int(id);
    }
}

// The writer lambda captures nothing, so it delivers its lines through this variable.
std::vector<std::string> gLegacyLines;

TEST(JXFiniteStateMachineTests, TheInstalledLegacyWriterGetsTheLoggedChangesOnly) {
    gLegacyLines.clear();
    JXFiniteStateMachine::setLegacyLineWriter([](unsigned id, unsigned event, unsigned from, unsigned to) {
        gLegacyLines.push_back(std::to_string(id) + "," + std::to_string(event) + "," + std::to_string(from) +
                               "," + std::to_string(to));
    });
    const int one = 1;
    Owner logged(kTable, 5, 3);
    logged.signal(1, &one); // 0 -> 1
    logged.signal(2, &one); // self-transition: not a change
    Owner unlogged(kTable, 5);
    unlogged.signal(1, &one);
    // Without this, machines in later tests of the same process would go on appending to the list.
    JXFiniteStateMachine::setLegacyLineWriter(nullptr);
    EXPECT_EQ(gLegacyLines, std::vector<std::string>{"3,1,0,1"});
}

} // namespace
