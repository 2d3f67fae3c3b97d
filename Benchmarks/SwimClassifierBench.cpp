// The swim stroke classifier over one hour of 100 Hz fused samples of a 2 s stroke cycle (360000
// samples, one classification per second: the period estimate, the 14 features and the tiers), beside a
// bare loop that runs only the same three decimators and heading-axis pushes into plain rings and, once
// a second, the autocorrelation of the three heading components over the span the classifier reads for
// a stroke 2 s after the previous one. The ratio is what to compare between machines; the target is
// within 2x.
//
// Instructions per sample: Benchmarks/instructions.sh runs `swim_classifier_bench --instructions`.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Swimming/QJSwimClassifier.h"
#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

constexpr long kSamplesPerHour = 3600 * 100;
constexpr int kSamplesPerClassification = 100;
// Equals the stroke period that hour() generates. It goes to classify() and also sets the bare
// loop's window, so both sides must keep using the one constant for their ratio to compare like
// with like.
constexpr float kSecondsSincePreviousStroke = 2.0f;
constexpr double kPi = 3.14159265358979323846;

// The first call builds the vector and later calls return the same one, so both batches read
// identical input.
const std::vector<QJSwimFusionInput>& hour() {
    static const auto samples = [] {
        std::vector<QJSwimFusionInput> out(kSamplesPerHour);
        for (long i = 0; i < kSamplesPerHour; ++i) {
            // Time comes from the index rather than a running sum, so rounding errors do not build
            // up over the hour.
            const double t = double(i) / 100;
            const double phi = 2 * kPi * t / 2.0;
            QJSwimFusionInput& s = out[std::size_t(i)];
            s.timestamp = 1000 + t;
            s.wallTime = 800000000 + t;
            s.rotationRate = {float(2 * std::sin(phi) + 0.3), float(3 * std::cos(phi) + 0.5),
                              float(std::sin(2 * phi))};
            s.userAcceleration = {float(0.4 * std::sin(phi)), float(0.2 * std::cos(2 * phi)),
                                  float(0.3 * std::sin(phi + 1))};
            // gx² + gz² never exceeds 0.16, so the root below is always real and gravity keeps
            // unit length.
            const double gx = 0.4 * std::sin(phi), gz = 0.3 * std::cos(phi);
            s.gravity = {float(gx), float(-std::sqrt(1 - gx * gx - gz * gz)), float(gz)};
            // Yaw swings between 0.1 and 1.1 rad. The attitude is a unit quaternion about z,
            // stored x, y, z, w.
            const double yaw = 0.6 + 0.5 * std::sin(phi);
            s.attitude = {0, 0, float(std::sin(yaw / 2)), float(std::cos(yaw / 2))};
        }
        return out;
    }();
    return samples;
}

struct Classifier {
    void batch() {
        // A new classifier for each batch starts with no history, just as the bare loop's
        // smoothers and rings do.
        QJSwimClassifier classifier;
        int styles = 0;
        const auto& samples = hour();
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const QJSwimFusionInput& s = samples[std::size_t(i)];
            classifier.feed(s, s.wallTime, s.timestamp);
            // Testing i + 1 puts the first classification after sample index 99, once a full 100
            // samples have been fed.
            if ((i + 1) % kSamplesPerClassification == 0)
                styles += int(classifier.classify(kSecondsSincePreviousStroke));
        }
        benchmark::DoNotOptimize(styles);
    }
};

// The decimators and the autocorrelation alone, on plain arrays.
struct BareDecimatorsAndAutocorrelation {
    struct Smoother {
        std::array<float, 3> value{};
        int samples = 0;
        void feed(const std::array<float, 3>& x) {
            // The first three samples form a running mean, so the filter does not have to climb
            // from zero: inputs 3, 6, 9 give 3, 4.5, 6. After that each sample moves the value by
            // the fraction kSmoothing towards the input.
            if (samples < 3) {
                ++samples;
                for (int k = 0; k < 3; ++k)
                    value[std::size_t(k)] += (x[std::size_t(k)] - value[std::size_t(k)]) / float(samples);
            } else {
                for (int k = 0; k < 3; ++k)
                    value[std::size_t(k)] -=
                        QJSwimClassifier::kSmoothing * (value[std::size_t(k)] - x[std::size_t(k)]);
            }
        }
    };
    struct Ring {
        std::array<std::array<float, 3>, QJSwimClassifier::kHistory> v{};
        int head = 0, size = 0;
        void push(const std::array<float, 3>& x) {
            // When the ring is full, head + size wraps back to head, so the new entry replaces the
            // oldest and head then moves on. Index 0 is therefore always the oldest entry.
            v[std::size_t((head + size) % QJSwimClassifier::kHistory)] = x;
            if (size < QJSwimClassifier::kHistory)
                ++size;
            else
                head = (head + 1) % QJSwimClassifier::kHistory;
        }
        const std::array<float, 3>& operator[](int i) const {
            return v[std::size_t((head + i) % QJSwimClassifier::kHistory)];
        }
    };

    void batch() {
        Smoother rotation, gravity, acceleration;
        Ring rotations, gravities, accelerations, headings;
        // Halving and then doubling makes the window length even: a rounded span of 81 gives a =
        // 40 and n = 80, so entries 30 to 109 are read, centred on 70. A longer interval widens
        // the window both ways, and it must stay within 0 to kHistory - 1.
        const int a = int(std::lround(4 * kSecondsSincePreviousStroke / QJSwimClassifier::kSampleStep)) / 2;
        const int begin = 70 - a, n = 2 * a;
        float sink = 0;
        const auto& samples = hour();
        for (long i = 0; i < kSamplesPerHour; ++i) {
            const QJSwimFusionInput& s = samples[std::size_t(i)];
            rotation.feed(s.rotationRate);
            gravity.feed(s.gravity);
            acceleration.feed(s.userAcceleration);
            // The smoothers run on every sample, but only each kDecimation-th result is stored.
            // The heading axis is taken from that sample's attitude, unsmoothed.
            if ((i + 1) % QJSwimClassifier::kDecimation == 0) {
                rotations.push(rotation.value);
                gravities.push(gravity.value);
                accelerations.push(acceleration.value);
                headings.push(QJSwimClassifier::headingAxis(s.attitude));
            }
            // Waiting for a full ring ensures that the window holds only pushed entries, never the
            // initial zeros.
            if ((i + 1) % kSamplesPerClassification != 0 || headings.size < QJSwimClassifier::kHistory)
                continue;
            for (int c = 0; c < 3; ++c) {
                // Copying one component into a flat array keeps the ring's modulo out of the
                // quadratic loop below.
                float y[QJSwimClassifier::kHistory];
                for (int k = 0; k < n; ++k)
                    y[k] = headings[begin + k][std::size_t(c)];
                // Each lag sums n - lag products, so a component costs n(n + 1) / 2 of them: 10
                // for n = 4.
                for (int lag = 0; lag < n; ++lag) {
                    float sum = 0;
                    for (int k = 0; k + lag < n; ++k)
                        sum += y[k] * y[k + lag];
                    sink += sum;
                }
            }
        }
        // Using the sum here keeps the compiler from discarding the autocorrelation as dead code.
        benchmark::DoNotOptimize(sink);
        benchmark::DoNotOptimize(rotations.size + gravities.size + accelerations.size);
    }
};

} // namespace

int main(int argc, char** argv) {
    // The ratio entry repeats the two region names, classifier first and baseline second, so a
    // renamed region needs the same change there. kSamplesPerHour matches the number of samples
    // one batch() walks.
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz fused samples through the swim classifier", "BM_HourThroughSwimClassifier",
          "BM_HourOfBareSwimDecimatorsAndAutocorrelation"}},
        {BenchmarkBatchRegion<BareDecimatorsAndAutocorrelation>(
             "BM_HourOfBareSwimDecimatorsAndAutocorrelation", kSamplesPerHour, 1),
         BenchmarkBatchRegion<Classifier>("BM_HourThroughSwimClassifier", kSamplesPerHour, 1)});
}
