// The 6-axis MEKF over one hour of 200 Hz gyro and 100 Hz accelerometer samples of a wrist that turns
// slowly and keeps still at times, beside a bare loop that only propagates the same gyro samples into a
// quaternion (the filter's own attitude step, without gate, windows or covariance). The ratio is what
// the filter costs over integrating the gyro; the goal is within 3x. The 9-axis MEKF runs the same hour
// with 50 Hz compass samples of a field 30 uT north and 40 uT down, with the north reference.
//
// Instructions per gyro sample: `attitude_bench --instructions` runs one hour through each path once, in
// the regions BM_Mekf6OneHour and BM_BareGyroOneHour (Benchmarks/instructions.sh).
#include "Benchmarks/BenchmarkRatios.h"
#include "Juniper/Math/JXAttitude.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusion9AxisMekf.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionMekf.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

constexpr int kGyroSamples = 3600 * 200;
constexpr double kDt = 0.005;

struct Trace {
    std::vector<float> gyro;  // degrees per second, 3 per sample
    std::vector<float> accel; // g, 3 per sample, one per two gyro samples
    std::vector<float> field; // uT, 3 per sample, one per four gyro samples
};

const Trace& trace() {
    static const Trace t = [] {
        Trace out;
        out.gyro.reserve(3 * kGyroSamples);
        out.accel.reserve(3 * kGyroSamples / 2);
        JXAttitudeQuaternion q{0, 0, 0, 1};
        for (int i = 0; i < kGyroSamples; ++i) {
            const double s = i * kDt;
            // Turning for 40 s, still for 20 s, every minute.
            const double on = std::fmod(s, 60.0) < 40.0 ? 1.0 : 0.0;
            const JXAttitudeVector w{on * 0.6 * std::sin(0.31 * s), on * 0.4 * std::cos(0.17 * s),
                                     on * 0.8 * std::sin(0.05 * s)};
            if (i % 4 == 1) {
                // R(q)^T (30, 0, -40): the field in device axes.
                const JXAttitudeQuaternion c{-q[0], -q[1], -q[2], q[3]};
                const JXAttitudeQuaternion f = composeQuaternions(composeQuaternions(q, {30, 0, -40, 0}), c);
                out.field.insert(out.field.end(), {float(f[0]), float(f[1]), float(f[2])});
            }
            if (i % 2 == 0) {
                const JXAttitudeVector g = gravityFromQuaternion(q);
                const double wobble = 0.01 * std::sin(7.0 * s);
                out.accel.insert(out.accel.end(), {float(g[0] + wobble), float(g[1]), float(g[2] - wobble)});
            }
            q = composeQuaternions(rotationVectorToQuaternion({w[0] * kDt, w[1] * kDt, w[2] * kDt}), q);
            out.gyro.insert(out.gyro.end(),
                            {float(w[0] * 57.29578), float(w[1] * 57.29578), float(w[2] * 57.29578)});
        }
        return out;
    }();
    return t;
}

double mekfPass() {
    const Trace& t = trace();
    QJSensorFusionMekf filter(0.005, 0.01, false);
    for (int i = 0; i < kGyroSamples; ++i) {
        const double time = 1.0 + i * kDt;
        if (i % 2 == 0) {
            const float* a = &t.accel[std::size_t(3 * (i / 2))];
            filter.feedAccelerometerData(a[0], a[1], a[2], time);
        }
        const float* g = &t.gyro[std::size_t(3 * i)];
        filter.feedGyroData(g[0], g[1], g[2], time + kDt);
    }
    return filter.quaternionW();
}

double nineAxisPass() {
    const Trace& t = trace();
    QJSensorFusion9AxisMekf filter(0.005, 0.01, 0.02, false);
    bool aligned = false;
    for (int i = 0; i < kGyroSamples; ++i) {
        const double time = 1.0 + i * kDt;
        if (i % 2 == 0) {
            const float* a = &t.accel[std::size_t(3 * (i / 2))];
            filter.feedAccelerometerData(a[0], a[1], a[2], time);
        }
        if (i % 4 == 1) {
            const float* m = &t.field[std::size_t(3 * (i / 4))];
            QJMotionTypeCompass c;
            c.calibratedField[0] = m[0], c.calibratedField[1] = m[1], c.calibratedField[2] = m[2];
            c.magnitude = 50, c.inclination = 53.13f, c.accuracy = 10, c.calibrationLevel = 3;
            filter.feedCompassData(c, !aligned && i > 400, true, time);
            aligned = aligned || i > 400;
        }
        const float* g = &t.gyro[std::size_t(3 * i)];
        filter.feedGyroData(g[0], g[1], g[2], time + kDt);
    }
    return filter.quaternionW();
}

double barePass() {
    const Trace& t = trace();
    JXAttitudeQuaternion q{0, 0, 0, 1};
    for (int i = 0; i < kGyroSamples; ++i) {
        const float* g = &t.gyro[std::size_t(3 * i)];
        const double k = kDt * double(0.017453292f);
        q = composeQuaternions(rotationVectorToQuaternion({g[0] * k, g[1] * k, g[2] * k}), q);
    }
    return q[3];
}

void BM_Mekf6OneHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(mekfPass());
    state.SetItemsProcessed(state.iterations() * kGyroSamples);
}

void BM_Mekf9OneHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(nineAxisPass());
    state.SetItemsProcessed(state.iterations() * kGyroSamples);
}

void BM_BareGyroOneHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(barePass());
    state.SetItemsProcessed(state.iterations() * kGyroSamples);
}

BENCHMARK(BM_Mekf6OneHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mekf9OneHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareGyroOneHour)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    trace();
    return BenchmarkMain(
        argc, argv,
        {{"6-axis MEKF over bare gyro integration, one hour", "BM_Mekf6OneHour", "BM_BareGyroOneHour"},
         {"9-axis MEKF over bare gyro integration, one hour", "BM_Mekf9OneHour", "BM_BareGyroOneHour"}},
        {{"BM_Mekf6OneHour", kGyroSamples, [] { benchmark::DoNotOptimize(mekfPass()); }},
         {"BM_Mekf9OneHour", kGyroSamples, [] { benchmark::DoNotOptimize(nineAxisPass()); }},
         {"BM_BareGyroOneHour", kGyroSamples, [] { benchmark::DoNotOptimize(barePass()); }}},
        1);
}
