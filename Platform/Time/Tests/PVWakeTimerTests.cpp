/*
 * Tests PVWakeTimer, mostly on the virtual clock, where the fixture's advance and sleep run the
 * due actions before returning. Each action appends its timer's tag to one vector, whose content
 * and order the tests compare. A timer must be held while it is pending, because dropping the last
 * reference cancels it. Only the last test uses the real clocks, since no wake alarm is armed on
 * the virtual one.
 */
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVWakeTimer.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>

namespace {

constexpr double kNever = std::numeric_limits<double>::max();

class WakeTimerTest : public pvtest::VirtualClockTest {
protected:
    // The action captures the fixture, so a timer must not fire after the test object is gone; the
    // tests' local timers cancel themselves when they are dropped.
    std::shared_ptr<PVWakeTimer> make(double interval, int tag = 0) {
        return PVWakeTimer::create(
            interval, "com.veltrix.vantaged.test",
            [this, tag](const std::shared_ptr<PVWakeTimer>&) { fFired.push_back(tag); });
    }
    std::vector<int> fFired;
};

} // namespace

TEST_F(WakeTimerTest, FiresOnceAtItsIntervalAfterScheduling) {
    auto timer = make(60);
    // Time passes between creation and scheduling, so a deadline wrongly counted from creation
    // would come 30 s early.
    clock.advance(30);
    ASSERT_TRUE(timer->schedule());
    EXPECT_EQ(timer->fireTimeNs(), clock.bootNs() + 60000000000ull);
    clock.advance(59.9);
    EXPECT_TRUE(fFired.empty());
    clock.advance(0.1);
    EXPECT_EQ(fFired, std::vector<int>{0});
    EXPECT_FALSE(timer->isValid());
    clock.advance(600);
    EXPECT_EQ(fFired.size(), 1u);
    EXPECT_FALSE(timer->schedule()); // spent
}

TEST_F(WakeTimerTest, ASimulatedSleepFiresDueTimersOnResumeInDeadlineOrder) {
    auto later = make(90, 2);
    auto sooner = make(40, 1);
    auto after = make(200, 3);
    // Armed out of deadline order, so the expected tags can only come from sorting by deadline.
    later->schedule();
    sooner->schedule();
    after->schedule();
    // The sleep passes the deadlines at 40 s and 90 s. The one at 200 s has 80 s left, which the
    // advances of 79 and 1 use up exactly.
    clock.sleep(120);
    EXPECT_EQ(fFired, (std::vector<int>{1, 2}));
    clock.advance(79);
    EXPECT_EQ(fFired.size(), 2u);
    clock.advance(1);
    EXPECT_EQ(fFired, (std::vector<int>{1, 2, 3}));
}

TEST_F(WakeTimerTest, InvalidateBeforeTheDeadlineCancelsIt) {
    auto timer = make(10);
    timer->schedule();
    timer->invalidate();
    EXPECT_FALSE(timer->isValid());
    clock.advance(20);
    EXPECT_TRUE(fFired.empty());
    // Invalidating is final: a cancelled timer cannot be armed again.
    EXPECT_FALSE(timer->schedule());
}

TEST_F(WakeTimerTest, DroppingTheTimerCancelsIt) {
    const size_t pending = PVTimerService::pendingCount();
    // The only reference is a temporary that dies at the end of this statement, so the destructor
    // has already cancelled the deadline when the count is read.
    make(10)->schedule();
    EXPECT_EQ(PVTimerService::pendingCount(), pending);
    clock.advance(20);
    EXPECT_TRUE(fFired.empty());
}

TEST_F(WakeTimerTest, IntervalsThatAreNotPositiveFirePromptlyAndNeverNeverFires) {
    // Taken first, so that the check below measures only what the never timer adds, which must be
    // nothing.
    const size_t pending = PVTimerService::pendingCount();
    auto never = make(kNever, 9);
    never->schedule();
    EXPECT_EQ(never->fireTimeNs(), kPVTimeForever);
    EXPECT_EQ(PVTimerService::pendingCount(), pending);
    for (double interval : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
        fFired.clear();
        auto timer = make(interval);
        timer->schedule();
        // These deadlines are already due, so the clock need not move; draining is enough to see
        // the action run.
        pvtest::drain();
        EXPECT_EQ(fFired, std::vector<int>{0}) << interval;
    }
    clock.advance(1e9);
    // A never timer stays valid however far the clock moves, because validity ends only by firing
    // or invalidating.
    EXPECT_TRUE(never->isValid());
}

TEST_F(WakeTimerTest, KeepsItsSettingsAndArmsNoAlarmOnTheVirtualClock) {
    auto timer = make(3600);
    EXPECT_TRUE(timer->allowsSystemWake());
    timer->setMinimumEarlyFireProportion(0.9);
    EXPECT_DOUBLE_EQ(timer->minimumEarlyFireProportion(), 0.9);
    // Out-of-range proportions are clamped and not refused: 7 becomes 1 and -1 becomes 0.
    timer->setMinimumEarlyFireProportion(7);
    EXPECT_EQ(timer->minimumEarlyFireProportion(), 1.0);
    timer->setMinimumEarlyFireProportion(-1);
    EXPECT_EQ(timer->minimumEarlyFireProportion(), 0.0);
    timer->schedule();
    EXPECT_FALSE(timer->armedSystemWake());
    EXPECT_EQ(timer->serviceIdentifier(), "com.veltrix.vantaged.test");
}

// On the real clocks the alarm is armed exactly when waking is allowed and the process may set alarms.
TEST(WakeTimerRealClockTest, ArmsTheAlarmOnlyWhereAllowedAndPossible) {
    for (bool allowed : {true, false}) {
        // An hour is long enough that the timer does not fire during the test, so the null action
        // is not reached.
        auto timer = PVWakeTimer::create(3600, "com.veltrix.vantaged.test", nullptr);
        timer->setAllowsSystemWake(allowed);
        timer->schedule();
        // Whether alarms are possible depends on the process's capability, so the expectation is
        // computed and holds with or without it.
        EXPECT_EQ(timer->armedSystemWake(), allowed && PVWakeTimer::systemWakeAvailable()) << allowed;
        timer->invalidate();
        EXPECT_FALSE(timer->armedSystemWake());
    }
}
