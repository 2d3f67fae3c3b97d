// The robust slope estimator's statistics at its cap (36 bins of 30 samples: 567,000 slopes), beside a
// bare loop over a flat array of the same samples that forms the same pairwise slopes and takes the same
// three medians (slope, residual centre, absolute deviation) with nth_element. Both give the same
// medians (checked before timing). The ratio is what to compare between machines; the target is within
// 1.5x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Juniper/Math/JXStatistics.h"
#include "Shared/Motion/SensorCalibration/QJRobustSlopeEstimator.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr long kSlopes = 567000;

const std::vector<QJPressure::Sample>& samples() {
    static const auto out = [] {
        std::vector<QJPressure::Sample> v;
        std::mt19937 random(17);
        std::uniform_real_distribution<float> within(0.0f, 0.999f);
        std::normal_distribution<float> noise(0.0f, 0.003f);
        for (int bin = 20; bin <= 55; ++bin)
            for (int i = 0; i < 30; ++i) {
                const float t = float(bin) + within(random);
                v.push_back({0, 100.0f + 0.002f * t + noise(random), t});
            }
        return v;
    }();
    return out;
}

struct Bare {
    float slope = 0, deviation = 0;
    void batch() {
        const auto& s = samples();
        const size_t n = s.size();
        std::vector<float> slopes;
        slopes.reserve(kSlopes);
        for (size_t a = 0; a < n; ++a) {
            const size_t binEnd = (a / 30 + 1) * 30; // samples are grouped by bin, 30 each
            for (size_t b = binEnd; b < n; ++b)
                slopes.push_back((s[b].pressure - s[a].pressure) / (s[b].temperature - s[a].temperature));
        }
        slope = getMedianInPlace(slopes.data(), slopes.data() + slopes.size());
        std::vector<float> residuals(n), scratch(n);
        for (size_t i = 0; i < n; ++i)
            scratch[i] = residuals[i] = s[i].pressure - slope * s[i].temperature;
        const float centre = getMedianInPlace(scratch.data(), scratch.data() + n);
        for (float& r : residuals)
            r = std::fabs(r - centre);
        deviation = getMedianInPlace(residuals.data(), residuals.data() + n);
        benchmark::DoNotOptimize(&deviation);
    }
};

struct Estimator {
    QJRobustSlopeEstimator estimator{20, 55, 1};
    QJPressureStats stats;
    Estimator() {
        for (const auto& s : samples())
            estimator.insertPoint(&s);
    }
    void batch() {
        stats = estimator.computeStats(3);
        benchmark::DoNotOptimize(&stats);
    }
};

void checkSameMedians() {
    Bare bare;
    bare.batch();
    Estimator estimator;
    estimator.batch();
    const float slopes[2] = {bare.slope, estimator.stats.slope};
    const float deviations[2] = {bare.deviation, estimator.stats.medianAbsoluteDeviation};
    std::fprintf(stderr, "slope %.9g / %.9g, median absolute deviation %.9g / %.9g\n", double(slopes[0]),
                 double(slopes[1]), double(deviations[0]), double(deviations[1]));
    if (slopes[0] != slopes[1] || deviations[0] != deviations[1])
        std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    checkSameMedians();
    return BenchmarkMain(argc, argv,
                         {{"robust slope statistics at the cap (1,080 samples)", "BM_RobustSlopeComputeStats",
                           "BM_BarePairwiseMedians"}},
                         {BenchmarkBatchRegion<Bare>("BM_BarePairwiseMedians", kSlopes, 1),
                          BenchmarkBatchRegion<Estimator>("BM_RobustSlopeComputeStats", kSlopes, 1)});
}
