/*
 * Tests time conversion, the virtual clock, the timer service and the count of outstanding work.
 * Most timer tests hold a VirtualClockScope, under which advance and sleep run the due callbacks
 * before they return, so plain variables can be compared on the next line. The tests of cancelling
 * against a running callback and of moving the timer thread's wait use the real clocks, and
 * therefore atomics. Deadlines are absolute nanoseconds on the monotonic or the boot clock, and
 * callbacks capture locals by reference, so each must have fired or been cancelled before its test
 * ends.
 */
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVVirtualClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000ull;

// One callback's name and the time it read while running; the defaulted equality lets EXPECT_EQ
// compare whole vectors, order included.
struct Firing {
    std::string name;
    uint64_t monotonic;
    bool operator==(const Firing&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Firing's namespace;
// without it a failed comparison would not show name and time in this form.
void PrintTo(const Firing& f, std::ostream* os) {
    *os << f.name << "@" << f.monotonic;
}

} // namespace

TEST(PVTime, AbsoluteTimeIsSecondsSince2001) {
    // 2020-01-01 is 599616000 s after the origin; anything earlier means the offset is wrong.
    EXPECT_GT(PVAbsoluteTimeGetCurrent(), 599616000.0);
    // With a timebase of 1/1 a mach tick is one nanosecond, which the tests below rely on when
    // they add kSecond to PVMachAbsoluteTime().
    EXPECT_EQ(PVMachTimebase().numer, 1u);
    EXPECT_EQ(PVMachTimebase().denom, 1u);
}

TEST(PVTime, SecondsToNanosecondsNeverOverflows) {
    struct Case {
        double seconds;
        int64_t expected;
    };
    // Results beyond int64_t saturate, since C++ leaves such a conversion from double undefined.
    // 9.3e9 s would be 9.3e18 ns, while INT64_MAX is about 9.22e18. NaN has no nearest end and
    // gives 0.
    const Case cases[] = {
        {0.0, 0},
        {1.5, 1500000000},
        {-2.0, -2000000000},
        {1e-10, 0}, // truncated towards zero
        {-1e-10, 0},
        {NAN, 0},
        {9.3e9, INT64_MAX},   // just beyond the range
        {DBL_MAX, INT64_MAX}, // the daemon's "never"
        {INFINITY, INT64_MAX},
        {-DBL_MAX, INT64_MIN},
        {-INFINITY, INT64_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PVSecondsToNanoseconds(c.seconds), c.expected) << "seconds = " << c.seconds;
}

TEST(PVVirtualClock, SleepMovesBootTimeButNotMonotonicTime) {
    // Boot time starts equal to monotonic time, here 5 s, and only sleep separates them: after
    // sleep(30) boot is 35 s and monotonic still 5 s, then advance(2) makes them 37 s and 7 s. The
    // wall clock follows boot time, 1000 + 30 + 2.
    pvtest::VirtualClockScope clock(1000.0, 5 * kSecond);
    EXPECT_EQ(clock.monotonicNs(), 5 * kSecond);
    EXPECT_EQ(clock.bootNs(), 5 * kSecond);
    EXPECT_DOUBLE_EQ(clock.absoluteTime(), 1000.0);

    clock.sleep(30);
    EXPECT_EQ(clock.monotonicNs(), 5 * kSecond);
    EXPECT_EQ(clock.bootNs(), 35 * kSecond);
    EXPECT_DOUBLE_EQ(clock.absoluteTime(), 1030.0);

    clock.advance(2);
    EXPECT_EQ(clock.monotonicNs(), 7 * kSecond);
    EXPECT_EQ(clock.bootNs(), 37 * kSecond);
    EXPECT_DOUBLE_EQ(clock.absoluteTime(), 1032.0);

    clock.setAbsoluteTime(5000.0); // a wall-clock step moves nothing else
    EXPECT_DOUBLE_EQ(clock.absoluteTime(), 5000.0);
    EXPECT_EQ(clock.monotonicNs(), 7 * kSecond);
}

TEST(PVVirtualClock, AdvanceFiresDeadlinesInOrderEachAtItsOwnTime) {
    pvtest::VirtualClockScope clock;
    const uint64_t t0 = clock.monotonicNs();
    std::vector<Firing> fired;
    // Each callback owns its name but shares the vector. It reads the clock while it runs, so the
    // test sees whether time stood at that deadline or had already jumped to the end of the
    // advance.
    auto record = [&](std::string name) {
        return [&fired, name] { fired.push_back({name, PVMachAbsoluteTime()}); };
    };
    PVTimerService::schedule(PVClockKind::Monotonic, t0 + 3 * kSecond, record("three"));
    PVTimerService::schedule(PVClockKind::Monotonic, t0 + 1 * kSecond, record("one"));
    PVTimerService::schedule(PVClockKind::Monotonic, t0 + 2 * kSecond, record("two"));
    // Equal deadlines fire in the order they were scheduled, so this one must come after "two".
    PVTimerService::schedule(PVClockKind::Monotonic, t0 + 2 * kSecond, record("two-later")); // same deadline
    // Deadlines of both clocks share one firing order: 1.5 s on the boot clock falls between the
    // monotonic 1 s and 2 s.
    PVTimerService::schedule(PVClockKind::Boot, clock.bootNs() + 3 * kSecond / 2, record("boot"));

    clock.advance(0.5);
    EXPECT_TRUE(fired.empty());

    clock.advance(5);
    // The advance passes all five deadlines in one call, yet each callback reads its own deadline.
    // Afterwards the clock stands at the full 0.5 + 5 = 5.5 s.
    const std::vector<Firing> expected = {
        {"one", t0 + kSecond},           {"boot", t0 + 3 * kSecond / 2}, {"two", t0 + 2 * kSecond},
        {"two-later", t0 + 2 * kSecond}, {"three", t0 + 3 * kSecond},
    };
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock.monotonicNs(), t0 + 5500 * kSecond / 1000);
}

TEST(PVVirtualClock, SleepFiresBootDeadlinesOnResumeAndShiftsMonotonicOnes) {
    pvtest::VirtualClockScope clock;
    std::vector<std::string> fired;
    // The later deadline is scheduled first, so the expected order can only come from the
    // deadlines.
    PVTimerService::schedule(PVClockKind::Boot, clock.bootNs() + 20 * kSecond,
                             [&] { fired.push_back("boot-20"); });
    PVTimerService::schedule(PVClockKind::Boot, clock.bootNs() + 10 * kSecond,
                             [&] { fired.push_back("boot-10"); });
    PVTimerService::schedule(PVClockKind::Monotonic, clock.monotonicNs() + 10 * kSecond,
                             [&] { fired.push_back("monotonic-10"); });

    // Sixty seconds asleep pass both boot deadlines, but the monotonic clock stands still and its
    // deadline keeps all ten seconds.
    clock.sleep(60);
    EXPECT_EQ(fired, (std::vector<std::string>{"boot-10", "boot-20"}));

    clock.advance(10); // the monotonic deadline still lay ten awake seconds ahead
    EXPECT_EQ(fired, (std::vector<std::string>{"boot-10", "boot-20", "monotonic-10"}));
}

TEST(PVVirtualClock, DeadlinesKeepTheirRemainingDelayAcrossTheSwitch) {
    bool fired = false;
    // Scheduled on the real clock, before the scope exists. The switch must carry over the
    // remaining delay, not the absolute number, which means nothing on the virtual clock.
    const PVTimerToken token = PVTimerService::schedule(
        PVClockKind::Monotonic, PVMachAbsoluteTime() + 10 * kSecond, [&] { fired = true; });
    {
        pvtest::VirtualClockScope clock;
        // 9.9 s stays short of the ten and the next 0.2 s passes them. Real time spent before the
        // switch counts against the delay, and the 0.1 s margin absorbs it.
        clock.advance(9.9);
        EXPECT_FALSE(fired);
        clock.advance(0.2);
        EXPECT_TRUE(fired);
    }
    EXPECT_FALSE(PVTimerService::cancel(token));
}

TEST(PVTimerService, CancelledDeadlinesNeverFire) {
    pvtest::VirtualClockScope clock;
    int fired = 0;
    // The callbacks add 1, 10 and 100, so the final sum tells which of them ran: 10 means only the
    // second.
    const PVTimerToken pending =
        PVTimerService::schedule(PVClockKind::Monotonic, clock.monotonicNs() + kSecond, [&] { ++fired; });
    const PVTimerToken firing =
        PVTimerService::schedule(PVClockKind::Monotonic, clock.monotonicNs() + kSecond, [&] { fired += 10; });
    const PVTimerToken never =
        PVTimerService::schedule(PVClockKind::Monotonic, kPVTimeForever, [&] { fired += 100; });
    EXPECT_NE(pending, firing);
    EXPECT_NE(firing, never);
    EXPECT_EQ(PVTimerService::pendingCount(), 2u); // nothing is kept for forever

    // The first cancel removes the deadline and reports true. A repeated one finds nothing, like a
    // cancel after firing, of a forever deadline or of the none token.
    EXPECT_TRUE(PVTimerService::cancel(pending));
    EXPECT_FALSE(PVTimerService::cancel(pending));
    clock.advance(3600);
    EXPECT_EQ(fired, 10);
    EXPECT_FALSE(PVTimerService::cancel(firing)); // already fired
    EXPECT_FALSE(PVTimerService::cancel(never));
    EXPECT_FALSE(PVTimerService::cancel(kPVTimerTokenNone));
}

TEST(PVTimerService, CancelWaitsForARunningCallback) {
    // Real clocks: the timer thread fires while this thread cancels.
    std::atomic<bool> started{false}, cancelling{false}, finished{false};
    // A deadline of now is due at once, so the timer thread starts the callback while this thread
    // goes on.
    const PVTimerToken token = PVTimerService::schedule(PVClockKind::Monotonic, PVMachAbsoluteTime(), [&] {
        started = true;
        while (!cancelling)
            std::this_thread::yield();
        // Give a cancel that does not wait the chance to return early; the test passes either way when
        // cancel waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    });
    // Without this wait the cancel could come before the callback started, remove the deadline and
    // return true.
    while (!started)
        std::this_thread::yield();
    cancelling = true;
    // False because the callback had already begun. Cancel must still wait for its end, or the
    // callback could go on using this test's locals after they are gone.
    EXPECT_FALSE(PVTimerService::cancel(token));
    EXPECT_TRUE(finished);
    pvtest::drain();
}

// Real clocks: the timer thread sleeps towards the earliest deadline. One moved later (cancelled, then
// scheduled again) fires at its new time, not before; one earlier than the thread's wait fires at its own
// time, long before the later deadline the thread was waiting for.
TEST(PVTimerService, DeadlinesMovedLaterOrEarlierFireAtTheirTimes) {
    auto firedAt = [](std::atomic<uint64_t>& at) {
        return [&at] { at = PVMachAbsoluteTime(); };
    };
    // Gives up after 30 s and returns 0, which fails the comparison with the deadline instead of
    // hanging the test.
    auto awaitFired = [](const std::atomic<uint64_t>& at) {
        for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             at == 0 && std::chrono::steady_clock::now() < until;)
            std::this_thread::yield();
        return at.load();
    };
    constexpr uint64_t kMs = 1000000;
    std::atomic<uint64_t> early{0}, moved{0}, far{0}, earlier{0};
    PVTimerService::cancel(PVTimerService::schedule(PVClockKind::Monotonic, PVMachAbsoluteTime() + 30 * kMs,
                                                    firedAt(early)));
    // The deadline is kept in a variable so that the firing time can be compared with exactly the
    // value scheduled; a firing at the cancelled 30 ms would fall short of it.
    const uint64_t movedDeadline = PVMachAbsoluteTime() + 80 * kMs;
    PVTimerService::schedule(PVClockKind::Monotonic, movedDeadline, firedAt(moved));
    EXPECT_GE(awaitFired(moved), movedDeadline);

    // An hour away, this gives the timer thread a long wait that the 20 ms deadline below has to
    // cut short.
    const PVTimerToken farToken =
        PVTimerService::schedule(PVClockKind::Monotonic, PVMachAbsoluteTime() + 3600 * kSecond, firedAt(far));
    const uint64_t earlierDeadline = PVMachAbsoluteTime() + 20 * kMs;
    PVTimerService::schedule(PVClockKind::Monotonic, earlierDeadline, firedAt(earlier));
    EXPECT_GE(awaitFired(earlier), earlierDeadline);
    EXPECT_NE(earlier.load(), 0u) << "a deadline before the thread's wait woke it";
    EXPECT_EQ(early.load(), 0u);
    EXPECT_EQ(far.load(), 0u);
    // True shows that the deadline was still pending. The cancel is also needed because the
    // callback writes to a local of this test.
    EXPECT_TRUE(PVTimerService::cancel(farToken));
}

TEST(PVActivity, DrainWaitsForOutstandingWork) {
    // The unit begun here is ended on another thread. The first drain runs out of time and must
    // leave the count at 1.
    PVActivity::begin();
    EXPECT_FALSE(PVActivity::drain(0.05)); // bounded: reports busy instead of hanging
    EXPECT_EQ(PVActivity::outstanding(), 1);
    std::thread worker([] { PVActivity::end(); });
    EXPECT_TRUE(PVActivity::drain(60));
    worker.join();
    EXPECT_EQ(PVActivity::outstanding(), 0);
}

// The count is an atomic that notifies only when somebody waits: a waiter must never miss the end that
// happens while it starts waiting. A missed one would stall here for a minute.
TEST(PVActivity, AWaiterNeverMissesTheLastEnd) {
    // Many short rounds, because the end has to fall into the small window in which the waiter
    // starts to wait.
    for (int i = 0; i < 300; ++i) {
        // Begun before the thread exists, so that end can never run ahead of it and assert on a
        // count of zero.
        PVActivity::begin();
        std::thread worker([] { PVActivity::end(); });
        EXPECT_TRUE(PVActivity::waitIdle(60));
        worker.join();
    }
}

// No scope is held here, so the virtual clock is off. The assertion ends only the child process of
// the death test.
TEST(PVVirtualClockDeathTest, MovingTheClockWhileItIsOffAsserts) {
    EXPECT_DEATH(PVVirtualClock::advance(1),
                 "PVVirtualClock::advance called while the virtual clock is not enabled");
    EXPECT_DEATH(PVVirtualClock::sleep(1),
                 "PVVirtualClock::sleep called while the virtual clock is not enabled");
}

TEST(PVActivityDeathTest, EndingMoreWorkThanBeganAsserts) {
    EXPECT_DEATH(PVActivity::end(), "more work ended than began");
}
