// The runtime's foundation against a bare baseline measured in the same run: a hop of work from one silo
// to another, and a silo timer firing, each beside a std::mutex + condition-variable queue handing the
// same work to a thread of its own. The ratios at the end are what to compare between machines.
#include "Benchmarks/BenchmarkLatch.h"
#include "Benchmarks/BenchmarkRatios.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJTimer.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace {

constexpr int kBatch = 256;

// The baseline: one thread draining a locked deque.
class BareQueue {
public:
    BareQueue() : fThread([this] { run(); }) {}
    ~BareQueue() {
        post({});
        fThread.join();
    }
    void post(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> guard(fLock);
            fItems.push_back(std::move(work));
        }
        fReady.notify_one();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock<std::mutex> guard(fLock);
                fReady.wait(guard, [this] { return !fItems.empty(); });
                work = std::move(fItems.front());
                fItems.pop_front();
            }
            if (!work)
                return;
            work();
        }
    }

    std::mutex fLock;
    std::condition_variable fReady;
    std::deque<std::function<void()>> fItems;
    std::thread fThread;
};

void BM_BareQueueHop(benchmark::State& state) {
    BareQueue from, to;
    BenchmarkLatch latch;
    for (auto _ : state) {
        latch.reset(kBatch);
        from.post([&] {
            for (int i = 0; i < kBatch; ++i)
                to.post([&] { latch.countDown(); });
        });
        latch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_SiloAsyncHop(benchmark::State& state) {
    auto from = QJDispatchSilo::create("BenchFromSilo");
    auto to = QJDispatchSilo::create("BenchToSilo");
    BenchmarkLatch latch;
    for (auto _ : state) {
        latch.reset(kBatch);
        from->async([&] {
            for (int i = 0; i < kBatch; ++i)
                to->async([&] { latch.countDown(); });
        });
        latch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// The baseline of a timer firing: work that hands itself on again, kBatch times, on one thread.
void BM_BareQueueRepost(benchmark::State& state) {
    BareQueue queue;
    BenchmarkLatch latch;
    int remaining = 0;
    std::function<void()> step = [&] {
        if (--remaining > 0)
            queue.post(step);
        else
            latch.countDown();
    };
    for (auto _ : state) {
        latch.reset(1);
        remaining = kBatch;
        queue.post(step);
        latch.wait();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A one-shot silo timer re-armed from its own handler to fire at once, kBatch times.
void BM_SiloTimerFire(benchmark::State& state) {
    auto silo = QJDispatchSilo::create("BenchTimerSilo");
    std::shared_ptr<QJTimer> timer;
    BenchmarkLatch latch;
    int remaining = 0;
    silo->sync([&] {
        timer = silo->newTimer();
        timer->setHandler([&] {
            if (--remaining > 0)
                timer->setNextFireTime(0); // long past: fires at once
            else
                latch.countDown();
        });
    });
    for (auto _ : state) {
        latch.reset(1);
        silo->async([&] {
            remaining = kBatch;
            timer->setNextFireTime(0);
        });
        latch.wait();
    }
    silo->sync([&] { timer.reset(); });
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_BareQueueHop)->UseRealTime();
BENCHMARK(BM_SiloAsyncHop)->UseRealTime();
BENCHMARK(BM_BareQueueRepost)->UseRealTime();
BENCHMARK(BM_SiloTimerFire)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    BenchmarkRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("silo async hop", "BM_SiloAsyncHop/real_time", "BM_BareQueueHop/real_time");
    reporter.printRatio("silo timer firing", "BM_SiloTimerFire/real_time", "BM_BareQueueRepost/real_time");
    benchmark::Shutdown();
    return 0;
}
