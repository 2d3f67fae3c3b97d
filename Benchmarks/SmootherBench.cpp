// Smoothing a 2500-fix track with the RTS smoother beside the batch weighted least-squares solve of the
// same problem (its block-tridiagonal normal equations through LAPACK's banded Cholesky solver). Both
// give the same means; the ratio says what the recursion costs against the direct solve.
// Each figure runs in several repetitions; the ratio at the end is the median, wall and CPU time.
#include "Benchmarks/BenchmarkRatios.h"
#include "Platform/NavMath/EGLinearSmoother.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

constexpr long kTrackLength = 2500;

// One fix a second walking east at 3 m/s with 4 m position noise, the daemon's process noise.
const egret::LinearGaussianProblem& problem() {
    static const egret::LinearGaussianProblem p = [] {
        egret::LinearGaussianProblem out;
        std::mt19937 rng(2500);
        std::normal_distribution<double> noise(0.0, 4.0);
        for (int i = 0; i < 6; ++i)
            out.priorCovariance[std::size_t(i * 7)] = i < 3 ? 1e6 : 1e4;
        for (long k = 0; k < kTrackLength; ++k) {
            egret::Mat6 f{}, q{}, w{};
            for (int i = 0; i < 6; ++i)
                f[std::size_t(i * 7)] = 1.0;
            for (int i = 0; i < 3; ++i) {
                f[std::size_t(i * 6 + i + 3)] = 1.0;
                q[std::size_t(i * 6 + i)] = 0.1 / 3;
                q[std::size_t(i * 6 + i + 3)] = q[std::size_t((i + 3) * 6 + i)] = 0.05;
                q[std::size_t((i + 3) * 6 + i + 3)] = 0.1;
            }
            w[0] = w[7] = 1.0 / 16;
            w[14] = 1.0 / 100;
            w[21] = w[28] = 1.0 / 16;
            w[35] = 1.0 / 2500;
            out.transition.push_back(f);
            out.processNoise.push_back(q);
            out.information.push_back(w);
            out.measurement.push_back({3.0 * double(k) + noise(rng), noise(rng), noise(rng), 3.0, 0.0, 0.0});
        }
        return out;
    }();
    return p;
}

double rtsPass() {
    std::vector<egret::Vec6> means;
    std::vector<egret::Mat6> covariances;
    egret::rtsSmooth(problem(), means, covariances);
    return means.back()[0];
}

double batchPass() {
    std::vector<egret::Vec6> means;
    egret::batchLeastSquares(problem(), means);
    return means.back()[0];
}

void BM_RtsSmooth2500(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(rtsPass());
    state.SetItemsProcessed(state.iterations() * kTrackLength);
}

void BM_BatchLeastSquares2500(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(batchPass());
    state.SetItemsProcessed(state.iterations() * kTrackLength);
}

BENCHMARK(BM_RtsSmooth2500)->UseRealTime();
BENCHMARK(BM_BatchLeastSquares2500)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    problem();
    return BenchmarkMain(
        argc, argv, {{"RTS smoothing of a 2500-fix track", "BM_RtsSmooth2500", "BM_BatchLeastSquares2500"}},
        {{"BM_RtsSmooth2500", 1, [] { benchmark::DoNotOptimize(rtsPass()); }},
         {"BM_BatchLeastSquares2500", 1, [] { benchmark::DoNotOptimize(batchPass()); }}});
}
