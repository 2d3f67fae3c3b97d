// The compass calculator with the Kalman calibrator over one hour of 100 Hz magnetometer samples of a
// wrist that turns through a field of 45 uT (60 degrees down) with a hard-iron bias, beside a bare loop
// of the same filter arithmetic per sample: the 9-state U-D factorisation, the Bierman update of three
// measurements, the covariance reconstruction and one heading from field and gravity. The ratio is what
// the calculator's supervision, windows and smoothing cost over its arithmetic; the goal is within 1.5x.
//
// Instructions per sample: `compass_bench --instructions` (Benchmarks/instructions.sh).
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Motion/Compass/QJCompassCalculator.h"
#include "Juniper/Math/QJAttitudeHeading.h"
#include "Juniper/Math/QJClientQuaternion.h"
#include "Platform/MotionFramework/QJUDRoutines.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// Replays one synthetic magnetometer trace through two passes whose times can then be compared:
// the full calculator, and a hand-written loop of filter arithmetic. Both passes read the same
// immutable trace, built once on first use, so they differ only in the work done per sample. Each
// pass starts from fresh filter state and returns a sum of headings, which gives the optimiser a
// result it must keep. main builds the trace before the benchmarks start, so its cost falls into
// neither timing.
constexpr int kSamples = 3600 * 100;
constexpr double kDt = 0.01;

// Every lookup reports "not found" and leaves the output argument untouched, so no stored setting
// can change what is measured.
class NoSettings final : public QJMotionSettings {
public:
    bool getInteger(const std::string&, int64_t&) const override { return false; }
    bool getBool(const std::string&, bool&) const override { return false; }
    bool getDouble(const std::string&, double&) const override { return false; }
};

struct Trace {
    std::vector<QJClientQuaternion> attitude;
    std::vector<float> field; // uT, 3 per sample
    std::vector<float> rate;  // rad/s about z
};

const Trace& trace() {
    static const Trace t = [] {
        Trace out;
        // The vertical part is negative because z points up: about (22.5, 0, -39.0) uT.
        const double earth[3] = {45.0 * std::cos(M_PI / 3), 0.0, -45.0 * std::sin(M_PI / 3)};
        const double bias[3] = {20, -15, 30};
        for (int i = 0; i < kSamples; ++i) {
            const double s = i * kDt;
            // For example, s = 75 gives 15 and turns, while s = 110 gives 50 and zeroes both
            // angles, which makes the attitude the identity.
            const double on = std::fmod(s, 60.0) < 40.0 ? 1.0 : 0.0; // turning 40 s of every minute
            const double yaw = 0.9 * s * on, roll = 0.53 * s * on;
            const QJClientQuaternion a{0, 0, std::sin(yaw / 2), std::cos(yaw / 2)};
            const QJClientQuaternion b{std::sin(roll / 2), 0, 0, std::cos(roll / 2)};
            const QJClientQuaternion q = QJClientQuaternion::multiply(a, b);
            const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
            const QJVector3d<double> rows[3] = {r.r0, r.r1, r.r2};
            // Each row dotted with the earth field gives one device axis. The bias and a ripple of
            // at most 0.3 uT, shifted by one radian per axis, are added; the ripple is a plain
            // sine, so every run sees identical data.
            for (int k = 0; k < 3; ++k)
                out.field.push_back(float(rows[k].x * earth[0] + rows[k].y * earth[1] + rows[k].z * earth[2] +
                                          bias[k] + 0.3 * std::sin(13.0 * s + k)));
            out.attitude.push_back(q);
            out.rate.push_back(float(on));
        }
        return out;
    }();
    return t;
}

double calculatorPass() {
    // Static because the calculator is handed its address.
    static const NoSettings settings;
    const Trace& t = trace();
    QJCompassCalculator calculator(kDt, true, false, &settings);
    QJMotionTypeCompass out;
    double sum = 0;
    for (int i = 0; i < kSamples; ++i) {
        const QJClientQuaternion& q = t.attitude[std::size_t(i)];
        QJDeviceMotion::Sample dm;
        // The sample stores the scalar part first, whereas QJClientQuaternion's initialisers above
        // put it last.
        dm.quaternion[0] = q.w, dm.quaternion[1] = q.x, dm.quaternion[2] = q.y, dm.quaternion[3] = q.z;
        dm.rotationRate[2] = t.rate[std::size_t(i)];
        dm.initialized = true;
        const QJVector3d<double> g = QJClientQuaternion::gravity(q);
        // Gravity and attitude go in before the field, so that the calculator already holds this
        // sample's orientation when the magnetometer data arrives.
        calculator.setGravity(float(g.x), float(g.y), float(g.z));
        calculator.setDeviceMotion(dm);
        const float* f = &t.field[std::size_t(3 * i)];
        if (calculator.feedMagnetometerData({f[0], f[1], f[2]}) && calculator.getCompassData(out))
            sum += out.magneticHeading;
    }
    return sum;
}

double barePass() {
    const Trace& t = trace();
    // The 9x9 covariance carries over from sample to sample; its diagonal lies at i * 9 + i = i *
    // 10.
    float p[81] = {};
    for (int i = 0; i < 9; ++i)
        p[i * 10] = 9;
    float factors[QJUDFactorSize(9)];
    float hT[27] = {};
    const float variances[3] = {1, 1, 1};
    double dx[9];
    double sum = 0;
    for (int i = 0; i < kSamples; ++i) {
        const QJClientQuaternion& q = t.attitude[std::size_t(i)];
        const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
        const QJVector3d<double> rows[3] = {r.r0, r.r1, r.r2};
        const float* f = &t.field[std::size_t(3 * i)];
        // hT holds one row per state and one column per measurement. For k = 1 this writes entries
        // 4, 13, 19, 22 and 25: bias, scale by the reading, and the attitude row for the earth
        // field. The other entries keep their initial zeros.
        for (int k = 0; k < 3; ++k) {
            hT[k * 3 + k] = 1;
            hT[(3 + k) * 3 + k] = -f[k];
            hT[18 + k] = float(rows[k].x), hT[21 + k] = float(rows[k].y), hT[24 + k] = float(rows[k].z);
        }
        QJUDFactorize(factors, p, 9);
        // Scaled readings stand in for true residuals, since no state estimate is kept here and
        // only the arithmetic counts.
        const float innovations[3] = {f[0] * 1e-3f, f[1] * 1e-3f, f[2] * 1e-3f};
        QJBiermanMeasurementUpdate(dx, factors, hT, variances, innovations, 9, 3);
        QJUDReconstruct(p, factors, 9);
        // Only states 0 to 2 and 6 to 8 receive this noise.
        for (int k = 0; k < 3; ++k)
            p[k * 10] += 1e-4f, p[(6 + k) * 10] += 1e-3f; // keep the covariance from collapsing
        const QJVector3d<double> g = QJClientQuaternion::gravity(q);
        float heading = 0;
        if (QJHeadingFromAttitudeVectors({f[0], f[1], f[2]}, {float(g.x), float(g.y), float(g.z)}, heading))
            sum += heading + dx[0];
    }
    return sum;
}

void BM_CompassCalculatorOneHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(calculatorPass());
    // Counts samples, not passes, so the reported rate is per magnetometer sample.
    state.SetItemsProcessed(state.iterations() * kSamples);
}
void BM_BareCompassArithmeticOneHour(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(barePass());
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_CompassCalculatorOneHour)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCompassArithmeticOneHour)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // A status of zero or more ends the program with that exit code; a negative one lets this
    // process run the benchmarks itself.
    if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
        return status;
    trace();
    // The names in these tables are plain strings and must match the registered functions, so
    // rename them together.
    return BenchmarkMain(
        argc, argv,
        {{"compass calculator (Kalman) over its bare filter arithmetic, one hour",
          "BM_CompassCalculatorOneHour", "BM_BareCompassArithmeticOneHour"}},
        {{"BM_CompassCalculatorOneHour", kSamples, [] { benchmark::DoNotOptimize(calculatorPass()); }},
         {"BM_BareCompassArithmeticOneHour", kSamples, [] { benchmark::DoNotOptimize(barePass()); }}},
        1);
}
