// One hour of 100 Hz device motion (360000 samples, a wrist swinging and slowly turning) through the
// workout turn detector, beside a bare loop of the same filter sections over the same seven channels
// (the first filter on every sample, the second on every 11th output). The target is within 1.5x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorDMInput.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnDetector.h"
#include "Daemon/Motion/Workout/QJWorkoutPredictorTurnFilter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 100;

const std::vector<QJWorkoutPredictorDMInput>& hour() {
    static const auto samples = [] {
        std::vector<QJWorkoutPredictorDMInput> out(kSamplesPerHour);
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const double yaw = 0.0005 * double(i), swing = 0.4 * std::sin(double(i) * 0.06);
            // Yaw about the vertical, then a swing about the device x axis.
            const double cy = std::cos(yaw / 2), sy = std::sin(yaw / 2);
            const double cs = std::cos(swing / 2), ss = std::sin(swing / 2);
            out[i].attitude = {float(cy * ss), float(sy * ss), float(sy * cs), float(cy * cs)};
            out[i].timestamp = double(i) * 0.01;
        }
        return out;
    }();
    return samples;
}

// The seven channels the detector filters, as it computes them from the attitude.
std::array<float, 7> channelsOf(const QJWorkoutPredictorDMInput& s) {
    const float x = s.attitude.x, y = s.attitude.y, z = s.attitude.z, w = s.attitude.w;
    return {1 - 2 * (y * y + z * z), 2 * (x * y + w * z),    2 * (x * z + w * y),       2 * (y * z - w * x),
            -(2 * (x * z - w * y)),  -(2 * (y * z + w * x)), -(1 - 2 * (x * x + y * y))};
}

struct Detector {
    void batch() {
        QJWorkoutPredictorTurnDetector detector;
        QJWorkoutPredictorTurnDetector::Turn turn;
        long summaries = 0;
        for (const auto& s : hour())
            summaries += detector.update(s, turn) ? 1 : 0;
        benchmark::DoNotOptimize(summaries);
        benchmark::DoNotOptimize(turn);
    }
};

struct BareSections {
    void batch() {
        std::array<QJTurnFilter, 7> stage1{
            QJTurnFilter(QJTurnFilterCoefficients::setA()), QJTurnFilter(QJTurnFilterCoefficients::setA()),
            QJTurnFilter(QJTurnFilterCoefficients::setA()), QJTurnFilter(QJTurnFilterCoefficients::setA()),
            QJTurnFilter(QJTurnFilterCoefficients::setA()), QJTurnFilter(QJTurnFilterCoefficients::setA()),
            QJTurnFilter(QJTurnFilterCoefficients::setA())};
        std::array<QJTurnFilter, 7> stage2{
            QJTurnFilter(QJTurnFilterCoefficients::setB()), QJTurnFilter(QJTurnFilterCoefficients::setB()),
            QJTurnFilter(QJTurnFilterCoefficients::setB()), QJTurnFilter(QJTurnFilterCoefficients::setB()),
            QJTurnFilter(QJTurnFilterCoefficients::setB()), QJTurnFilter(QJTurnFilterCoefficients::setB()),
            QJTurnFilter(QJTurnFilterCoefficients::setB())};
        float sink = 0;
        int counter = 0;
        for (const auto& s : hour()) {
            const auto c = channelsOf(s);
            float out[7];
            for (int k = 0; k < 7; ++k)
                out[k] = stage1[k].filter(c[k]);
            if (++counter == 11) {
                counter = 0;
                for (int k = 0; k < 7; ++k)
                    sink += stage2[k].filter(out[k]);
            }
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz device motion through the turn detector", "BM_HourThroughTurnDetector",
          "BM_HourOfBareFilterSections"}},
        {BenchmarkBatchRegion<BareSections>("BM_HourOfBareFilterSections", kSamplesPerHour, 1),
         BenchmarkBatchRegion<Detector>("BM_HourThroughTurnDetector", kSamplesPerHour, 1)});
}
