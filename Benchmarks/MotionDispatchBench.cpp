// A motion sample dispatched by a notifier to 8 clients that all asked for 100 Hz, on the motion thread,
// beside the bare baseline of calling the 8 clients' functions directly; and the same sample copied to a
// client silo by 8 silo dispatchers, beside 8 bare queue posts carrying the same copy. The ratios at the
// end are what to compare between machines.
//
// Instructions per sample: Benchmarks/instructions.sh runs `motion_dispatch_bench --instructions` under
// callgrind (see BenchmarkRatios.h).
#include "Benchmarks/BenchmarkLatch.h"
#include "Benchmarks/BenchmarkRatios.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"
#include "Shared/Motion/Notifiers/QJMotionNotifier.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kClients = 8;
constexpr double kInterval = 0.01; // 100 Hz
constexpr int kSiloBatch = 256;

// The size of an accelerometer sample: a time stamp and three axes.
struct Sample {
    double timestamp;
    float x, y, z, pad;
};

// A 100 Hz source: it runs at the rate its fastest client asks for.
class Source final : public QJMotionNotifier {
public:
    Source() : QJMotionNotifier("BenchSource", 1) {}

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

// What a client does with a sample: enough to keep the call.
struct Client {
    double sum = 0;
};

__attribute__((noinline)) void consume(const Sample* sample, void* context) {
    static_cast<Client*>(context)->sum += sample->x;
}

using Consumer = void (*)(const Sample*, void*);
Consumer volatile gConsumer = &consume; // the baseline must not be inlined away either

struct CallbackClients {
    Source source;
    Client clients[kClients];
    std::vector<std::unique_ptr<CallbackDispatcher<Sample>>> dispatchers;

    CallbackClients() {
        for (auto& client : clients) {
            dispatchers.push_back(std::make_unique<CallbackDispatcher<Sample>>(&consume, &client));
            source.addDispatcher(0, dispatchers.back().get(), kInterval);
        }
    }
    ~CallbackClients() {
        for (auto& dispatcher : dispatchers)
            source.removeDispatcher(0, dispatcher.get());
    }
};

} // namespace

extern "C" __attribute__((noinline)) void motion_dispatch_region(QJMotionNotifier* source, Sample* sample,
                                                                 long count) {
    for (long i = 0; i < count; ++i) {
        sample->timestamp += kInterval;
        source->notifyClients(0, sample, sizeof *sample);
    }
}

extern "C" __attribute__((noinline)) void direct_call_region(Client* clients, Sample* sample, long count) {
    for (long i = 0; i < count; ++i) {
        sample->timestamp += kInterval;
        for (int c = 0; c < kClients; ++c)
            gConsumer(sample, &clients[c]);
    }
}

namespace {

constexpr long kSamplesPerIteration = 64;

void BM_DirectCalls(benchmark::State& state) {
    Client clients[kClients];
    Sample sample{0, 1, 2, 3, 0};
    QJMotionCore::runSync([&] {
        for (auto _ : state)
            direct_call_region(clients, &sample, kSamplesPerIteration);
    });
    benchmark::DoNotOptimize(clients[0].sum);
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

void BM_NotifyCallbackClients(benchmark::State& state) {
    CallbackClients setup;
    Sample sample{0, 1, 2, 3, 0};
    QJMotionCore::runSync([&] {
        for (auto _ : state)
            motion_dispatch_region(&setup.source, &sample, kSamplesPerIteration);
    });
    benchmark::DoNotOptimize(setup.clients[0].sum);
    state.SetItemsProcessed(state.iterations() * kSamplesPerIteration);
}

// Counts deliveries on the client silo and wakes the benchmark when a batch is through.
struct Arrivals {
    BenchmarkLatch latch;
    double sum = 0;

    void arrive(const Sample* sample) {
        sum += sample->x;
        latch.countDown();
    }
    void expect(long count) { latch.reset(count); }
    void wait() { latch.wait(); }
};

void arrive(const Sample* sample, void* context) {
    static_cast<Arrivals*>(context)->arrive(sample);
}

// The same paths for the instruction counts, kRegionSamples samples each.
constexpr long kRegionSamples = 16384;

BenchmarkRegion directCallRegion() {
    return {"BM_DirectCalls", kRegionSamples, [] {
                Client clients[kClients];
                Sample sample{0, 1, 2, 3, 0};
                QJMotionCore::runSync([&] { direct_call_region(clients, &sample, kRegionSamples); });
                benchmark::DoNotOptimize(clients[0].sum);
            }};
}

BenchmarkRegion callbackClientsRegion() {
    return {"BM_NotifyCallbackClients", kRegionSamples, [] {
                static CallbackClients* setup = new CallbackClients();
                Sample sample{0, 1, 2, 3, 0};
                QJMotionCore::runSync(
                    [&] { motion_dispatch_region(&setup->source, &sample, kRegionSamples); });
            }};
}

// The silo paths in batches of kSiloBatch samples, each waited for.
// The baseline of silo delivery: the same copy posted to the same kind of queue, 8 times per sample.
struct BareQueuePosts {
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("BenchClientSilo");
    Arrivals arrivals;
    Sample sample{0, 1, 2, 3, 0};
    void batch() {
        arrivals.expect(kSiloBatch * kClients);
        QJMotionCore::runSync([&] {
            for (int i = 0; i < kSiloBatch; ++i)
                for (int c = 0; c < kClients; ++c)
                    silo->queue()->async([copy = sample, this] { arrivals.arrive(&copy); });
        });
        arrivals.wait();
    }
};

struct SiloClients {
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("BenchClientSilo");
    Source source;
    Arrivals arrivals;
    std::vector<std::unique_ptr<SiloDispatcher<Sample>>> dispatchers;
    Sample sample{0, 1, 2, 3, 0};
    SiloClients() {
        for (int c = 0; c < kClients; ++c) {
            dispatchers.push_back(std::make_unique<SiloDispatcher<Sample>>(silo, &arrive, &arrivals));
            source.addDispatcher(0, dispatchers.back().get(), kInterval);
        }
    }
    void batch() {
        arrivals.expect(kSiloBatch * kClients);
        QJMotionCore::runSync([&] { motion_dispatch_region(&source, &sample, kSiloBatch); });
        arrivals.wait();
    }
};

BENCHMARK(BM_DirectCalls)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_NotifyCallbackClients)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    constexpr int batches = int(kRegionSamples / kSiloBatch);
    return BenchmarkMain(
        argc, argv,
        {{"motion sample to 8 callback clients", "BM_NotifyCallbackClients", "BM_DirectCalls"},
         {"motion sample to 8 silo clients", "BM_NotifySiloClients", "BM_BareQueuePosts"}},
        {directCallRegion(), callbackClientsRegion(),
         BenchmarkBatchRegion<BareQueuePosts>("BM_BareQueuePosts", kSiloBatch, batches),
         BenchmarkBatchRegion<SiloClients>("BM_NotifySiloClients", kSiloBatch, batches)});
}
