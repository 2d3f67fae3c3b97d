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

// Hops: kBatch items posted from one thread (or silo) to another, per batch.
struct BareQueueHops {
    BareQueue from, to;
    BenchmarkLatch latch;
    void batch() {
        latch.reset(kBatch);
        from.post([this] {
            for (int i = 0; i < kBatch; ++i)
                to.post([this] { latch.countDown(); });
        });
        latch.wait();
    }
};

struct SiloAsyncHops {
    QJSiloRef from = QJDispatchSilo::create("BenchFromSilo");
    QJSiloRef to = QJDispatchSilo::create("BenchToSilo");
    BenchmarkLatch latch;
    void batch() {
        latch.reset(kBatch);
        from->async([this] {
            for (int i = 0; i < kBatch; ++i)
                to->async([this] { latch.countDown(); });
        });
        latch.wait();
    }
};

// The baseline of a timer firing: work that hands itself on again, kBatch times, on one thread.
struct BareQueueReposts {
    BareQueue queue;
    BenchmarkLatch latch;
    int remaining = 0;
    std::function<void()> step = [this] {
        if (--remaining > 0)
            queue.post(step);
        else
            latch.countDown();
    };
    void batch() {
        latch.reset(1);
        remaining = kBatch;
        queue.post(step);
        latch.wait();
    }
};

// A one-shot silo timer re-armed from its own handler to fire at once, kBatch times.
struct SiloTimerFirings {
    QJSiloRef silo = QJDispatchSilo::create("BenchTimerSilo");
    std::shared_ptr<QJTimer> timer;
    BenchmarkLatch latch;
    int remaining = 0;
    SiloTimerFirings() {
        silo->sync([this] {
            timer = silo->newTimer();
            timer->setHandler([this] {
                if (--remaining > 0)
                    timer->setNextFireTime(0); // long past: fires at once
                else
                    latch.countDown();
            });
        });
    }
    void batch() {
        latch.reset(1);
        silo->async([this] {
            remaining = kBatch;
            timer->setNextFireTime(0);
        });
        latch.wait();
    }
};

constexpr int kRegionBatches = 64; // for the instruction counts

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"silo async hop", "BM_SiloAsyncHop", "BM_BareQueueHop"},
         {"silo timer firing", "BM_SiloTimerFire", "BM_BareQueueRepost"}},
        {BenchmarkBatchRegion<BareQueueHops>("BM_BareQueueHop", kBatch, kRegionBatches),
         BenchmarkBatchRegion<SiloAsyncHops>("BM_SiloAsyncHop", kBatch, kRegionBatches),
         BenchmarkBatchRegion<BareQueueReposts>("BM_BareQueueRepost", kBatch, kRegionBatches),
         BenchmarkBatchRegion<SiloTimerFirings>("BM_SiloTimerFire", kBatch, kRegionBatches)});
}
