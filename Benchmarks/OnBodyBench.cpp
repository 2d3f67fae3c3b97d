// One hour of 100 Hz accelerometer samples (1406 batches of 256) through the accelerometer on-body
// notifier's batch entry (clamping, the histories, the spectra of the consumer list, the detector's
// decision, the publication and the throttling count; throttling is off so that every batch is
// analysed), beside a bare loop of the same transforms: three 256-point magnitude spectra, the two band
// sums, the tilt metric and the logistic model per batch. The target is within 2x.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/OnBody/QJOnBodyNotifier.h"
#include "Juniper/Math/QJFft.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Pushes one precomputed hour of samples through two bodies, the notifier in ThroughNotifier and a
// hand-written loop in Bare. Both take their input from hour() and their model settings from
// params(), so the ratio compares work on equal data. Their constructors do the preparation and
// call hour() to have the samples ready, and each batch() call then processes the whole hour. The
// notifier is set up and fed on its universe's silo, while the bare loop runs directly on the
// calling thread.
constexpr size_t kBatch = 256;
// Integer division drops the incomplete batch: 360000 / 256 is 1406.25, so 1406 batches or 359936
// samples are used and the last 64 of the hour are left out.
constexpr size_t kBatches = 3600 * 100 / kBatch;
constexpr long kSamples = long(kBatches * kBatch);

// A wrist in motion: a few tones on every axis over gravity.
const std::vector<QJAccelerometer::Sample>& hour() {
    static const std::vector<QJAccelerometer::Sample> samples = [] {
        std::vector<QJAccelerometer::Sample> out(kBatches * kBatch);
        for (size_t i = 0; i < out.size(); ++i) {
            const double t = double(i) * 0.01;
            out[i].timestamp = t;
            out[i].acceleration = {float(0.2 * std::sin(2 * std::numbers::pi * 1.7 * t)),
                                   float(0.1 * std::cos(2 * std::numbers::pi * 3.1 * t)),
                                   float(1.0 + 0.05 * std::sin(2 * std::numbers::pi * 7.3 * t))};
        }
        return out;
    }();
    return samples;
}

QJOnBodyNotifier_Type::Params params() {
    QJOnBodyNotifier_Type::Params p;
    p.setDefaultsForClass(16);
    return p;
}

// Answers a single key with 1 and reports each other integer key as absent by returning false.
// This is what switches throttling off for the notifier.
class Settings : public QJMotionSettings {
public:
    bool getInteger(const std::string& key, int64_t& value) const override {
        if (key != "ForceNoThrottlingOnBody")
            return false;
        value = 1;
        return true;
    }
};

// Stands in as the notifier's accelerometer source and accepts a requested interval unchanged. It
// delivers no samples itself; batch() hands them straight to onAccelerometerData.
class Source : public QJMotionNotifier {
public:
    Source() : QJMotionNotifier("BenchAccelerometer", 1) {}

protected:
    PVTimeInterval minimumUpdateIntervalChanged(int, const PVTimeInterval& interval) override {
        return interval;
    }
};

struct ThroughNotifier {
    // The order of the members matters: universe is initialised from vendor, and source is
    // declared before notifier so that it outlives the notifier, which was given its address.
    std::shared_ptr<QJServiceVendor> vendor = QJServiceVendor::create();
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJDispatchSilo::create("OnBodyBenchSilo"), vendor);
    Source source;
    std::unique_ptr<QJOnBodyNotifier6> notifier;
    ThroughNotifier() {
        hour();
        universe->silo()->sync([this] {
            notifier = std::make_unique<QJOnBodyNotifier6>(universe, &source, std::make_shared<Settings>());
            // The notifier's mutex is held across configuring and starting, and released when the
            // block ends.
            MutexLock lock(notifier->mutex());
            notifier->configure(params());
            notifier->startOnBodyDetection();
        });
    }
    void batch() {
        // One sync covers all the batches, so the hand-over to the silo is paid once per hour of
        // data and not 1406 times. It returns after the block has finished, so the probability
        // read below belongs to the last batch.
        universe->silo()->sync([this] {
            const auto& samples = hour();
            for (size_t b = 0; b < kBatches; ++b)
                notifier->onAccelerometerData(&samples[b * kBatch], kBatch);
        });
        benchmark::DoNotOptimize(notifier->detector().probability());
    }
};

struct Bare {
    QJFft fft;
    QJOnBodyNotifier_Type::Params p = params();
    float probability = 0;
    Bare() { hour(); }
    void batch() {
        const auto& samples = hour();
        JXQueue<float, kBatch> x, y, z;
        // Half of 256 points, as the spectrum of a real signal is symmetric. At 100 Hz the bins of
        // such a transform lie about 0.39 Hz apart.
        float X[128], Y[128], Z[128];
        for (size_t b = 0; b < kBatches; ++b) {
            for (size_t i = 0; i < kBatch; ++i) {
                const auto& a = samples[b * kBatch + i].acceleration;
                x.push(a.x);
                y.push(a.y);
                z.push(a.z);
            }
            fft.magnitudeSpectrum(X, x);
            fft.magnitudeSpectrum(Y, y);
            fft.magnitudeSpectrum(Z, z);
            float low = 0, high = 0;
            // Both band limits are inclusive, and the three axes are summed into one figure per
            // band.
            for (int i = p.lowBandStart; i <= p.lowBandStop; ++i)
                low += X[i] + Y[i] + Z[i];
            for (int i = p.highBandStart; i <= p.highBandStop; ++i)
                high += X[i] + Y[i] + Z[i];
            float tilts[kBatch], sum = 0;
            for (size_t i = 0; i < kBatch; ++i) {
                // The angle between the x axis and the plane across it: x = 0.2, y = 0, z = 1
                // gives about 0.197 rad. atan2 also copes with a zero second argument.
                tilts[i] = std::atan2(x[i], std::sqrt(y[i] * y[i] + z[i] * z[i]));
                sum += tilts[i];
            }
            const float mean = sum / float(kBatch);
            float squares = 0;
            for (float t : tilts)
                squares += (t - mean) * (t - mean);
            // The spread of the tilt relative to its mean. The model below does not use it;
            // DoNotOptimize keeps the compiler from dropping the computation.
            benchmark::DoNotOptimize(std::sqrt(squares / float(kBatch)) / std::fabs(mean));
            // The factor 100 * 0.125 is 12.5, so a band sum of 2 becomes 25 before it enters the
            // model.
            const float L = 100 * 0.125f * low, H = 100 * 0.125f * high;
            const float zz = p.theta[0] + p.theta[1] * L + p.theta[2] * H + p.theta[4] * L * L;
            // The logistic function maps the score to a probability: zero gives 0.5, large
            // positive scores approach 1 and large negative ones 0.
            probability = 1.0f / (1.0f + std::exp(-zz));
        }
        benchmark::DoNotOptimize(probability);
    }
};

} // namespace

int main(int argc, char** argv) {
    return BenchmarkMain(
        argc, argv,
        {{"an hour of 100 Hz samples through the on-body notifier", "BM_HourThroughOnBodyNotifier",
          "BM_HourBareTransforms"}},
        {BenchmarkBatchRegion<Bare>("BM_HourBareTransforms", kSamples, 1),
         BenchmarkBatchRegion<ThroughNotifier>("BM_HourThroughOnBodyNotifier", kSamples, 1)});
}
