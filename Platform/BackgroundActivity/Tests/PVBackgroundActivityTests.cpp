// The scheduler on the virtual clock: check-in, delays and intervals, criteria set during a run, the
// class-B requirement, deferral and runs on demand.
#include "Platform/BackgroundActivity/PVBackgroundActivity.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Device/PVDeviceSim.h"
#include "Platform/Device/PVKeyBag.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/DeviceState/PVDisplayState.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// All three keys are written on each call, class B as an explicit false by default, so a
// dictionary made here has a count of 3. criteria(100, 1000) asks for a first run after 100
// seconds and further runs 1000 seconds apart.
PVDictionaryRef criteria(double delay, double interval, bool classB = false) {
    return PVDictionary::create({{PVBackgroundActivityCriteria::kDelay, PVNumber::createDouble(delay)},
                                 {PVBackgroundActivityCriteria::kInterval, PVNumber::createDouble(interval)},
                                 {PVBackgroundActivityCriteria::kRequiresClassB, PVBoolean::create(classB)}});
}

// Each test gets a fresh fixture, but the scheduler behind it is shared by the whole process, so
// the activities of one test have to be cleared before the next one starts.
class BackgroundActivity : public ::testing::Test {
protected:
    void SetUp() override { PVBackgroundActivityScheduler::reset(); }
    // The handlers capture this. Resetting first and draining afterwards lets work that is already
    // queued finish while states and onRun still exist.
    void TearDown() override {
        PVBackgroundActivityScheduler::reset();
        pvtest::drain();
    }
    // The state is recorded before onRun is called, so states holds what the handler was entered
    // with and not what onRun sets. onRun is looked up at the time of the call, which lets a test
    // install or clear it after the check-in. Because of the drain, the check-in call is already
    // in states on return.
    void checkIn(const char* identifier) {
        PVBackgroundActivityScheduler::checkIn(identifier, [this](const PVBackgroundActivityRef& activity) {
            states.push_back(activity->state());
            if (onRun && activity->state() == kPVBackgroundActivityStateRun)
                onRun(activity);
        });
        pvtest::drain();
    }
    // Declared first, so it is built before the other members and destroyed after them.
    pvtest::VirtualClockScope clock;
    std::vector<int> states;
    // While this is empty a run is only recorded, and the handler returns without setting a state
    // itself.
    std::function<void(const PVBackgroundActivityRef&)> onRun;
};

} // namespace

TEST_F(BackgroundActivity, ADeclaredActivityChecksInAndRunsAfterItsDelayThenEveryInterval) {
    PVBackgroundActivityScheduler::declare("Sample.run", criteria(100, 1000));
    checkIn("Sample.run");
    EXPECT_EQ(states, std::vector<int>{kPVBackgroundActivityStateCheckIn});
    // One second short of the delay of 100: the only entry is still the check-in.
    clock.advance(99);
    pvtest::drain();
    EXPECT_EQ(states.size(), 1u);
    clock.advance(1);
    pvtest::drain();
    EXPECT_EQ(states.size(), 2u);
    EXPECT_EQ(states.back(), kPVBackgroundActivityStateRun);
    EXPECT_EQ(PVBackgroundActivityScheduler::activity("Sample.run")->state(), kPVBackgroundActivityStateWait)
        << "done, and waiting for its next interval";
    // The run came at 100 seconds, so this reaches 1100, one full interval later.
    clock.advance(1000);
    pvtest::drain();
    EXPECT_EQ(states.size(), 3u);
}

TEST_F(BackgroundActivity, CriteriaSetDuringARunDecideTheNextRun) {
    PVBackgroundActivityScheduler::declare("Sample.retry", criteria(0, 86400));
    checkIn("Sample.retry");
    onRun = [](const PVBackgroundActivityRef& activity) { activity->setCriteria(criteria(300, 86400)); };
    // The count below is read without a drain, so the handler has to have run by the time runNow
    // returns. Two entries are the check-in and this run.
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("Sample.retry"));
    EXPECT_EQ(states.size(), 2u);
    // Cleared so that the next run does not set its criteria again.
    onRun = nullptr;
    clock.advance(300);
    pvtest::drain();
    EXPECT_EQ(states.size(), 3u) << "the retry delay, not the interval";
    EXPECT_EQ(PVBackgroundActivityScheduler::activity("Sample.retry")->copyCriteria()->count(), 3u);
}

TEST_F(BackgroundActivity, AClassBActivityWaitsForTheUnlockAndARunCanDefer) {
    // Nothing has been declared for this identifier: the check-in alone makes the activity that is
    // looked up next, and its criteria follow later through setCriteria.
    checkIn("Sample.classB");
    auto activity = PVBackgroundActivityScheduler::activity("Sample.classB");
    // Locked before the criteria are set, so that the class-B requirement already fails when the
    // delay of 10 seconds ends.
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateLocked);
    activity->setCriteria(criteria(10, 0, true));
    clock.advance(10);
    pvtest::drain();
    EXPECT_EQ(states.size(), 1u) << "class-B data is not available while locked";
    pvsim::KeyBag::setLockState(PVKeyBag::kLockStateUnlocked);
    // The run is expected only after another 60 seconds, so the test does not tell whether the
    // unlock itself or a later look at the criteria brings it.
    clock.advance(60);
    pvtest::drain();
    EXPECT_EQ(states.size(), 2u);

    PVBackgroundActivityScheduler::setShouldDefer(true);
    onRun = [](const PVBackgroundActivityRef& running) {
        EXPECT_TRUE(running->shouldDefer());
        EXPECT_TRUE(running->setState(kPVBackgroundActivityStateDefer));
    };
    // The last run has returned, so the activity is not running here and the change is refused.
    // The same call inside onRun succeeds.
    EXPECT_FALSE(activity->setState(kPVBackgroundActivityStateDefer)) << "only a running activity defers";
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("Sample.classB"));
    onRun = nullptr;
    clock.advance(10);
    pvtest::drain();
    // The four entries are the check-in, the run after the unlock, the run that deferred itself,
    // and the one that came 10 seconds after it.
    EXPECT_EQ(states.size(), 4u) << "a deferred run comes again after its delay";
    EXPECT_FALSE(PVBackgroundActivityScheduler::runNow("Sample.unknown"));
}

TEST_F(BackgroundActivity, ADeclarationBetweenTheCheckInAndItsCallStillGivesTheCheckInState) {
    // The daemon core declares each activity while the service it started is checking in: hold the
    // scheduler's queue so that the declaration surely comes before the check-in call.
    std::atomic<bool> release{false};
    // The handler holds release by reference, so it has to return before the test's locals go;
    // setting release and then draining sees to that.
    PVBackgroundActivityScheduler::checkIn("Sample.blocker", [&](const PVBackgroundActivityRef&) {
        while (!release.load())
            std::this_thread::yield();
    });
    // Queued behind the blocker, this check-in call cannot start before release is set.
    PVBackgroundActivityScheduler::checkIn("Sample.late", [this](const PVBackgroundActivityRef& activity) {
        states.push_back(activity->state());
    });
    // This has to return while the queue is still held: if it waited for the queue, the line that
    // releases the blocker would never be reached.
    PVBackgroundActivityScheduler::declare("Sample.late", criteria(100, 0));
    release = true;
    pvtest::drain();
    EXPECT_EQ(states, std::vector<int>{kPVBackgroundActivityStateCheckIn});
    EXPECT_EQ(PVBackgroundActivityScheduler::activity("Sample.late")->state(),
              kPVBackgroundActivityStateWait);
    // The declared delay of 100 seconds still counts, although the declaration came before the
    // handler was called.
    clock.advance(100);
    pvtest::drain();
    EXPECT_EQ(states, (std::vector<int>{kPVBackgroundActivityStateCheckIn, kPVBackgroundActivityStateRun}));
}

TEST_F(BackgroundActivity, CriteriaSetDuringTheCheckInCallLeaveItInTheCheckInStateUntilItReturns) {
    // The daemon core's declaration can land while the handler is still in its check-in call (the
    // privacy manager's handler hops to its own silo before it reads the state); so can criteria the
    // handler sets itself. Either way the call sees the check-in state and the activity waits afterwards.
    struct Case {
        const char* identifier;
        // True declares from a second thread during the call; false lets the handler set the same
        // criteria on its own activity.
        bool declareFromAnotherThread;
    };
    for (const Case& c : {Case{"Sample.declaredDuringCall", true}, Case{"Sample.setByHandler", false}}) {
        SCOPED_TRACE(c.identifier);
        states.clear();
        const std::string identifier = c.identifier;
        PVBackgroundActivityScheduler::checkIn(identifier, [&](const PVBackgroundActivityRef& activity) {
            // Only the check-in call sets criteria. The handler is entered again for the run,
            // which must not set them anew.
            if (activity->state() == kPVBackgroundActivityStateCheckIn) {
                if (c.declareFromAnotherThread)
                    std::thread([&] {
                        // The join makes the declaration complete before the handler goes on, so
                        // the state recorded below is surely read after it. It also means that
                        // declare must not wait for the running handler, or both would hang.
                        PVBackgroundActivityScheduler::declare(identifier, criteria(100, 0));
                    }).join();
                else
                    activity->setCriteria(criteria(100, 0));
            }
            // Read after the criteria have arrived: this entry would show a change if they moved
            // the activity out of its check-in state too early.
            states.push_back(activity->state());
        });
        pvtest::drain();
        EXPECT_EQ(states, std::vector<int>{kPVBackgroundActivityStateCheckIn});
        EXPECT_EQ(PVBackgroundActivityScheduler::activity(identifier)->state(),
                  kPVBackgroundActivityStateWait);
        clock.advance(100);
        pvtest::drain();
        // In the second round the exact list also shows that the first activity, whose interval is
        // 0, does not run again during these 100 seconds.
        EXPECT_EQ(states,
                  (std::vector<int>{kPVBackgroundActivityStateCheckIn, kPVBackgroundActivityStateRun}));
    }
}

TEST_F(BackgroundActivity, NetworkCriteriaFollowTheSimulatedReachability) {
    using namespace PVBackgroundActivityCriteria;
    struct Case {
        pvsim::Reachability::Path path;
        const char* requirement;
        // Whether the run comes as soon as the delay of one second is over.
        bool runs;
    };
    const Case cases[] = {
        {pvsim::Reachability::Path::WiFi, kRequireInexpensiveNetworkConnectivity, true},
        {pvsim::Reachability::Path::Cellular, kRequireInexpensiveNetworkConnectivity, false},
        {pvsim::Reachability::Path::Cellular, kRequireNetworkConnectivity, true},
        {pvsim::Reachability::Path::None, kRequireNetworkConnectivity, false},
    };
    for (const Case& c : cases) {
        // The cases share one identifier, so the activity of the case before has to go for this
        // one to begin with its own check-in.
        PVBackgroundActivityScheduler::reset();
        states.clear();
        pvsim::Reachability::setPath(c.path);
        // Criteria and handler are handed over in one call here, with no separate declare and
        // checkIn. The handler is still called for the check-in first.
        PVBackgroundActivityScheduler::registerActivity(
            "Sample.net",
            PVDictionary::create(
                {{kDelay, PVNumber::createDouble(1)}, {c.requirement, PVBoolean::trueValue()}}),
            [this](const PVBackgroundActivityRef& a) { states.push_back(a->state()); });
        pvtest::drain();
        clock.advance(1);
        pvtest::drain();
        // Two entries are check-in and run, one is the check-in alone. With a cellular path, for
        // example, the inexpensive requirement leaves one and the plain network requirement gives
        // two.
        EXPECT_EQ(states.size(), c.runs ? 2u : 1u) << c.requirement << " " << int(c.path);
        if (!c.runs) {
            // A case that was held back gets a path that meets either requirement, and the
            // activity must run without being registered again.
            pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
            clock.advance(60);
            pvtest::drain();
            EXPECT_EQ(states.size(), 2u) << "looks again a minute later";
        }
    }
    // The simulated path outlives the test, so it is put back for those that follow.
    pvsim::Reachability::reset();
    PVBackgroundActivityScheduler::unregisterActivity("Sample.net");
    EXPECT_FALSE(PVBackgroundActivityScheduler::activity("Sample.net"));
}

TEST_F(BackgroundActivity, PowerAndScreenCriteriaFollowTheSimulatedDevice) {
    using namespace PVBackgroundActivityCriteria;
    struct Case {
        bool allowBattery;
        bool requireScreenSleep;
        bool charging;
        bool asleep;
        bool runs;
    };
    // Power and screen are separate conditions, and both must hold: being allowed on battery does
    // not help while a required screen sleep is missing, as in the fourth row.
    const Case cases[] = {
        {false, false, false, true, false}, // on battery, not allowed
        {false, false, true, true, true},
        {true, false, false, true, true},
        {true, true, false, false, false}, // the screen is awake
        {true, true, false, true, true},
        {false, true, true, true, true},
    };
    for (const Case& c : cases) {
        PVBackgroundActivityScheduler::reset();
        states.clear();
        // The charge stays at 50 throughout; only the external connection differs between the
        // cases.
        pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(50)},
                                                          {"ExternalConnected", PVBoolean::create(c.charging)}}));
        pvsim::Display::setScreenAsleep(c.asleep);
        PVBackgroundActivityScheduler::registerActivity(
            "Sample.power",
            PVDictionary::create({{kDelay, PVNumber::createDouble(1)},
                                  {kAllowBattery, PVBoolean::create(c.allowBattery)},
                                  {kRequireScreenSleep, PVBoolean::create(c.requireScreenSleep)},
                                  {kCPUIntensive, PVBoolean::trueValue()}}),
            [this](const PVBackgroundActivityRef& a) { states.push_back(a->state()); });
        pvtest::drain();
        clock.advance(1);
        pvtest::drain();
        // The message runs the four flags together in the order of the struct, which identifies
        // the failing row.
        EXPECT_EQ(states.size(), c.runs ? 2u : 1u)
            << c.allowBattery << c.requireScreenSleep << c.charging << c.asleep;
    }
    pvsim::PowerSources::reset();
    pvsim::Display::reset();
    PVBackgroundActivityScheduler::unregisterActivity("Sample.power");
}

TEST_F(BackgroundActivity, AContinuedRunStaysOpenUntilItIsSetDone) {
    PVBackgroundActivityScheduler::declare("Sample.continue", criteria(0, 1000));
    checkIn("Sample.continue");
    // Kept outside the handler, because the run is closed from here after the handler has
    // returned.
    auto activity = PVBackgroundActivityScheduler::activity("Sample.continue");
    onRun = [](const PVBackgroundActivityRef& running) {
        EXPECT_TRUE(running->setState(kPVBackgroundActivityStateContinue));
    };
    ASSERT_TRUE(PVBackgroundActivityScheduler::runNow("Sample.continue"));
    onRun = nullptr;
    // Returning from the handler does not end a continued run, while a run that sets no state is
    // back in the wait state by then.
    EXPECT_EQ(activity->state(), kPVBackgroundActivityStateContinue);
    clock.advance(1000);
    pvtest::drain();
    EXPECT_EQ(states.size(), 2u) << "no new run while the last is open";
    EXPECT_TRUE(activity->setState(kPVBackgroundActivityStateDone));
    // Done is not a state that stays: the activity goes straight on to waiting, which is why
    // setting it a second time is refused.
    EXPECT_EQ(activity->state(), kPVBackgroundActivityStateWait);
    EXPECT_FALSE(activity->setState(kPVBackgroundActivityStateDone));
    // An interval after the run was closed the next one comes: check-in, continued run and this
    // run make three.
    clock.advance(1000);
    pvtest::drain();
    EXPECT_EQ(states.size(), 3u);
}
