// One hour of 100 Hz accelerometer samples of a steady 1 Hz gait through the scheduled-dwell controller's
// gait path (batch handling, sample checks, the magnitude, the periodicity tracker and the commands of
// the active state), beside a bare loop over the tracker's own arithmetic on the same magnitudes (add the
// samples, ask for the period once a batch). The ratio says what the controller adds to the tracker.
// Each figure runs in several repetitions; the ratio at the end is the median, wall and CPU time.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Positioning/GPS/ScheduledDwell/QJScheduledDwellController.h"
#include "Platform/NavMath/YQPeriodicityTracker.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr long kSamples = 360000; // one hour at 100 Hz
constexpr size_t kBatch = QJScheduledDwellController::kBatchSize;

const std::vector<QJAccelerometer::Sample>& samples() {
    static const std::vector<QJAccelerometer::Sample> s = [] {
        std::vector<QJAccelerometer::Sample> out(kSamples);
        for (long i = 0; i < kSamples; ++i) {
            const double t = double(i) * 0.01;
            out[size_t(i)].timestamp = 1000.0 + t;
            out[size_t(i)].acceleration.z =
                float(1.0 + 0.2 * std::sin(2 * M_PI * t) + 0.05 * std::sin(4 * M_PI * t));
        }
        return out;
    }();
    return s;
}

struct GaitPath {
    std::shared_ptr<QJDispatchSilo> silo = QJDispatchSilo::create("bench.scheduled.dwell");
    std::shared_ptr<QJIntersiloUniverse> universe = QJIntersiloUniverse::newIsolatedUniverse(silo);
    long commands = 0;

    long pass() {
        long sent = 0;
        silo->sync([&] {
            QJScheduledDwellController controller(universe, [&](const QJScheduledDwellCommand&) { ++sent; });
            controller.EnableScheduledDwell();
            QJMotionActivity walking;
            walking.type = QJMotionActivity::kTypeWalking;
            walking.confidence = QJMotionActivity::kConfidenceHigh;
            controller.HandleMotionStateNotification(0, QJMotionState_Type::kNotificationContext, walking);
            const auto& s = samples();
            for (size_t at = 0; at < s.size(); at += kBatch)
                controller.HandleAccelerometerNotification(s.data() + at, kBatch);
        });
        return sent;
    }
};

double barePass() {
    yqestimation::PeriodicityTracker tracker;
    tracker.Configure({});
    const auto& s = samples();
    double sum = 0;
    for (size_t at = 0; at < s.size(); at += kBatch) {
        for (size_t i = at; i < at + kBatch; ++i) {
            const double x = s[i].acceleration.x, y = s[i].acceleration.y, z = s[i].acceleration.z;
            tracker.AddSignalSample(std::sqrt(x * x + y * y + z * z) * 9.80665);
        }
        if (tracker.IsSignalPeriodic())
            sum += tracker.SignalFundamentalFrequency();
    }
    return sum;
}

void BM_ScheduledDwellGaitHour(benchmark::State& state) {
    auto& path = BenchmarkPath<GaitPath>();
    for (auto _ : state)
        benchmark::DoNotOptimize(path.pass());
    state.SetItemsProcessed(state.iterations() * kSamples);
}

void BM_PeriodicityTrackerHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(barePass());
    state.SetItemsProcessed(state.iterations() * kSamples);
}

BENCHMARK(BM_ScheduledDwellGaitHour)->UseRealTime();
BENCHMARK(BM_PeriodicityTrackerHour)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    samples();
    return BenchmarkMain(
        argc, argv,
        {{"scheduled-dwell gait path, one hour at 100 Hz", "BM_ScheduledDwellGaitHour",
          "BM_PeriodicityTrackerHour"}},
        {{"BM_ScheduledDwellGaitHour", 1, [] { benchmark::DoNotOptimize(BenchmarkPath<GaitPath>().pass()); }},
         {"BM_PeriodicityTrackerHour", 1, [] { benchmark::DoNotOptimize(barePass()); }}});
}
