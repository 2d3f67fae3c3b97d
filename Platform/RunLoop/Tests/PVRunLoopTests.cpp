#include "Platform/RunLoop/PVRunLoop.h"

#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTime.h"
#include "Platform/Time/PVTimerService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <csignal>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

class PVRunLoopTests : public pvtest::VirtualClockTest {
protected:
    // Waits (without sleeping on a guess) until the loop sleeps in epoll.
    static void waitUntilWaiting(const PVRunLoopRef& loop) {
        while (!loop->isWaiting())
            std::this_thread::yield();
    }
    // A thread that signals source once loop sleeps.
    static std::thread signalWhenWaiting(const PVRunLoopRef& loop, const PVRunLoopSourceRef& source) {
        return std::thread([loop, source] {
            waitUntilWaiting(loop);
            source->signal();
        });
    }
    PVRunLoopRef fLoop = PVRunLoop::main();
};

using Calls = std::vector<std::pair<int64_t, PVRunLoopActivity>>;

PVRunLoopObserverRef recordingObserver(Calls& calls, int64_t order, PVRunLoopActivity activities,
                                       bool repeats = true) {
    return PVRunLoopObserver::create(
        activities, repeats, order,
        [&calls, order](PVRunLoopObserver&, PVRunLoopActivity a) { calls.emplace_back(order, a); });
}

TEST_F(PVRunLoopTests, ObserversSeeEachPhaseInOrderOfTheirOrder) {
    Calls calls;
    auto late = recordingObserver(calls, 2147483647, kPVRunLoopAllActivities);
    auto middle = recordingObserver(calls, 0, kPVRunLoopAllActivities);
    auto early = recordingObserver(calls, -2147483647, kPVRunLoopAllActivities);
    auto once = recordingObserver(calls, 5, kPVRunLoopBeforeSources, false);
    for (const auto& o : {late, middle, early, once})
        ASSERT_TRUE(fLoop->addObserver(o, kPVRunLoopDefaultMode));
    EXPECT_TRUE(fLoop->addObserver(middle, kPVRunLoopDefaultMode)); // a second add changes nothing

    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 0, false), kPVRunLoopRunTimedOut);
    Calls expected;
    for (PVRunLoopActivity a :
         {kPVRunLoopEntry, kPVRunLoopBeforeTimers, kPVRunLoopBeforeSources, kPVRunLoopExit}) {
        expected.emplace_back(-2147483647, a);
        expected.emplace_back(0, a);
        if (a == kPVRunLoopBeforeSources)
            expected.emplace_back(5, a);
        expected.emplace_back(2147483647, a);
    }
    EXPECT_EQ(calls, expected);
    EXPECT_FALSE(once->isValid());
    EXPECT_FALSE(fLoop->containsObserver(once, kPVRunLoopDefaultMode));

    // A pass that sleeps adds before waiting and after waiting around the sleep.
    calls.clear();
    auto source = PVRunLoopSource::create(0, [] {});
    fLoop->addSource(source, kPVRunLoopDefaultMode);
    std::thread signaller = signalWhenWaiting(fLoop, source);
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 60, true), kPVRunLoopRunHandledSource);
    signaller.join();
    std::vector<PVRunLoopActivity> phases;
    for (const auto& [order, a] : calls)
        if (order == 0)
            phases.push_back(a);
    EXPECT_EQ(phases, (std::vector<PVRunLoopActivity>{kPVRunLoopEntry, kPVRunLoopBeforeTimers,
                                                      kPVRunLoopBeforeSources, kPVRunLoopBeforeWaiting,
                                                      kPVRunLoopAfterWaiting, kPVRunLoopBeforeTimers,
                                                      kPVRunLoopBeforeSources, kPVRunLoopExit}));
    source->invalidate();
    for (const auto& o : {late, middle, early})
        o->invalidate();
    EXPECT_FALSE(fLoop->containsObserver(middle, kPVRunLoopDefaultMode));
}

TEST_F(PVRunLoopTests, CommonModeItemsReachModesAddedLater) {
    Calls calls;
    auto observer = recordingObserver(calls, 0, kPVRunLoopEntry);
    ASSERT_TRUE(fLoop->addObserver(observer, kPVRunLoopCommonModes));
    fLoop->addCommonMode("test.common");
    EXPECT_TRUE(fLoop->containsObserver(observer, "test.common"));
    EXPECT_TRUE(fLoop->containsObserver(observer, kPVRunLoopDefaultMode));
    EXPECT_FALSE(fLoop->containsObserver(observer, "test.private"));
    fLoop->runInMode("test.common", 0, false); // the main queue's source makes the common mode non-empty
    EXPECT_EQ(calls.size(), 1u);
    fLoop->removeObserver(observer, kPVRunLoopCommonModes);
    EXPECT_FALSE(fLoop->containsObserver(observer, "test.common"));
}

TEST_F(PVRunLoopTests, TimerMovedFromAnotherThreadFiresAtItsNewDate) {
    PVAbsoluteTime start = PVAbsoluteTimeGetCurrent();
    std::vector<PVAbsoluteTime> fired;
    auto timer = PVRunLoopTimer::create(
        start + 100, 0, 0, [&](PVRunLoopTimer&) { fired.push_back(PVAbsoluteTimeGetCurrent()); });
    ASSERT_TRUE(fLoop->addTimer(timer, kPVRunLoopCommonModes));
    std::thread([&] { timer->setNextFireDate(start + 5); }).join();
    EXPECT_DOUBLE_EQ(timer->nextFireDate(), start + 5);

    clock.advance(4.5);
    fLoop->runPendingWork();
    EXPECT_TRUE(fired.empty());
    clock.advance(0.5);
    fLoop->runPendingWork();
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_NEAR(fired[0], start + 5, 1e-6);
    // A one-shot timer is done after firing: the old date brings nothing.
    EXPECT_FALSE(timer->isValid());
    EXPECT_FALSE(fLoop->containsTimer(timer, kPVRunLoopDefaultMode));
    clock.advance(100);
    fLoop->runPendingWork();
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(PVRunLoopTests, RepeatingTimersSkipMissedFiringsAndNeverWaitsForever) {
    PVAbsoluteTime start = PVAbsoluteTimeGetCurrent();
    int fired = 0;
    auto timer = PVRunLoopTimer::create(start + 1, 1, 0, [&](PVRunLoopTimer&) { ++fired; });
    ASSERT_TRUE(fLoop->addTimer(timer, kPVRunLoopDefaultMode));
    EXPECT_TRUE(timer->doesRepeat());
    clock.advance(3.5);
    fLoop->runPendingWork();
    EXPECT_GE(fired, 1);
    EXPECT_DOUBLE_EQ(timer->nextFireDate(), start + 4);

    // Moved to never, a timer stays in its loop but does not fire; re-armed, it fires again.
    timer->setNextFireDate(kPVRunLoopTimerNever);
    int before = fired;
    clock.advance(10);
    fLoop->runPendingWork();
    EXPECT_EQ(fired, before);
    EXPECT_TRUE(timer->isValid());
    timer->setNextFireDate(PVAbsoluteTimeGetCurrent() - 1); // in the past: the next pass
    fLoop->runPendingWork();
    EXPECT_EQ(fired, before + 1);
    timer->invalidate();

    // The daemon's idle timers: never, with a never interval, re-armed from their own callout.
    int idleFired = 0;
    auto idle = PVRunLoopTimer::create(kPVRunLoopTimerNever, kPVRunLoopTimerNever, 0,
                                       [&](PVRunLoopTimer&) { ++idleFired; });
    fLoop->addTimer(idle, kPVRunLoopCommonModes);
    idle->setNextFireDate(PVAbsoluteTimeGetCurrent() + 3);
    clock.advance(3);
    fLoop->runPendingWork();
    EXPECT_EQ(idleFired, 1);
    EXPECT_TRUE(idle->isValid());
    EXPECT_EQ(idle->nextFireDate(), kPVRunLoopTimerNever);
    idle->invalidate();
}

TEST_F(PVRunLoopTests, DueTimersFireByDateThenOrder) {
    PVAbsoluteTime at = PVAbsoluteTimeGetCurrent() + 1;
    std::vector<std::string> fired;
    auto second = PVRunLoopTimer::create(at, 0, 2, [&](PVRunLoopTimer&) { fired.push_back("order 2"); });
    auto first = PVRunLoopTimer::create(at, 0, 1, [&](PVRunLoopTimer&) { fired.push_back("order 1"); });
    auto earliest =
        PVRunLoopTimer::create(at - 0.5, 0, 9, [&](PVRunLoopTimer&) { fired.push_back("earlier"); });
    for (const auto& t : {second, first, earliest})
        fLoop->addTimer(t, kPVRunLoopDefaultMode);
    // Two firings inside one advance are fired by the drain at each deadline, or by the pass below.
    clock.advance(1);
    fLoop->runPendingWork();
    EXPECT_EQ(fired, (std::vector<std::string>{"earlier", "order 1", "order 2"}));
}

TEST_F(PVRunLoopTests, TimerBelongsToOneLoop) {
    auto timer = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [](PVRunLoopTimer&) {});
    ASSERT_TRUE(fLoop->addTimer(timer, kPVRunLoopDefaultMode));
    bool addedElsewhere = true;
    std::thread([&] {
        addedElsewhere = PVRunLoop::current()->addTimer(timer, kPVRunLoopDefaultMode);
    }).join();
    EXPECT_FALSE(addedElsewhere);
    timer->invalidate();
}

TEST_F(PVRunLoopTests, SourceSignalledFromAnotherThreadPerformsOnTheLoop) {
    std::thread::id performedOn;
    int performed = 0;
    auto source = PVRunLoopSource::create(0, [&] {
        performedOn = std::this_thread::get_id();
        ++performed;
    });
    fLoop->addSource(source, kPVRunLoopDefaultMode);
    std::thread signaller = signalWhenWaiting(fLoop, source);
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 60, true), kPVRunLoopRunHandledSource);
    signaller.join();
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(performedOn, std::this_thread::get_id());

    // Several signals before a pass give one perform; an invalidated source performs no more.
    source->signal();
    source->signal();
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(performed, 2);
    source->signal();
    source->invalidate();
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(performed, 2);
    EXPECT_FALSE(fLoop->containsSource(source, kPVRunLoopDefaultMode));
}

PVRunLoopSource* gSignalSource = nullptr;
void signalFromHandler(int) {
    gSignalSource->signal();
}

TEST_F(PVRunLoopTests, SourceSignalledFromASignalHandlerPerformsOnTheLoop) {
    std::vector<int64_t> performed;
    auto later = PVRunLoopSource::create(10, [&] { performed.push_back(10); });
    auto sooner = PVRunLoopSource::create(-10, [&] { performed.push_back(-10); });
    fLoop->addSource(later, kPVRunLoopCommonModes);
    fLoop->addSource(sooner, kPVRunLoopCommonModes);
    gSignalSource = later.get();
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &signalFromHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    raise(SIGUSR1);
    sooner->signal();
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 0, false), kPVRunLoopRunTimedOut);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(performed, (std::vector<int64_t>{-10, 10}));
    later->invalidate();
    sooner->invalidate();
}

TEST_F(PVRunLoopTests, FileDescriptorSourcePerformsWhileReadable) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string got;
    auto source = PVRunLoopSource::createForFileDescriptor(fds[0], 0, [&](int fd) {
        char c;
        if (read(fd, &c, 1) == 1)
            got += c;
    });
    fLoop->addSource(source, kPVRunLoopDefaultMode);
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(got, "");
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(got, "ab");
    source->invalidate();
    close(fds[0]);
    close(fds[1]);
}

TEST_F(PVRunLoopTests, BlocksRunOnlyInTheirModeOrInCommonModes) {
    std::vector<std::string> ran;
    fLoop->addCommonMode("test.blocks.common");
    fLoop->performBlock("test.blocks.private", [&] { ran.push_back("private"); });
    fLoop->performBlock(kPVRunLoopCommonModes, [&] { ran.push_back("common"); });
    fLoop->performBlock(kPVRunLoopDefaultMode, [&] { ran.push_back("default"); });
    fLoop->runInMode(kPVRunLoopDefaultMode, 0, false);
    EXPECT_EQ(ran, (std::vector<std::string>{"common", "default"}));

    ran.clear();
    fLoop->performBlock(kPVRunLoopCommonModes, [&] { ran.push_back("common again"); });
    fLoop->runInMode("test.blocks.private", 0, false); // not a common mode
    EXPECT_EQ(ran, (std::vector<std::string>{"private"}));
    fLoop->runInMode("test.blocks.common", 0, false);
    EXPECT_EQ(ran, (std::vector<std::string>{"private", "common again"}));
}

TEST_F(PVRunLoopTests, StopEndsTheRun) {
    // From a block inside the run.
    fLoop->performBlock(kPVRunLoopDefaultMode, [loop = fLoop] { loop->stop(); });
    fLoop->run();

    // From another thread while the loop sleeps.
    std::thread stopper([&] {
        waitUntilWaiting(fLoop);
        fLoop->stop();
    });
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 60, false), kPVRunLoopRunStopped);
    stopper.join();

    // Before the run starts: the stop is kept for it, not lost.
    fLoop->stop();
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 60, false), kPVRunLoopRunStopped);
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 0, false), kPVRunLoopRunTimedOut);
}

TEST_F(PVRunLoopTests, MainQueueWorkIsDrainedByTheMainLoop) {
    std::vector<std::string> ran;
    PVDispatchQueue::main()->async([&] { ran.push_back("posted here"); });
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 0, true), kPVRunLoopRunHandledSource);
    EXPECT_EQ(ran, (std::vector<std::string>{"posted here"}));

    std::thread([&] { PVDispatchQueue::main()->async([&] { ran.push_back("posted elsewhere"); }); }).join();
    EXPECT_EQ(fLoop->runInMode(kPVRunLoopDefaultMode, 60, true), kPVRunLoopRunHandledSource);
    EXPECT_EQ(ran.back(), "posted elsewhere");

    // The drain of tests pumps the main loop, here for work that reaches the main queue from a silo.
    PVDispatchQueue::global()->async(
        [&] { PVDispatchQueue::main()->async([&] { ran.push_back("drained"); }); });
    pvtest::drain();
    EXPECT_EQ(ran.back(), "drained");
    EXPECT_FALSE(PVActivity::mainThreadPump()());
}

TEST_F(PVRunLoopTests, ThreadLoopFinishesWhenEmptyAndTimesOutOnTheVirtualClock) {
    std::promise<PVRunLoopRef> loopReady;
    std::vector<PVRunLoopRunResult> results;
    std::thread worker([&] {
        auto loop = PVRunLoop::current();
        EXPECT_FALSE(loop->isMain());
        EXPECT_EQ(loop, PVRunLoop::current());
        results.push_back(loop->runInMode(kPVRunLoopDefaultMode, 10, false)); // nothing to serve
        auto keepAlive = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [](PVRunLoopTimer&) {});
        loop->addTimer(keepAlive, kPVRunLoopDefaultMode);
        loopReady.set_value(loop);
        results.push_back(loop->runInMode(kPVRunLoopDefaultMode, 10, false));
        keepAlive->invalidate();
    });
    auto loop = loopReady.get_future().get();
    waitUntilWaiting(loop);
    clock.advance(10);
    worker.join();
    EXPECT_EQ(results, (std::vector<PVRunLoopRunResult>{kPVRunLoopRunFinished, kPVRunLoopRunTimedOut}));
}

// A drain waits for the passes of a loop that another thread runs: when it returns, that loop has fired
// the timer the clock made due, run the block and performed the signalled source. Each callout takes a
// moment of real time, so a drain that did not wait for the loop would return before it ends.
TEST_F(PVRunLoopTests, ADrainWaitsForAnotherThreadsLoopToServeWhatIsDue) {
    std::promise<PVRunLoopRef> loopReady;
    auto keepAlive = PVRunLoopSource::create(0, [] {});
    std::thread worker([&] {
        auto loop = PVRunLoop::current();
        loop->addSource(keepAlive, kPVRunLoopDefaultMode);
        loopReady.set_value(loop);
        loop->run();
    });
    auto loop = loopReady.get_future().get();
    // Only a loop that is being run is waited for: wait until the worker runs it.
    std::promise<void> running;
    loop->performBlock(kPVRunLoopDefaultMode, [&] { running.set_value(); });
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto aMoment = [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); };
    std::atomic<int> fired{0}, blocks{0}, performed{0};
    auto timer = PVRunLoopTimer::create(PVAbsoluteTimeGetCurrent() + 1, 0, 0, [&](PVRunLoopTimer&) {
        aMoment();
        ++fired;
    });
    ASSERT_TRUE(loop->addTimer(timer, kPVRunLoopDefaultMode));
    pvtest::drain();
    EXPECT_EQ(fired.load(), 0);
    clock.advance(1);
    EXPECT_EQ(fired.load(), 1) << "the advance returned before the loop's pass over the due timer ended";

    loop->performBlock(kPVRunLoopDefaultMode, [&] {
        aMoment();
        ++blocks;
    });
    pvtest::drain();
    EXPECT_EQ(blocks.load(), 1);

    auto source = PVRunLoopSource::create(0, [&] {
        aMoment();
        ++performed;
    });
    loop->addSource(source, kPVRunLoopDefaultMode);
    source->signal();
    pvtest::drain();
    EXPECT_EQ(performed.load(), 1);

    source->invalidate();
    keepAlive->invalidate();
    loop->stop();
    worker.join();
}

// On the real clock a timer moved to now fires in its loop's next pass, woken by the move itself: it leaves
// no deadline with the timer service, whose thread would only wake the loop a second time. A later date
// does wait there.
TEST(PVRunLoopRealClockTests, ATimerMovedToNowFiresWithoutADeadlineOfTheTimerService) {
    std::promise<PVRunLoopRef> loopReady;
    std::promise<void> fired;
    auto timer =
        PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [&](PVRunLoopTimer&) { fired.set_value(); });
    // Keeps the mode from running empty once the timer has fired, so the run and its time limit go on.
    auto keeper = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [](PVRunLoopTimer&) {});
    std::thread worker([&] {
        auto loop = PVRunLoop::current();
        loop->addTimer(timer, kPVRunLoopDefaultMode);
        loop->addTimer(keeper, kPVRunLoopDefaultMode);
        loopReady.set_value(loop);
        loop->runInMode(kPVRunLoopDefaultMode, 60, false);
    });
    auto loop = loopReady.get_future().get();
    // The run's own time limit is a deadline too: count only once the loop runs (and keeps running).
    std::promise<void> running;
    loop->performBlock(kPVRunLoopDefaultMode, [&] { running.set_value(); });
    loop->wakeUp();
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const size_t pending = PVTimerService::pendingCount();
    timer->setNextFireDate(PVAbsoluteTimeGetCurrent() + 3600);
    EXPECT_EQ(PVTimerService::pendingCount(), pending + 1);
    timer->setNextFireDate(PVAbsoluteTimeGetCurrent());
    EXPECT_EQ(PVTimerService::pendingCount(), pending)
        << "the later date's deadline is withdrawn, none added";
    EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    loop->stop();
    worker.join();
}

// A timer moved to a later date, or to never, from another thread leaves its sleeping loop asleep: the
// timer service's deadline wakes it when the date comes. The next wake-up is the block's own.
TEST(PVRunLoopRealClockTests, ATimerMovedLaterLeavesItsLoopAsleep) {
    std::promise<PVRunLoopRef> loopReady;
    std::atomic<int> wakes{0};
    auto timer = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [](PVRunLoopTimer&) {});
    auto counter = PVRunLoopObserver::create(kPVRunLoopAfterWaiting, true, 0,
                                             [&](PVRunLoopObserver&, PVRunLoopActivity) { ++wakes; });
    std::thread worker([&] {
        auto loop = PVRunLoop::current();
        loop->addTimer(timer, kPVRunLoopDefaultMode);
        loop->addObserver(counter, kPVRunLoopDefaultMode);
        loopReady.set_value(loop);
        loop->runInMode(kPVRunLoopDefaultMode, 60, false);
    });
    auto loop = loopReady.get_future().get();
    while (!loop->isWaiting())
        std::this_thread::yield();
    const int before = wakes.load();
    for (int hours = 1; hours <= 3; ++hours)
        timer->setNextFireDate(PVAbsoluteTimeGetCurrent() + 3600.0 * hours);
    timer->setNextFireDate(kPVRunLoopTimerNever);
    // A wake-up, were there one, has the loop leave its wait within this.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
         loop->isWaiting() && std::chrono::steady_clock::now() < until;)
        std::this_thread::yield();
    std::promise<int> seen;
    loop->performBlock(kPVRunLoopDefaultMode, [&] { seen.set_value(wakes.load()); });
    auto wakesSeen = seen.get_future();
    ASSERT_EQ(wakesSeen.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(wakesSeen.get(), before + 1) << "only the block woke the loop";
    loop->stop();
    worker.join();
}

using PVRunLoopDeathTests = PVRunLoopTests;

TEST_F(PVRunLoopDeathTests, RunningAnotherThreadsLoopAsserts) {
    EXPECT_DEATH(std::thread([&] { fLoop->runInMode(kPVRunLoopDefaultMode, 0, false); }).join(),
                 "a run loop runs only on its own thread");
}

} // namespace

// A detached thread's loop (the motion thread's) keeps running while the process exits; the mode names it
// compares must outlive the exit-time destructors (the sanitizer build reports a read of a freed name).
TEST(PVRunLoopExitTests, ALoopRunningDuringExitStillReadsItsModes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<int> passes{0};
            std::thread([&passes] {
                auto loop = PVRunLoop::current();
                std::function<void()> again;
                again = [&] {
                    ++passes;
                    loop->performBlock(kPVRunLoopCommonModes, again);
                };
                loop->performBlock(kPVRunLoopCommonModes, again);
                for (;;)
                    loop->runInMode(kPVRunLoopDefaultMode, 0, false);
            }).detach();
            while (passes.load() < 100)
                std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A peer's event that signals a source, sets a timer to fire now or performs a block on the loop has the
// loop do that peer's work (its log lines count against the peer's budget, PVLogPeerCarry.h); a timer
// for later and the main queue's own blocks stay the daemon's.
TEST_F(PVRunLoopTests, ALoopDoesThePeersWorkForTheSourcesAndTimersItsEventStarted) {
    PVLogResetPeerBudgets();
    PVLogPeer peer;
    peer.pid = 4242;
    peer.startTime = 1;
    std::vector<std::string> seen;
    auto note = [&seen](const char* what) {
        const PVLogPeer* current = PVLogCurrentPeer();
        seen.push_back(std::string(what) + (current && current->pid == 4242 ? ": peer" : ": own"));
    };
    auto source = PVRunLoopSource::create(0, [&] { note("source"); });
    auto soon = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [&](PVRunLoopTimer&) { note("soon"); });
    auto later = PVRunLoopTimer::create(kPVRunLoopTimerNever, 0, 0, [&](PVRunLoopTimer&) { note("later"); });
    fLoop->addSource(source, kPVRunLoopCommonModes);
    fLoop->addTimer(soon, kPVRunLoopCommonModes);
    fLoop->addTimer(later, kPVRunLoopCommonModes);
    {
        PVLogPeerScope scope(peer);
        source->signal();
        soon->setNextFireDate(PVAbsoluteTimeGetCurrent());
        later->setNextFireDate(PVAbsoluteTimeGetCurrent() + 60);
        fLoop->performBlock(kPVRunLoopDefaultMode, [&] { note("block"); });
        PVDispatchQueue::main()->async([&] { note("main queue"); });
    }
    PVDispatchQueue::main()->async([&] { note("main queue, after"); });
    pvtest::drain();
    clock.advance(60);
    pvtest::drain();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"block: peer", "later: own", "main queue, after: own",
                                              "main queue: peer", "soon: peer", "source: peer"}));
    source->invalidate();
    PVLogResetPeerBudgets();
}
