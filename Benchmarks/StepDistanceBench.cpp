// A day of 2.56 s step epochs through the step-distance estimator and fusion (outside a session on the
// watch, with no odometer data: each epoch settles at once) beside a bare loop of the same arithmetic
// over plain structs: the K look-up over the same calibrated bins (bisection, measured-bin anchors,
// interpolation), the estimator's steps, times, raw-pace jump test, active raw pace and cadence,
// calibrated distance and pace with its band, distance source and step times, and the fusion's
// decisions and sums (usage reset on a pace jump, the walking test, the vehicular state machine, the
// pace fusion's state, jump test and time constant, the fused distance and its totals, the active-pace
// baseline, the plausibility test). It has no notifier, buffers, log calls or entry records.
//
// The program first runs both over the day and refuses to measure unless every settled epoch's distance,
// pace, band and source are equal (`--check` only checks; ctest runs that), so the loop cannot drift
// from the path.
#include "Benchmarks/BenchmarkRatios.h"
#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Daemon/Shared/StepCount/QJPedestrianOdometerInput.h"
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"
#include "Daemon/Shared/StepCount/QJStepDistanceFusion.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kEpochs = 33750; // 86400 s / 2.56 s

QJStepCountEntry rawAt(int i) {
    QJStepCountEntry e;
    e.timestamp = e.startTime = 700000000.0 + i * 2.56;
    e.count = uint32_t(1000 + 4 * i);
    e.rawDistance = 0.7;
    e.currentPace = 0.6 + 0.01 * (i % 7);
    e.activeTime = i * 2.56;
    e.currentCadence = 1.6;
    return e;
}

// A calibrated walk: measured K below and above the day's raw speeds (1.5 to 1.67 m/s), so each look-up
// interpolates between two measured bins.
std::vector<JXPedometerBin> calibratedKBins(const JXPedometerTable& table) {
    // Writes up to index 5 without a check, so the table must have at least six bins. A state of 2
    // or more makes a bin's value count over its whole width; state 1 makes it an anchor between
    // its quartiles.
    std::vector<JXPedometerBin> bins = table.defaultBins();
    bins[2].valueOut = 1.03, bins[2].state = 2;
    bins[5].valueOut = 0.98, bins[5].state = 3;
    bins[4].valueOut = 1.01, bins[4].state = 1;
    return bins;
}

// A table's bins as plain arrays, with the nearest measured bin at or above and at or below each bin.
struct PlainTable {
    std::vector<double> walk, run; // the upper boundaries of each range's bins
    std::vector<JXPedometerBin> bins;
    // Here n means no measured bin above and -1 none below. For states 0 0 2 0 1 3 0, next is 2 2
    // 2 4 4 5 7 7 and previous is -1 -1 2 2 4 5 5.
    std::vector<long> next, previous;
    double defaultValue = 1;

    // Takes a copy of the bins, so calibration must be set on the table before this is built. The
    // first walkBinCount bins form the walking range and the rest the running range.
    explicit PlainTable(const JXPedometerTable& table)
        : bins(table.copyBins()), defaultValue(table.defaultValue()) {
        for (size_t i = 0; i < bins.size(); ++i)
            (i < table.walkBinCount() ? walk : run).push_back(bins[i].end);
        const long n = long(bins.size());
        // The extra slot at n starts off the backward pass and lets valueOut look up b + 1 from
        // the last bin.
        next.assign(size_t(n + 1), n);
        previous.assign(size_t(n), -1);
        for (long i = n - 1; i >= 0; --i)
            next[size_t(i)] = bins[size_t(i)].state > 0 ? i : next[size_t(i + 1)];
        for (long i = 0; i < n; ++i)
            previous[size_t(i)] = bins[size_t(i)].state > 0 ? i : i > 0 ? previous[size_t(i - 1)] : -1;
    }
    // A value equal to the last walking boundary still counts as walking, and so does NaN.
    bool isRun(double x) const { return !walk.empty() && x > walk.back(); }
    // Looks at one range only, and state 1 is not enough here.
    bool nativeAvailable(bool inRun) const {
        for (size_t i = inRun ? walk.size() : 0; i < (inRun ? bins.size() : walk.size()); ++i)
            if (bins[i].state > 1)
                return true;
        return false;
    }
    // Finds the bin for x, returns its own value if that is measured well enough there, and
    // otherwise interpolates between the nearest measured bins on either side within the same
    // range.
    double valueOut(double x) const {
        const bool inRun = isRun(x);
        const std::vector<double>& range = inRun ? run : walk;
        // Finds the first upper boundary not below x, so a boundary value belongs to the lower
        // bin: with ends 1.0, 1.5 and 2.0, x = 1.5 gives index 1.
        const auto it = std::lower_bound(range.begin(), range.end(), x);
        const long n = long(bins.size()), w = long(walk.size());
        // NaN and values past the last boundary use the table's last bin. An empty table gives 0,
        // which the next test turns into the default value.
        const long b = !std::isnan(x) && it != range.end() ? (inRun ? w : 0) + long(it - range.begin())
                       : n == 0                            ? 0
                                                           : n - 1;
        if (b >= n)
            return defaultValue;
        // Anchors outside these limits are dropped, so walking bins do not influence running
        // values or the reverse.
        const long lo = inRun ? w : 0, hi = inRun ? n : std::min(w, n);
        const JXPedometerBin& bin = bins[size_t(b)];
        if (bin.state >= 2)
            return bin.valueOut;
        // A state 1 bin needs a neighbour of state 2 or more in its range, and x must not lie in
        // the outer quarter on the side away from that neighbour.
        if (bin.state == 1 && ((b - 1 >= lo && bins[size_t(b - 1)].state >= 2 && x <= bin.upperQuartile()) ||
                               (b + 1 < hi && bins[size_t(b + 1)].state >= 2 && x > bin.lowerQuartile())))
            return bin.valueOut;
        // Past a quartile the bin no longer serves as the anchor on that side, so the search
        // starts one bin further out. Between the quartiles both searches start at b, and a state
        // 1 bin is then found by both and returns its own value.
        const long up = x > bin.upperQuartile() ? b + 1 : b, down = x <= bin.lowerQuartile() ? b - 1 : b;
        const long nx = next[size_t(up)], pv = down >= 0 ? previous[size_t(down)] : -1;
        const long u = nx < hi ? nx : -1, l = pv >= lo ? pv : -1;
        if (u >= 0 && u == l)
            return bin.valueOut;
        // With an anchor on one side only, its value is held flat instead of extrapolated; with
        // none, the bin's own value stands.
        if (u < 0)
            return l >= 0 ? bins[size_t(l)].valueOut : bin.valueOut;
        if (l < 0)
            return bins[size_t(u)].valueOut;
        const JXPedometerBin &lb = bins[size_t(l)], &ub = bins[size_t(u)];
        // A bin of state 2 or more anchors at its near edge, a state 1 bin at its near quartile.
        const double g = lb.state >= 2 ? lb.end : lb.upperQuartile();
        const double m = ub.state >= 2 ? ub.begin : ub.lowerQuartile();
        // With 1.03 at 1.0 and 0.98 at 2.0, x = 1.4 gives 1.03 - 0.4 * 0.05 = 1.01. Results are
        // later compared with ==, so even regrouping this expression can make the check fail.
        return lb.valueOut + (x - g) * (ub.valueOut - lb.valueOut) / (m - g);
    }
};

// What a settled epoch gives: the values the check compares.
struct BareEpoch {
    double distance = 0, pace = 0, lowerBound = 0, upperBound = 0, activePace = 0;
    double firstStepTime = 0, lastStepTime = 0;
    int source = 0;
};

// Carries state from one epoch to the next, so epochs must be fed in order and each day needs a
// new object.
struct BareLoop {
    PlainTable kTable, cadenceTable;
    double strideLengthRun;
    // Estimator.
    double lastTimestamp = DBL_MAX, lastStart = 0, lastActive = 0, lastRawPace = 0;
    // Starts at the largest value, so the first epoch looks like a count that went backwards: it
    // yields no steps and only sets the starting point.
    uint32_t lastCount = 4294967295u;
    double totalCalibrated = 0;
    int backwards = 0;
    // Fusion.
    int32_t sessionAction = 0, sessionType = 0;
    int32_t usageState = 0, usageCounter = 8, vehicularState = 0, vehicularCounter = 3;
    double fusedTotal = 0, pedometerTotal = 0, odometerTotal = 0;
    // A negative baseline means not yet set.
    double activeBaseline = -1, previousActive = 0, lastPedometerEpoch = -DBL_MAX;
    bool previousUsedOdometer = false;
    int implausible = 0;
    // Pace fusion.
    bool paceInitialised = false;
    int32_t meanPaceState = 0, paceOutput = 0;
    double fastWindowStart = 0, paceResetTime = -1, pureResetTime = -1, previousEpochTime = -1;
    double previousPace = -1, previousRawPace = -1, latestOdometerTime = -1, timeConstant = 60;
    double smoothedPace = 0;

    BareLoop(const JXPedometerTable& k, const JXPedometerTableStepCadenceToStrideLength& cadence)
        : kTable(k), cadenceTable(cadence), strideLengthRun(cadence.strideLengthRun()) {}

    // Takes a pace in seconds per metre: 1 for fast paces, 0 for slow ones and linear between. A
    // pace of 0.466 gives about 0.5.
    static double walkRunWeight(double p) {
        if (p < 0.3728236258029938)
            return 1;
        if (p >= 0.5592354536056519)
            return 0;
        return double(float(p - 0.5592354536056519) / -0.18641182780265808f);
    }

    // State 0 is the start, 1 means vehicular and 2 not. A zero pedometer distance gives ratio 0,
    // which counts as not vehicular. The day passes an odometer distance of 0, so the third call
    // moves to state 2 and the machine stays there.
    bool vehicular(double pedometer, double odometer, double activeTime) {
        const double ratio = pedometer == 0 ? 0 : odometer / pedometer;
        switch (vehicularState) {
        case 0:
            // The counter starts at 3, so the first two calls answer false and the third decides.
            if (--vehicularCounter > 0)
                return false;
            if (ratio < 2.5)
                vehicularState = 2, vehicularCounter = 3;
            else
                vehicularState = 1, vehicularCounter = 8;
            return vehicularState == 1;
        case 1:
            // One ratio of 2.5 or more refills the counter, so leaving this state takes eight low
            // ratios in a row.
            if (ratio >= 2.5)
                return vehicularCounter = 8, true;
            if (--vehicularCounter <= 0)
                return vehicularState = 2, vehicularCounter = 3, false;
            return true;
        default:
            // Entering takes three high ratios in a row, unless the speed exceeds 13 or the ratio
            // exceeds 6, which switches at once.
            if (ratio < 2.5)
                return vehicularCounter = 3, false;
            --vehicularCounter;
            if ((activeTime > 0 && odometer / activeTime > 13) || ratio > 6 || vehicularCounter <= 0)
                return vehicularState = 1, vehicularCounter = 8, true;
            return false;
        }
    }

    // The pace fusion without odometer data: quality below 1 (no segment, no odometer pace).
    double fusedPace(double c, double d, double r, int32_t q, bool /*requestPureGps*/) {
        // The previous paces start at 0, so a first epoch with a nonzero raw pace registers as a
        // jump below.
        if (!paceInitialised) {
            meanPaceState = 1, paceInitialised = true;
            previousPace = previousRawPace = 0;
            fastWindowStart = c + 20;
            paceResetTime = pureResetTime = c;
            previousEpochTime = c - 2.56;
        }
        // The caller passes q as 0 or -1, so this clears the state on each call, and only the jump
        // or q == -1 branch below raises it again.
        if (d == 0 || (meanPaceState >= 3 && c - latestOdometerTime > 7.68) || (meanPaceState < 3 && q < 1))
            meanPaceState = 0;
        const double last = previousRawPace;
        // Compares speeds, not paces, against 15% of the previous speed. From 0.66 to 0.60 s/m the
        // change is 0.152 m/s against a limit of 0.227, so no jump. Going to or from zero always
        // is one, and testing that first avoids dividing by zero.
        const bool jump = (r == 0) != (last == 0) || (r != 0 && std::fabs(1 / r - 1 / last) > 0.15 / last);
        if (q == -1 || jump) {
            meanPaceState = 1;
            fastWindowStart = c + 20;
            paceResetTime = c;
        }
        pureResetTime = c;
        // After a jump at time c the short constant applies between c + 20 and c + 40, ends
        // excluded. Otherwise it runs from 15 for fast paces to 60 for slow ones; 0.6 s/m gives
        // 60.
        timeConstant = fastWindowStart < c && c < fastWindowStart + 20 ? 6.666666666666667
                                                                       : (1 - walkRunWeight(d)) * 45 + 15;
        if (meanPaceState >= 3 && !(smoothedPace >= 0.0909 && smoothedPace <= 1.6777))
            meanPaceState = 0;
        paceOutput = 0;
        previousEpochTime = c;
        previousPace = d;
        previousRawPace = r;
        // Without odometer data the calibrated pace passes through unchanged; the rest of the
        // method only keeps the state up to date.
        return d;
    }

    // Turns the cumulative entry into differences against the previous one, calibrates them, then
    // runs the fusion's decisions on the result. The last values must be read before they are
    // overwritten halfway down.
    BareEpoch epoch(const QJStepCountEntry& e) {
        // Estimator.
        const double a = e.currentPace, b = e.rawDistance, c = e.currentCadence;
        // The first epoch and a zero pace always count as a jump; otherwise the pace must differ
        // from the previous one by more than 15%.
        const bool jump =
            !(a != 0 && lastTimestamp != DBL_MAX) || std::fabs(a - lastRawPace) > 0.15 * lastRawPace;
        uint32_t n = 0;
        double activeDelta = 0, elapsed = 0;
        // Unsigned subtraction would wrap here: 1000 - 1004 gives 4294967292 steps. The epoch gets
        // no steps instead, and lastCount still takes the lower value, so counting resumes from
        // there.
        if (e.count < lastCount) {
            ++backwards;
        } else {
            n = e.count - lastCount;
            activeDelta = std::max(e.activeTime - lastActive, 0.0);
            // Active time is preferred, with the timestamp difference as fallback and 0 if neither
            // advanced.
            elapsed = activeDelta > 0 ? activeDelta
                                      : (lastTimestamp < e.timestamp ? e.timestamp - lastTimestamp : 0);
        }
        const double raw = b * n;
        // Average pace over the epoch, used when the entry reports none: 2.56 s over 2.8 m is
        // 0.914 s/m. The conditions keep both divisions away from zero.
        const double activeRawPace = elapsed > 0 && b > 0 && n != 0 ? elapsed / raw : 0;
        const double kPace = a > 0 ? a : activeRawPace;
        double k = 1;
        if (kPace > 0) {
            // The table is keyed by speed, so the pace is inverted: 0.6 s/m looks up 1.667 m/s. An
            // unusable K becomes 1, which leaves distance and pace uncalibrated and keeps the
            // division by k valid.
            k = kTable.valueOut(1 / kPace);
            if (!std::isfinite(k) || !(k > 0))
                k = 1;
        }
        // K lengthens the distance and shortens the pace by the same factor: 1.03 turns 2.8 m into
        // 2.884 m and 0.6 s/m into about 0.583.
        double distance = k * raw, pace = a / k;
        int source = std::fabs(k - 1) < 1e-6 ? 3 : 2;
        const double activeCadence = elapsed > 0 ? n / elapsed : 0;
        const double cadence = c > 0 ? c : activeCadence;
        // For a constrained arm the stride from the cadence replaces the K result. At cadence 1.6
        // and a stride of 0.75 m, 4 steps give 3 m and the pace is 0.833 s/m. If the stride is
        // unusable, the K result and its source stay.
        if (c > 0 && n != 0 && e.pedometerArmConstrainedState != 0 && cadence > 0) {
            const bool inRun = cadenceTable.isRun(cadence);
            const double stride = inRun ? strideLengthRun : cadenceTable.valueOut(cadence);
            if (std::isfinite(stride) && stride > 0) {
                distance = stride * n;
                pace = 1 / (c * stride);
                source = cadenceTable.nativeAvailable(inRun) ? 4 : 5;
            }
        }
        BareEpoch out;
        // The band is 8% of the speed up to 4 mph, 21% from 5 mph and linear between, so 4.5 mph
        // gives 14.5%. A pace of 0.6 s/m is 3.73 mph, with bounds of about 0.556 and 0.652. A zero
        // pace keeps both bounds at 0.
        if (pace != 0) {
            const double mph = (1 / pace) * 2.2369399070739746;
            const double s = mph <= 4 ? 0.08 : mph >= 5 ? 0.21 : 0.08 + (mph - 4) * 0.13;
            out.lowerBound = pace / (1 + s);
            out.upperBound = pace / (1 - s);
        }
        totalCalibrated += distance;
        out.firstStepTime = lastStart;
        out.lastStepTime = e.startTime;
        // Has to come before the next line, which overwrites lastStart.
        const double activeTimeDelta = e.startTime - lastStart;
        lastTimestamp = e.timestamp, lastStart = e.startTime, lastActive = e.activeTime, lastRawPace = a;
        lastCount = e.count;

        // Fusion: outside a pedestrian session on the watch the epoch does not wait for the odometer and
        // has no odometer distance.
        const double t0 = e.startTime;
        if (jump)
            usageState = 0, usageCounter = 8;
        const uint8_t arm = e.pedometerArmConstrainedState;
        // Asks for the pure odometer pace, which needs odometer data.
        const bool armSlow = (arm == 1 || arm == 3) && !(c > 2.3333332538604736);
        const bool pedestrianSession = sessionAction == 1 && QJMotionActivity::isTypePedestrian(sessionType);
        int32_t usage = 0;
        // vehicular comes first in the condition so that its state machine advances on every
        // epoch; with the operands swapped, a pedestrian session would freeze it.
        if (vehicular(distance, 0, activeTimeDelta) && !pedestrianSession)
            usage = -1;
        const double u = fusedPace(t0, pace, a, usage, armSlow);
        const double v = distance;
        fusedTotal += v;
        pedometerTotal += distance;
        odometerTotal += 0;
        // Active time that goes backwards moves the baseline to the last value before the drop.
        if (activeBaseline < 0 || e.activeTime < previousActive)
            activeBaseline = previousActive;
        out.activePace = fusedTotal != 0 ? (e.activeTime - activeBaseline) / fusedTotal : 0;
        // Only epochs with steps are tested, so standing still does not count as implausible.
        if (n > 0 && (raw < 0.5722112 || distance < 0.5722112 || v < 0.5722112 || pace > 4.47387258 ||
                      u > 4.47387258 || (u == 0 && pace != 0)))
            ++implausible;
        previousUsedOdometer = usage >= 1;
        previousActive = e.activeTime;
        lastPedometerEpoch = t0;
        out.distance = v;
        out.pace = u;
        out.source = source;
        return out;
    }
};

struct Bare {
    JXPedometerTableRawSpeedToKValue kTable{true};
    JXPedometerTableStepCadenceToStrideLength cadenceTable{true};
    double total = 0;
    Bare() { kTable.setBins(calibratedKBins(kTable)); }
    // A new loop per run restarts the carried state, as Fused::day does with its objects. Summing
    // the results and passing the total to DoNotOptimize keeps the compiler from dropping the
    // work.
    void run() {
        BareLoop loop(kTable, cadenceTable);
        for (int i = 0; i < kEpochs; ++i) {
            const BareEpoch x = loop.epoch(rawAt(i));
            total += x.distance + x.pace + x.activePace;
        }
        benchmark::DoNotOptimize(total);
    }
};

// The tables are members because the estimator is given pointers to them; they and the universe
// outlive each day's objects.
struct Fused {
    std::shared_ptr<QJIntersiloUniverse> universe =
        std::make_shared<QJIntersiloUniverse>(QJSilo::main(), QJServiceVendor::create());
    JXPedometerTableRawSpeedToKValue kTable{true};
    JXPedometerTableStepCadenceToStrideLength cadenceTable{true};
    double total = 0;
    Fused() { kTable.setBins(calibratedKBins(kTable)); }
    // each(i, settled entry) for every settled epoch.
    template <class Each> void day(Each&& each) {
        // Declared before the fusion, which holds its address, so it is also destroyed after it.
        QJPedestrianOdometerInput odometer("Bench", universe, false, 5, 5, 30, [](int32_t, bool) {});
        QJStepDistanceEstimator estimator(&kTable, &cadenceTable);
        QJStepDistanceFusion fusion(&odometer, true);
        // One fed epoch may settle any number of entries, hence the inner loop; i is the epoch
        // just fed, not a count of settled ones.
        for (int i = 0; i < kEpochs; ++i)
            for (const QJStepCountEntry& f :
                 fusion.feedStepCountEntryBuiltBy([&](QJExtendedStepCountEntry& slot) {
                     estimator.updateEntryDistanceAndPace(rawAt(i), slot);
                 }))
                each(i, f);
    }
    void run() {
        day([this](int, const QJStepCountEntry& f) { total += f.distance; });
        benchmark::DoNotOptimize(total);
    }
};

// Both over the day: every epoch settles at once with the same distance, pace, band and source.
bool bareLoopMatchesPath() {
    Fused path;
    Bare bare;
    BareLoop loop(bare.kTable, bare.cadenceTable);
    int settled = 0, differing = 0;
    path.day([&](int i, const QJStepCountEntry& f) {
        // Indexed by the settled count, so an entry that settles late or twice shows up as i !=
        // settled.
        const BareEpoch x = loop.epoch(rawAt(settled));
        const bool same = i == settled && x.distance == f.distance && x.pace == f.currentPace &&
                          x.lowerBound == f.accelerometerPace.lowerBound &&
                          x.upperBound == f.accelerometerPace.upperBound &&
                          x.source == int(f.distanceSource) && !f.isOdometerDistance && !f.isOdometerPace;
        // The counter advances only for differing epochs and goes on past five, where the printing
        // stops.
        if (!same && differing++ < 5)
            std::fprintf(
                stderr,
                "stepdistance_bench: epoch %d: path %.17g m, %.17g s/m, source %d; bare loop %.17g m, "
                "%.17g s/m, source %d\n",
                i, f.distance, f.currentPace, int(f.distanceSource), x.distance, x.pace, x.source);
        ++settled;
    });
    if (settled != kEpochs)
        std::fprintf(stderr, "stepdistance_bench: %d of %d epochs settled\n", settled, kEpochs);
    // The settled count is needed too: if nothing settled, the callback would never run and
    // differing would stay 0.
    return settled == kEpochs && differing == 0;
}

void BM_BareStepEpochArithmetic(benchmark::State& state) {
    Bare bare;
    for (auto _ : state)
        bare.run();
    state.SetItemsProcessed(state.iterations() * kEpochs);
}
void BM_StepEstimatorAndFusion(benchmark::State& state) {
    Fused fused;
    for (auto _ : state)
        fused.run();
    state.SetItemsProcessed(state.iterations() * kEpochs);
}

BENCHMARK(BM_BareStepEpochArithmetic)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepEstimatorAndFusion)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each Path type has its own static object, built on the first call and never deleted, so the
// lambda needs no capture and stays valid after this returns.
template <class Path> BenchmarkRegion region(const char* name) {
    static Path* path = new Path;
    return {name, kEpochs, [] { path->run(); }};
}

} // namespace

int main(int argc, char** argv) {
    // Only a sole --check argument selects the check; with further arguments the program goes on
    // to measure.
    const bool checkOnly = argc == 2 && std::strcmp(argv[1], "--check") == 0;
    if (!checkOnly)
        if (const int status = BenchmarkDriveConditions(argc, argv); status >= 0)
            return status;
    // Comes before any measurement, since a ratio between loops with different results would mean
    // nothing.
    if (!bareLoopMatchesPath()) {
        std::fprintf(stderr, "stepdistance_bench: the bare loop no longer does what the path does\n");
        return 1;
    }
    if (checkOnly)
        return 0;
    return BenchmarkMain(
        argc, argv,
        {{"a day of step epochs through estimator and fusion (target within 3x)", "BM_StepEstimatorAndFusion",
          "BM_BareStepEpochArithmetic"}},
        {region<Bare>("BM_BareStepEpochArithmetic"), region<Fused>("BM_StepEstimatorAndFusion")}, 1);
}
