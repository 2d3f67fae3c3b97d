// One hour of 25 Hz barometer samples (90000) through the pressure-rate filter, beside a bare loop that
// keeps the newest 128 values in a plain ring and computes the same weighted window mean (the weights by
// the same polynomial) every 25 samples. The ratio is what to compare between machines; the target is
// within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Elevation/QJPressureRateFilter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 25;

const std::vector<float>& hour() {
    static const auto samples = [] {
        std::vector<float> out;
        for (long i = 0; i < kSamplesPerHour; ++i)
            out.push_back(1013.25f + 0.05f * std::sin(float(i) * 0.01f) + 0.002f * float(i % 7));
        return out;
    }();
    return samples;
}

struct Filter {
    uint64_t clock = 1000000;
    void batch() {
        QJPressureRateFilter filter(1.0f);
        float sink = 0;
        for (float v : hour()) {
            clock += 40000;
            filter.update({v, clock});
            sink += filter.outputValue();
        }
        benchmark::DoNotOptimize(sink);
    }
};

struct BareWindow {
    void batch() {
        constexpr float c[6] = {-0.0305972639f, 0.157100990f,  0.0183854830f,
                                -0.867855847f,  0.0405281633f, 1.99051690f};
        std::array<float, 128> ring{};
        size_t head = 0;
        float sink = 0, output = 0;
        long n = 0;
        for (float v : hour()) {
            ring[head] = v;
            head = (head + 1) % ring.size();
            if (++n >= 128 && n % 25 == 0) {
                float sum = 0, weights = 0;
                for (int i = 0; i < 64; ++i) {
                    const float x = float(63 - i) / 25.0f;
                    float w = c[0];
                    for (int k = 1; k < 6; ++k)
                        w = w * x + c[k];
                    sum += w * (ring[(head + size_t(i)) % 128] + ring[(head + 127 - size_t(i)) % 128]);
                    weights += w;
                }
                output = sum / (2.0f * weights);
            }
            sink += output;
        }
        benchmark::DoNotOptimize(sink);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 25 Hz pressure through the pressure-rate filter", "BM_HourThroughPressureRateFilter",
          "BM_HourOfBareWindowMeans"}},
        {BenchmarkBatchRegion<BareWindow>("BM_HourOfBareWindowMeans", kSamplesPerHour, 1),
         BenchmarkBatchRegion<Filter>("BM_HourThroughPressureRateFilter", kSamplesPerHour, 1)});
}
