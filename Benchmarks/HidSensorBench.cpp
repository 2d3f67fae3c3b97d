// One hour of 100 Hz accelerometer events (360000, delivered as the event system batches them, one
// second at a time) from the simulated HID service through the HID sensor interface, the accelerometer's
// decoding and its notifier to four callback dispatchers, beside handing the same samples to the four
// dispatchers directly on the motion thread. The ratio is what to compare between machines; the target
// is within 3x.
//
// Instructions per sample: Benchmarks/instructions.sh runs `hid_sensor_bench --instructions`.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/HID/PVHID.h"
#include "Platform/HID/PVHIDSim.h"
#include "Platform/RunLoop/PVRunLoop.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"
#include "Shared/Motion/Notifiers/QJMotionDispatchers.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

constexpr int kDispatchers = 4;
constexpr double kInterval = 0.01;
constexpr long kSamplesPerHour = 3600 * 100;
constexpr size_t kBatch = 100; // one second of samples per delivery
constexpr uint64_t kRegistryID = 0xACC;

struct Client {
    double sum = 0;
};

__attribute__((noinline)) void consume(const QJAccelerometer::Sample* sample, void* context) {
    static_cast<Client*>(context)->sum += sample->acceleration.x;
}

// The hour as the event system delivers it, and the same samples as the notifier would hand them on.
struct Hour {
    std::vector<std::vector<HIDEventRef>> batches;
    std::vector<QJAccelerometer::Sample> samples;
    Hour() {
        std::vector<HIDEventRef> batch;
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const double x = 0.001 * double(i % 97), y = -0.002 * double(i % 13), z = -1.0;
            const uint64_t ticks = 1000000000ull + uint64_t(i) * 10000000ull;
            batch.push_back(HIDEventCreate(kHIDEventTypeAccelerometer, ticks, {x, y, z, 0}));
            QJAccelerometer::Sample sample;
            sample.timestamp = double(ticks) * 1e-9;
            sample.acceleration = {float(x), float(y), float(z)};
            samples.push_back(sample);
            if (batch.size() == kBatch) {
                batches.push_back(std::move(batch));
                batch.clear();
            }
        }
    }
};

Hour& hour() {
    static Hour* sHour = new Hour();
    return *sHour;
}

// The interface, the accelerometer and its four dispatchers over one simulated service.
struct ThroughHid {
    std::unique_ptr<QJAccelerometer> accelerometer;
    Client clients[kDispatchers];
    std::vector<std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>>> dispatchers;

    ThroughHid() {
        hour();
        pvsim::HID::reset();
        QJPlatformInfo::resetCachesForTesting(52); // a watch with an accelerometer
        pvsim::HID::ServiceDescription description;
        description.usagePage = 0xFF00;
        description.usage = 3;
        description.registryID = kRegistryID;
        pvsim::HID::addService(description);
        QJMotionCore::runSync([&] { accelerometer = std::make_unique<QJAccelerometer>(); });
        for (auto& client : clients) {
            dispatchers.push_back(
                std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(&consume, &client));
            accelerometer->addDispatcher(0, dispatchers.back().get(), kInterval);
        }
        QJMotionCore::runSync([] {}); // the service attached
    }
    void batch() {
        for (const auto& events : hour().batches)
            pvsim::HID::postEvents(kRegistryID, events);
        QJMotionCore::runSync([] {}); // after every delivery queued before it
        benchmark::DoNotOptimize(clients[0].sum);
    }
};

// The baseline: the same samples handed to four dispatchers directly.
struct Direct {
    Client clients[kDispatchers];
    std::vector<std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>>> dispatchers;
    Direct() {
        hour();
        for (auto& client : clients)
            dispatchers.push_back(
                std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(&consume, &client));
    }
    void batch() {
        QJMotionCore::runSync([&] {
            for (const auto& sample : hour().samples)
                for (auto& dispatcher : dispatchers)
                    dispatcher->dispatchData(0, &sample, sizeof sample);
        });
        benchmark::DoNotOptimize(clients[0].sum);
    }
};

// The same, delivered as the event system does: one turn of the motion run loop per second of samples.
struct DirectPerSecond {
    Client clients[kDispatchers];
    std::vector<std::unique_ptr<CallbackDispatcher<QJAccelerometer::Sample>>> dispatchers;
    DirectPerSecond() {
        hour();
        for (auto& client : clients)
            dispatchers.push_back(
                std::make_unique<CallbackDispatcher<QJAccelerometer::Sample>>(&consume, &client));
    }
    void batch() {
        const auto& samples = hour().samples;
        for (size_t first = 0; first < samples.size(); first += kBatch) {
            QJMotionCore::getRunLoop()->performBlock(kPVRunLoopDefaultMode, [this, first, &samples] {
                for (size_t i = first; i < first + kBatch && i < samples.size(); ++i)
                    for (auto& dispatcher : dispatchers)
                        dispatcher->dispatchData(0, &samples[i], sizeof samples[i]);
            });
        }
        QJMotionCore::runSync([] {});
        benchmark::DoNotOptimize(clients[0].sum);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz accelerometer events to 4 dispatchers through HID", "BM_HourThroughHid",
          "BM_HourToDispatchersDirectly"},
         {"the same beside the hand-off in one motion-loop turn per second", "BM_HourThroughHid",
          "BM_HourToDispatchersEachSecond"}},
        {BenchmarkBatchRegion<Direct>("BM_HourToDispatchersDirectly", kSamplesPerHour, 1),
         BenchmarkBatchRegion<DirectPerSecond>("BM_HourToDispatchersEachSecond", kSamplesPerHour, 1),
         BenchmarkBatchRegion<ThroughHid>("BM_HourThroughHid", kSamplesPerHour, 1)});
}
