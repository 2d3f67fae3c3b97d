/*
 * Runs persistent timers under a virtual clock and checks when they fire, what they log and when a
 * platform timer is in place beneath them. The fixture's make() builds a timer on the main silo
 * whose callback is the static fired(); this records the elapsed time and the armed state, then
 * runs an optional hook. Tests advance the clock or drain, then compare the recorded vectors.
 * Recorded times are relative to fStart, so a test that moves the clock before arming resets
 * fStart first. The last two tests use dispatch silos of their own, for the thread the callback
 * runs on and for the assertions at creation.
 */
#include "Shared/Intersilo/PersistentTimer/QJPersistentTimer.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVTimerService.h"
#include "Platform/Time/PVWakeTimer.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

constexpr double kNever = kQJPersistentTimerNever;

// Timers on the main silo, which is the test's own thread: every operation can be called directly, and
// firings run while the clock is advanced (or the test drains).
class PersistentTimerTest : public pvtest::VirtualClockTest {
protected:
    // The fixture is the callback's context, so a timer made here must be gone before the fixture
    // is; the tests keep theirs in locals.
    std::unique_ptr<QJPersistentTimer> make(double fireTime, double interval,
                                            const char* name = "FenceTrigger") {
        return std::make_unique<QJPersistentTimer>(name, &PersistentTimerTest::fired, this, fireTime,
                                                   interval, 0.9, QJSilo::main(), true);
    }
    // Static because Callback is a plain function pointer; the fixture comes back through context.
    // The timer is read before fOnFire runs, since the hook may delete it.
    static void fired(QJPersistentTimer* timer, void* context) {
        auto* self = static_cast<PersistentTimerTest*>(context);
        self->fFirings.push_back(self->clock.absoluteTime() - self->fStart);
        auto next = timer->internal()->platformTimer();
        // For a repeating timer this is true: the internal object re-arms before it calls the
        // owner.
        self->fArmedBeforeCallback.push_back(next && next->isValid());
        if (self->fOnFire)
            self->fOnFire(timer);
    }

    // The clock belongs to the base class, so it is ready when this initializer reads it.
    double fStart = clock.absoluteTime();
    std::vector<double> fFirings;
    std::vector<bool> fArmedBeforeCallback;
    std::function<void(QJPersistentTimer*)> fOnFire;
};

} // namespace

TEST_F(PersistentTimerTest, NotStartedUntilGivenADateThenFiresOnce) {
    pvtest::LogCapture log;
    auto timer = make(kNever, kNever);
    EXPECT_FALSE(timer->internal()->platformTimer());
    EXPECT_TRUE(log.contains("setTimerWithInterval, FenceTrigger, interval, DBL_MAX"));
    clock.advance(1000);
    // The origin moves past the 1000 idle seconds, so the firing is recorded as 60 and not as
    // 1060.
    fStart = clock.absoluteTime();
    timer->setNextFireDate(fStart + 60);
    EXPECT_TRUE(timer->internal()->platformTimer());
    clock.advance(59.9);
    EXPECT_TRUE(fFirings.empty());
    clock.advance(0.1);
    EXPECT_EQ(fFirings, std::vector<double>{60});
    // Ten more minutes add no firing, because an interval of never means one shot.
    clock.advance(600);
    EXPECT_EQ(fFirings.size(), 1u);
    EXPECT_TRUE(log.contains("setTimerWithInterval, FenceTrigger, interval, 60.0"));
    EXPECT_TRUE(log.contains("timerFired, fIdentifier, FenceTrigger, f, 0x"));
    EXPECT_EQ(timer->getIdentifier(), "FenceTrigger");
}

TEST_F(PersistentTimerTest, ANegativeFireTimeStartsAfterTheIntervalAndRepeatsArmingFirst) {
    auto timer = make(-1, 30);
    // Firings fall at 30, 60 and 90; the next, at 120, lies beyond the 95 seconds advanced.
    clock.advance(95);
    EXPECT_EQ(fFirings, (std::vector<double>{30, 60, 90}));
    EXPECT_EQ(fArmedBeforeCallback, (std::vector<bool>{true, true, true}));
}

TEST_F(PersistentTimerTest, AFireTimeGivesTheFirstDelayAndIntervalTheRepetition) {
    auto timer = make(fStart + 10, 432000);
    clock.advance(10);
    EXPECT_EQ(fFirings, std::vector<double>{10});
    // The repetition counts from the first firing: 10 + 432000 = 432010.
    clock.advance(432000);
    EXPECT_EQ(fFirings, (std::vector<double>{10, 432010}));
}

TEST_F(PersistentTimerTest, APastDateFiresAboutASecondLater) {
    pvtest::LogCapture log;
    QJLegacyLineCapture legacy;
    auto timer = make(kNever, kNever);
    // The date is 10 seconds ago, which gives a delay of -10; it is raised to 1, hence the firing
    // at 1 below.
    timer->setNextFireDate(fStart - 10);
    EXPECT_TRUE(log.contains("interval, FenceTrigger, 1.00000, flooring to 1.0, interval"));
    // The legacy log has the same lines, at status level.
    EXPECT_EQ(legacy.levelOf("interval, FenceTrigger, 1.00000, flooring to 1.0, interval\n"), 2);
    EXPECT_EQ(legacy.levelOf("setNextFireDate, FenceTrigger, "), 2);
    clock.advance(0.9);
    EXPECT_TRUE(fFirings.empty());
    clock.advance(0.1);
    EXPECT_EQ(fFirings, std::vector<double>{1});
}

// An owner that cancels its timer at every fix says so once: the repetitions are debug lines.
TEST_F(PersistentTimerTest, TheSameDateSetAgainIsADebugLine) {
    pvtest::LogCapture log;
    auto timer = make(fStart + 60, kNever);
    for (int i = 0; i < 5; ++i)
        timer->setNextFireDate(kNever);
    EXPECT_EQ(log.count("setNextFireDate, FenceTrigger, -1.0"), 1u);
    EXPECT_EQ(log.count("setTimerWithInterval, FenceTrigger, interval, -1.0"), 1u);
    EXPECT_EQ(log.count("setTimerWithInterval, FenceTrigger, interval, DBL_MAX"), 1u);
    // A different date in between makes the following never date a change again, so its line is
    // logged a second time.
    timer->setNextFireDate(clock.absoluteTime() + 5);
    timer->setNextFireDate(kNever);
    EXPECT_EQ(log.count("setNextFireDate, FenceTrigger, -1.0"), 2u); // a change, then back
    EXPECT_EQ(log.count("setTimerWithInterval, FenceTrigger, interval, 5.0"), 2u);
}

TEST_F(PersistentTimerTest, ANeverDateCancelsAnArmedTimerOnTheMainSilo) {
    pvtest::LogCapture log;
    auto timer = make(fStart + 60, kNever);
    // Weak, so that the test does not itself keep the platform timer alive and can see it released
    // after the drain.
    std::weak_ptr<PVWakeTimer> platform = timer->internal()->platformTimer();
    timer->setNextFireDate(kNever);
    EXPECT_TRUE(log.contains("setNextFireDate, FenceTrigger, -1.0"));
    EXPECT_TRUE(log.contains("Scheduling invalidation, FenceTrigger, 0x"));
    EXPECT_FALSE(timer->internal()->platformTimer());
    EXPECT_FALSE(log.contains("invalidate, FenceTrigger")); // the main silo has not run it yet
    // The internal object lets go of the platform timer at once, but the invalidation is queued on
    // the main silo and runs here.
    pvtest::drain();
    EXPECT_TRUE(log.contains("invalidate, FenceTrigger, 0x"));
    EXPECT_TRUE(platform.expired());
    // Goes past the original deadline at 60 seconds to show that the cancelled timer stays silent.
    clock.advance(120);
    EXPECT_TRUE(fFirings.empty());

    timer->setNextFireDate(clock.absoluteTime() + 5); // can be started again
    clock.advance(5);
    EXPECT_EQ(fFirings.size(), 1u);
}

TEST_F(PersistentTimerTest, InvalidateStopsItUntilTheNextDate) {
    auto timer = make(-1, 30);
    timer->invalidate();
    // Long enough for three firings, at 30, 60 and 90, had the timer still been armed.
    clock.advance(100);
    EXPECT_TRUE(fFirings.empty());
    timer->setNextFireDate(clock.absoluteTime() + 30);
    clock.advance(30);
    EXPECT_EQ(fFirings.size(), 1u);
}

// A firing that reached the silo after its platform timer was cancelled or replaced is dropped.
TEST_F(PersistentTimerTest, StaleFiringsAreDropped) {
    pvtest::LogCapture log;
    auto timer = make(fStart + 60, kNever);
    auto internal = timer->internal();
    auto cancelled = internal->platformTimer();
    timer->invalidate();
    // Plays the part of a hop that arrives late: the platform timer passed in is no longer the one
    // in place.
    internal->timerFired(cancelled);
    EXPECT_TRUE(fFirings.empty());
    EXPECT_TRUE(log.contains("timerFired: timer, _clTimer, FenceTrigger, 0x"));

    timer->setNextFireDate(fStart + 60);
    auto replaced = internal->platformTimer();
    // Setting a date puts a new platform timer in place, so the one saved above is stale although
    // the owner is again armed.
    timer->setNextFireDate(fStart + 120);
    internal->timerFired(replaced);
    EXPECT_TRUE(fFirings.empty());
    // Accepted although the clock has not moved: what counts is that this is the current platform
    // timer, not the time.
    internal->timerFired(internal->platformTimer());
    EXPECT_EQ(fFirings.size(), 1u);
}

TEST_F(PersistentTimerTest, DestroyingAnArmedTimerCancelsItForGood) {
    // Compared as a difference, so timers pending before this test do not matter.
    const size_t pending = PVTimerService::pendingCount();
    auto timer = make(-1, 30);
    EXPECT_EQ(PVTimerService::pendingCount(), pending + 1);
    timer.reset();
    // The platform timer is cancelled on the main silo, so the count is back to its old value
    // after the drain.
    pvtest::drain();
    EXPECT_EQ(PVTimerService::pendingCount(), pending);
    clock.advance(100);
    EXPECT_TRUE(fFirings.empty());
}

TEST_F(PersistentTimerTest, ACallbackMayDeleteItsOwnTimer) {
    std::unique_ptr<QJPersistentTimer> timer = make(-1, 30);
    // Deletes the timer from inside its own callback. The firing in flight keeps the internal
    // object alive until it returns, and fired() does not touch the timer after the hook.
    fOnFire = [&](QJPersistentTimer*) { timer.reset(); };
    clock.advance(100);
    EXPECT_EQ(fFirings, std::vector<double>{30});
    EXPECT_FALSE(timer);
}

TEST_F(PersistentTimerTest, FiresOnResumeFromASimulatedSleep) {
    auto oneShot = make(fStart + 60, kNever, "FenceSettledTimer");
    auto repeating = make(-1, 30, "HarvestTimer");
    clock.sleep(100); // both deadlines pass while asleep
    // The repeating timer fires once on resume, not for each of the deadlines at 30, 60 and 90
    // that it slept through. Its next period starts at the resume: 100 + 30 = 130.
    EXPECT_EQ(fFirings, (std::vector<double>{100, 100}));
    clock.advance(30); // the repeating one was re-armed on resume
    EXPECT_EQ(fFirings, (std::vector<double>{100, 100, 130}));
}

TEST_F(PersistentTimerTest, TheCallbackRunsOnTheOwnersSilo) {
    auto silo = QJDispatchSilo::create("PersistentTimerSilo");
    struct Owner {
        std::shared_ptr<QJDispatchSilo> silo;
        std::unique_ptr<QJPersistentTimer> timer;
        int fired = 0;
    } owner{silo, nullptr, 0};
    // Creation, inspection and deletion go through sync because the timer's operations assert that
    // they run on its silo.
    silo->sync([&] {
        owner.timer = std::make_unique<QJPersistentTimer>(
            "RegionDownload",
            [](QJPersistentTimer*, void* context) {
                auto* o = static_cast<Owner*>(context);
                // Fails the process if the callback arrives on another thread or queue.
                o->silo->assertInside();
                ++o->fired;
            },
            &owner, -1, 20, 0.9, silo, false);
    });
    clock.advance(45);
    // With an interval of 20, firings at 20 and 40 fit into 45 seconds. Reading the count on the
    // silo also orders it after the callbacks that ran there.
    silo->sync([&] {
        EXPECT_EQ(owner.fired, 2);
        EXPECT_FALSE(owner.timer->internal()->platformTimer()->allowsSystemWake());
        EXPECT_DOUBLE_EQ(owner.timer->internal()->platformTimer()->minimumEarlyFireProportion(), 0.9);
        owner.timer.reset();
    });
}

// A death test runs its statement in a child process, so the failed assertion ends that child and
// not the test run. The first case breaks the silo rule; the second is on the right silo but
// passes a null owner.
TEST(PersistentTimerDeathTest, CreatingOffTheOwnersSiloOrWithoutAnOwnerIsABrokenInvariant) {
    auto silo = QJDispatchSilo::create("ElsewhereSilo");
    EXPECT_DEATH(QJPersistentTimer("FenceTrigger", nullptr, nullptr, kNever, kNever, 0.9, silo, true),
                 "called outside silo 'ElsewhereSilo'");
    EXPECT_DEATH(QJPersistentTimerInternal::initWithFireTime(kNever, kNever, "FenceTrigger", true, nullptr,
                                                             QJSilo::main(), 0.9),
                 "assertion failure in static std::shared_ptr<QJPersistentTimerInternal> "
                 "QJPersistentTimerInternal::initWithFireTime");
}
