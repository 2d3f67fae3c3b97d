// One location filter update per fix, beside a plain four-state Kalman update written directly with the
// same matrices (the same transition, process noise, measurement variances and geodesy factors, four
// sequential scalar updates on a row-major 4x4), over the same synthetic Wi-Fi track with speeds. The
// filter adds its safeguards: the rollback copy, gates, floors, the altitude and the output record.
// Each figure runs in several repetitions; the ratios at the end are medians, wall and CPU time.
//
// Instructions per update: `kalman_filter_bench --instructions=N` runs N fixes through each path once,
// in the functions kalman_filter_region, dual_filter_region and plain_kalman_region, and exits; run it
// under callgrind with Benchmarks/kalman_filter_instructions.sh.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kTrackLength = 256;
constexpr double kDegrees = M_PI / 180;

// A walk through a city at 1 Hz: Wi-Fi fixes of 20 to 60 m with a speed and a course.
std::vector<QJDaemonLocation> makeTrack(int length) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0, 1);
    std::vector<QJDaemonLocation> track;
    double lat = 37.3349, lon = -122.009, vn = 1.2, ve = 0.8;
    for (int i = 0; i < length; ++i) {
        vn += 0.05 * noise(rng);
        ve += 0.05 * noise(rng);
        lat += vn / 111000;
        lon += ve / 88000;
        QJDaemonLocation fix;
        fix.type = kQJLocationTypeWifi;
        fix.confidence = 70;
        fix.timestamp = 700000000 + i;
        fix.coordinate.latitude = lat + 15 * noise(rng) / 111000;
        fix.coordinate.longitude = lon + 15 * noise(rng) / 88000;
        fix.horizontalAccuracy = 40 + 20 * std::tanh(noise(rng));
        fix.speed = std::hypot(vn, ve);
        fix.speedAccuracy = 0.8;
        fix.course = std::fmod(std::atan2(ve, vn) / kDegrees + 360, 360);
        track.push_back(fix);
    }
    return track;
}

const std::vector<QJDaemonLocation>& track() {
    static const std::vector<QJDaemonLocation> t = makeTrack(kTrackLength);
    return t;
}

// The textbook filter: state, covariance and the model's matrices, nothing else.
struct PlainKalman {
    double x[4] = {0, 0, 0, 0};
    double P[16] = {};
    double t = 0;
    double beta = 1.0 / 64;
    double q = 2.0 / 64 * 28 * 28;
    QJDistanceCalc geodesy;

    void seed(const QJDaemonLocation& in) {
        x[0] = in.coordinate.latitude * kDegrees;
        x[1] = in.coordinate.longitude * kDegrees;
        x[2] = in.speed * std::cos(in.course * kDegrees);
        x[3] = in.speed * std::sin(in.course * kDegrees);
        std::memset(P, 0, sizeof P);
        P[0] = P[5] = in.horizontalAccuracy * in.horizontalAccuracy / 2;
        P[10] = P[15] = in.speedAccuracy * in.speedAccuracy / 2;
        t = in.timestamp;
    }

    void scalar(int h, double R, double innovation, double dN, double dE) {
        double s = P[h * 4 + h] + R;
        double k[4], row[4];
        for (int i = 0; i < 4; ++i) {
            k[i] = P[i * 4 + h] / s;
            row[i] = P[h * 4 + i];
        }
        x[0] += k[0] * innovation / dN;
        x[1] += k[1] * innovation / dE;
        x[2] += k[2] * innovation;
        x[3] += k[3] * innovation;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                P[i * 4 + j] -= k[i] * row[j];
    }

    void update(const QJDaemonLocation& in) {
        double dN = 0, dE = 0;
        geodesy.calc_dNdE(x[0] / kDegrees, 0, dN, dE);
        double dT = in.timestamp - t;
        double phi = std::exp(-beta * dT);
        double T = (1 - phi) / beta;
        double e2 = std::exp(-2 * beta * dT);
        double q22 = q * (1 - e2) / (2 * beta);
        double q02 = q * (1 - phi) * (1 - phi) / (2 * beta * beta);
        double q00 = (q / (beta * beta)) * (dT - 2 * (1 - phi) / beta + (1 - e2) / (2 * beta));
        double M[16];
        for (int j = 0; j < 4; ++j) {
            M[j] = P[j] + T * P[8 + j];
            M[4 + j] = P[4 + j] + T * P[12 + j];
            M[8 + j] = phi * P[8 + j];
            M[12 + j] = phi * P[12 + j];
        }
        for (int i = 0; i < 4; ++i) {
            P[i * 4 + 0] = M[i * 4 + 0] + T * M[i * 4 + 2];
            P[i * 4 + 1] = M[i * 4 + 1] + T * M[i * 4 + 3];
            P[i * 4 + 2] = phi * M[i * 4 + 2];
            P[i * 4 + 3] = phi * M[i * 4 + 3];
        }
        P[0] += q00;
        P[5] += q00;
        P[10] += q22;
        P[15] += q22;
        P[2] += q02;
        P[8] += q02;
        P[7] += q02;
        P[13] += q02;
        x[0] += T * x[2] / dN;
        x[1] += T * x[3] / dE;
        x[2] *= phi;
        x[3] *= phi;
        t = in.timestamp;

        double R = in.horizontalAccuracy * in.horizontalAccuracy / 2;
        scalar(0, R, (in.coordinate.latitude * kDegrees - x[0]) * dN, dN, dE);
        scalar(1, R, (in.coordinate.longitude * kDegrees - x[1]) * dE, dN, dE);
        double Rv = in.speedAccuracy * in.speedAccuracy;
        double course = in.course * kDegrees;
        scalar(2, Rv, in.speed * std::cos(course) - x[2], dN, dE);
        scalar(3, Rv, in.speed * std::sin(course) - x[3], dN, dE);
    }
};

} // namespace

// One pass over the track from a fresh filter: the first fix seeds.
extern "C" __attribute__((noinline)) double kalman_filter_region(const QJDaemonLocation* fixes, long count) {
    QJKalmanFilter filter;
    QJDaemonLocation out;
    bool rejected = false;
    double sum = 0;
    for (long i = 0; i < count; ++i) {
        filter.update(fixes[i % kTrackLength], out, rejected, false);
        sum += out.coordinate.latitude;
        if ((i + 1) % kTrackLength == 0)
            filter.resetAll();
    }
    return sum;
}

extern "C" __attribute__((noinline)) double dual_filter_region(const QJDaemonLocation* fixes, long count) {
    QJDualModeKalmanFilter filter;
    QJDaemonLocation out;
    double sum = 0;
    for (long i = 0; i < count; ++i) {
        filter.update(fixes[i % kTrackLength], out);
        sum += out.coordinate.latitude;
        if ((i + 1) % kTrackLength == 0)
            filter.reset();
    }
    return sum;
}

extern "C" __attribute__((noinline)) double plain_kalman_region(const QJDaemonLocation* fixes, long count) {
    PlainKalman filter;
    double sum = 0;
    for (long i = 0; i < count; ++i) {
        const QJDaemonLocation& fix = fixes[i % kTrackLength];
        if (i % kTrackLength == 0)
            filter.seed(fix);
        else
            filter.update(fix);
        sum += filter.x[0];
    }
    return sum;
}

namespace {

void BM_PlainKalmanUpdate(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(plain_kalman_region(track().data(), kTrackLength));
    state.SetItemsProcessed(state.iterations() * kTrackLength);
}

void BM_KalmanFilterUpdate(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(kalman_filter_region(track().data(), kTrackLength));
    state.SetItemsProcessed(state.iterations() * kTrackLength);
}

void BM_DualModeFilterUpdate(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(dual_filter_region(track().data(), kTrackLength));
    state.SetItemsProcessed(state.iterations() * kTrackLength);
}

BENCHMARK(BM_PlainKalmanUpdate)->UseRealTime();
BENCHMARK(BM_KalmanFilterUpdate)->UseRealTime();
BENCHMARK(BM_DualModeFilterUpdate)->UseRealTime();

int runInstructionRegions(long count) {
    double a = kalman_filter_region(track().data(), count);
    double b = dual_filter_region(track().data(), count);
    double c = plain_kalman_region(track().data(), count);
    std::printf("fixes: %ld per path (%.3f %.3f %.3f)\n", count, a / count, b / count, c / count);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--instructions=", 15) == 0)
            return runInstructionRegions(std::strtol(argv[i] + 15, nullptr, 10));
    return BenchmarkMain(
        argc, argv,
        {{"filter update per fix", "BM_KalmanFilterUpdate", "BM_PlainKalmanUpdate"},
         {"dual-mode filter update per fix", "BM_DualModeFilterUpdate", "BM_PlainKalmanUpdate"}},
        {});
}
