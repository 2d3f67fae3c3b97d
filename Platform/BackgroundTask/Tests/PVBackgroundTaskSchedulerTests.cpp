// The scheduler on the virtual clock: a job called back satisfied once its window opens and its
// network, cellular and battery criteria hold, expired when its window ends first, refused without a
// window; copies of one job and of all, removal, and the test controls.
#include "Platform/BackgroundTask/PVBackgroundTaskScheduler.h"
#include "Platform/Core/PVBoolean.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/DeviceState/PVDeviceStateSim.h"
#include "Platform/Net/PVNetSim.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace PVBackgroundTaskKeys;

// One name for all tests: each registration replaces the callback of the test before, which
// captured a fixture that is gone.
constexpr const char* kClient = "com.example.scheduler-tests";

struct SchedulerCall {
    std::string name;
    // 0 is none of the scheduler's statuses, so a record that came without one can be told apart.
    int64_t status = 0;
    bool expired = false;
};

class BackgroundTaskScheduler : public ::testing::Test {
protected:
    // Jobs and simulated device state outlive a test, so they are cleared before the client is
    // registered. Callbacks go to the main queue and reach calls once the tests drain it.
    void SetUp() override {
        pvsim::BackgroundTasks::reset();
        pvsim::Reachability::reset();
        pvsim::PowerSources::reset();
        PVBackgroundTaskScheduler::registerClient(kClient, PVDispatchQueue::main(),
                                                  [this](const std::string& name, const PVDictionaryRef& r) {
                                                      SchedulerCall call{name};
                                                      if (auto s = r->valueForKeyAs<PVNumber>(kStatus))
                                                          s->getSInt64(call.status);
                                                      if (auto e = r->valueForKeyAs<PVBoolean>(kExpired))
                                                          call.expired = e->value();
                                                      calls.push_back(call);
                                                  });
    }
    // Jobs go first so that no new callbacks arise; the drain then delivers what was already
    // posted while calls still exists. The client stays registered, but has no job left that could
    // call it.
    void TearDown() override {
        pvsim::BackgroundTasks::reset();
        pvsim::Reachability::reset();
        pvsim::PowerSources::reset();
        pvtest::drain();
    }
    // Offsets count from the virtual time of the call: at 1000, criteria(5, 300) gives a window
    // from 1005 to 1300. A network is required in each case, and a negative battery leaves the
    // level out altogether.
    PVDictionaryRef criteria(double startIn, double endIn, bool cellular = true, double battery = -1) {
        const double now = PVAbsoluteTimeGetCurrent();
        PVDictionary::Map m{{kNetworkRequired, PVBoolean::create(true)},
                            {kCellularAllowed, PVBoolean::create(cellular)},
                            {kWindowStartTime, PVNumber::createDouble(now + startIn)},
                            {kWindowEndTime, PVNumber::createDouble(now + endIn)}};
        if (battery >= 0)
            m[kRequiredBatteryLevel] = PVNumber::createDouble(battery);
        return PVDictionary::create(std::move(m));
    }
    pvtest::VirtualClockScope clock;
    std::vector<SchedulerCall> calls;
};

// With a maximum of 100, the given number is the percentage that the scheduler works out.
void setBattery(int percent, bool external) {
    pvsim::PowerSources::set(1, PVDictionary::create({{"CurrentCapacity", PVNumber::createSInt64(percent)},
                                                      {"MaxCapacity", PVNumber::createSInt64(100)},
                                                      {"ExternalConnected", PVBoolean::create(external)}}));
}

} // namespace

TEST_F(BackgroundTaskScheduler, AJobIsSatisfiedOnceItsWindowOpensAndStaysWithoutMoreCallbacks) {
    PVBackgroundTaskScheduler::addJob(kClient, "job", criteria(5, 1000));
    // The job can be copied before its window opens, when its record is still the bare criteria.
    ASSERT_TRUE(PVBackgroundTaskScheduler::copyJob(kClient, "job"));
    // One second before the window opens.
    clock.advance(4);
    pvtest::drain();
    EXPECT_TRUE(calls.empty());
    clock.advance(1);
    pvtest::drain();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "job");
    EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusSatisfied);
    EXPECT_FALSE(calls[0].expired);
    // Goes past the end of the window at 1000: a satisfied job must neither expire nor be reported
    // again.
    clock.advance(2000);
    pvtest::drain();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_TRUE(PVBackgroundTaskScheduler::copyJob(kClient, "job"));
}

TEST_F(BackgroundTaskScheduler, CriteriaThatDoNotHoldWaitForTheNextLookOrExpireTheJob) {
    struct Case {
        const char* what;
        pvsim::Reachability::Path path;
        bool cellularAllowed;
        int battery;
        bool external;
        // -1 means that the criteria carry no battery level.
        double requiredBattery;
        bool satisfied;
    };
    // The battery rows sit on both sides of the limit: 19 fails a level of 20 and 20 meets it,
    // while 5 on external power passes because the charge is then not compared.
    const Case cases[] = {
        {"no network", pvsim::Reachability::Path::None, true, 100, false, -1, false},
        {"cellular path, cellular allowed", pvsim::Reachability::Path::Cellular, true, 100, false, -1, true},
        {"cellular path, cellular refused", pvsim::Reachability::Path::Cellular, false, 100, false, -1, false},
        {"battery below the level", pvsim::Reachability::Path::WiFi, true, 19, false, 20, false},
        {"battery at the level", pvsim::Reachability::Path::WiFi, true, 20, false, 20, true},
        {"low battery on the charger", pvsim::Reachability::Path::WiFi, true, 5, true, 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        pvsim::Reachability::setPath(c.path);
        setBattery(c.battery, c.external);
        // The window is counted from the present virtual time, so it starts afresh although the
        // clock runs on from case to case.
        PVBackgroundTaskScheduler::addJob(kClient, "job", criteria(5, 300, c.cellularAllowed, c.requiredBattery));
        clock.advance(5);
        pvtest::drain();
        if (c.satisfied) {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusSatisfied);
        } else {
            EXPECT_TRUE(calls.empty());
            // The job was looked at after 5 seconds; 300 more make 305, past the window's end at
            // 300.
            clock.advance(300);
            pvtest::drain();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusExpired);
            EXPECT_TRUE(calls[0].expired);
            EXPECT_FALSE(PVBackgroundTaskScheduler::copyJob(kClient, "job"));
        }
        // A satisfied job is still in the table here. For an expired one this finds nothing and
        // does nothing.
        PVBackgroundTaskScheduler::removeJob(kClient, "job");
    }
}

TEST_F(BackgroundTaskScheduler, ConditionsThatComeLaterInTheWindowAreSeenAtTheNextLook) {
    pvsim::Reachability::setPath(pvsim::Reachability::Path::None);
    PVBackgroundTaskScheduler::addJob(kClient, "job", criteria(5, 1000));
    // The window opens at 5 and the first look finds no path.
    clock.advance(10);
    pvtest::drain();
    EXPECT_TRUE(calls.empty());
    pvsim::Reachability::setPath(pvsim::Reachability::Path::WiFi);
    // The new path causes no look by itself. The next one is due 60 seconds after the first, which
    // took place between 5 and 10, so it has come by 70.
    clock.advance(60);
    pvtest::drain();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusSatisfied);
}

TEST_F(BackgroundTaskScheduler, AJobWithoutAValidWindowIsNotCreated) {
    PVBackgroundTaskScheduler::addJob(kClient, "backwards", criteria(100, 10));
    // An empty dictionary has neither window time, so it is refused like the backwards window
    // above.
    PVBackgroundTaskScheduler::addJob(kClient, "none", PVDictionary::create({}));
    // Refusals are posted to the client's queue too, so they are not in calls until it is drained.
    pvtest::drain();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusNotCreated);
    EXPECT_EQ(calls[1].status, kPVBackgroundTaskStatusNotCreated);
    EXPECT_FALSE(PVBackgroundTaskScheduler::copyJob(kClient, "backwards"));
    // Neither refused job has left an entry behind, so there is no table at all.
    EXPECT_FALSE(PVBackgroundTaskScheduler::copyJobs(kClient));
}

TEST_F(BackgroundTaskScheduler, CopiesRemovalsAndTheTestControls) {
    EXPECT_FALSE(PVBackgroundTaskScheduler::copyJobs(kClient));
    PVBackgroundTaskScheduler::addJob(kClient, "a", criteria(5, 1000));
    PVBackgroundTaskScheduler::addJob(kClient, "b", criteria(5, 1000));
    PVDictionaryRef all = PVBackgroundTaskScheduler::copyJobs(kClient);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->keys(), (std::vector<std::string>{"a", "b"}));
    // The values of the table are the jobs' records, here still with the criteria they were added
    // with.
    EXPECT_TRUE(all->valueForKeyAs<PVDictionary>("a")->containsKey(kWindowEndTime));

    // Neither window is open yet: the controls decide without regard to it.
    EXPECT_TRUE(pvsim::BackgroundTasks::expire(kClient, "a"));
    EXPECT_TRUE(pvsim::BackgroundTasks::satisfy(kClient, "b"));
    // Expiring took the job out of the table, so there is nothing left to satisfy.
    EXPECT_FALSE(pvsim::BackgroundTasks::satisfy(kClient, "a"));
    pvtest::drain();
    ASSERT_EQ(calls.size(), 2u);
    // Both callbacks went to the same queue, so they arrive in the order in which the controls
    // were used.
    EXPECT_EQ(calls[0].status, kPVBackgroundTaskStatusExpired);
    EXPECT_EQ(calls[1].status, kPVBackgroundTaskStatusSatisfied);
    // Unlike the expired job this one is kept, and its record now carries the status.
    auto b = PVBackgroundTaskScheduler::copyJob(kClient, "b");
    ASSERT_TRUE(b);
    int64_t status = 0;
    b->valueForKeyAs<PVNumber>(kStatus)->getSInt64(status);
    EXPECT_EQ(status, kPVBackgroundTaskStatusSatisfied);

    PVBackgroundTaskScheduler::removeJob(kClient, "b");
    EXPECT_FALSE(PVBackgroundTaskScheduler::copyJobs(kClient));
    // Well past both windows: a timer that still acted for either job would add a third call.
    clock.advance(2000);
    pvtest::drain();
    EXPECT_EQ(calls.size(), 2u);
}

TEST_F(BackgroundTaskScheduler, AddingAJobAgainStartsItsWindowAfresh) {
    PVBackgroundTaskScheduler::addJob(kClient, "job", criteria(5, 1000));
    // The second add at 3 seconds moves the window's opening from 5 to 8.
    clock.advance(3);
    PVBackgroundTaskScheduler::addJob(kClient, "job", criteria(5, 1000));
    clock.advance(3);
    pvtest::drain();
    // At 6 seconds the first window would have been open; no call shows that the replaced job no
    // longer counts.
    EXPECT_TRUE(calls.empty());
    clock.advance(2);
    pvtest::drain();
    // At 8 seconds the new window opens, and the two adds together give a single call.
    EXPECT_EQ(calls.size(), 1u);
}
