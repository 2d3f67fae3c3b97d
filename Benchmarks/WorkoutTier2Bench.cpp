// The tier-2 workout classifier over one hour of 100 Hz device motion of a walking wrist (360000 samples,
// 1405 windows: per sample the orientation flips and the extractor's 18 axis filters, per window the 97
// features and the tree ensemble over the shipped tables), beside a bare loop of the same arithmetic
// bulk: 18 second-order filters per sample written out, and per window the 26 transforms of 256 points
// the extractor makes (12 series, 7 differences, 7 autocorrelations), its 7 autocorrelations of 256 lags
// and 9 of 512 lags computed directly, and a flat walk of the same 450 trees. The ratio is what to compare
// between machines; the target is within 2x.
//
// Instructions per sample: `workout_tier2_bench --instructions` (Benchmarks/instructions.sh).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutPredictorTier2Classifier.h"
#include "Juniper/Math/QJFft.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 100;
constexpr double kPi = 3.14159265358979323846;

const std::vector<QJWorkoutPredictorDMInput>& hour() {
    static const auto samples = [] {
        std::vector<QJWorkoutPredictorDMInput> out;
        out.reserve(kSamplesPerHour);
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const double t = double(i) / 100;
            const double swing = 0.4 * std::sin(kPi * 1.9 * t);
            QJWorkoutPredictorDMInput in;
            in.attitude = JXOQuaternion{0.0f, float(std::sin(swing / 2)), 0.0f, float(std::cos(swing / 2))};
            const float bounce = float(0.2 * std::sin(2 * kPi * 1.9 * t));
            in.userAcceleration = JXVector<float, 3>(0.3f * bounce, 0.05f * bounce, bounce);
            in.rotationRate =
                JXVector<float, 3>(0.0f, float(0.4 * kPi * 1.9 * std::cos(kPi * 1.9 * t)), 0.01f);
            in.timestamp = 1000 + t;
            out.push_back(in);
        }
        return out;
    }();
    return samples;
}

struct Classifier {
    long windows = 0;
    void batch() {
        QJWorkoutPredictorTier2Classifier classifier({0, 1});
        QJWorkoutClassifier_Type::QJWorkoutClassifierResult result;
        for (const auto& s : hour())
            windows += classifier.update(s, result);
        benchmark::DoNotOptimize(result);
    }
};

struct BareLoop {
    QJFft fft;
    const QJWorkoutTier2Trees& trees = QJWorkoutTier2Trees::shipped();

    float walk(const float* inputs) const {
        double scores[6] = {};
        for (std::size_t t = 0; t < QJWorkoutTier2Trees::kTrees; ++t) {
            std::size_t n = 0;
            while (n < QJWorkoutTier2Trees::kNodes && trees.index[t][n] != QJWorkoutTier2Trees::kLeaf)
                n = trees.value[t][n] < double(inputs[trees.index[t][n]]) ? 2 * n + 2 : 2 * n + 1;
            scores[t % 6] += n < QJWorkoutTier2Trees::kNodes ? trees.value[t][n] : 0.0;
        }
        return float(scores[0] + scores[3]);
    }

    void batch() {
        static constexpr float b0 = 0.29289323f, b1 = 0.58578646f, b2 = 0.29289323f, a2 = 0.17157288f;
        std::array<float, 18> x1{}, x2{}, y1{}, y2{};
        std::array<std::vector<float>, 18> windows;
        for (auto& w : windows)
            w.assign(256, 0.0f);
        std::vector<float> raw(512 * 9, 0.0f), lags(512);
        JXQueue<float, 256> series;
        float spectrum[QJFft::kBins];
        float inputs[QJWorkoutTier2Trees::kInputs] = {};
        double sink = 0;
        long count = 0, kept = 0;
        for (const auto& s : hour()) {
            const float in[6] = {s.userAcceleration[0], s.userAcceleration[1], s.userAcceleration[2],
                                 s.rotationRate[0],     s.rotationRate[1],     s.rotationRate[2]};
            for (std::size_t k = 0; k < 18; ++k) {
                const float x = in[k % 6];
                const float y = b0 * x + b1 * x1[k] + b2 * x2[k] - a2 * y2[k];
                x2[k] = x1[k];
                x1[k] = x;
                y2[k] = y1[k];
                y1[k] = y;
                if (count % 2)
                    windows[k][std::size_t(kept % 256)] = y;
            }
            raw[std::size_t(count % 512)] = in[0];
            kept += count % 2;
            ++count;
            if (count < 512 || count % 256)
                continue;
            for (int f = 0; f < 26; ++f) {
                series.clear();
                for (float v : windows[std::size_t(f % 18)])
                    series.push(v);
                QJFft::magnitudeSpectrum(fft, spectrum, series);
                sink += spectrum[7];
            }
            for (int a = 0; a < 16; ++a) {
                const std::size_t n = a < 7 ? 256 : 512;
                const float* v = a < 7 ? windows[std::size_t(a)].data() : raw.data();
                for (std::size_t k = 0; k < n; ++k) {
                    float sum = 0;
                    for (std::size_t p = 0; p + k < n; ++p)
                        sum += v[p] * v[p + k];
                    lags[k] = sum;
                }
                sink += lags[50];
            }
            inputs[0] = spectrum[7];
            sink += walk(inputs);
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    // An iteration is an hour of samples, seconds long (five times that with every core busy): one
    // repetition a run.
    if (const int status = BenchmarkDriveConditions(argc, argv, {2, 1}); status >= 0)
        return status;
    return BenchmarkMain(argc, argv,
                         {{"an hour of 100 Hz device motion through the tier-2 classifier",
                           "BM_HourThroughTier2", "BM_HourOfBareTier2Loop"}},
                         {BenchmarkBatchRegion<BareLoop>("BM_HourOfBareTier2Loop", kSamplesPerHour, 1),
                          BenchmarkBatchRegion<Classifier>("BM_HourThroughTier2", kSamplesPerHour, 1)});
}
