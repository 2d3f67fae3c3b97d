/*
 * Checks the state table, its change observers and the notice stream through the public functions
 * and the simulation's setters. The registry is shared by the whole process, so the fixture
 * cancels its observer and resets the table after each test. State changes arrive on a serial
 * queue and need a drain before they are checked, while notices arrive before the post returns and
 * need none.
 */
#include "Platform/AppState/PVAppState.h"

#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Testing/PVDrain.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

class PVAppStateTest : public ::testing::Test {
protected:
    void TearDown() override {
        // The observer's lambda captures the fixture, and reset leaves observers registered, so it
        // has to be cancelled here. Tests that never call observe pass 0, which is no issued
        // token, and cancel then just returns false.
        PVAppState::cancel(fToken);
        pvsim::AppState::reset();
    }
    void observe() {
        fToken =
            PVAppState::observe(fQueue, [this](pid_t pid, int32_t state) { fSeen.emplace_back(pid, state); });
    }
    PVDispatchQueueRef fQueue = PVDispatchQueue::createSerial("test.appstate");
    PVAppStateToken fToken = 0;
    // Filled on fQueue by the observer, so tests read it only after a drain.
    std::vector<std::pair<pid_t, int32_t>> fSeen;
};

} // namespace

TEST_F(PVAppStateTest, AProcessIsUnknownUntilAStateIsSet) {
    EXPECT_EQ(PVAppState::mostElevatedStateForPid(4242), kPVApplicationStateUnknown);
    pvsim::AppState::setState(4242, kPVApplicationStateForegroundRunning);
    EXPECT_EQ(PVAppState::mostElevatedStateForPid(4242), kPVApplicationStateForegroundRunning);
    // A neighbouring pid stays unknown, so the state belongs to 4242 alone.
    EXPECT_EQ(PVAppState::mostElevatedStateForPid(4243), kPVApplicationStateUnknown);
    pvsim::AppState::setState(4242, kPVApplicationStateUnknown);
    EXPECT_EQ(PVAppState::mostElevatedStateForPid(4242), kPVApplicationStateUnknown);
}

TEST_F(PVAppStateTest, ObserversHearChangesOnlyUntilCancelled) {
    observe();
    pvsim::AppState::setState(7, kPVApplicationStateBackgroundSuspended);
    pvsim::AppState::setState(7, kPVApplicationStateBackgroundSuspended); // no change, nobody told
    pvsim::AppState::setState(7, kPVApplicationStateForegroundRunning);
    pvtest::drain();
    EXPECT_EQ(fSeen, (std::vector<std::pair<pid_t, int32_t>>{{7, 4}, {7, 8}}));
    EXPECT_TRUE(PVAppState::cancel(fToken));
    pvsim::AppState::setState(7, kPVApplicationStateBackgroundRunning);
    // Gives a wrongly delivered third change the time to arrive; without it the size could still
    // be 2 just because the queue had not run.
    pvtest::drain();
    EXPECT_EQ(fSeen.size(), 2u);
}

TEST_F(PVAppStateTest, DescriptionsNameTheShellsStates) {
    EXPECT_EQ(PVAppState::description(8), "Foreground Running");
    EXPECT_EQ(PVAppState::description(3), "(unknown: 3)");
}

TEST_F(PVAppStateTest, StateNoticesReachObserversOnlyWhileTheShellGeneratesThem) {
    std::vector<int32_t> states;
    PVAppStateToken token = PVAppState::observeStateNotices([&](const PVDictionaryRef& info) {
        auto state = info->valueForKeyAs<PVNumber>(PVAppState::kStateKey);
        // Stays -1 if the notice lacks the number, which then shows up as a mismatch with the
        // expected 8.
        int32_t value = -1;
        if (state)
            state->getSInt32(value);
        states.push_back(value);
    });
    // Nobody has begun generating yet, so the registered observer is not reached and nothing is
    // added to states.
    EXPECT_EQ(pvsim::AppState::postStateChange(9, PVAppState::kShellStateForegroundRunning, "a"), 0u);
    PVAppState::beginGeneratingStateNotices();
    PVAppState::beginGeneratingStateNotices();
    // Two begins and one end leave the count at 1, so the next post still goes out.
    PVAppState::endGeneratingStateNotices();
    EXPECT_EQ(pvsim::AppState::postStateChange(9, PVAppState::kShellStateForegroundRunning, "a"), 1u);
    // The lambda refers to the local vector, so it must be cancelled before the test returns. The
    // count is still 1 at the next post, so its 0 comes from the missing observer.
    EXPECT_TRUE(PVAppState::cancelStateNotices(token));
    EXPECT_EQ(pvsim::AppState::postStateChange(9, PVAppState::kShellStateTerminated, "a"), 0u);
    // Brings the count back to 0 by hand, because the fixture's reset does not touch it and later
    // tests would start with notices on.
    PVAppState::endGeneratingStateNotices();
    EXPECT_FALSE(pvsim::AppState::isGeneratingStateNotices());
    EXPECT_EQ(states, (std::vector<int32_t>{8}));
}

TEST_F(PVAppStateTest, TheStateMonitorKnowsTheApplicationOfAProcess) {
    std::string identifier;
    EXPECT_FALSE(PVAppState::displayIdentifierForPid(9, identifier));
    pvsim::AppState::setDisplayIdentifier(9, "com.example.a");
    EXPECT_TRUE(PVAppState::displayIdentifierForPid(9, identifier));
    EXPECT_EQ(identifier, "com.example.a");
    pvsim::AppState::reset();
    EXPECT_FALSE(PVAppState::displayIdentifierForPid(9, identifier));
}
