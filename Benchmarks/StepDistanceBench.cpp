// A day of 2.56 s step epochs through the step-distance estimator and fusion (outside a session on the
// watch: each epoch settles at once) beside a bare loop of the same per-epoch arithmetic (steps and active
// time since the last epoch, K-scaled distance, pace and its band, totals) with the K value fixed.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"
#include "Daemon/Shared/StepCount/QJStepDistanceFusion.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

constexpr int kEpochs = 33750; // 86400 s / 2.56 s

QJStepCountEntry rawAt(int i) {
    QJStepCountEntry e;
    e.timestamp = e.startTime = 700000000.0 + i * 2.56;
    e.count = uint32_t(1000 + 4 * i);
    e.rawDistance = 0.7;
    e.currentPace = 0.6 + 0.01 * (i % 7);
    e.activeTime = i * 2.56;
    e.currentCadence = 1.6;
    return e;
}

struct Bare {
    double total = 0;
    void run() {
        uint32_t lastCount = 0;
        double lastActive = 0;
        for (int i = 0; i < kEpochs; ++i) {
            const QJStepCountEntry e = rawAt(i);
            const uint32_t n = e.count >= lastCount ? e.count - lastCount : 0;
            const double elapsed = std::max(e.activeTime - lastActive, 0.0);
            const double raw = e.rawDistance * n;
            const double k = 1.02;
            const double pace = e.currentPace / k;
            const double mph = (1 / pace) * 2.2369399070739746;
            const double s = mph <= 4 ? 0.08 : mph >= 5 ? 0.21 : 0.08 + (mph - 4) * 0.13;
            total += k * raw + pace / (1 + s) + pace / (1 - s) + (elapsed > 0 ? n / elapsed : 0);
            lastCount = e.count;
            lastActive = e.activeTime;
        }
        benchmark::DoNotOptimize(total);
    }
};

struct Fused {
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    JXPedometerTableRawSpeedToKValue kTable{true};
    JXPedometerTableStepCadenceToStrideLength cadenceTable{true};
    double total = 0;
    void run() {
        QJPedestrianOdometerInput odometer("Bench", universe, false, 5, 5, 30, [](int32_t, bool) {});
        QJStepDistanceEstimator estimator(&kTable, &cadenceTable);
        QJStepDistanceFusion fusion(&odometer, true);
        for (int i = 0; i < kEpochs; ++i) {
            for (const QJStepCountEntry& f :
                 fusion.feedStepCountEntry(estimator.updateEntryDistanceAndPace(rawAt(i))))
                total += f.distance;
        }
        benchmark::DoNotOptimize(total);
    }
};

void BM_BareStepEpochArithmetic(benchmark::State& state) {
    Bare bare;
    for (auto _ : state)
        bare.run();
    state.SetItemsProcessed(state.iterations() * kEpochs);
}
void BM_StepEstimatorAndFusion(benchmark::State& state) {
    Fused fused;
    for (auto _ : state)
        fused.run();
    state.SetItemsProcessed(state.iterations() * kEpochs);
}

BENCHMARK(BM_BareStepEpochArithmetic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepEstimatorAndFusion)->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Path> BenchmarkRegion region(const char* name) {
    static Path* path = new Path;
    return {name, kEpochs, [] { path->run(); }};
}

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"a day of step epochs through estimator and fusion (target within 3x)", "BM_StepEstimatorAndFusion",
          "BM_BareStepEpochArithmetic"}},
        {region<Bare>("BM_BareStepEpochArithmetic"), region<Fused>("BM_StepEstimatorAndFusion")}, 1);
}
