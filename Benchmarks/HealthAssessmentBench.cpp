// One hour of 100 Hz accelerometer and gyroscope samples through the tremor and dyskinesia detectors
// (their windows, epoch steps, spectra, features, rings, table lookups and the tremor results matched into
// the dyskinesia epochs), beside a bare loop of the same transforms: per 1.28 s four Hamming-weighted
// 256-point spectra (QJFft) and their band sums, per 2.56 s three spectra of the 25 Hz averages and their
// band sum. The target is within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Juniper/Health/JXChoreaDetection.h"
#include "Juniper/Health/JXTremorDetection.h"
#include "Juniper/Math/QJFft.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace {

// Builds one synthetic hour of samples, shared read-only by two workloads, and times a batch() of
// each over it. ThroughDetectors replays the samples one by one through the tremor detector and
// the chorea detector, with a callback carrying tremor scores from the first into the second. Bare
// indexes the same array directly and computes only windowed spectra and band sums. Both
// constructors call hour() first, so the samples exist before batch() runs.
constexpr size_t kSamplesPerHour = 3600 * 100;
constexpr double kStart = 700000000.0;

struct Sample {
    double time;
    float ax, ay, az, gx;
};

// A wrist with a 5 Hz tremor over an irregular slower movement.
const std::vector<Sample>& hour() {
    static const std::vector<Sample> samples = [] {
        std::vector<Sample> out(kSamplesPerHour);
        for (size_t i = 0; i < out.size(); ++i) {
            const double t = kStart + double(i) * 0.01;
            const double tremor = std::sin(2 * std::numbers::pi * 5.0 * t);
            const double slow = 0.2 * std::sin(2 * std::numbers::pi * 1.3 * t) +
                                0.1 * std::sin(2 * std::numbers::pi * 2.7 * t);
            // Gravity sits on z as 1.0, the slow movement enters y with the opposite sign to x,
            // and the gyroscope carries the tremor alone.
            out[i] = {t, float(0.05 * tremor + slow), float(0.02 * tremor - slow), float(1.0 + 0.3 * slow),
                      float(tremor)};
        }
        return out;
    }();
    return samples;
}

// The callbacks receive this as their context, so the object must stay at one address while the
// detectors can still call back.
struct ThroughDetectors {
    JXTremorDetection tremor;
    JXChoreaDetection chorea;
    long results = 0;
    ThroughDetectors() {
        hour();
        JXChoreaDetection::tables();
        tremor.setResultCallback(
            [](const JXTremorDetection::TremorScore& s, void* context) {
                auto* self = static_cast<ThroughDetectors*>(context);
                self->chorea.feedTremor({s.time, s.score, s.displacement});
            },
            this);
        chorea.setResultCallback([](const JXChoreaDetection::ChoreaScore&,
                                    void* context) { ++static_cast<ThroughDetectors*>(context)->results; },
                                 this);
    }
    void batch() {
        // Each batch replays the same timestamps from kStart, so both detectors drop their state
        // before time jumps back an hour.
        tremor.reset();
        chorea.reset();
        for (const Sample& s : hour()) {
            // Tremor is fed before chorea, so a score raised by this sample reaches feedTremor
            // before chorea sees the sample itself.
            tremor.feedGyroSample({s.gx, 0, 0}, s.time);
            tremor.feedAccelSample({s.ax, s.ay, s.az}, s.time);
            chorea.feedAccelSample({s.ax, s.ay, s.az}, s.time);
        }
        benchmark::DoNotOptimize(results);
    }
};

struct Bare {
    QJFft fft;
    std::array<float, 256> hamming{};
    Bare() {
        hour();
        for (size_t n = 0; n < hamming.size(); ++n)
            hamming[n] = float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(n) / 255.0));
    }
    // Sums squared magnitudes over bins first to end - 1; end may be at most 128, the size of
    // amplitude.
    float spectrumSum(const std::array<float, 256>& values, int first, int end) {
        float amplitude[128];
        const QJFftSource source{&values, [](const void* data, std::size_t i) {
                                     return (*static_cast<const std::array<float, 256>*>(data))[i];
                                 }};
        QJFft::magnitudeSpectrum(fft, amplitude, source);
        float sum = 0;
        for (int k = first; k < end; ++k)
            sum += amplitude[k] * amplitude[k];
        return sum;
    }
    void batch() {
        const auto& samples = hour();
        std::array<float, 256> values{};
        float total = 0;
        // Windows overlap by half. The last one ends at 359936, so the final 64 samples go unused.
        for (size_t end = 256; end <= samples.size(); end += 128) {
            const size_t first = end - 256;
            for (int axis = 0; axis < 4; ++axis) {
                for (size_t n = 0; n < 256; ++n) {
                    const Sample& s = samples[first + n];
                    const float v = axis == 0 ? s.ax : axis == 1 ? s.ay : axis == 2 ? s.az : s.gx;
                    values[n] = v * hamming[n];
                }
                // Bins are 100/256 = 0.39 Hz wide, so 2 to 25 cover about 0.8 to 9.8 Hz and leave
                // out the constant gravity term.
                total += spectrumSum(values, 2, 26);
            }
            // The longer spectrum needs 1024 samples of history and runs on every second step:
            // first at end = 1024, then 1280.
            if (end % 256 != 0 || end < 1024)
                continue;
            for (int axis = 0; axis < 3; ++axis) {
                for (size_t n = 0; n < 256; ++n) {
                    float sum = 0;
                    for (size_t k = 0; k < 4; ++k) {
                        // Four neighbouring samples make one 25 Hz value; n = 255, k = 3 reads end
                        // - 1, the newest sample in the window.
                        const Sample& s = samples[end - 1024 + 4 * n + k];
                        sum += axis == 0 ? s.ax : axis == 1 ? s.ay : s.az;
                    }
                    values[n] = sum / 4.0f;
                }
                // These values are not Hamming-weighted. Bins are 25/256 = 0.098 Hz wide, so 3 to
                // 74 cover about 0.3 to 7.2 Hz.
                total += spectrumSum(values, 3, 75);
            }
        }
        // Keeps the compiler from discarding the transforms, whose sums are otherwise unread.
        benchmark::DoNotOptimize(total);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz samples through the tremor and dyskinesia detectors",
          "BM_HourThroughHealthDetectors", "BM_HourBareHealthTransforms"}},
        {BenchmarkBatchRegion<Bare>("BM_HourBareHealthTransforms", long(kSamplesPerHour), 1),
         BenchmarkBatchRegion<ThroughDetectors>("BM_HourThroughHealthDetectors", long(kSamplesPerHour), 1)});
}
