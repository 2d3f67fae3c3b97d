// One hour of 1 Hz GNSS epochs (a walk with 3 m noise) through the two GPS odometry engines, each beside
// its bare core over the same data: the smoother odometry beside the batch smoother run over the same
// 60-sample windows, and the subsampler (window 5) beside a loop of the same fixed-size SVDs of the
// windows' earth-centred points. Each figure runs in several repetitions; the ratio at the end is the
// median, wall and CPU time.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySmoother.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySubsampler.h"
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"
#include "Platform/NavMath/YQGeodesy.h"
#include "Platform/NavMath/YQMatrix.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Builds one synthetic walk and feeds it to four passes, two through the odometry engines and two
// through their numerical cores. Each pass starts with a fresh engine or fresh work matrices and
// returns a number derived from its work, which the benchmark wrappers hand to DoNotOptimize so
// that the computation is kept. track() holds the shared input; main() calls it first so that
// generating it falls outside the timings. The passes serve both as registered benchmarks and as
// the regions given to BenchmarkMain under the same names.
constexpr long kEpochs = 3600;
// An approximate length of one degree of latitude. A degree of longitude is shorter by the cosine
// of the latitude, about 0.69 at 46 degrees, hence the factor in track().
constexpr double kMetresPerDegree = 111000.0;

const std::vector<egret::stGPSsa>& track() {
    static const std::vector<egret::stGPSsa> t = [] {
        std::vector<egret::stGPSsa> out;
        // The fixed seed gives the same noise sequence on each call of the program with the same
        // standard library, so repeated runs process equal data.
        std::mt19937 rng(3600);
        std::normal_distribution<double> noise(0.0, 3.0);
        for (long k = 0; k < kEpochs; ++k) {
            egret::stGPSsa s;
            s.time = 700000000.0 + double(k);
            // The walk heads north at 1.4 m per epoch: at k = 60 the noise-free position is 84 m
            // from the start, about 0.00076 degrees. Latitude, longitude and altitude each draw
            // their own noise, so consecutive fixes scatter around the line.
            s.latitude = 46.0 + (1.4 * double(k) + noise(rng)) / kMetresPerDegree;
            s.longitude = 7.0 + noise(rng) / (kMetresPerDegree * 0.69);
            s.altitude = 400 + noise(rng);
            s.horizontalAccuracy = 5;
            s.verticalAccuracy = 8;
            s.speed = 1.4;
            s.course = 0;
            s.speedAccuracy = 0.5;
            s.reserved240 = 10;
            out.push_back(s);
        }
        return out;
    }();
    return t;
}

double smootherOdometryPass() {
    QJGpsOdometrySmoother smoother;
    smoother.configure();
    for (const egret::stGPSsa& s : track())
        smoother.update(s);
    return smoother.totalDistance();
}

// Runs the batch smoother once per epoch from the second one on, 3599 times, over the window that
// ends at that epoch. The result vectors live outside the loop, so their storage can be reused
// between runs.
double bareSmootherPass() {
    egret::BatchedGNSSDataSmoother smoother;
    smoother.Configure(egret::BatchedGNSSDataSmootherConfig());
    std::vector<double> unused, tow;
    std::vector<int> weeks, flags;
    std::vector<egret::BatchedGNSSDataSmoother::State> states;
    std::vector<egret::BatchedGNSSDataSmoother::Covariance> covariances;
    const auto& t = track();
    double sum = 0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        // The window grows until it holds 60 epochs and then slides: k = 1 covers epochs 0 to 1, k
        // = 59 covers 0 to 59, and k = 100 covers 41 to 100. Comparing before subtracting keeps
        // the unsigned difference from wrapping below zero.
        const std::size_t first = k + 1 > 60 ? k + 1 - 60 : 0;
        int health = 0;
        std::size_t accepted = 0;
        smoother.Run(t.data() + first, k + 1 - first, health, unused, tow, weeks, states, covariances,
                     accepted, flags);
        // A run may yield no states, and back() on an empty vector is undefined, so such a run
        // adds zero.
        sum += states.empty() ? 0 : states.back()[0];
    }
    return sum;
}

double subsamplerPass() {
    QJGpsOdometrySubsampler subsampler(5);
    for (const egret::stGPSsa& s : track())
        subsampler.update(s.latitude, s.longitude, s.altitude, s.horizontalAccuracy, s.verticalAccuracy,
                          s.time);
    return subsampler.odometer();
}

// Decomposes consecutive windows of five epochs that do not overlap, 720 for the 3600 epochs. A
// last window with fewer than five would be left out by the loop condition.
double bareSvdPass() {
    yqmatrix::YQMatrix<15, 4> window, copy, s;
    yqmatrix::YQMatrix<15, 15> u;
    yqmatrix::YQMatrix<4, 4> v;
    yqmatrix::YQMatrix<2033, 1> work{2033, 1};
    const auto& t = track();
    double sum = 0;
    for (std::size_t w = 0; w + 5 <= t.size(); w += 5) {
        window.Zeros(5, 4);
        for (int i = 0; i < 5; ++i) {
            const egret::stGPSsa& p = t[w + std::size_t(i)];
            // The angles are converted from degrees to radians for LLAToECEF; the altitude stays
            // in metres.
            const double lla[3] = {p.latitude * M_PI / 180, p.longitude * M_PI / 180, p.altitude};
            double ecef[3];
            yqnavigation::LLAToECEF(lla, ecef);
            for (int j = 0; j < 3; ++j)
                window(i, j) = ecef[j];
            // The fourth column is the time since the window's first epoch in milliseconds, here
            // 0, 1000, 2000, 3000 and 4000. Subtracting first keeps the entries small beside
            // absolute times of about 700000000 s.
            window(i, 3) = (p.time - t[w].time) * 1000;
        }
        yqmatrix::Svd(window, copy, work, u, s, v);
        sum += v(0, 0);
    }
    return sum;
}

void BM_SmootherOdometryHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(smootherOdometryPass());
    state.SetItemsProcessed(state.iterations() * kEpochs);
}
void BM_BareSmootherHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bareSmootherPass());
    state.SetItemsProcessed(state.iterations() * kEpochs);
}
void BM_SubsamplerHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(subsamplerPass());
    state.SetItemsProcessed(state.iterations() * kEpochs);
}
void BM_BareSvdHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(bareSvdPass());
    // Items are counted in epochs here too, not in decompositions, so that the rate can be read
    // against BM_SubsamplerHour.
    state.SetItemsProcessed(state.iterations() * kEpochs);
}

BENCHMARK(BM_SmootherOdometryHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSmootherHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubsamplerHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSvdHour)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    // Fills the static track now; otherwise the first pass to run would also be charged for
    // generating it.
    track();
    return BenchmarkMain(
        argc, argv,
        {{"smoother odometry, one hour at 1 Hz (target 1.5x)", "BM_SmootherOdometryHour",
          "BM_BareSmootherHour"},
         {"subsampler, one hour at 1 Hz (target 2x)", "BM_SubsamplerHour", "BM_BareSvdHour"}},
        {{"BM_SmootherOdometryHour", 1, [] { benchmark::DoNotOptimize(smootherOdometryPass()); }},
         {"BM_BareSmootherHour", 1, [] { benchmark::DoNotOptimize(bareSmootherPass()); }},
         {"BM_SubsamplerHour", 1, [] { benchmark::DoNotOptimize(subsamplerPass()); }},
         {"BM_BareSvdHour", 1, [] { benchmark::DoNotOptimize(bareSvdPass()); }}});
}
