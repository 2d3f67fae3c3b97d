/*
 * Turns cumulative step records into per-epoch increments: steps and active time are differenced
 * against fLast, the raw stride is multiplied by the new steps, and the result is scaled by a K
 * value or replaced by a stride length looked up from the cadence. The public overloads differ in
 * who keeps the entry; all end in update, which rewrites the entry in place, adds to the running
 * calibrated distance and keeps what the next epoch needs. Records must come in time order and
 * once each, and nothing here locks.
 */
#include "Daemon/Shared/StepCount/QJStepDistanceEstimator.h"

#include "Daemon/Shared/StepCount/JXPedometerTableRawSpeedToKValue.h"
#include "Daemon/Shared/StepCount/JXPedometerTableStepCadenceToStrideLength.h"
#include "Platform/Log/PVLog.h"

#include <cfloat>
#include <cmath>
#include <utility>

namespace {
const PVLogRef& estimatorLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "StepCount");
    return log;
}
constexpr double kMetresPerSecondToMph = 2.2369399070739746;
} // namespace

QJStepDistanceEstimator::QJStepDistanceEstimator(
    const JXPedometerTableRawSpeedToKValue* kTable,
    const JXPedometerTableStepCadenceToStrideLength* cadenceTable, bool supportsFirstStepTime)
    : fKTable(kTable ? kTable : &JXPedometerTableRawSpeedToKValue::sharedInstance()),
      fCadenceTable(cadenceTable ? cadenceTable
                                 : &JXPedometerTableStepCadenceToStrideLength::sharedInstance()),
      fKBins(std::make_unique<JXPedometerTableCopy>()),
      fCadenceBins(std::make_unique<JXPedometerTableCopy>()), fSupportsFirstStepTime(supportsFirstStepTime) {
    // No previous record yet. The highest possible count makes the first record look like a
    // counter that went backwards, so it adds 0 steps and only sets the baseline, instead of
    // booking the whole running total as one epoch.
    fLast.timestamp = DBL_MAX;
    fLast.count = 4294967295u;
}

QJStepDistanceEstimator::~QJStepDistanceEstimator() = default;

double QJStepDistanceEstimator::computeWalkRunSigma(double mph) {
    if (mph <= 4)
        return 0.08;
    if (mph >= 5)
        return 0.21;
    // Linear between the two limits and equal to them at both ends: 4.5 mph gives 0.08 + 0.5 *
    // 0.13 = 0.145.
    return 0.08 + (mph - 4) * 0.13;
}

QJExtendedStepCountEntry QJStepDistanceEstimator::updateEntryDistanceAndPace(QJStepCountEntry& e) {
    QJExtendedStepCountEntry out;
    update(e, out);
    return out;
}

QJExtendedStepCountEntry QJStepDistanceEstimator::updateEntryDistanceAndPace(QJStepCountEntry&& e) {
    QJExtendedStepCountEntry out;
    updateEntryDistanceAndPace(std::move(e), out);
    return out;
}

void QJStepDistanceEstimator::updateEntryDistanceAndPace(QJStepCountEntry&& e,
                                                         QJExtendedStepCountEntry& out) {
    // The entry is moved first so that update works directly on out.entry and skips its final
    // copy.
    out.entry = std::move(e);
    update(out.entry, out);
}

void QJStepDistanceEstimator::update(QJStepCountEntry& e, QJExtendedStepCountEntry& out) {
    const Last& p = fLast;
    // Raw pace and, below, raw stride are read out now because the same fields of e are
    // overwritten with results further down.
    const double a = e.currentPace;
    // A pace counts as a jump when it is unknown, has no predecessor, or differs by more than 15 %
    // from the last raw pace: after 0.50 s/m, 0.56 is still steady and 0.60 jumps.
    bool jump = true;
    if (a != 0 && p.timestamp != DBL_MAX)
        jump = std::fabs(a - p.rawPace) > 0.15 * p.rawPace;
    const double b = e.rawDistance;
    uint32_t n = 0;
    double activeDelta = 0, elapsed = 0;
    if (e.count < p.count) {
        PVLOG_DEFAULT(
            estimatorLog(),
            "#Warning Step count went backwards (%u -> %u). vantaged starting? Motion Co-processor reboot?",
            p.count, e.count);
    } else {
        n = e.count - p.count;
        activeDelta = std::max(e.activeTime - p.activeTime, 0.0);
        // Active time is preferred; the timestamps serve only when it did not advance. 0 means no
        // usable duration, and the divisions below test for it.
        elapsed = activeDelta > 0 ? activeDelta : (p.timestamp < e.timestamp ? e.timestamp - p.timestamp : 0);
    }
    e.rawDistance = b * n;
    const double activeRawPace = elapsed > 0 && b > 0 && n != 0 ? elapsed / e.rawDistance : 0;
    // Without a reported pace, the epoch's average pace still selects a K, so the distance is
    // calibrated although currentPace stays 0.
    const double kPace = a > 0 ? a : activeRawPace;
    double k = 1;
    if (kPace > 0) {
        k = fKTable->kValueForRawSpeed(1 / kPace, *fKBins);
        if (!std::isfinite(k) || !(k > 0)) {
            PVLOG_FAULT(estimatorLog(), "Unusable K value %f for raw speed %f; taken as 1", k, 1 / kPace);
            k = 1;
        }
    }
    e.distance = k * e.rawDistance;
    e.distanceSource = std::fabs(k - 1) < 1e-6 ? 3 : 2;
    e.currentPace = a / k;
    const double c = e.currentCadence;
    const double activeCadence = elapsed > 0 ? n / elapsed : 0;
    const double cadence = c > 0 ? c : activeCadence;
    // The stride length is looked up only where it can be used or is logged.
    const bool debug = PVLogTypeEnabled(estimatorLog(), kPVLogTypeDebug);
    // The cadence averaged over the epoch never qualifies here; it only feeds the logged stride.
    const bool cadenceUsable = c > 0 && n != 0 && e.pedometerArmConstrainedState != 0;
    const double stride = cadence > 0 && (cadenceUsable || debug)
                              ? fCadenceTable->strideLengthForStepCadence(cadence, *fCadenceBins)
                              : 0;
    const bool useCadence = cadenceUsable && std::isfinite(stride) && stride > 0;
    if (useCadence) {
        e.distance = stride * n;
        // Cadence times stride is speed: 2 steps/s at 0.8 m give 1.6 m/s, a pace of 0.625 s/m.
        // This also supplies a pace when the raw one was 0.
        e.currentPace = 1 / (c * stride);
        e.distanceSource = fCadenceTable->isCalibrationAvailableForStepCadence(cadence) ? 4 : 5;
    }
    e.accelerometerPace.calibrated = e.currentPace;
    if (e.currentPace != 0) {
        // The band is symmetric in speed, so not in pace: 0.5 s/m is 2 m/s or 4.47 mph, sigma
        // about 0.142, and the bounds become about 0.438 and 0.583 s/m.
        const double s = computeWalkRunSigma((1 / e.currentPace) * kMetresPerSecondToMph);
        e.accelerometerPace.lowerBound = e.currentPace / (1 + s);
        e.accelerometerPace.upperBound = e.currentPace / (1 - s);
    }
    fTotalCalibratedDistance += e.distance;
    if (fSupportsFirstStepTime) {
        out.firstStepTime = e.firstStepTime;
        out.lastStepTime = e.firstStepTime + activeDelta;
        out.activeTimeDelta = activeDelta;
    } else {
        out.firstStepTime = p.startTime;
        out.lastStepTime = e.startTime;
        out.activeTimeDelta = e.startTime - p.startTime;
    }
    if (debug)
        PVLogWithFormat(
            estimatorLog(), kPVLogTypeDebug,
            "startTime,%f,timestamp,%f,firstStepTime,%f,lastStepTime,%f,stepsDelta,%u,"
            "calibratedDistanceDelta,%f,"
            "calibratedPace,%f,rawStrideLength,%f,activeTimeDelta,%f,rawPaceCurrent,%f,rawPaceActive,%f,"
            "rawPaceDidJump,%d,stepCadenceCurrent,%f,stepCadenceActive,%f,kValue,%f,"
            "pedometerArmConstrainedState,%d,strideLengthFromStepCadence,%f,useStrideLengthFromStepCadence,%"
            "d",
            e.startTime, e.timestamp, out.firstStepTime, out.lastStepTime, n, e.distance, e.currentPace, b,
            out.activeTimeDelta, a, activeRawPace, int(jump), c, activeCadence, k,
            int(e.pedometerArmConstrainedState), stride, int(useCadence));
    out.startTime = e.startTime;
    if (&out.entry != &e)
        out.entry = e;
    out.totalCalibratedDistance = fTotalCalibratedDistance;
    out.rawPace = a;
    out.incrementalSteps = n;
    out.odometerSpeed = -1;
    out.rawPaceJump = jump;
    out.calibratedDistanceDelta = e.distance;
    // Must stay last, since p refers to fLast. The raw pace a is kept, not the calibrated one,
    // because the jump test compares raw with raw.
    fLast = {e.timestamp, e.startTime, e.activeTime, a, e.count};
}
