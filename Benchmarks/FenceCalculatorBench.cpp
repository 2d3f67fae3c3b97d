// The Wi-Fi region logic for 20 fine regions of 400 stored access points each (calculators, scores, the
// group selection, the output lists), beside the bare loop over the same local distances and normal-table
// lookups the scores take. Each figure is the median of the repetitions, wall and CPU time per calculation;
// the goal is a ratio within 3.
#include "Daemon/Core/Fence/QJFenceMonitorWifiLogic.h"
#include "Daemon/Core/Fence/Tests/QJFenceTestAccessPoints.h"

#include "BenchmarkRatios.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

constexpr int kRegions = 20;
constexpr int kAccessPointsPerRegion = 400;

struct Setup {
    QJFenceTestAccessPoints store;
    std::map<QJFenceManager_Type::Fence, bool> fences;
    QJDaemonLocation location;
    // What the scores evaluate: per region, its tiles' centres and, per score, the access points it covers.
    struct Work {
        std::vector<std::pair<double, double>> tiles;
        std::vector<std::pair<double, double>> accessPoints;
        std::vector<uint32_t> scoreCounts;
    };
    std::vector<Work> work;

    Setup() {
        for (int r = 0; r < kRegions; ++r) {
            const double lat = 46.5 + r * 0.005, lon = 6.6;
            store.around(r + 1, lat, lon, kAccessPointsPerRegion, 140);
            QJFenceManager_Type::Fence fence("com.example.bench", "f" + std::to_string(r), "", lat, lon, 150,
                                             10, r + 1);
            fences.emplace(fence, r % 2 == 0);
            QJWifiFenceCalculator calculator(0, -1);
            calculator.calculate(store, fence, r % 2 != 0, false);
            Work w;
            for (const auto& t : calculator.fTiles)
                w.tiles.emplace_back(t.centerLatitude, t.centerLongitude);
            for (const auto& ap : calculator.fChosenVUv)
                w.accessPoints.emplace_back(ap.latitude(), ap.longitude());
            for (const auto& s : calculator.fChosenVUvScores)
                w.scoreCounts.push_back(s.numOfVuv);
            work.push_back(std::move(w));
        }
        location.coordinate = {46.5, 6.6};
        location.horizontalAccuracy = 20;
    }
};

Setup& setup() {
    static Setup* s = new Setup();
    return *s;
}

void BM_CalculateVUvForFences(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        std::vector<QJWifiService_Type::AccessPoint> entry, exit;
        bool continuous = false;
        QJFenceMonitorWifiLogic::calculateVUvForFences(s.store, s.fences, std::nullopt, s.location, entry,
                                                       exit, {}, 180, continuous, {});
        benchmark::DoNotOptimize(entry.data());
        benchmark::DoNotOptimize(exit.data());
    }
}
BENCHMARK(BM_CalculateVUvForFences)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareDistanceAndTableLoop(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        double sum = 0;
        for (const auto& w : s.work)
            for (uint32_t count : w.scoreCounts)
                for (const auto& [tlat, tlon] : w.tiles) {
                    double miss = 1;
                    for (uint32_t i = 0; i < count && i < w.accessPoints.size(); ++i) {
                        const double d = QJWifiFenceCalculator::localDistance(
                            tlat, tlon, w.accessPoints[i].first, w.accessPoints[i].second);
                        miss *= 1 - QJStandardNormalDistribution(d / 25.0);
                    }
                    sum += miss;
                }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_BareDistanceAndTableLoop)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(argc, argv,
                         {{"calculateVUvForFences, 20 fine regions of 400 access points",
                           "BM_CalculateVUvForFences", "BM_BareDistanceAndTableLoop"}},
                         {});
}
