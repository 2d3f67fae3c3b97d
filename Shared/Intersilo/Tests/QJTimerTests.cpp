/*
 * Checks when a QJTimer fires, how often, and what it reports as its next fire time and interval.
 * The fixture owns one silo and one timer whose handler counts firings in fFired. A test arms the
 * timer through onSilo, then either advances the virtual clock to reach a later date or calls
 * drain to let a firing that is already due run on the silo. Only after that does it compare the
 * count, since a due firing is queued and does not run inside the arming call.
 */
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <vector>

using testing::HasSubstr;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A timer on its own silo, driven on the virtual clock; every timer operation runs on the silo.
class SiloTimerTest : public pvtest::VirtualClockTest {
protected:
    // Arms nothing: the counting handler is installed here so that a test only has to set a date.
    // fStart is read first, so expected dates can be written as offsets from it.
    void SetUp() override {
        fStart = clock.absoluteTime();
        onSilo([this] {
            fTimer = fSilo->newTimer();
            fTimer->setHandler([this] { fFired.fetch_add(1); });
        });
    }
    // The timer is released on the silo, like its other operations, and not by the fixture's
    // destructor on the test thread. A test that has already reset fTimer makes this a no-op.
    void TearDown() override {
        onSilo([this] { fTimer.reset(); });
    }
    // Returns once f has run, so f may capture the caller's locals by reference and their values
    // can be read right after the call. Code already running on the silo calls the timer directly.
    template <class F> void onSilo(F&& f) { fSilo->sync(std::forward<F>(f)); }

    double nextFireTime() {
        double value = 0;
        onSilo([&] { value = fTimer->nextFireTime(); });
        return value;
    }
    double fireInterval() {
        double value = 0;
        onSilo([&] { value = fTimer->fireInterval(); });
        return value;
    }

    // Declared before fTimer, so it is destroyed after it.
    std::shared_ptr<QJDispatchSilo> fSilo = QJDispatchSilo::create("TimerSilo");
    std::shared_ptr<QJTimer> fTimer;
    // Atomic because the handler adds to it on the silo while the test thread reads and resets it.
    std::atomic<int> fFired{0};
    double fStart = 0;
};

} // namespace

TEST_F(SiloTimerTest, ANewTimerIsIdle) {
    EXPECT_EQ(nextFireTime(), kQJTimerNever);
    EXPECT_EQ(fireInterval(), kQJTimerNever);
    EXPECT_EQ(fTimer->silo(), fSilo);
    clock.advance(1e6);
    EXPECT_EQ(fFired, 0);
}

// One rule for 0 across the daemon: a delay of 0 or less is "not now" (also with an interval, so a setting
// of 0 for a periodic timer runs it never); a time of now or earlier fires at once.
TEST_F(SiloTimerTest, DelaysThatAreNotPositiveLeaveItIdle) {
    // Each value is tried alone and then as both delay and interval, so a bad delay cannot be
    // rescued by the interval.
    for (double delay : {0.0, -1.0, -kInfinity, kNaN, kQJTimerNever, kInfinity}) {
        onSilo([&] {
            fTimer->setNextFireAfterDelay(delay);
            EXPECT_EQ(fTimer->nextFireTime(), kQJTimerNever) << delay;
            fTimer->setNextFireAfterDelay(delay, delay);
            EXPECT_EQ(fTimer->nextFireTime(), kQJTimerNever) << delay;
        });
        // Catches a firing queued at once; the long advance after the loop catches one that was
        // scheduled far ahead.
        pvtest::drain();
        EXPECT_EQ(fFired, 0) << delay;
    }
    clock.advance(1e6);
    EXPECT_EQ(fFired, 0);
}

// The date 0 lies far back, yet the days missed since then are not made up: there is one firing
// now, and the next is counted from it, at fStart + 86400. Two more days then bring the count from
// 2 to 4.
TEST_F(SiloTimerTest, APastFireTimeWithAnIntervalFiresAtOnceAndThenRepeats) {
    onSilo([&] { fTimer->setNextFireTime(0, 86400); });
    pvtest::drain();
    EXPECT_EQ(fFired, 1);
    EXPECT_EQ(nextFireTime(), fStart + 86400);
    clock.advance(86399);
    EXPECT_EQ(fFired, 1);
    clock.advance(1);
    EXPECT_EQ(fFired, 2);
    clock.advance(2 * 86400);
    EXPECT_EQ(fFired, 4);
}

TEST_F(SiloTimerTest, APositiveDelayFiresOnceAtItsTime) {
    onSilo([&] { fTimer->setNextFireAfterDelay(2.5); });
    EXPECT_EQ(nextFireTime(), fStart + 2.5);
    clock.advance(2);
    EXPECT_EQ(fFired, 0);
    clock.advance(0.5);
    EXPECT_EQ(fFired, 1);
    // A one-shot timer reads never once it has fired.
    EXPECT_EQ(nextFireTime(), kQJTimerNever);
    clock.advance(100);
    EXPECT_EQ(fFired, 1);
}

TEST_F(SiloTimerTest, ATimeInThePastOrNaNFiresAtOnceAndNeverStaysIdle) {
    struct Case {
        double time;
        bool fires;
    };
    // The clock stands still in this test, so fStart is the present moment and counts as due.
    const Case cases[] = {
        {fStart - 10, true}, {kNaN, true}, {fStart, true}, {kQJTimerNever, false}, {kInfinity, false}};
    for (const Case& c : cases) {
        fFired = 0;
        const double time = c.time;
        onSilo([&] {
            fTimer->setNextFireTime(time);
            // A date that is due reads back as the present time, not as the value passed: fStart -
            // 10 reads fStart, and so does NaN.
            EXPECT_EQ(fTimer->nextFireTime(), c.fires ? clock.absoluteTime() : kQJTimerNever) << c.time;
        });
        pvtest::drain();
        EXPECT_EQ(fFired, c.fires ? 1 : 0) << c.time;
    }
}

// An unusable interval is stored as never, and the delay of 1 still holds: one firing at 1 second,
// none in the 50 after it.
TEST_F(SiloTimerTest, IntervalsThatAreNotPositiveMakeAOneShot) {
    for (double interval : {0.0, -5.0, kNaN, kQJTimerNever}) {
        fFired = 0;
        onSilo([&] { fTimer->setNextFireAfterDelay(1, interval); });
        EXPECT_EQ(fireInterval(), kQJTimerNever) << interval;
        clock.advance(1);
        EXPECT_EQ(fFired, 1) << interval;
        EXPECT_EQ(nextFireTime(), kQJTimerNever) << interval;
        clock.advance(50);
        EXPECT_EQ(fFired, 1) << interval;
    }
}

TEST_F(SiloTimerTest, ARepeatingTimerReadsItsFiringTimePlusTheInterval) {
    onSilo([&] { fTimer->setNextFireAfterDelay(2, 3); });
    clock.advance(2);
    EXPECT_EQ(fFired, 1);
    EXPECT_EQ(nextFireTime(), fStart + 5);
    clock.advance(3);
    EXPECT_EQ(fFired, 2);
    EXPECT_EQ(nextFireTime(), fStart + 8);
    // From +5 to +14 the timer passes +8, +11 and +14. Each is fired separately even though the
    // clock moves in one step, so the count goes from 2 to 5.
    clock.advance(9);
    EXPECT_EQ(fFired, 5);
}

TEST_F(SiloTimerTest, ANewStartKeepsTheIntervalAndMovesThePhase) {
    onSilo([&] { fTimer->setNextFireTime(fStart + 2, 3); });
    clock.advance(3); // fired at +2, next expected at +5
    EXPECT_EQ(fFired, 1);
    // Without an interval argument the call changes the date only. The 3 seconds now run from +4,
    // which gives +7 in place of +5 and +8.
    onSilo([&] { fTimer->setNextFireTime(fStart + 4); });
    EXPECT_EQ(fireInterval(), 3);
    clock.advance(1);
    EXPECT_EQ(fFired, 2); // at +4
    clock.advance(2.5);
    EXPECT_EQ(fFired, 2); // not at +5 any more
    clock.advance(0.5);
    EXPECT_EQ(fFired, 3); // at +7
}

// A one-shot date moved again and again (later, as a timeout is at every event, then earlier, to never,
// to a repeating timer or invalidated) fires at the last date set only, each second checked.
TEST_F(SiloTimerTest, AOneShotMovedAgainFiresAtTheLastDateOnly) {
    struct Move {
        double at; // seconds after the start, when the move is made
        double to; // the new date, seconds after the start (never: kQJTimerNever)
        // Passed explicitly with every move, so a move without an interval also clears one set
        // before.
        double every = kQJTimerNever;
    };
    struct Case {
        const char* name;
        std::vector<Move> moves;
        // For "later, then repeating", the move at second 1 sets date 5 and interval 3, so firings
        // at 5, 8 and 11 raise the count to 1, 2 and 3.
        std::vector<int> fired; // firings counted at each second 0..12
    } cases[] = {
        {"later at every second", {{0, 2}, {1, 3}, {2, 4}, {3, 5}}, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"later, then earlier but after the first",
         {{0, 2}, {1, 10}, {1, 6}},
         {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1}},
        {"later, then earlier than the first",
         {{0, 4}, {1, 8}, {1, 2}},
         {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"later past its first date", {{0, 2}, {1, 9}, {5, 11}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
        {"later, then never", {{0, 2}, {1, 6}, {3, kQJTimerNever}}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"later, then repeating", {{0, 2}, {1, 5, 3}}, {0, 0, 0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3}},
        {"fired, then later again", {{0, 1}, {2, 4}, {3, 6}}, {0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        // The cases share one timer, and the repeating one is still armed when its loop ends.
        // Clearing date and interval, then draining, keeps its firings out of the next case's
        // count.
        onSilo([&] { fTimer->setNextFireTime(kQJTimerNever, kQJTimerNever); });
        pvtest::drain();
        fFired = 0;
        const double start = clock.absoluteTime();
        std::vector<int> fired;
        for (int second = 0; second <= 12; ++second) {
            // Moves made in the same second run in list order, so {1, 10} followed by {1, 6}
            // leaves 6 as the date.
            for (const Move& m : c.moves)
                if (m.at == second)
                    onSilo([&] {
                        fTimer->setNextFireTime(m.to == kQJTimerNever ? kQJTimerNever : start + m.to,
                                                m.every);
                    });
            pvtest::drain();
            fired.push_back(fFired);
            clock.advance(1);
        }
        EXPECT_EQ(fired, c.fired) << c.name;
    }
    fFired = 0;
    onSilo([&] {
        fTimer->setNextFireAfterDelay(2);
        fTimer->setNextFireAfterDelay(5);
        fTimer->invalidate();
    });
    clock.advance(10);
    EXPECT_EQ(fFired, 0) << "invalidated after moving later: never fires (nor without a handler)";
}

TEST_F(SiloTimerTest, AReleasedTimerNeverFires) {
    onSilo([&] {
        fTimer->setNextFireAfterDelay(1, 1);
        // Due at once, and released before the silo is free to run the firing.
        auto other = fSilo->newTimer();
        // Adds 100 where the fixture's handler adds 1, so a wrong count shows which timer fired.
        other->setHandler([this] { fFired.fetch_add(100); });
        other->setNextFireTime(fStart - 1);
        other.reset();
        fTimer.reset();
    });
    clock.advance(10);
    EXPECT_EQ(fFired, 0);
}

TEST_F(SiloTimerTest, AHandlerMayReplaceItselfOrInvalidateTheTimer) {
    std::atomic<int> replaced{0};
    onSilo([&] {
        // The first firing, at +1, swaps in the second handler while the first is still running;
        // the second firing, at +2, invalidates the timer. Five seconds would otherwise hold five
        // firings, so one count each shows that both changes took effect from inside a handler.
        fTimer->setHandler([&] {
            fFired.fetch_add(1);
            fTimer->setHandler([&] {
                replaced.fetch_add(1);
                fTimer->invalidate();
            });
        });
        fTimer->setNextFireAfterDelay(1, 1);
    });
    clock.advance(5);
    EXPECT_EQ(fFired, 1);
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(nextFireTime(), kQJTimerNever);
    onSilo([&] { EXPECT_FALSE(fTimer->hasHandler()); });
}

TEST_F(SiloTimerTest, FiringWithoutAHandlerEndsTheProcess) {
    // The statement runs in a child process, so the missing handler does not affect this one. The
    // drain gives the due firing time to run before the statement ends.
    EXPECT_DEATH(
        {
            onSilo([&] {
                fTimer->setHandler(nullptr);
                fTimer->setNextFireTime(fStart);
            });
            pvtest::drain();
        },
        HasSubstr("a scheduled QJTimer fired without a handler"));
}
