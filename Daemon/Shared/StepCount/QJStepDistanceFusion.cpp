/*
 * Decides for each step epoch whether its distance and pace come from the pedometer or from the
 * GNSS odometer. A feed buffers the step record, queues its time and settles queued epochs in
 * order until one has to wait for odometer data. Settling measures the odometer over the epoch's
 * interval, grades its quality, passes the wish to use it through a hysteresis and a vehicle test,
 * and emits a corrected copy of the entry. The decisions depend on state left by earlier epochs,
 * so epochs must settle once each and in order.
 */
#include "Daemon/Shared/StepCount/QJStepDistanceFusion.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <algorithm>
#include <cmath>

namespace {
const PVLogRef& fusionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Pedometer");
    return log;
}
constexpr double kFastPace = 0.4473879933357239;
constexpr double kArmSlowCadence = 2.3333332538604736;
constexpr double kSlowDistance20s = 11.921082434285033;
constexpr double kInPlaceDistance = 4.470400004105615;
constexpr double kImplausibleDistance = 0.5722112;
constexpr double kImplausiblePace = 4.47387258;

// Narrower than the estimator's test, which accepts any state but 0: an entry in state 2 may carry
// a cadence-based distance and still not count as constrained here.
bool armConstrained(const QJExtendedStepCountEntry& x) {
    return x.entry.pedometerArmConstrainedState == 1 || x.entry.pedometerArmConstrainedState == 3;
}
} // namespace

QJStepDistanceFusion::QJStepDistanceFusion(QJVerbenaInput<QJOdometerEntry>* odometer,
                                           std::optional<bool> isWatch)
    : fSteps("PedestrianStepCountBuffer", true, 10, DBL_MAX, 30), fOdometer(odometer), fPaceFusion(odometer),
      fIsWatch(isWatch ? *isWatch : QJPlatformInfo::isWatch()) {}

bool QJStepDistanceFusion::isPedestrianSession() const {
    return fSession.action == 1 && (QJMotionActivity::isTypePedestrian(fSession.type) ||
                                    QJMotionActivity::isTypeIndoorPedestrian(fSession.type));
}

void QJStepDistanceFusion::feedSession(const Session& session) {
    PVLOG_DEFAULT(fusionLog(), "action,%d,type,%d", session.action, session.type);
    // Taken before fSession is replaced, because only the change into a pedestrian session resets
    // the state. Going from an outdoor to an indoor pedestrian type keeps the totals and both
    // state machines running.
    const bool was = isPedestrianSession();
    fSession = session;
    if (!was && isPedestrianSession()) {
        // A negative baseline tells settle to start from the active time of the epoch before.
        fActiveTimeBaseline = -1;
        fUsageState = 0, fUsageCounter = 8;
        fVehicularState = 0, fVehicularCounter = 3;
        fFusedTotal = fPedometerTotal = fOdometerTotal = 0;
    }
}

void QJStepDistanceFusion::logStepCount(const QJExtendedStepCountEntry& x) const {
    const QJStepCountEntry& e = x.entry;
    if (fDebug)
        PVLogWithFormat(fusionLog(), kPVLogTypeDebug, "StepCount, %f, %f, %d, %f, %f, %u, %f, %f, %f, %f, %d",
                        e.startTime, e.timestamp, int(e.count), e.distance, x.totalCalibratedDistance,
                        x.incrementalSteps, x.rawPace, e.currentPace, e.activeTime, e.firstStepTime,
                        int(e.pedometerArmConstrainedState));
}

const std::vector<QJStepCountEntry>&
QJStepDistanceFusion::feedStepCountEntry(const QJExtendedStepCountEntry& x) {
    fDebug = PVLogTypeEnabled(fusionLog(), kPVLogTypeDebug);
    logStepCount(x);
    fSteps.add(x);
    return settlePending(x.startTime);
}

const std::vector<QJStepCountEntry>& QJStepDistanceFusion::feedStepCountEntry(QJExtendedStepCountEntry&& x) {
    fDebug = PVLogTypeEnabled(fusionLog(), kPVLogTypeDebug);
    logStepCount(x);
    // Read before the record is moved from; the log line above precedes the move for the same
    // reason.
    const double time = x.startTime;
    fSteps.addMoving(std::move(x));
    return settlePending(time);
}

// For a record that is already in fSteps: it is not added here, and settle finds it by its start
// time.
const std::vector<QJStepCountEntry>& QJStepDistanceFusion::feedAdded(const QJExtendedStepCountEntry& x) {
    fDebug = PVLogTypeEnabled(fusionLog(), kPVLogTypeDebug);
    logStepCount(x);
    return settlePending(x.startTime);
}

const std::vector<QJStepCountEntry>& QJStepDistanceFusion::settlePending(double time) {
    fPending.push_back(time);
    if (fOdometer)
        fOdometer->update(time);
    fSteps.update(time);
    // Only an outdoor session keeps the GNSS odometer running; an indoor one has no track to measure.
    if (fOdometer && fSession.action == 1 && QJMotionActivity::isTypePedestrian(fSession.type))
        fOdometer->refreshActive();
    // The returned list is this member, reused by each feed, so the reference holds only the
    // epochs settled by this call and the next feed overwrites them.
    fSettled.clear();
    while (!fPending.empty()) {
        // A waiting epoch stays at the front and blocks the later ones, which keeps the output in
        // order. One feed can therefore return no entry or several.
        if (settle(fPending.front(), fSettled) == Settle::kWait)
            break;
        fPending.pop_front();
    }
    return fSettled;
}

// Newest first, starting at the entry nearest to e, so records that arrived after a waiting epoch
// do not influence it. The pointers lead into the step buffer and must not outlive a change to it.
std::vector<const QJExtendedStepCountEntry*> QJStepDistanceFusion::recentSteps(double e, size_t count) const {
    std::vector<const QJExtendedStepCountEntry*> out;
    QJExtendedStepCountEntry nearest;
    if (!fSteps.getNearest(e, nearest))
        return out;
    const auto& entries = fSteps.entries();
    for (auto it = entries.rbegin(); it != entries.rend() && out.size() < count; ++it)
        if (it->startTime <= nearest.startTime)
            out.push_back(&*it);
    return out;
}

bool QJStepDistanceFusion::isWalking(double e) const {
    int n = 0;
    for (const auto* x : recentSteps(e, 5))
        n += x->incrementalSteps > 0 || armConstrained(*x);
    // At least three of the last five records must show steps or a constrained arm; with fewer
    // than three buffered the answer is false.
    return n > 2;
}

bool QJStepDistanceFusion::hasNoRecentSteps(double e) const {
    for (const auto* x : recentSteps(e, 4))
        if (x->incrementalSteps > 0 || armConstrained(*x))
            return false;
    return true;
}

std::optional<double> QJStepDistanceFusion::rawDistanceSince(double since, double until) const {
    QJExtendedStepCountEntry old;
    // The entry nearest to since is only the starting mark: its own distance was covered before it
    // and is left out of the sum.
    if (!fSteps.getNearest(since, old))
        return std::nullopt;
    double raw = 0;
    for (const auto& s : fSteps.entries())
        if (s.startTime > old.startTime && s.startTime <= until)
            raw += s.entry.rawDistance;
    return raw;
}

std::optional<double> QJStepDistanceFusion::getOdometerAt(double t) const {
    if (!fOdometer)
        return std::nullopt;
    const auto& entries = fOdometer->entries();
    // The half-open test guarantees a positive time difference, so two entries with equal times
    // cannot cause a division by zero. It also means that a time at or after the newest entry has
    // no value. With 100 m at 10 s and 104 m at 12 s, 11 s gives 102 m.
    for (size_t i = 0; i + 1 < entries.size(); ++i)
        if (entries[i].startTime <= t && t < entries[i + 1].startTime) {
            const double f = (t - entries[i].startTime) / (entries[i + 1].startTime - entries[i].startTime);
            return entries[i].odometer + f * (entries[i + 1].odometer - entries[i].odometer);
        }
    return std::nullopt;
}

std::optional<double> QJStepDistanceFusion::getOdometerDistance(double t1, double t2) const {
    if (t1 > t2) {
        PVLOG_DEFAULT(fusionLog(), "#Warning Time rolled back! t1,%{public}f,t2,%{public}f", t1, t2);
        return std::nullopt;
    }
    // An empty interval is a known distance of 0 even where the odometer has no entries.
    if (t1 == t2)
        return 0.0;
    const auto a = getOdometerAt(t1), b = getOdometerAt(t2);
    if (!a || !b)
        return std::nullopt;
    return *b - *a;
}

bool QJStepDistanceFusion::isOdometerQualityUsable(double e, bool fast) {
    QJOdometerEntry found;
    if (!fOdometer || !fOdometer->getNearest(e, found))
        return false;
    // The entries are altered only in their quality mark, which shouldUseOdometerPace reads later;
    // times and order stay untouched.
    auto& entries = const_cast<QJVerbenaRing<QJOdometerEntry>&>(fOdometer->entries());
    std::vector<QJOdometerEntry*> collected;
    double after = found.startTime;
    bool started = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!started) {
            if (it->startTime != found.startTime)
                continue;
            // The walk back starts at the entry nearest to the epoch and ends at a gap of 5 s or
            // more, or at the first entry that was already classified, so no sample is classified
            // twice.
            started = true;
        } else if (!(after - it->startTime < 5)) {
            break;
        }
        if (!(it->startTime > fLastClassifiedOdometerTime))
            break;
        collected.push_back(&*it);
        after = it->startTime;
    }
    if (!collected.empty()) {
        // Collected newest first, but the classifier is fed in time order.
        std::reverse(collected.begin(), collected.end());
        // After more than 6 s without classified samples, the classifier's history no longer
        // adjoins the new ones and is dropped.
        if (collected.front()->startTime - fLastClassifiedOdometerTime > 6)
            fQuality.reset();
        if (fDebug)
            PVLogWithFormat(fusionLog(), kPVLogTypeDebug, "Classifying %lu odometer entries",
                            static_cast<unsigned long>(collected.size()));
        std::vector<double> accuracies;
        for (const auto* o : collected)
            accuracies.push_back(o->accuracy);
        fQuality.classifySamples(accuracies);
        fLastOdometerClass = fQuality.level();
        fLastClassifiedOdometerTime = collected.back()->startTime;
        if (fDebug) {
            const QJOdometerEntry& newest = *collected.back();
            PVLogWithFormat(fusionLog(), kPVLogTypeDebug,
                            "OdometerQuality,%d,MostRecentOdometerEntry,timestamp,%.3lf,timestampGps,%.3lf,"
                            "odometer,%.3lf,deltaDist,%.3lf,deltaDistUnc,%.3lf",
                            int(fLastOdometerClass), newest.startTime, newest.timestampGps, newest.odometer,
                            newest.distance, newest.accuracy);
        }
        for (auto* o : collected)
            o->qualityMark = fLastOdometerClass;
    } else if (found.startTime - fLastClassifiedOdometerTime > 6) {
        fQuality.reset();
        fLastOdometerClass = 0;
    }
    // With no new sample the last class still applies. A fast epoch also accepts class 2; a slower
    // one needs class 1.
    return fast ? (fLastOdometerClass == 1 || fLastOdometerClass == 2) : fLastOdometerClass == 1;
}

bool QJStepDistanceFusion::shouldUseOdometerPace(double e, bool fast, bool armSlow,
                                                 QJExtendedStepCountEntry& x) {
    QJOdometerEntry found;
    if (!fOdometer || !fOdometer->getNearest(e, found))
        return false;
    const auto& entries = fOdometer->entries();
    // GPS times are compared only when both entries have one; otherwise both sides fall back to
    // the start times, so the two clocks are never mixed.
    auto span = [](const QJOdometerEntry& a, const QJOdometerEntry& b) {
        return a.timestampGps > 0 && b.timestampGps > 0 ? std::fabs(b.timestampGps - a.timestampGps)
                                                        : std::fabs(b.startTime - a.startTime);
    };
    double sum = 0;
    int n = 0;
    bool started = false, closed = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (!started) {
            if (it->startTime != found.startTime)
                continue;
            started = true;
        }
        const bool markOk = it->qualityMark == 1 || (fast && it->qualityMark == 2);
        // Entries must also be newer than the last epoch settled with pedometer distance. Pace
        // from the odometer thus becomes possible only after its distance has been in use for a
        // full window.
        if (it->startTime > fLastPedometerEpoch && markOk && span(*it, found) <= 15 &&
            it->gpsSpeedAccuracy > 0 && it->gpsSpeed > 0.2) {
            sum += it->gpsSpeed;
            ++n;
            continue;
        }
        // An unfit entry inside the 15 s window rejects the whole window rather than being
        // skipped.
        if (!(span(*it, found) > 15))
            return false;
        closed = true;
        break;
    }
    // Reaching an entry older than 15 s proves that the window is fully covered; a buffer that
    // ends earlier does not qualify.
    if (!closed || n == 0)
        return false;
    // Stored in the buffered entry: the spread check of later epochs reads it back.
    x.odometerSpeed = sum / n;
    const double odometerSpeed = x.odometerSpeed;
    if (armSlow)
        return true;
    // The spread of the pedometer's and the odometer's speeds over the recent steps.
    std::vector<double> ped, odo;
    const auto& steps = fSteps.entries();
    bool previousJumped = false;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
        if (it->startTime > x.startTime)
            continue;
        const double speed = it->odometerSpeed;
        // The run ends at the first record without a pedometer pace or odometer speed, or older
        // than 120 s. A jump ends it one record later: the jumping record belongs to the new pace,
        // those before it to the old one.
        if (previousJumped || !(it->entry.currentPace > 0) || e - it->startTime > 120 || speed == -1)
            break;
        ped.push_back(1 / it->entry.currentPace);
        odo.push_back(speed);
        previousJumped = it->rawPaceJump;
    }
    // Six records are the least from which the two spreads are compared.
    if (ped.size() < 6)
        return false;
    auto spread = [](const std::vector<double>& v) {
        double mean = 0, var = 0;
        for (double a : v)
            mean += a;
        mean /= double(v.size());
        for (double a : v)
            var += (a - mean) * (a - mean);
        return std::sqrt(var / double(v.size()));
    };
    const double k = (odometerSpeed - 1.5) * 0.5;
    // The tolerance grows with speed: 1.5 m/s or less gives 0.15, 2.5 m/s gives k = 0.5 and so
    // 0.25, and 3.5 m/s or more gives 0.35.
    fTolerance = std::clamp((1 - k) * 0.15 + k * 0.35, 0.15, 0.35);
    fOdometerSpread = spread(odo);
    fPedometerSpread = spread(ped);
    return fOdometerSpread < fPedometerSpread + fTolerance;
}

// State 0 passes the wish straight through while its counter runs, and the epoch that ends the
// count picks the state. State 1 (off) needs 12 wishes in a row to switch on, state 2 (on) 3
// refusals in a row to switch off; one contrary epoch restarts the count. In state 2, two refusals
// still return true and the third returns false.
bool QJStepDistanceFusion::updateOdometerUsageHysteresis(bool wish) {
    switch (fUsageState) {
    case 0:
        if (--fUsageCounter <= 0) {
            fUsageState = wish ? 2 : 1;
            fUsageCounter = wish ? 3 : 12;
        }
        return wish;
    case 1:
        if (!wish) {
            fUsageCounter = 12;
            return false;
        }
        if (--fUsageCounter <= 0) {
            fUsageState = 2, fUsageCounter = 3;
            return true;
        }
        return false;
    default:
        if (wish) {
            fUsageCounter = 3;
            return true;
        }
        if (--fUsageCounter <= 0) {
            fUsageState = 1, fUsageCounter = 12;
            return false;
        }
        return true;
    }
}

// Compares odometer with pedometer distance, 2.5 being the dividing ratio. State 0 answers false
// until its counter ends, then decides by that epoch alone. State 1 (vehicular) is left after 8
// epochs in a row below 2.5, state 2 after 3 in a row at or above it. 30 m against 10 m gives 3
// and has to repeat; 70 m against 10 m gives 7 and switches at once, as do 30 m in 2 s of active
// time (15 m/s).
bool QJStepDistanceFusion::updateVehicularStateMachine(double pedometer, double odometer, double activeTime) {
    // No pedometer distance gives ratio 0, which counts as not vehicular however far the odometer
    // moved.
    const double ratio = pedometer == 0 ? 0 : odometer / pedometer;
    switch (fVehicularState) {
    case 0:
        if (--fVehicularCounter > 0)
            return false;
        if (ratio < 2.5)
            fVehicularState = 2, fVehicularCounter = 3;
        else
            fVehicularState = 1, fVehicularCounter = 8;
        return fVehicularState == 1;
    case 1:
        if (ratio >= 2.5) {
            fVehicularCounter = 8;
            return true;
        }
        if (--fVehicularCounter <= 0) {
            fVehicularState = 2, fVehicularCounter = 3;
            return false;
        }
        return true;
    default: {
        if (ratio < 2.5) {
            fVehicularCounter = 3;
            return false;
        }
        --fVehicularCounter;
        // Without active time there is no speed to test (dividing by it would switch at once).
        const bool tooFast = activeTime > 0 && odometer / activeTime > 13;
        if (tooFast || ratio > 6 || fVehicularCounter <= 0) {
            fVehicularState = 1, fVehicularCounter = 8;
            return true;
        }
        return false;
    }
    }
}

QJStepDistanceFusion::Settle QJStepDistanceFusion::settle(double e, std::vector<QJStepCountEntry>& out) {
    // Read in place: the step buffer does not change while an epoch settles, and the odometer speed found
    // for the epoch is kept in it.
    QJExtendedStepCountEntry* nearest = fSteps.nearestEntry(e);
    if (!nearest) {
        PVLOG_DEFAULT(fusionLog(), "#Warning Inconsistency found between steps and clock. Ignoring.");
        return Settle::kDone;
    }
    QJExtendedStepCountEntry& x = *nearest;
    // A sudden change of pace makes the settled hysteresis state obsolete, so the count-in starts
    // again and this epoch's wish takes effect directly.
    if (x.rawPaceJump)
        fUsageState = 0, fUsageCounter = 8;
    fOdometerSpread = fPedometerSpread = fTolerance = 0;
    const double f = x.entry.distance;
    const double g = x.entry.currentPace;
    // Written as a negation so that an unknown cadence of 0 also counts as slow.
    const bool armSlow = armConstrained(x) && !(x.entry.currentCadence > kArmSlowCadence);
    // Outside a pedestrian session the steps alone can qualify an epoch, but not on a watch.
    const bool walking = isPedestrianSession() || (!fIsWatch && isWalking(e));
    int32_t usage = 0;
    double t = 0;
    bool inPlace = false, usable = false, wish = false;
    if (walking) {
        // An epoch that waits is settled again from the top on a later feed. What runs before this
        // point gives the same result when repeated; the hysteresis, the interval start and the
        // totals change only after it.
        if (!fOdometer || !fOdometer->isReady(e))
            return Settle::kWait;
        const bool fast = 0 < g && g < kFastPace;
        usable = isOdometerQualityUsable(e, fast);
        // Starting no earlier than the end of the last measured interval keeps overlapping epochs
        // from counting the same stretch of track twice.
        double start = std::max(fOdometerIntervalStart, x.firstStepTime), end = x.lastStepTime;
        if (armSlow) {
            // With a slow constrained arm the step times are not used for the end: the interval
            // runs up to the record's start time and covers at most the 10.24 s before it.
            start = std::max(start, x.entry.startTime - 10.24);
            end = x.entry.startTime;
        }
        fOdometerIntervalStart = end;
        const auto distance = getOdometerDistance(start, end);
        t = distance.value_or(0);
        if (usable && distance) {
            usage = 1;
            if (!hasNoRecentSteps(e)) {
                // Called even when fast already decides, because the call is what fills
                // x.odometerSpeed. A fast epoch may fail the spread test and still wish for the
                // odometer, but not without a mean speed, as the field then stays -1.
                const bool answer = shouldUseOdometerPace(e, fast, armSlow, x);
                if (fast || answer)
                    wish = x.odometerSpeed > 0;
            }
        }
    }
    // Every epoch counts in the hysteresis (one without walking wishes for no odometer), but only a walking
    // epoch measured an odometer interval whose distance it could record.
    if (updateOdometerUsageHysteresis(wish) && walking)
        usage = 2;
    // Too little movement over 20 s overrules the odometer: less than 11.92 m is an average below
    // about 0.6 m/s. If either end of the 20 s is unknown, usage stays as it is.
    if (usage != 0) {
        const auto last20 = getOdometerDistance(e - 20, e);
        if (last20 && *last20 < kSlowDistance20s) {
            usage = -1;
            // Hardly any track while the pedometer did measure distance. The flag only feeds the
            // warning at the end.
            if (*last20 < kInPlaceDistance)
                inPlace = rawDistanceSince(e - 20, x.startTime).value_or(0) > 0;
        }
    }
    // The state machine is the left operand so that it advances in pedestrian sessions too, where
    // its verdict is then ignored. An odometer of unusable quality enters as 0 m.
    if (updateVehicularStateMachine(f, usable ? t : 0, x.activeTimeDelta) && !isPedestrianSession())
        usage = -1;
    const double u = fPaceFusion.computeFusedPace(e, x, usage, armSlow);
    double v = f;
    bool odometerDistance = false;
    // Apart from a slow constrained arm, the first epoch with a usable odometer keeps the
    // pedometer distance and only the next one switches. With usages 0, 1, 1 the third epoch is
    // the first to take the odometer's distance.
    if (usage >= 1 && (armSlow || fPreviousEpochUsedOdometer)) {
        v = t;
        odometerDistance = true;
    }
    fFusedTotal += v;
    fPedometerTotal += f;
    fOdometerTotal += t;
    if (fActiveTimeBaseline < 0 || x.entry.activeTime < fPreviousActiveTime)
        fActiveTimeBaseline = fPreviousActiveTime;
    // The corrections go into a copy. The buffered entry keeps the pedometer's distance and pace,
    // which the spread check and rawDistanceSince of later epochs rely on.
    out.push_back(x.entry);
    QJStepCountEntry& fused = out.back();
    fused.distance = v;
    fused.currentPace = u;
    fused.isOdometerDistance = odometerDistance;
    // paceFusionOutput belongs to the computeFusedPace call above, so it must be read before
    // another epoch is computed.
    fused.isOdometerPace = fPaceFusion.paceFusionOutput >= 1;
    if (odometerDistance)
        fused.distanceSource = 1;
    const double activePace = fFusedTotal != 0 ? (x.entry.activeTime - fActiveTimeBaseline) / fFusedTotal : 0;
    if (fDebug)
        PVLogWithFormat(
            fusionLog(), kPVLogTypeDebug,
            "unified,%{public}s,%0.3f,%{public}s,%u,%{public}s,%u,%{public}s,%{public}s,%0.2f,"
            "%{public}s,%0.2f,%{public}s,%0.2f,%{public}s,%0.2f,%{public}s,%{public}s,%0.2f,"
            "%{public}s,%0.2f,%{public}s,%0.2f,%{public}s,%u,%{public}s,%{public}s,%0.4f,%{public}s,"
            "%0.4f,%{public}s,%0.4f,%{public}s,%0.4f,%{public}s,%0.4f,%{public}s,%u,%{public}s,%0.4f,"
            "%{public}s,%0.4f,%{public}s,%0.4f,%{public}s,%0.4f,%{public}s,%0.4f,%{public}s,%0.3f,"
            "%{public}s,%0.4f,%{public}s,%0.2f,%{public}s,%u,%{public}s,%0.3f,%{public}s,%0.3f,"
            "%{public}s,%d,%{public}s,%d",
            "time", e, "count", x.entry.count, "deltaCount", x.incrementalSteps, "deltaDist(m)", "ped",
            x.entry.rawDistance, "calPed", f, "gps", t, "fused", v, "totalDist(m)", "calPed", fPedometerTotal,
            "gps", fOdometerTotal, "fused", fFusedTotal, "usedGps", unsigned(odometerDistance), "pace(s/m)",
            "ped", x.rawPace, "calPed", x.entry.accelerometerPace.calibrated,
            "StepDistancePedometerFusedPace", g, "rawGps", x.odometerSpeed > 0 ? 1 / x.odometerSpeed : -1.0,
            "StepDistanceFinalFusedPace", u, "StepDistanceUsedOdometerPace", unsigned(fused.isOdometerPace),
            "odometerPaceStdError", fOdometerSpread, "pedometerPaceStdError", fPedometerSpread, "residual",
            fOdometerSpread - fPedometerSpread, "output", double(fPaceFusion.paceFusionOutput), "tolerance",
            fTolerance, "activeTime", x.entry.activeTime, "averageActivePace", activePace, "ratio",
            f != 0 ? t / f : 0.0, "vehicular", unsigned(fVehicularState == 1), "firstStepTime",
            x.firstStepTime, "lastStepTime", x.lastStepTime, "pedometerArmConstrainedState",
            int(x.entry.pedometerArmConstrainedState), "distanceSource", int(fused.distanceSource));
    // Only logs: suspicious values are emitted unchanged.
    if (x.incrementalSteps > 0 &&
        (inPlace || x.entry.rawDistance < kImplausibleDistance ||
         x.calibratedDistanceDelta < kImplausibleDistance || v < kImplausibleDistance ||
         x.entry.accelerometerPace.calibrated > kImplausiblePace || u > kImplausiblePace ||
         (u == 0 && x.entry.accelerometerPace.calibrated != 0)))
        PVLOG_DEFAULT(
            fusionLog(),
            "#Warning Potential StepDistanceFusion error. time,%f,count,%u,steps,%u,raw,%f,calibrated,%f,"
            "fused,%f,odometer,%f,odometer20s,%f,raw20s,%f,inPlace,%d,pedometerPace,%f,fusedPace,%f,"
            "odometerPace,%f",
            e, x.entry.count, x.incrementalSteps, x.entry.rawDistance, x.calibratedDistanceDelta, v, t,
            getOdometerDistance(e - 20, e).value_or(0), rawDistanceSince(e - 20, x.startTime).value_or(0),
            int(inPlace), g, u, x.odometerSpeed > 0 ? 1 / x.odometerSpeed : 0.0);
    // Set from usage, not from odometerDistance: that one depends on this flag, so without a slow
    // constrained arm the odometer's distance could never come into use.
    fPreviousEpochUsedOdometer = usage >= 1;
    fPreviousActiveTime = x.entry.activeTime;
    // Moves the mark that shouldUseOdometerPace checks its speed window against; epochs with
    // odometer distance leave it behind, and so let the window fill.
    if (!odometerDistance)
        fLastPedometerEpoch = e;
    return Settle::kDone;
}
