/*
 * Chooses one pace per step epoch between the pedometer's own and one derived from the odometer
 * entries. The lookup helpers interpolate the odometer at a time, turn two times into a distance
 * and then into a mean pace; computeFusedPace() feeds a long and a short mean into two smoothers
 * and lets meanPaceState decide whether the long one may replace the pedometer's pace. Paces are
 * seconds per metre, so a smaller number is faster, 0 means no movement and -1 means no result.
 * Epochs must come in time order, as each one is compared with values the previous one left
 * behind.
 */
#include "Daemon/Shared/StepCount/QJPedometerPaceFusion.h"

#include "Daemon/Shared/StepCount/QJVerbenaInput.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace {
const PVLogRef& paceLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}
constexpr double kMinPace = 0.0909;
constexpr double kMaxPace = 1.6777;
constexpr double kFastTimeConstant = 6.666666666666667;
} // namespace

// 1 for fast paces, 0 for slow ones and a straight line between: a pace of 0.466 s/m gives about
// 0.5. A pace of 0, meaning standing still, also counts as 1.
double QJPedometerPaceFusion::walkRunWeight(double p) {
    if (p < 0.3728236258029938)
        return 1;
    if (p >= 0.5592354536056519)
        return 0;
    return double(float(p - 0.5592354536056519) / -0.18641182780265808f);
}

// A plain mean over the first three samples, exponential smoothing after that: value 0.5, weight
// 0.2 and x 0.4 give 0.48.
void QJPedometerPaceFusion::updateSmoother(Smoother& s, double x) {
    ++s.sampleCount;
    if (s.sampleCount <= 3)
        s.value = (s.value * (s.sampleCount - 1) + x) * double(1.0f / float(s.sampleCount));
    else
        s.value = s.value - s.weight * (s.value - x);
}

// Gives the newest entry that starts at or before t, or null when t lies past the newest entry, so
// there is no extrapolation. The pointer leads into the input's own buffer.
const QJOdometerEntry* QJPedometerPaceFusion::findOdometerEntry(double t) const {
    if (!odometerInput || odometerInput->entries().empty() || t > odometerInput->entries().back().startTime)
        return nullptr;
    const auto& entries = odometerInput->entries();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->startTime <= t)
            return &*it;
    return nullptr;
}

// Interpolates linearly: with 100 m at 10 s and 110 m at 14 s, 11 s gives 102.5 m. It needs an
// entry on both sides, so the newest entry's own time gives nothing.
std::optional<double> QJPedometerPaceFusion::getOdometerAt(double t) const {
    const QJOdometerEntry* found = findOdometerEntry(t);
    if (!found)
        return std::nullopt;
    const auto& entries = odometerInput->entries();
    const QJOdometerEntry* next = nullptr;
    for (const QJOdometerEntry& e : entries)
        if (e.startTime > found->startTime && (!next || e.startTime < next->startTime))
            next = &e;
    if (!next || !(t >= found->startTime && t < next->startTime))
        return std::nullopt;
    const double f = (t - found->startTime) / (next->startTime - found->startTime);
    return found->odometer + f * (next->odometer - found->odometer);
}

double QJPedometerPaceFusion::getOdometerDistance(double t1, double t2) const {
    if (t1 > t2) {
        PVLOG_DEFAULT(paceLog(), "#Warning Time rolled back! t1,%{public}f,t2,%{public}f", t1, t2);
        return -1;
    }
    if (t1 == t2) {
        PVLOG_DEFAULT(paceLog(), "Time didn't move! time,%{public}f", t1);
        return -1;
    }
    const auto start = getOdometerAt(t1);
    if (!start)
        return -1;
    // The newest entry has no successor to interpolate with, so an end exactly on it is read
    // directly. getLatestOdometerTime() often returns that very time.
    if (odometerInput && !odometerInput->entries().empty() && t2 == odometerInput->entries().back().startTime)
        return odometerInput->entries().back().odometer - *start;
    const auto end = getOdometerAt(t2);
    return end ? *end - *start : -1;
}

// For example, 50 m in 20 s is 2.5 m/s and gives 0.4 s/m. An odometer that ran backwards gives a
// negative distance and is treated as a failure.
double QJPedometerPaceFusion::computeMeanPace(double t1, double t2) const {
    if (t2 - t1 > 0) {
        const double distance = getOdometerDistance(t1, t2);
        if (distance >= 0) {
            const double speed = distance / (t2 - t1);
            return speed > 0 ? 1 / speed : 0;
        }
    }
    PVLOG_DEFAULT(paceLog(), "Odometer failed to compute a mean pace.");
    return -1;
}

double QJPedometerPaceFusion::getLatestOdometerTime(double c) const {
    if (getOdometerAt(c))
        return c;
    // With no entries the result is so low that both minimum-length tests in computeFusedPace()
    // fail.
    if (!odometerInput || odometerInput->entries().empty())
        return -DBL_MAX;
    return odometerInput->entries().back().startTime;
}

// Gives -1 until an entry at least 5 s past the reset has arrived. The entry found may start
// somewhat before the reset itself.
double QJPedometerPaceFusion::getPaceSegmentStart() const {
    const QJOdometerEntry* e = findOdometerEntry(paceResetTime + 5);
    return e ? e->startTime : -1;
}

double QJPedometerPaceFusion::getPureGpsSegmentStart() const {
    const QJOdometerEntry* e = findOdometerEntry(pureGpsOdometerPaceResetTime + 5);
    return e ? e->startTime : -1;
}

// Seconds of smoothing: 15 at running paces, 60 at walking paces, 37.5 at a weight of 0.5. A
// restart puts the fast window 20 to 40 s ahead, so the fast constant does not apply straight
// after it.
void QJPedometerPaceFusion::updateTimeConstant(double c, double pace) {
    if (fastAdaptationWindowStart < c && c < fastAdaptationWindowStart + 20)
        smoothingTimeConstant = kFastTimeConstant;
    else
        smoothingTimeConstant = (1 - walkRunWeight(pace)) * 45 + 15;
}

// States of meanPaceState: 0 no odometer pace, 1 restarted, 2 segment still too short, 3 smoothers
// running, 4 long smoother just replaced by the short one. State 4 lasts one epoch and counts as 3
// in the next.
double QJPedometerPaceFusion::computeFusedPace(double c, const QJExtendedStepCountEntry& entry, int32_t q,
                                               bool requestPureGps) {
    const double d = entry.entry.currentPace;
    const double r = entry.rawPace;
    if (!initialised) {
        meanPaceState = 1;
        initialised = true;
        previousPedometerPace = 0;
        previousUncalibratedPedometerPace = 0;
        fastAdaptationWindowStart = c + 20;
        paceResetTime = pureGpsOdometerPaceResetTime = c;
        previousEpochTime = c - 2.56;
    }
    // With running smoothers a quality of 0 is tolerated until the last odometer time used is more
    // than 7.68 s old; before that stage it drops the state at once.
    if (d == 0 || (meanPaceState >= 3 && c - latestOdometerEntryTime > 7.68) || (meanPaceState < 3 && q < 1))
        meanPaceState = 0;
    const double last = previousUncalibratedPedometerPace;
    bool jump = false;
    if ((r == 0) != (last == 0))
        jump = true;
    else if (r != 0)
        jump = std::fabs(1 / r - 1 / last) > 0.15 / last;
    auto restart = [&] {
        meanPaceState = 1;
        fastAdaptationWindowStart = c + 20;
        paceResetTime = c;
    };
    if (q < 1) {
        if (q == -1 || jump)
            restart();
        // Moves along with every unusable epoch, so the pure odometer segment starts only where
        // the quality became usable.
        pureGpsOdometerPaceResetTime = c;
    } else if ((meanPaceState == 0 && d > 0) || jump) {
        restart();
    }
    // Must follow the restart above, which moves the fast window that this reads.
    updateTimeConstant(c, d);
    double longMean = -1, shortMean = -1;
    // The segment starts and the latest odometer time are looked up only where they are used.
    const double segmentStart = q >= 1 && d > 0 ? getPaceSegmentStart() : -1;
    if (segmentStart > 0) {
        // Looks back 120 s at running paces and up to 180 s at walking paces, but not past the
        // segment's start.
        const double a = std::max(segmentStart, c - (120 + 60 * (1 - walkRunWeight(d))));
        const double v = getLatestOdometerTime(c);
        if (v - a <= 15) {
            meanPaceState = 2;
        } else {
            longMean = computeMeanPace(a, v);
            const double b = std::max(a, v - 20);
            shortMean = computeMeanPace(b, v);
            const double dt = c - previousEpochTime;
            // With 2.56 s between epochs, 15 s gives a weight of about 0.157 and 60 s about 0.042.
            // The short smoother's constant is kept at 15 s or more, so the fast window speeds up
            // only the long one.
            const double alpha = smoothingTimeConstant == 0 ? 1 : 1 - std::exp(-dt / smoothingTimeConstant);
            const double shortAlpha = 1 - std::exp(-dt / std::max(smoothingTimeConstant, 15.0));
            // Entering from a lower state seeds both smoothers with the current means, which
            // discards values from before the restart.
            if (meanPaceState < 3) {
                longSmoother.value = longMean;
                shortSmoother.value = shortMean;
            }
            longSmoother.weight = alpha;
            shortSmoother.weight = shortAlpha;
            // A count of 3 makes updateSmoother() take its exponential branch, never the plain
            // mean.
            longSmoother.sampleCount = shortSmoother.sampleCount = 3;
            meanPaceState = 3;
            updateSmoother(longSmoother, longMean);
            updateSmoother(shortSmoother, shortMean);
            const double lv = longSmoother.value, sv = shortSmoother.value;
            const bool bothZero = lv == 0 && sv == 0;
            const bool agree = lv != 0 && sv != 0 && std::fabs(1 / sv - 1 / lv) <= 0.15 / lv;
            // The long pace gives way only if it disagrees with the short one and is also farther
            // from the pedometer. With d 0.40, long 0.50, short 0.42 and short mean 0.41, the
            // speeds 2.38 and 2.0 differ by more than 0.3, so 0.42 takes over.
            if (!bothZero && !agree && std::fabs(lv - d) > std::fabs(sv - d) &&
                std::fabs(lv - d) > std::fabs(shortMean - d)) {
                longSmoother.value = sv;
                longSmoother.weight = alpha;
                longSmoother.sampleCount = 3;
                meanPaceState = 4;
                fastAdaptationWindowStart = c;
                paceResetTime = b;
            }
            latestOdometerEntryTime = v;
        }
    }
    // This also catches smoothers seeded with a failed mean of -1 or a standstill of 0.
    if (meanPaceState >= 3 && !(longSmoother.value >= kMinPace && longSmoother.value <= kMaxPace))
        meanPaceState = 0;
    paceFusionOutput = 0;
    double result = d;
    // Quality 1 keeps the smoothers up to date but still returns the pedometer's pace.
    if (d > 0 && q == 2 && meanPaceState >= 3) {
        result = longSmoother.value;
        paceFusionOutput = 1;
    }
    // Independent of the state machine and of the pedometer's pace, so it can exist while
    // meanPaceState is 0.
    double pure = -1;
    bool pureAvailable = false;
    if (q == 2) {
        const double p = getPureGpsSegmentStart();
        const double u = getLatestOdometerTime(c);
        const double start = std::max(p, c - 120);
        if (p > 0 && u - start > 15) {
            pure = computeMeanPace(start, u);
            pureAvailable = pure > kMinPace && pure < kMaxPace;
        }
    }
    PVLOG_DEBUG(
        paceLog(),
        "%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f,%s,%f",
        "PaceFusion_Epoch_Time", c, "PaceFusion_Epoch_PedometerPace", d,
        "PaceFusion_Epoch_PedometerPaceUncalibrated", r, "PaceFusion_Epoch_SmoothOdometerPace",
        meanPaceState >= 3 ? longSmoother.value : 0.0, "PaceFusion_Epoch_SmoothShortOdometerPace",
        meanPaceState >= 3 ? shortSmoother.value : 0.0, "PaceFusion_Epoch_LongMeanOdometerPace", longMean,
        "PaceFusion_Epoch_ShortMeanOdometerPace", shortMean, "PaceFusion_Epoch_PaceResetTime", paceResetTime,
        "PaceFusion_Epoch_FinalFusedPace", result, "PaceFusion_Epoch_OdometerPaceQuality", double(q),
        "PaceFusion_Epoch_MeanPaceState", double(meanPaceState), "PaceFusion_Epoch_PaceFusionOutput",
        double(paceFusionOutput), "PaceFusion_Epoch_DoRequestPureGpsOdometerPace", double(requestPureGps),
        "PaceFusion_Epoch_IsPureGpsOdometerPaceAvailable", double(pureAvailable),
        "PaceFusion_Epoch_PureGpsOdometerPace", pure, "PaceFusion_Epoch_PureGpsOdometerPaceResetTime",
        pureGpsOdometerPaceResetTime);
    // Saved last, as the jump test and the smoothing weights above need the previous epoch's
    // values.
    previousEpochTime = c;
    previousPedometerPace = d;
    previousUncalibratedPedometerPace = r;
    return requestPureGps && pureAvailable ? pure : result;
}
