#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Dispatch/PVDispatchDeferHops.h"
#include "Platform/Dispatch/PVDispatchInline.h"
#include "Platform/Dispatch/PVSmallBlocks.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Testing/PVDrain.h"
#include "Platform/Testing/PVVirtualClockScope.h"
#include "Platform/Time/PVActivity.h"
#include "Platform/Time/PVTimerService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint64_t kSecond = 1000000000ull;

// Records from several threads.
template <class T> class Recorder {
public:
    void add(T value) {
        std::lock_guard lock(fMutex);
        fValues.push_back(std::move(value));
    }
    std::vector<T> values() const {
        std::lock_guard lock(fMutex);
        return fValues;
    }

private:
    mutable std::mutex fMutex;
    std::vector<T> fValues;
};

// Counts how many of a set of items run at the same moment.
struct OverlapProbe {
    std::atomic<int> inside{0};
    std::atomic<int> maxInside{0};

    void enter() {
        const int now = ++inside;
        int seen = maxInside.load();
        while (now > seen && !maxInside.compare_exchange_weak(seen, now)) {
        }
    }
    void leave() { --inside; }
    // Widens the window in which a broken queue would let another item in.
    static void linger() {
        for (int i = 0; i < 200; ++i)
            std::this_thread::yield();
    }
};

// Makes queue busy with an item that runs until release is set; returns once that item has started.
void occupy(const PVDispatchQueueRef& queue, const std::atomic<bool>& release) {
    auto started = std::make_shared<std::atomic<bool>>(false);
    queue->async([started, &release] {
        *started = true;
        while (!release.load())
            std::this_thread::yield();
    });
    while (!started->load())
        std::this_thread::yield();
}

// Yields until flag is set, for 20 s at most.
void yieldUntil(const std::atomic<bool>& flag) {
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !flag.load() && std::chrono::steady_clock::now() < end;)
        std::this_thread::yield();
}

// Between rounds: what the last one queued has run, and the pool's threads have parked.
void settle() {
    pvtest::drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// Runs block as a claimed turn of the idle queue on this thread, helping with the hops it queues (as the
// I/O threads do), then drains; false when the queue was not idle.
bool runClaimedTurnHelped(PVDispatchQueue& queue, PVBlock& block) {
    if (!PVDispatchClaimIdleTurn(queue, block))
        return false;
    PVDispatchRunClaimedTurn(queue, 16);
    pvtest::drain();
    return true;
}

// Assertion messages go to the unified log; the death tests read them from stderr.
void withStderrLog(const std::function<void()>& body) {
    PVLogAddStderrSink();
    body();
}

} // namespace

TEST(PVDispatchQueue, SerialQueueRunsItemsInSubmissionOrder) {
    auto queue = PVDispatchQueue::createSerial("com.test.fifo");
    Recorder<int> order;
    OverlapProbe probe;
    for (int i = 0; i < 500; ++i)
        queue->async([&, i] {
            probe.enter();
            order.add(i);
            probe.leave();
        });
    pvtest::drain();
    std::vector<int> expected(500);
    for (int i = 0; i < 500; ++i)
        expected[i] = i;
    EXPECT_EQ(order.values(), expected);
    EXPECT_EQ(probe.maxInside.load(), 1);
    EXPECT_TRUE(queue->isSerial());
    EXPECT_EQ(queue->label(), "com.test.fifo");
    EXPECT_EQ(queue->workloop(), nullptr);
}

TEST(PVDispatchQueue, QueuesOfOneWorkloopNeverOverlap) {
    auto workloop = PVDispatchQueue::createWorkloop("com.test.cohort");
    auto first = PVDispatchQueue::createSerial("com.test.first", workloop);
    auto second = PVDispatchQueue::createSerial("com.test.second", workloop);
    EXPECT_EQ(first->workloop(), workloop);
    EXPECT_EQ(second->workloop(), workloop);
    EXPECT_EQ(workloop->workloop(), workloop);

    OverlapProbe probe;
    Recorder<std::thread::id> threads;
    Recorder<int> firstOrder, secondOrder;
    auto item = [&](Recorder<int>& order, int i) {
        return [&, i] {
            probe.enter();
            OverlapProbe::linger();
            order.add(i);
            threads.add(std::this_thread::get_id());
            probe.leave();
        };
    };
    for (int i = 0; i < 200; ++i) {
        first->async(item(firstOrder, i));
        second->async(item(secondOrder, i));
        if (i % 50 == 0)
            workloop->async(item(firstOrder, -1)); // the workloop's own items share the thread too
    }
    pvtest::drain();
    EXPECT_EQ(probe.maxInside.load(), 1);
    std::vector<int> secondExpected(200);
    for (int i = 0; i < 200; ++i)
        secondExpected[i] = i;
    EXPECT_EQ(secondOrder.values(), secondExpected);
    EXPECT_EQ(firstOrder.values().size(), 204u);
    const auto ids = threads.values();
    for (const auto& id : ids)
        EXPECT_EQ(id, ids.front());
}

// Producers on several threads race the queue's turns: the queue keeps running dry and being scheduled
// again while others append. Each producer's items run in its order, one at a time, all of them, and a
// producer's sync comes after everything it queued before.
TEST(PVDispatchQueue, SerialQueuesKeepOrderWhileProducersRaceTheirTurns) {
    auto workloop = PVDispatchQueue::createWorkloop("com.test.race-loop");
    for (bool onWorkloop : {false, true}) {
        auto queue = PVDispatchQueue::createSerial("com.test.race", onWorkloop ? workloop : nullptr);
        constexpr int kProducers = 4;
        constexpr int kItems = 4000;
        OverlapProbe probe;
        std::vector<std::vector<int>> seen(kProducers); // touched on the queue only
        std::atomic<int> syncsOutOfOrder{0};
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kItems; ++i) {
                    queue->async([&, p, i] {
                        probe.enter();
                        seen[p].push_back(i);
                        probe.leave();
                    });
                    if (i % 500 == 499)
                        queue->sync([&, p, i] {
                            if (seen[p].empty() || seen[p].back() != i)
                                ++syncsOutOfOrder;
                        });
                    if (i % 7 == 0)
                        std::this_thread::yield(); // lets the queue run dry now and then
                }
            });
        for (auto& producer : producers)
            producer.join();
        pvtest::drain();
        std::vector<int> expected(kItems);
        for (int i = 0; i < kItems; ++i)
            expected[i] = i;
        for (int p = 0; p < kProducers; ++p)
            EXPECT_EQ(seen[p], expected) << "producer " << p << (onWorkloop ? " (workloop)" : " (pool)");
        EXPECT_EQ(probe.maxInside.load(), 1);
        EXPECT_EQ(syncsOutOfOrder.load(), 0);
        EXPECT_EQ(PVActivity::outstanding(), 0);
    }
}

TEST(PVDispatchQueue, BarrierRunsAloneBetweenWhatCameBeforeAndAfter) {
    auto queue = PVDispatchQueue::createConcurrent("com.test.concurrent");
    EXPECT_FALSE(queue->isSerial());
    std::atomic<int> before{0}, after{0}, running{0};
    std::atomic<bool> barrierDone{false}, barrierAlone{true}, orderHeld{true};
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i)
            queue->async([&] {
                ++running;
                OverlapProbe::linger();
                ++before;
                --running;
            });
        queue->barrierAsync([&, round] {
            if (running.load() != 0)
                barrierAlone = false;
            if (before.load() != 20 * (round + 1) || after.load() != 20 * round)
                orderHeld = false;
            barrierDone = true;
        });
        for (int i = 0; i < 20; ++i)
            queue->async([&] {
                ++running;
                if (!barrierDone)
                    orderHeld = false;
                ++after;
                --running;
            });
        queue->barrierSync([&] { barrierDone = false; });
    }
    pvtest::drain();
    EXPECT_TRUE(barrierAlone);
    EXPECT_TRUE(orderHeld);
    EXPECT_EQ(after.load(), 60);
}

TEST(PVDispatchQueue, SyncCarriesTheCallersQueuesIntoTheTarget) {
    auto outer = PVDispatchQueue::createSerial("com.test.outer");
    auto workloop = PVDispatchQueue::createWorkloop("com.test.loop");
    auto inner = PVDispatchQueue::createSerial("com.test.inner", workloop);
    bool outerCurrent = false, innerCurrent = false, workloopCurrent = false, mainCurrent = true;
    bool outerCurrentAfter = false, innerCurrentAfter = true;
    std::string labels;
    outer->sync([&] {
        outer->assertCurrent();
        inner->assertNotCurrent();
        inner->sync([&] {
            outerCurrent = outer->isCurrent();
            innerCurrent = inner->isCurrent();
            workloopCurrent = workloop->isCurrent();
            mainCurrent = PVDispatchQueue::main()->isCurrent();
            labels = PVDispatchCurrentQueueLabels();
        });
        outerCurrentAfter = outer->isCurrent();
        innerCurrentAfter = inner->isCurrent();
    });
    EXPECT_TRUE(outerCurrent);
    EXPECT_TRUE(innerCurrent);
    EXPECT_TRUE(workloopCurrent);
    EXPECT_TRUE(mainCurrent); // the test thread is the main thread, waiting in sync
    EXPECT_EQ(labels, "com.veltrix.main-thread > com.test.outer > com.test.loop > com.test.inner");
    // Once the sync returns the caller's queue is the innermost again.
    EXPECT_TRUE(outerCurrentAfter);
    EXPECT_FALSE(innerCurrentAfter);
    EXPECT_FALSE(outer->isCurrent());
}

// A sync into an idle serial queue runs on the caller's thread (no hop there and back), yet as a turn of
// that queue: it is current, and items queued meanwhile from other threads wait until it returns, then run
// in order. A busy queue makes the block wait its turn; a queue on a workloop runs it on the workloop's
// thread.
TEST(PVDispatchQueue, SyncIntoAnIdleQueueRunsOnTheCallerAndStaysSerial) {
    auto queue = PVDispatchQueue::createSerial("com.test.inline");
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    Recorder<int> order;
    std::thread::id ranOn;
    queue->sync([&] {
        ranOn = std::this_thread::get_id();
        queue->assertCurrent();
        inside = true;
        std::thread producer([&] {
            for (int i = 1; i <= 50; ++i)
                queue->async([&, i] {
                    overlapped = overlapped || inside;
                    order.add(i);
                });
        });
        producer.join();
        OverlapProbe::linger();
        inside = false;
        order.add(0);
    });
    EXPECT_EQ(ranOn, caller);
    EXPECT_FALSE(queue->isCurrent());
    pvtest::drain();
    std::vector<int> expected(51);
    for (int i = 0; i <= 50; ++i)
        expected[size_t(i)] = i;
    EXPECT_EQ(order.values(), expected);
    EXPECT_FALSE(overlapped);

    // Busy: the block waits behind the running item.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    Recorder<std::string> turns;
    queue->async([&, released] {
        started = true;
        released.wait();
        turns.add("first");
    });
    while (!started)
        std::this_thread::yield();
    std::thread releaser([&] {
        OverlapProbe::linger();
        release.set_value();
    });
    queue->sync([&] { turns.add("sync"); });
    releaser.join();
    EXPECT_EQ(turns.values(), (std::vector<std::string>{"first", "sync"}));

    auto workloop = PVDispatchQueue::createWorkloop("com.test.inline.loop");
    auto member = PVDispatchQueue::createSerial("com.test.inline.member", workloop);
    std::thread::id memberRanOn;
    member->sync([&] { memberRanOn = std::this_thread::get_id(); });
    EXPECT_NE(memberRanOn, caller) << "queues of a workloop run on its thread only";
}

TEST(PVDispatchQueueDeathTest, SyncThatWouldDeadlockAsserts) {
    auto workloop = PVDispatchQueue::createWorkloop("com.test.cohort");
    auto sibling = PVDispatchQueue::createSerial("com.test.sibling", workloop);
    auto other = PVDispatchQueue::createSerial("com.test.other", workloop);
    auto self = PVDispatchQueue::createSerial("com.test.self");
    auto away = PVDispatchQueue::createSerial("com.test.away");
    auto onMain = PVDispatchQueue::createSerial("com.test.on-main", PVDispatchQueue::main());
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* message;
    };
    const Case cases[] = {
        {"into its own queue", [&] { self->sync([&] { self->sync([] {}); }); },
         "sync into queue 'com.test.self' from code already running on it \\(calling queue 'com.test.self'"},
        {"back into a queue waiting on the caller",
         [&] { self->sync([&] { away->sync([&] { self->sync([] {}); }); }); },
         "sync into queue 'com.test.self' from code already running on it \\(calling queue 'com.test.away'"},
        {"into a queue of the same workloop",
         [&] {
             sibling->async([&] { other->sync([] {}); });
             pvtest::drain();
         },
         "sync into queue 'com.test.other' from queue 'com.test.sibling', which shares workloop "
         "'com.test.cohort' with it"},
        {"into the workloop from one of its queues", [&] { sibling->sync([&] { workloop->sync([] {}); }); },
         "sync into queue 'com.test.cohort' from code already running on it \\(calling queue "
         "'com.test.sibling'"},
        {"into the main queue from the main thread", [] { PVDispatchQueue::main()->sync([] {}); },
         "sync into queue 'com.veltrix.main-thread' from code already running on it"},
        {"into a queue on the main thread from the main thread", [&] { onMain->sync([] {}); },
         "sync into queue 'com.test.on-main' from queue 'com.veltrix.main-thread', which shares the main "
         "thread"},
        {"barrier into its own concurrent queue",
         [] {
             auto queue = PVDispatchQueue::createConcurrent("com.test.concurrent");
             queue->sync([&] { queue->barrierSync([] {}); });
         },
         "barrierSync into queue 'com.test.concurrent' from code already running on it"},
    };
    for (const Case& c : cases)
        EXPECT_DEATH(withStderrLog(c.body), c.message) << c.name;
}

TEST(PVDispatchQueueDeathTest, AssertCurrentNamesBothQueues) {
    auto expected = PVDispatchQueue::createSerial("com.test.expected");
    auto actual = PVDispatchQueue::createSerial("com.test.actual");
    EXPECT_DEATH(withStderrLog([&] { actual->sync([&] { expected->assertCurrent(); }); }),
                 "expected to run on queue 'com.test.expected', but the calling thread runs on: "
                 "com.veltrix.main-thread > com.test.actual");
    EXPECT_DEATH(withStderrLog([&] { actual->sync([&] { actual->assertNotCurrent(); }); }),
                 "expected not to run on queue 'com.test.actual'");
}

TEST(PVDispatchQueue, DrainFollowsChainsAcrossQueuesAndTheMainThread) {
    auto first = PVDispatchQueue::createSerial("com.test.first");
    auto workloop = PVDispatchQueue::createWorkloop("com.test.loop");
    auto second = PVDispatchQueue::createSerial("com.test.second", workloop);
    auto concurrent = PVDispatchQueue::createConcurrent("com.test.concurrent");
    Recorder<std::string> steps;
    std::atomic<bool> mainSawMainThread{false};
    first->async([&] {
        steps.add("first");
        second->async([&] {
            steps.add("second");
            PVDispatchQueue::main()->async([&] {
                mainSawMainThread = PVDispatchIsMainThread();
                steps.add("main");
                concurrent->async([&] {
                    steps.add("concurrent");
                    // A worker waiting for the main thread: the drain must keep serving it.
                    PVDispatchQueue::main()->sync([&] { steps.add("main-sync"); });
                    first->after(kPVDispatchTimeNow, [&] { steps.add("after-now"); });
                });
            });
        });
    });
    pvtest::drain();
    EXPECT_EQ(steps.values(),
              (std::vector<std::string>{"first", "second", "main", "concurrent", "main-sync", "after-now"}));
    EXPECT_TRUE(mainSawMainThread);
    EXPECT_EQ(PVActivity::outstanding(), 0);
    EXPECT_FALSE(PVDispatchMainQueueHasWork());
}

TEST(PVDispatchQueue, MainQueueDrainRunsOnlyWhatWasQueued) {
    auto main = PVDispatchQueue::main();
    int ran = 0;
    main->async([&] {
        ++ran;
        main->async([&] { ++ran; }); // queued during the drain: the next drain's work
    });
    EXPECT_TRUE(PVDispatchMainQueueHasWork());
    EXPECT_EQ(PVDispatchMainQueueDrain(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(PVDispatchMainQueueDrain(), 1u);
    EXPECT_EQ(ran, 2);
    EXPECT_FALSE(PVDispatchMainQueueHasWork());
}

TEST(PVDispatchTime, AfterSaturatesAndNeverOverflows) {
    pvtest::VirtualClockScope clock;
    const uint64_t now = clock.monotonicNs();
    struct Case {
        int64_t delta;
        PVDispatchTime expected;
    };
    const Case cases[] = {
        {-5, now},
        {0, now},
        {INT64_MIN, now},
        {5, now + 5},
        {PVSecondsToNanoseconds(NAN), now},
        {PVSecondsToNanoseconds(-1.0), now},
        {PVSecondsToNanoseconds(2.5), now + 2500000000ull},
        {PVSecondsToNanoseconds(DBL_MAX), kPVDispatchTimeForever},
        {PVSecondsToNanoseconds(1e300), kPVDispatchTimeForever},
        {INT64_MAX, kPVDispatchTimeForever},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PVDispatchTimeAfter(c.delta), c.expected) << "delta = " << c.delta;
}

class PVDispatchVirtualClockTest : public pvtest::VirtualClockTest {};

TEST_F(PVDispatchVirtualClockTest, AfterRunsEachBlockAtItsDeadline) {
    auto queue = PVDispatchQueue::createSerial("com.test.after");
    const uint64_t t0 = clock.monotonicNs();
    Recorder<std::pair<int, uint64_t>> fired;
    for (int s : {3, 1, 2})
        queue->after(t0 + uint64_t(s) * kSecond, [&, s] { fired.add({s, PVMachAbsoluteTime()}); });
    queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(NAN)), [&] {
        fired.add({0, PVMachAbsoluteTime()});
    });
    queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(DBL_MAX)), [&] { fired.add({-1, 0}); });
    queue->after(kPVDispatchTimeForever, [&] { fired.add({-2, 0}); });
    EXPECT_EQ(PVTimerService::pendingCount(), 3u); // forever keeps nothing

    clock.advance(0.5);
    EXPECT_EQ(fired.values(), (std::vector<std::pair<int, uint64_t>>{{0, t0}}));
    clock.advance(1e6);
    EXPECT_EQ(fired.values(), (std::vector<std::pair<int, uint64_t>>{
                                  {0, t0}, {1, t0 + kSecond}, {2, t0 + 2 * kSecond}, {3, t0 + 3 * kSecond}}));
}

TEST_F(PVDispatchVirtualClockTest, TimerSourceRepeatsSuspendsAndCancels) {
    auto queue = PVDispatchQueue::createSerial("com.test.timer");
    auto source = PVDispatchTimerSource::create(queue, kPVTimerBackground);
    const uint64_t t0 = clock.monotonicNs();
    Recorder<uint64_t> fired;
    int cancelled = 0;
    source->setEventHandler([&] { fired.add((PVMachAbsoluteTime() - t0) / (kSecond / 10)); });
    source->setCancelHandler([&] { ++cancelled; });
    source->setTimer(t0 + kSecond, kSecond, 0);
    clock.advance(5);
    EXPECT_TRUE(fired.values().empty()); // created suspended

    source->resume();
    clock.advance(3.5); // due at 5 s (missed while suspended: once), then 6, 7 and 8 s
    EXPECT_EQ(fired.values(), (std::vector<uint64_t>{50, 60, 70, 80}));

    source->suspend();
    clock.advance(10);
    EXPECT_EQ(fired.values().size(), 4u);
    source->resume(); // the firing due while suspended comes once, then the phase goes on
    clock.advance(1.5);
    EXPECT_EQ(fired.values(), (std::vector<uint64_t>{50, 60, 70, 80, 185, 190, 200}));

    source->setTimer(PVDispatchTimeAfter(PVSecondsToNanoseconds(0.25)), 2 * kSecond, 0); // new phase
    clock.advance(2.5);
    EXPECT_EQ(fired.values(), (std::vector<uint64_t>{50, 60, 70, 80, 185, 190, 200, 202, 222}));

    source->cancel();
    source->cancel();
    EXPECT_TRUE(source->isCancelled());
    clock.advance(60);
    EXPECT_EQ(fired.values().size(), 9u);
    EXPECT_EQ(cancelled, 1);
}

TEST_F(PVDispatchVirtualClockTest, TimerSourceNeverValuesAndOneShots) {
    auto queue = PVDispatchQueue::createSerial("com.test.timer");
    struct Case {
        const char* name;
        PVDispatchTime start;
        uint64_t interval;
        size_t expectedFirings;
    };
    const uint64_t now = clock.monotonicNs();
    const Case cases[] = {
        {"never (largest finite double)", PVDispatchTimeAfter(PVSecondsToNanoseconds(DBL_MAX)),
         kPVDispatchTimeForever, 0},
        {"forever start with an interval", kPVDispatchTimeForever, kSecond, 0},
        {"one shot", now + kSecond, kPVDispatchTimeForever, 1},
        {"zero interval is a one shot", now + kSecond, 0, 1},
        {"now", kPVDispatchTimeNow, kPVDispatchTimeForever, 1},
        {"in the past", now - 1, kPVDispatchTimeForever, 1},
        {"NaN delay fires at once", PVDispatchTimeAfter(PVSecondsToNanoseconds(NAN)), kPVDispatchTimeForever,
         1},
    };
    std::vector<std::shared_ptr<PVDispatchTimerSource>> sources;
    std::vector<std::shared_ptr<std::atomic<size_t>>> counts;
    for (const Case& c : cases) {
        auto count = std::make_shared<std::atomic<size_t>>(0);
        auto source = PVDispatchTimerSource::create(queue);
        source->setEventHandler([count] { ++*count; });
        source->setTimer(c.start, c.interval, 0);
        source->resume();
        sources.push_back(source);
        counts.push_back(count);
    }
    clock.advance(1e5);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(counts[i]->load(), cases[i].expectedFirings) << cases[i].name;
}

TEST_F(PVDispatchVirtualClockTest, CancelledOrDroppedTimerSourceNeverFires) {
    // The deadline has fired and its event waits on the main queue when the source goes away.
    for (bool drop : {false, true}) {
        auto fired = std::make_shared<int>(0);
        auto cancelHandlerRan = std::make_shared<int>(0);
        auto source = PVDispatchTimerSource::create(PVDispatchQueue::main());
        source->setEventHandler([fired] { ++*fired; });
        source->setCancelHandler([cancelHandlerRan] { ++*cancelHandlerRan; });
        source->setTimer(clock.monotonicNs(), kSecond, 0);
        source->resume();
        EXPECT_EQ(PVTimerService::fireDue(), 1u);
        EXPECT_TRUE(PVDispatchMainQueueHasWork());
        if (drop)
            source.reset();
        else
            source->cancel();
        clock.advance(10);
        EXPECT_EQ(*fired, 0) << (drop ? "dropped" : "cancelled");
        EXPECT_EQ(*cancelHandlerRan, drop ? 0 : 1) << (drop ? "dropped" : "cancelled");
        EXPECT_EQ(PVTimerService::pendingCount(), 0u);
    }
}

TEST(PVDispatchTimerSource, CancelFromAnotherThreadWaitsForARunningHandler) {
    // Real clocks: the handler runs on a pool thread while this thread cancels.
    auto source = PVDispatchTimerSource::create(PVDispatchQueue::createSerial("com.test.timer"));
    std::atomic<bool> started{false}, cancelling{false}, finished{false};
    source->setEventHandler([&] {
        started = true;
        while (!cancelling)
            std::this_thread::yield();
        // Gives a cancel that does not wait the chance to return early; a waiting cancel passes anyway.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finished = true;
    });
    source->setTimer(kPVDispatchTimeNow, kPVDispatchTimeForever, 0);
    source->resume();
    while (!started)
        std::this_thread::yield();
    cancelling = true;
    source->cancel();
    EXPECT_TRUE(finished);
    pvtest::drain();
}

TEST(PVDispatchTimerSource, OnTheRealClockADueSourceFiresAtOnceEveryTime) {
    auto queue = PVDispatchQueue::createSerial("com.test.timer");
    auto source = PVDispatchTimerSource::create(queue);
    int fired = 0;
    source->setEventHandler([&] {
        queue->assertCurrent();
        if (++fired < 100)
            source->setTimer(kPVDispatchTimeNow, kPVDispatchTimeForever, 0); // re-armed from its handler
    });
    source->setTimer(kPVDispatchTimeNow, kPVDispatchTimeForever, 0);
    pvtest::drain();
    EXPECT_EQ(fired, 0); // created suspended: due, but not delivered
    source->resume();
    pvtest::drain();
    EXPECT_EQ(fired, 100);
    source->suspend();
    source->setTimer(PVDispatchTimeAfter(-1), kPVDispatchTimeForever, 0); // in the past
    pvtest::drain();
    EXPECT_EQ(fired, 100);
    source->resume();
    pvtest::drain();
    EXPECT_EQ(fired, 101);
    source->cancel();
}

TEST_F(PVDispatchVirtualClockTest, HandlerMayCancelOrDropItsOwnSource) {
    for (bool drop : {false, true}) {
        auto queue = PVDispatchQueue::createSerial("com.test.timer");
        auto holder =
            std::make_shared<std::shared_ptr<PVDispatchTimerSource>>(PVDispatchTimerSource::create(queue));
        int fired = 0;
        (*holder)->setEventHandler([&fired, holder, drop] {
            ++fired;
            if (drop)
                holder->reset(); // the last reference goes inside the handler
            else
                (*holder)->cancel();
        });
        (*holder)->setTimer(clock.monotonicNs() + kSecond, kSecond, 0);
        (*holder)->resume();
        clock.advance(5);
        EXPECT_EQ(fired, 1) << (drop ? "dropped" : "cancelled");
        holder->reset();
    }
}

TEST(PVDispatchTimerSourceDeathTest, ResumeWithoutSuspendAsserts) {
    auto source = PVDispatchTimerSource::create(PVDispatchQueue::createSerial("com.test.timer"));
    source->resume();
    EXPECT_DEATH(withStderrLog([&] { source->resume(); }),
                 "resume of a timer source on queue 'com.test.timer' that is not suspended");
}

TEST(PVDispatchGroup, NotifiesAndWaitsOnceEmpty) {
    PVDispatchGroup group;
    auto queue = PVDispatchQueue::createConcurrent("com.test.group");
    std::atomic<int> done{0};
    std::atomic<int> seenAtNotify{-1};
    group.enter();
    for (int i = 0; i < 10; ++i)
        group.async(queue, [&] { ++done; });
    group.notify(PVDispatchQueue::main(), [&] { seenAtNotify = done.load(); });
    EXPECT_FALSE(group.wait(0)); // the manual enter is still open
    group.leave();
    EXPECT_TRUE(group.wait(kPVDispatchWaitForever));
    pvtest::drain();
    EXPECT_EQ(seenAtNotify.load(), 10);

    bool immediately = false; // an empty group notifies at once
    group.notify(PVDispatchQueue::main(), [&] { immediately = true; });
    pvtest::drain();
    EXPECT_TRUE(immediately);
}

TEST(PVDispatchGroupDeathTest, LeaveWithoutEnterAsserts) {
    PVDispatchGroup group;
    EXPECT_DEATH(withStderrLog([&] { group.leave(); }), "PVDispatchGroup::leave without a matching enter");
}

// Blocks made on one thread and freed on another come back through the caches and the depot: a live
// block is never handed out again, and every block holds the size it was asked for.
TEST(PVSmallBlocks, RecycledBlocksNeverOverlapLiveOnes) {
    struct Block {
        unsigned char* bytes;
        size_t size;
        unsigned char fill;
    };
    auto make = [](size_t size, unsigned char fill) {
        auto* bytes = static_cast<unsigned char*>(pvsmallblocks::allocate(size));
        std::memset(bytes, fill, size);
        return Block{bytes, size, fill};
    };
    auto intact = [](const Block& b) {
        for (size_t i = 0; i < b.size; ++i)
            if (b.bytes[i] != b.fill)
                return false;
        return true;
    };
    std::atomic<int> damaged{0};
    for (int round = 0; round < 4; ++round) {
        std::vector<Block> made;
        for (int i = 0; i < 3000; ++i)
            made.push_back(make(size_t(1 + (i * 37) % 300), (unsigned char)(i % 251 + 1)));
        // Another thread checks and frees them, then makes its own, which must not disturb ours.
        std::vector<Block> theirs;
        std::thread([&] {
            for (const Block& b : made) {
                damaged += !intact(b);
                pvsmallblocks::deallocate(b.bytes, b.size);
            }
            for (int i = 0; i < 3000; ++i)
                theirs.push_back(make(size_t(1 + (i * 53) % 300), (unsigned char)(i % 13 + 1)));
        }).join();
        std::vector<Block> ours;
        for (int i = 0; i < 3000; ++i)
            ours.push_back(make(size_t(1 + (i * 11) % 300), (unsigned char)(i % 7 + 200)));
        for (const auto* list : {&theirs, &ours})
            for (const Block& b : *list) {
                damaged += !intact(b);
                pvsmallblocks::deallocate(b.bytes, b.size);
            }
    }
    EXPECT_EQ(damaged.load(), 0);
}

TEST(PVDispatchOnce, RunsOnceAcrossThreads) {
    static std::atomic<int> runs{0};
    auto queue = PVDispatchQueue::createConcurrent("com.test.once");
    for (int i = 0; i < 16; ++i)
        queue->async([] { PV_DISPATCH_ONCE([] { ++runs; }); });
    pvtest::drain();
    EXPECT_EQ(runs.load(), 1);
}

// Callers that sync into a busy queue wait for their own item, spinning or asleep: none returns before its
// item ran, and none is left asleep (a lost wake-up hangs the test). The pool's threads park and wake
// between rounds, short ones and ones long enough for the spinning to give up.
TEST(PVDispatchQueue, SyncCallersOfABusyQueueEachReturnAfterTheirItem) {
    auto queue = PVDispatchQueue::createSerial("com.test.syncwait");
    constexpr int kCallers = 8;
    for (int round = 0; round < 40; ++round) {
        std::atomic<bool> release{false};
        queue->async([&] {
            while (!release.load())
                std::this_thread::yield();
        });
        std::atomic<int> ranBeforeReturn{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&] {
                bool ran = false;
                queue->sync([&] { ran = true; });
                if (ran)
                    ++ranBeforeReturn;
            });
        std::this_thread::sleep_for(std::chrono::microseconds(round % 2 ? 20 : 2000));
        release = true;
        for (auto& t : callers)
            t.join();
        ASSERT_EQ(ranBeforeReturn.load(), kCallers) << "round " << round;
        if (round % 4 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the pool parks in between
    }
}

// A thread that helps the pool runs serial queues' items as their turns: in order, never beside another
// item of the same queue, and it returns once nothing waits. (Here the helper, always looking, takes
// nearly every item before a parked pool thread is up.)
TEST(PVDispatchQueue, AHelpingThreadKeepsSerialQueuesSerial) {
    auto queue = PVDispatchQueue::createSerial("com.test.help");
    OverlapProbe probe;
    Recorder<int> order;
    constexpr int kItems = 400;
    std::thread producer([&] {
        for (int i = 0; i < kItems; ++i)
            queue->async([&, i] {
                probe.enter();
                order.add(i);
                probe.leave();
            });
    });
    while (order.values().size() < size_t(kItems))
        PVDispatchHelpPool(16);
    producer.join();
    pvtest::drain();
    std::vector<int> expected(kItems);
    for (int i = 0; i < kItems; ++i)
        expected[size_t(i)] = i;
    EXPECT_EQ(order.values(), expected);
    EXPECT_EQ(probe.maxInside.load(), 1);
    PVDispatchHelpPool(16); // nothing waits: returns at once
}

// Items run by the thread that queued them (a pool thread that finished the item takes the next hop it
// queued; the next test shows it does): many producer queues relay numbered items to one queue, and plain
// threads queue to it directly at the same time. The queue runs one item at a time and each producer's items
// in its order, whether it is idle when a hop arrives (the producer's thread runs it) or busy (the hop waits
// for its turn: every few items lingers, so that hops keep finding it busy).
TEST(PVDispatchQueue, HopsRunByTheThreadThatQueuedThemKeepTheQueueSerialAndInOrder) {
    for (bool busy : {false, true}) {
        auto target = PVDispatchQueue::createSerial("com.test.relay.target");
        constexpr int kRelays = 6;
        constexpr int kThreads = 2;
        constexpr int kItems = 1500;
        std::vector<PVDispatchQueueRef> relays;
        for (int r = 0; r < kRelays; ++r)
            relays.push_back(PVDispatchQueue::createSerial("com.test.relay." + std::to_string(r)));
        OverlapProbe probe;
        std::vector<std::vector<int>> seen(kRelays + kThreads); // touched on the target only
        auto hop = [&](int producer, int i) {
            target->async([&, producer, i] {
                probe.enter();
                seen[size_t(producer)].push_back(i);
                if (busy && i % 8 == 0)
                    OverlapProbe::linger();
                probe.leave();
            });
        };
        std::vector<std::thread> producers;
        for (int r = 0; r < kRelays; ++r)
            producers.emplace_back([&, r] {
                for (int i = 0; i < kItems; ++i) {
                    relays[size_t(r)]->async([&, r, i] { hop(r, i); });
                    if (i % 50 == 49)
                        std::this_thread::sleep_for(std::chrono::microseconds(100)); // the relays run dry
                }
            });
        for (int t = 0; t < kThreads; ++t)
            producers.emplace_back([&, t] {
                for (int i = 0; i < kItems; ++i)
                    hop(kRelays + t, i);
            });
        for (auto& producer : producers)
            producer.join();
        pvtest::drain();
        std::vector<int> expected(kItems);
        for (int i = 0; i < kItems; ++i)
            expected[size_t(i)] = i;
        for (size_t p = 0; p < seen.size(); ++p)
            EXPECT_EQ(seen[p], expected) << "producer " << p << (busy ? " (busy target)" : " (idle target)");
        EXPECT_EQ(probe.maxInside.load(), 1);
        EXPECT_EQ(PVActivity::outstanding(), 0);
    }
}

// The thread that finished an item runs its next hop only once the item is over: the caller's code after
// an asynchronous call runs before the callee does. Observable where the callee runs on the caller's
// thread, which it always does here: the caller is a thread running a claimed turn with help (as the I/O
// threads do), no pool thread is awake to take the hop first (a moment of quiet lets their spin end), and
// the hop's queue is idle, so the hop waits for this thread, which woke nobody for it. On a loaded machine
// a pool thread still spinning may take the hop in a round; the order is checked where the hop stayed.
TEST(PVDispatchQueue, ACallersCodeAfterAnAsynchronousCallRunsBeforeTheCallee) {
    auto caller = PVDispatchQueue::createSerial("com.test.caller");
    auto callee = PVDispatchQueue::createSerial("com.test.callee");
    int roundsOnTheCallersThread = 0;
    for (int round = 0; round < 20; ++round) {
        pvtest::drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Recorder<std::string> steps;
        std::thread::id calleeRanOn;
        PVBlock block = [&] {
            callee->async([&] {
                calleeRanOn = std::this_thread::get_id();
                EXPECT_TRUE(callee->isCurrent());
                EXPECT_FALSE(caller->isCurrent());
                steps.add("callee");
            });
            OverlapProbe::linger();
            steps.add("caller goes on");
        };
        ASSERT_TRUE(PVDispatchClaimIdleTurn(*caller, block));
        PVDispatchRunClaimedTurn(*caller, 16);
        pvtest::drain();
        if (calleeRanOn != std::this_thread::get_id())
            continue;
        ++roundsOnTheCallersThread;
        EXPECT_EQ(steps.values(), (std::vector<std::string>{"caller goes on", "callee"}))
            << "round " << round;
    }
    EXPECT_GT(roundsOnTheCallersThread, 0);

    // On the pool's own threads the order holds wherever the callee runs on the caller's thread.
    std::atomic<int> outOfOrder{0}, onCallersThread{0};
    for (int i = 0; i < 500; ++i) {
        caller->async([&] {
            auto done = std::make_shared<std::atomic<bool>>(false);
            const auto self = std::this_thread::get_id();
            callee->async([&, done, self] {
                if (std::this_thread::get_id() == self) {
                    ++onCallersThread;
                    if (!done->load())
                        ++outOfOrder;
                }
            });
            done->store(true);
        });
        if (i % 10 == 9)
            pvtest::drain();
    }
    pvtest::drain();
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(onCallersThread.load(), 0);
}

// A claimed turn run through its items takes what was queued behind it while it was held, in order, on
// the calling thread with the queue current, up to the count; the rest follows on the pool. Another
// queue's work queued meanwhile never runs here.
TEST(PVDispatchQueue, AClaimedTurnRunsTheItemsQueuedBehindItUpToTheCount) {
    auto queue = PVDispatchQueue::createSerial("com.test.claimed.items");
    auto other = PVDispatchQueue::createSerial("com.test.claimed.other");
    for (size_t count : {size_t(1), size_t(3), size_t(8)}) {
        pvtest::drain();
        Recorder<std::string> steps;
        std::vector<std::thread::id> ranOn(5);
        auto item = [&](int i) {
            return [&, i] {
                EXPECT_TRUE(queue->isCurrent());
                ranOn[size_t(i)] = std::this_thread::get_id();
                steps.add(std::to_string(i));
            };
        };
        PVBlock block = item(0);
        // The pool thread that ran the last round may still be finishing the queue's turn.
        bool claimed = false;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             !claimed && std::chrono::steady_clock::now() < end;)
            if (!(claimed = PVDispatchClaimIdleTurn(*queue, block)))
                std::this_thread::yield();
        ASSERT_TRUE(claimed);
        for (int i = 1; i < 5; ++i)
            queue->async(item(i));
        std::thread::id otherRanOn;
        other->async([&] { otherRanOn = std::this_thread::get_id(); });
        PVDispatchRunClaimedTurnItems(*queue, count);
        pvtest::drain();
        EXPECT_EQ(steps.values(), (std::vector<std::string>{"0", "1", "2", "3", "4"})) << count;
        for (size_t i = 0; i < std::min<size_t>(count, 5); ++i)
            EXPECT_EQ(ranOn[i], std::this_thread::get_id()) << count << " item " << i;
        EXPECT_NE(otherRanOn, std::this_thread::get_id()) << count;
    }
    EXPECT_EQ(PVActivity::outstanding(), 0);
}

// Of three hops an item queues to idle queues, the thread keeps the first, or the one queued under
// PVDispatchKeepNextHop, and the threads woken for the others take those, not the kept one (here they
// wait for the kept one, so that a thread done with its hop cannot take the kept one either). Each hop
// runs once, as a turn of its own queue; a kept one after the caller's code.
TEST(PVDispatchQueue, TheHopAnItemNamesIsTheOneItsThreadRuns) {
    auto caller = PVDispatchQueue::createSerial("com.test.keep.caller");
    std::vector<PVDispatchQueueRef> callees;
    for (int c = 0; c < 3; ++c)
        callees.push_back(PVDispatchQueue::createSerial("com.test.keep.callee." + std::to_string(c)));
    for (int kept : {0, 1, 2}) {
        int keptHere = 0;
        for (int round = 0; round < 10; ++round) {
            pvtest::drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            Recorder<std::string> steps;
            std::vector<std::thread::id> ranOn(3);
            std::atomic<bool> keptRan{false};
            PVBlock block = [&] {
                for (int c = 0; c < 3; ++c) {
                    auto hop = [&, c] {
                        EXPECT_TRUE(callees[size_t(c)]->isCurrent());
                        if (c != kept) // the others wait for the kept one, on threads woken for them
                            for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                                 !keptRan.load() && std::chrono::steady_clock::now() < end;)
                                std::this_thread::yield();
                        ranOn[size_t(c)] = std::this_thread::get_id();
                        if (c == kept)
                            keptRan = true;
                        steps.add("callee " + std::to_string(c));
                    };
                    if (c == kept && kept != 0) {
                        PVDispatchKeepNextHop keep;
                        callees[size_t(c)]->async(hop);
                    } else {
                        callees[size_t(c)]->async(hop);
                    }
                }
                OverlapProbe::linger();
                steps.add("caller goes on");
            };
            ASSERT_TRUE(PVDispatchClaimIdleTurn(*caller, block));
            PVDispatchRunClaimedTurn(*caller, 16);
            pvtest::drain();
            const std::vector<std::string> seen = steps.values();
            ASSERT_EQ(seen.size(), 4u);
            if (ranOn[size_t(kept)] == std::this_thread::get_id()) {
                ++keptHere;
                EXPECT_EQ(seen.front(), "caller goes on") << "kept " << kept << ", round " << round;
            }
        }
        // A kept turn goes to another thread only when its owner is kept from it for over a millisecond,
        // which on a loaded machine happens in most rounds (two of ten were kept with every core busy); a
        // woken thread taking the list's front would take it every round. How often it stays is the
        // delivery benchmark's to measure, not a test's.
        EXPECT_GE(keptHere, 1) << "kept " << kept;
    }
    EXPECT_EQ(PVActivity::outstanding(), 0);
}

// Under PVDispatchDeferOtherHops the hops an item queues besides the named one stay its thread's too, to
// run after the named hop and the hop that one queues in turn (a notification's way to the apps, then
// its other clients), with no thread woken for them, also where that hop is queued under a scope of its
// own that names none. The others wait for the chain's end, so that a thread
// woken for them (as without the scope) holds them; the chain's last hop takes a moment, in which such a
// thread would have come. Each hop runs once, as a turn of its own queue, after the caller's code.
TEST(PVDispatchQueue, DeferredHopsRunOnTheirThreadAfterTheNamedHopsChain) {
    auto caller = PVDispatchQueue::createSerial("com.test.defer.caller");
    auto lead = PVDispatchQueue::createSerial("com.test.defer.lead");
    auto next = PVDispatchQueue::createSerial("com.test.defer.next");
    const std::vector<PVDispatchQueueRef> others = {PVDispatchQueue::createSerial("com.test.defer.other.0"),
                                                    PVDispatchQueue::createSerial("com.test.defer.other.1")};
    int allHere = 0;
    for (int round = 0; round < 10; ++round) {
        settle();
        Recorder<std::string> steps;
        std::atomic<bool> chainDone{false};
        std::vector<std::thread::id> ranOn(4); // others 0 and 1, lead, next
        PVBlock block = [&] {
            PVDispatchDeferOtherHops defer;
            auto other = [&](size_t o) {
                return [&, o] {
                    EXPECT_TRUE(others[o]->isCurrent());
                    yieldUntil(chainDone);
                    ranOn[o] = std::this_thread::get_id();
                    steps.add("other " + std::to_string(o));
                };
            };
            others[0]->async(other(0));
            {
                PVDispatchKeepNextHop keep;
                lead->async([&] {
                    EXPECT_TRUE(lead->isCurrent());
                    ranOn[2] = std::this_thread::get_id();
                    steps.add("lead");
                    // The lead's own notification names no hop: it leaves the earlier ones deferred.
                    PVDispatchDeferOtherHops nameless;
                    next->async([&] {
                        EXPECT_TRUE(next->isCurrent());
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                        ranOn[3] = std::this_thread::get_id();
                        steps.add("next");
                        chainDone = true;
                    });
                });
            }
            others[1]->async(other(1));
            steps.add("caller goes on");
        };
        ASSERT_TRUE(runClaimedTurnHelped(*caller, block));
        const std::vector<std::string> seen = steps.values();
        ASSERT_EQ(seen.size(), 5u) << "round " << round;
        EXPECT_EQ(seen.front(), "caller goes on") << "round " << round;
        const auto self = std::this_thread::get_id();
        if (std::all_of(ranOn.begin(), ranOn.end(), [&](std::thread::id id) { return id == self; })) {
            ++allHere;
            EXPECT_EQ(seen, (std::vector<std::string>{"caller goes on", "lead", "next", "other 0", "other 1"}))
                << "round " << round;
        }
    }
    // A deferred hop goes to another thread only when its owner is kept from it for over a millisecond
    // (preempted on a loaded machine); a thread woken for it would take it in every round.
    EXPECT_GE(allHere, 5);
    EXPECT_EQ(PVActivity::outstanding(), 0);
}

// A deferring scope in which no hop was named leaves its hops as they were without it: the thread keeps
// the first, and the second gets a thread of its own (it waits for the first, so that the caller's thread
// cannot take it after all).
TEST(PVDispatchQueue, ADeferringScopeThatNamesNoHopKeepsOnlyTheFirst) {
    auto caller = PVDispatchQueue::createSerial("com.test.defer.nameless.caller");
    auto first = PVDispatchQueue::createSerial("com.test.defer.nameless.first");
    auto second = PVDispatchQueue::createSerial("com.test.defer.nameless.second");
    int secondElsewhere = 0;
    for (int round = 0; round < 10; ++round) {
        settle();
        std::atomic<bool> firstDone{false};
        std::thread::id secondRanOn;
        PVBlock block = [&] {
            PVDispatchDeferOtherHops defer;
            first->async([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                firstDone = true;
            });
            second->async([&] {
                yieldUntil(firstDone);
                secondRanOn = std::this_thread::get_id();
            });
        };
        ASSERT_TRUE(runClaimedTurnHelped(*caller, block));
        ASSERT_TRUE(firstDone.load());
        if (secondRanOn != std::this_thread::get_id())
            ++secondElsewhere;
    }
    // The thread woken for it may not get a core within the first's half millisecond on a loaded machine
    // (then the caller takes it after all); a hop deferred to the caller would be its own in nearly every
    // round.
    EXPECT_GE(secondElsewhere, 3);
    EXPECT_EQ(PVActivity::outstanding(), 0);
}

// A thread that was to run the hop it queued does not leave it waiting when it blocks instead: a sync into
// a busy queue, and a group's wait, first get the hop a thread of its own (here the busy queue's item and
// the group wait for that very hop; the test thread only watches, so no drain of its own helps), and a wait
// outside the dispatch (a future) is rescued by the drain.
TEST(PVDispatchQueue, AThreadThatBlocksAfterQueueingAHopDoesNotHoldItUp) {
    auto first = PVDispatchQueue::createSerial("com.test.block.first");
    auto hop = PVDispatchQueue::createSerial("com.test.block.hop");
    auto busy = PVDispatchQueue::createSerial("com.test.block.busy");
    auto within = [](const std::atomic<bool>& flag) {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
             !flag.load() && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        return flag.load();
    };
    for (int round = 0; round < 10; ++round) {
        std::atomic<bool> hopRan{false};
        occupy(busy, hopRan);
        std::atomic<bool> synced{false};
        first->async([&] {
            hop->async([&] { hopRan = true; });
            busy->sync([] {}); // done only once the hop has run
            synced = true;
        });
        ASSERT_TRUE(within(synced)) << "round " << round << ": the sync waits for the hop its caller holds";

        PVDispatchGroup group;
        std::atomic<bool> waited{false};
        first->async([&] {
            std::atomic<bool> grouped{false};
            group.async(hop, [&] { grouped = true; });
            EXPECT_TRUE(group.wait(kPVDispatchWaitForever));
            waited = grouped.load();
        });
        ASSERT_TRUE(within(waited)) << "round " << round << ": the group waits for the hop its waiter holds";
        pvtest::drain();

        std::atomic<bool> answered{false};
        first->async([&] {
            auto promise = std::make_shared<std::promise<void>>();
            std::future<void> future = promise->get_future();
            hop->async([promise] { promise->set_value(); });
            answered = future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        });
        pvtest::drain();
        EXPECT_TRUE(answered.load()) << "round " << round;
    }
}

// A thread's blocking hook (the I/O threads give a lent lead up through it) runs once, on that thread,
// before the thread first waits for other work: not for a sync that runs at once on the caller (an idle
// queue), but for one that waits behind a busy queue's item, and for a group's wait.
TEST(PVDispatchQueue, ABlockingHookRunsOnceBeforeTheThreadFirstWaits) {
    static std::atomic<int> calls{0};
    static std::thread::id calledOn;
    // What the thread waits for ends only once the hook has run (or after 10 s, so a hook never called
    // fails the counts instead of hanging): a loaded machine cannot end it before the thread waits.
    static std::atomic<bool> hookRan{false};
    calls = 0;
    auto hook = [] {
        calledOn = std::this_thread::get_id();
        ++calls;
        hookRan = true;
    };
    auto untilTheHookRanOr10s = [] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!hookRan.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    };
    auto queue = PVDispatchQueue::createSerial("com.test.hook");
    PVDispatchSetBlockingHook(hook);
    queue->sync([] {});
    EXPECT_EQ(calls.load(), 0) << "an idle queue's sync runs here without waiting";

    hookRan = false;
    std::atomic<bool> release{false};
    occupy(queue, release);
    std::thread releaser([&] {
        untilTheHookRanOr10s();
        release = true;
    });
    queue->sync([] {});
    releaser.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(calledOn, std::this_thread::get_id());

    std::atomic<bool> releaseAgain{false};
    occupy(queue, releaseAgain);
    std::thread again([&] {
        OverlapProbe::linger();
        releaseAgain = true;
    });
    queue->sync([] {});
    again.join();
    EXPECT_EQ(calls.load(), 1) << "the hook is cleared once called";

    hookRan = false;
    PVDispatchSetBlockingHook(hook);
    PVDispatchGroup group;
    group.async(queue, untilTheHookRanOr10s);
    EXPECT_TRUE(group.wait(kPVDispatchWaitForever));
    EXPECT_EQ(calls.load(), 2);
    PVDispatchSetBlockingHook(nullptr);
    pvtest::drain();
}
