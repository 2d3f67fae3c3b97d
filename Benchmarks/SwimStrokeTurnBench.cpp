// The swim stroke counter and turn detector over one hour of 100 Hz fused samples of a 1.5 s stroke cycle
// (360000 samples), beside a bare loop over the same per-sample arithmetic: the attitude's rotation
// columns, a 3 x 3 projection of the delayed direction and the four biquad sections of the heading path.
// The ratio is what to compare between machines; the target is within 2x.
//
// Instructions per sample: Benchmarks/instructions.sh runs `swim_stroke_turn_bench --instructions`.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"
#include "Daemon/Motion/Swimming/QJSwimStrokeCounter.h"
#include "Daemon/Motion/Swimming/QJSwimTurnDetector.h"
#include "Daemon/Motion/Swimming/Tests/QJSwimAlgTestDoubles.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 100;
constexpr double kPi = 3.14159265358979323846;

const std::vector<QJSwimFusionInput>& hour() {
    static const auto samples = [] {
        std::vector<QJSwimFusionInput> out(kSamplesPerHour);
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const double t = double(i) / 100;
            // The arm circling once per 1.5 s about a slightly tilted axis; a wall turn every 25 s.
            const double stroke = 2 * kPi * t / 1.5;
            const double heading = kPi * std::floor(t / 25.0);
            const double c = std::cos(stroke / 2), s = std::sin(stroke / 2);
            const double hc = std::cos(heading / 2), hs = std::sin(heading / 2);
            QJSwimFusionInput& f = out[std::size_t(i)];
            f.timestamp = 1000 + t;
            f.wallTime = 800000000 + t;
            // The heading turn composed with the stroke rotation about (0.1, 0, 1).
            const double ax = 0.0995, az = 0.995;
            const double qx = ax * s, qz = az * s, qw = c;
            f.attitude = {float(hc * qx), float(hs * qx), float(hc * qz + hs * qw), float(hc * qw - hs * qz)};
        }
        return out;
    }();
    return samples;
}

struct CounterAndDetector {
    void batch() {
        QJSwimStrokeCounter counter;
        QJSwimTurnDetector detector;
        swimtest::StoreDouble store;
        int events = 0;
        const auto& samples = hour();
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const QJSwimFusionInput& s = samples[std::size_t(i)];
            events += counter.feed(s, s.wallTime, s.timestamp, 0.1f, 0.1f) ? 1 : 0;
            double turnTime = s.timestamp;
            events += detector.detectTurn(s, store, turnTime, s.timestamp) ? 1 : 0;
        }
        benchmark::DoNotOptimize(events);
    }
};

// The per-sample arithmetic alone: rotation columns, a projection, four biquad sections.
struct BareArithmetic {
    void batch() {
        std::array<std::array<float, 3>, 300> ring{};
        float projection[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        float w[4][2] = {};
        const double a1[4] = {-1.57523997778812, -1.76882785992375, -1.88660958262015, -1.9492159580272};
        const double a2[4] = {0.626334259159124, 0.826201332947637, 0.890339736282816, 0.953069895329187};
        float sink = 0;
        const auto& samples = hour();
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const auto& q = samples[std::size_t(i)].attitude;
            const float x = q[0], y = q[1], z = q[2], ww = q[3];
            const std::array<float, 3> first{2 * ww * ww + 2 * x * x - 1, 2 * (x * y + ww * z),
                                             2 * (x * z - ww * y)};
            const std::array<float, 3>& delayed = ring[std::size_t(i % 300)];
            float p[3];
            for (int r = 0; r < 3; ++r)
                p[r] = projection[r][0] * delayed[0] + projection[r][1] * delayed[1] +
                       projection[r][2] * delayed[2];
            ring[std::size_t(i % 300)] = first;
            const float u = (first[0] + 2 * (x * y - ww * z) + 2 * (x * z + ww * y)) / 1.7320508f;
            float v = u;
            for (int k = 0; k < 4; ++k) {
                const float w0 = float(double(v) - a1[k] * w[k][0] - a2[k] * w[k][1]);
                v = w0 + 2 * w[k][0] + w[k][1];
                w[k][1] = w[k][0];
                w[k][0] = w0;
            }
            sink += p[0] + p[1] + v * 1e-9f;
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz fused samples through the swim stroke counter and turn detector",
          "BM_HourThroughSwimStrokeCounterAndTurnDetector", "BM_HourOfBareSwimStrokeArithmetic"}},
        {BenchmarkBatchRegion<BareArithmetic>("BM_HourOfBareSwimStrokeArithmetic", kSamplesPerHour, 1),
         BenchmarkBatchRegion<CounterAndDetector>("BM_HourThroughSwimStrokeCounterAndTurnDetector",
                                                  kSamplesPerHour, 1)});
}
