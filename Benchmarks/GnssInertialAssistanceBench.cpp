// The inertial feeder's speed: one hour of 100 Hz accelerometer and gyroscope batches of 10 samples
// (72,000 batches) through the checks and the device command (assistance log off, a device command that
// takes the batch and runs nothing), beside a bare loop that copies the same samples into the output
// vector. Ratios are medians of several repetitions, wall and CPU time (target within 3x).
#include "Benchmarks/BenchmarkRatios.h"

#include "Daemon/Positioning/GPS/Assistance/QJGnssAssistanceInertial.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

constexpr int kBatches = 36000; // per sensor: one hour at 10 batches a second
constexpr int kSamples = 10;

const std::vector<GNSS::RawSensorSampleVector>& batches() {
    static const auto* all = [] {
        auto* v = new std::vector<GNSS::RawSensorSampleVector>;
        v->reserve(2 * kBatches);
        for (int b = 0; b < kBatches; ++b)
            for (uint8_t type : {QJGnssAssistanceInertial::kAccel, QJGnssAssistanceInertial::kGyro}) {
                GNSS::RawSensorSampleVector batch;
                for (int i = 0; i < kSamples; ++i) {
                    const double t = 1000.0 + b * 0.1 + i * 0.01;
                    batch.push_back({t, type, 0.01f * float(i), -0.02f * float(i), 1.0f});
                }
                v->push_back(std::move(batch));
            }
        return v;
    }();
    return *all;
}

void BM_InertialFeeder(benchmark::State& state) {
    const auto& input = batches();
    size_t taken = 0;
    for (auto _ : state) {
        QJGnssAssistanceInertial feeder([&taken](QJGnssDeviceCommand command) {
            taken += command != nullptr;
            return true;
        });
        feeder.setExpectedGyroInterval(0.01);
        for (const auto& batch : input)
            feeder.process(batch);
    }
    if (taken != size_t(state.iterations()) * input.size())
        state.SkipWithError("a batch was not handed on");
    state.SetItemsProcessed(state.iterations() * int64_t(input.size()));
}

void BM_BareCopy(benchmark::State& state) {
    const auto& input = batches();
    for (auto _ : state) {
        for (const auto& batch : input) {
            GNSS::RawSensorSampleVector out;
            out.reserve(batch.size());
            for (const auto& sample : batch)
                out.push_back(sample);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetItemsProcessed(state.iterations() * int64_t(input.size()));
}

BENCHMARK(BM_InertialFeeder)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_BareCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    char pattern[] = "/tmp/vantaged-inertial-bench-XXXXXX";
    if (!mkdtemp(pattern))
        return 1;
    setenv("VANTAGED_ROOT", pattern, 1);
    const int status = BenchmarkMain(
        argc, argv,
        {{"inertial feeder, one hour of 100 Hz batches (target within 3x)", "BM_InertialFeeder", "BM_BareCopy"}},
        {});
    std::filesystem::remove_all(pattern);
    return status;
}
