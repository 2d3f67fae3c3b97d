// One hour of still samples through the gyro bias estimator: 50 Hz gyro, 40 Hz magnetometer and a
// temperature a second, with one client. Beside it a bare loop of the same arithmetic: the three
// first-order filters, the 30- and 60-sample windows with running sums, the magnetometer's windowed
// variance and drift, and the 256-sample table window whose variances are recomputed per accepted sample.
// The ratio is what to compare between machines; the target is within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/SensorCalibration/QJGyroBiasEstimator.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr long kGyroPerHour = 3600 * 50;

struct Input {
    std::vector<QJMotionTypeRotationRate> gyro;
    std::vector<QJMotionTypeMagneticField> magnetometer;
};

// Built on the first call and then shared, so both sides of the comparison read identical samples.
const Input& hour() {
    static const Input input = [] {
        Input in;
        for (long i = 0; i < kGyroPerHour; ++i) {
            // Jitter that steps from -0.03 to 0.03 over seven samples and averages to zero, so the
            // rates stay close to a constant offset on each axis.
            const float n = 0.01f * float(i % 7) - 0.03f;
            in.gyro.push_back({0.5f + n, -0.2f - n, 0.1f + n});
        }
        for (long i = 0; i < 3600 * 40; ++i) {
            const float n = 0.05f * float(i % 5);
            in.magnetometer.push_back({20.0f + n, -5.0f, -40.0f - n});
        }
        return in;
    }();
    return input;
}

struct Estimator {
    long heard = 0;
    void batch() {
        QJGyroBiasEstimator::Environment environment;
        environment.now = [] { return 0.0; };
        // Declared before the estimator, whose insert callback refers to it, so that it is
        // destroyed after the estimator.
        long inserts = 0;
        environment.insert = [&inserts](const QJGyroBiasEstimator::Insert&) { ++inserts; };
        QJGyroBiasEstimator estimator(std::move(environment));
        estimator.addClient(this, false, [this](const QJMotionTypeGyroBiasAndVariance&) { ++heard; });
        const Input& in = hour();
        size_t m = 0;
        for (long i = 0; i < kGyroPerHour; ++i) {
            // Once every 50 gyro samples is once a second. The temperature creeps up by about 0.18
            // in total over the hour.
            if (i % 50 == 0)
                estimator.feedGyroTemperature(30.0f + float(i) * 1e-6f, double(i) * 0.02);
            // Four magnetometer samples for every five gyro samples.
            while (m < in.magnetometer.size() && m * 5 < size_t(i + 1) * 4)
                estimator.feedMagnetometer(in.magnetometer[m++]);
            estimator.feedGyro(in.gyro[size_t(i)], double(i) * 0.02);
        }
        estimator.addClient(this, false, nullptr);
        benchmark::DoNotOptimize(inserts);
        benchmark::DoNotOptimize(heard);
    }
};

// A window of the last N values that overwrites the oldest. The running sum spares a pass over the
// window for the mean, but the variance still walks all the values held.
template <size_t N> struct Ring {
    std::array<float, N> values{};
    size_t head = 0, count = 0;
    float sum = 0;
    void push(float v) {
        // When the window is full, head points at the value about to be overwritten, which must
        // leave the sum first.
        if (count == N)
            sum -= values[head];
        else
            ++count;
        values[head] = v;
        head = (head + 1) % N;
        sum += v;
    }
    // Until the window fills, head has not wrapped and slot 0 is the oldest; after that the oldest
    // is the slot to be written next.
    float oldest() const { return count < N ? values[0] : values[head]; }
    // Adding N before subtracting keeps the unsigned index from wrapping below zero: head 0 gives
    // slot N - 1.
    float newest() const { return values[(head + N - 1) % N]; }
    // Sample variance about the mean; the s1 term takes out the rounding error left in that mean.
    // For 1, 2 and 3 the mean is 2, s1 is 0, s2 is 2 and the result is 1. Fewer than two values
    // give 0 instead of a division by zero.
    float variance() const {
        if (count < 2)
            return 0;
        const float mean = sum / float(count);
        float s1 = 0, s2 = 0;
        for (size_t i = 0; i < count; ++i) {
            const float d = values[i] - mean;
            s1 += d;
            s2 += d * d;
        }
        return (s2 - s1 * s1 / float(count)) / float(count - 1);
    }
    // The old values stay in the array; with count at 0 the variance ignores them until they are
    // overwritten.
    void clear() {
        head = count = 0;
        sum = 0;
    }
};

struct LowPass {
    float alpha, state[3] = {0, 0, 0};
    int count = 0;
    void update(const float v[3]) {
        // The first three samples are plainly averaged, so the filter does not have to climb from
        // zero: 3, 6 and 9 give states 3, 4.5 and 6. From the fourth on, alpha weights the new
        // sample.
        ++count;
        for (int i = 0; i < 3; ++i)
            state[i] = count <= 3 ? (state[i] * float(count - 1) + v[i]) / float(count)
                                  : state[i] * (1 - alpha) + alpha * v[i];
    }
};

struct Bare {
    void batch() {
        const Input& in = hour();
        LowPass gyro{0.039210558f}, mag{0.060586923f}, residual{0.0049875415f};
        Ring<30> window[3];
        Ring<30> windowTemperature;
        Ring<60> magWindow[3];
        Ring<256> table[3];
        Ring<256> tableTemperature;
        float temperature = 30, sink = 0;
        long inserts = 0, count = 0;
        size_t m = 0;
        for (long i = 0; i < kGyroPerHour; ++i) {
            if (i % 50 == 0)
                temperature = 30.0f + float(i) * 1e-6f;
            // Keeps the 4 to 5 rate without a clock: at i = 0 to 3 one sample is due each time (0
            // < 4, 5 < 8, 10 < 12, 15 < 16), and at i = 4 none, as 20 < 20 fails.
            while (m < in.magnetometer.size() && m * 5 < size_t(i + 1) * 4) {
                const auto& f = in.magnetometer[m++];
                const float v[3] = {f.x, f.y, f.z};
                mag.update(v);
                double motion = 0;
                for (int a = 0; a < 3; ++a) {
                    magWindow[a].push(mag.state[a]);
                    const float d = magWindow[a].newest() - magWindow[a].oldest();
                    motion += 0.2 * double(d * d) + double(magWindow[a].variance());
                }
                sink += float(motion);
            }
            const auto& g = in.gyro[size_t(i)];
            const float v[3] = {g.x, g.y, g.z};
            gyro.update(v);
            float candidate[3];
            for (int a = 0; a < 3; ++a) {
                window[a].push(gyro.state[a]);
                // Once the window is full, the candidate is the filtered sample from 29 steps
                // back.
                candidate[a] = window[a].oldest();
            }
            windowTemperature.push(temperature);
            residual.update(candidate);
            // True for the 1st, 9th, 17th sample and so on, one in eight.
            if (++count % 8 == 1)
                sink += residual.state[0];
            // Pushed before the scan below, so slot 0 holds a current value even right after a
            // clear.
            tableTemperature.push(windowTemperature.oldest());
            float spreadLow = tableTemperature.values[0], spreadHigh = spreadLow;
            for (size_t k = 0; k < tableTemperature.count; ++k) {
                spreadLow = std::min(spreadLow, tableTemperature.values[k]);
                spreadHigh = std::max(spreadHigh, tableTemperature.values[k]);
            }
            sink += spreadHigh - spreadLow;
            float variance = 0;
            for (int a = 0; a < 3; ++a) {
                table[a].push(candidate[a]);
                variance += table[a].variance();
            }
            // The limit applies to the three axes' variances added together. An insert empties the
            // table, which then needs 256 new samples, so an hour has at most 703 inserts.
            if (variance <= 0.012f && table[0].count == 256) {
                ++inserts;
                for (auto& t : table)
                    t.clear();
                tableTemperature.clear();
            }
        }
        // Handing the results over keeps the compiler from removing the loop as dead code.
        benchmark::DoNotOptimize(sink);
        benchmark::DoNotOptimize(inserts);
    }
};

} // namespace

// The names in the ratio must match those of the two regions below.
int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of still 50 Hz gyro and 40 Hz magnetometer through the gyro bias estimator",
          "BM_HourThroughGyroBiasEstimator", "BM_HourOfBareFilterAndWindowArithmetic"}},
        {BenchmarkBatchRegion<Bare>("BM_HourOfBareFilterAndWindowArithmetic", kGyroPerHour, 1),
         BenchmarkBatchRegion<Estimator>("BM_HourThroughGyroBiasEstimator", kGyroPerHour, 1)});
}
