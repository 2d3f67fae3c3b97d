// The motion calculator over one hour of 50 Hz accelerometer samples of a walking wrist (180000 samples,
// 703 windows: the static detection every 20th sample, and per window the normalisation, the tilts, both
// spectra, the features and the tiered classification), beside a bare loop that only gathers the same
// windows' magnitudes and tilts and runs the same two 256-point transforms on each. The ratio is what to
// compare between machines; the target is within 2x.
//
// Instructions per sample: Benchmarks/instructions.sh runs `motion_calc_bench --instructions`.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/Context/QJMotionCalc.h"
#include "Juniper/Math/QJFft.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 50;
constexpr double kPi = 3.14159265358979323846;

const std::vector<std::array<float, 3>>& hour() {
    static const auto samples = [] {
        std::vector<std::array<float, 3>> out;
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const double t = double(i) / 50;
            const double a = 0.3 * std::sin(2 * kPi * 1.9 * t) + 0.09 * std::sin(4 * kPi * 1.9 * t);
            const double tilt = (45 + 15 * std::sin(kPi * 1.9 * t)) * kPi / 180;
            out.push_back({0.0f, float((1 + a) * std::sin(tilt)), float(-(1 + a) * std::cos(tilt))});
        }
        return out;
    }();
    return samples;
}

struct Calculator {
    double clock = 0;
    void batch() {
        QJMotionCalc calc;
        for (const auto& s : hour()) {
            clock += 0.02;
            calc.accelerometerInput(s[0], s[1], s[2], clock, 700000000 + clock);
        }
        benchmark::DoNotOptimize(calc.type());
    }
};

struct BareTransforms {
    QJFft fft;
    void batch() {
        const auto& samples = hour();
        std::vector<float> magnitudes(256), tilts(256);
        float spectrum[QJFft::kBins];
        double sink = 0;
        for (size_t first = 0; first + 256 <= samples.size(); first += 256) {
            for (size_t i = 0; i < 256; ++i) {
                const auto& v = samples[first + i];
                magnitudes[i] = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
                tilts[i] =
                    float(std::atan2(std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1]), -double(v[2])) *
                          57.29577951308232);
            }
            for (const auto* values : {&magnitudes, &tilts}) {
                QJFft::magnitudeSpectrum(
                    fft, spectrum, QJFftSource{values, [](const void* p, std::size_t i) {
                                                   return (*static_cast<const std::vector<float>*>(p))[i];
                                               }});
                sink += spectrum[5];
            }
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 50 Hz samples through the motion calculator", "BM_HourThroughMotionCalc",
          "BM_HourOfBareWindowTransforms"}},
        {BenchmarkBatchRegion<BareTransforms>("BM_HourOfBareWindowTransforms", kSamplesPerHour, 1),
         BenchmarkBatchRegion<Calculator>("BM_HourThroughMotionCalc", kSamplesPerHour, 1)});
}
