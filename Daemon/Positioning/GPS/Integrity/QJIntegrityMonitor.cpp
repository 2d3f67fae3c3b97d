/*
 * Judges a network fix by whether it lies within reach of the last fixes from other sources: its
 * distance is held against the farthest the user can have moved plus three times both accuracies.
 * updateIM clears the comparisons, fills them from the histories, derives a class from 0 to 5, and
 * then may raise the integrity, widen the accuracy or reject the fix. The assumed speed comes from
 * the activity records, which updateActivity must receive in time order; without them it is 40
 * m/s. A reference more than 2 s newer than the fix empties histories and comparisons in the
 * middle of a check.
 */
#include "Daemon/Positioning/GPS/Integrity/QJIntegrityMonitor.h"

#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <cmath>

namespace {

PVLogRef imLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

constexpr double kReferenceAge = 900;       // s: older references are not compared
constexpr double kMostNegativeDelta = -2.0; // s
constexpr double kDefaultSpeed = 40;        // m/s
constexpr int32_t kHighConfidenceWifi = 73;
constexpr uint32_t kRaisedIntegrity = 50;
constexpr double kStrongCellDisagreement = 5000; // m
// Metres per second, in the order of the Group enumerators; the two must change together.
constexpr double kGroupSpeed[QJIntegrityMonitor::kGroupCount] = {0, 3, 5, 40, 40};

bool isGnss(int32_t type) {
    return type == kQJLocationTypeGPS || type == kQJLocationTypeAccessory || type == kQJLocationTypeGPSCoarse;
}

// The fallback when shares cannot be measured. Its 40 m/s equals kDefaultSpeed, so missing data
// widens the reach and does not narrow it.
QJIntegrityMonitor::Fractions allOther() {
    QJIntegrityMonitor::Fractions f{};
    f[QJIntegrityMonitor::kGroupOther] = 100;
    return f;
}

// Half stationary and half walking gives (50 × 0 + 50 × 3) / 100 = 1.5 m/s.
double mixedSpeed(const QJIntegrityMonitor::Fractions& f) {
    double speed = 0;
    for (int g = 0; g < QJIntegrityMonitor::kGroupCount; ++g)
        speed += kGroupSpeed[g] * f[g];
    return speed / 100;
}

template <class T> void pushBounded(std::deque<T>& history, const T& item, size_t limit) {
    history.push_front(item);
    while (history.size() > limit)
        history.pop_back();
}

} // namespace

QJIntegrityMonitor::QJIntegrityMonitor() {
    reset();
}

// crossCheck calls this while compareAgainst is filling one of the records, so both comparisons of
// the fix being checked are wiped and a network fix ends in class 0.
void QJIntegrityMonitor::reset() {
    fGnss.clear();
    fWifi.clear();
    fCell.clear();
    fVsCell = {};
    fVsWifi = {};
    fVsGnss = {};
    fReliability = 0;
}

void QJIntegrityMonitor::updateActivity(double time, int32_t type, int32_t confidence) {
    fCurrentActivity = {time, type, confidence};
    fActivities.push_front(fCurrentActivity);
    if (fActivities.size() > kMaxActivities)
        fActivities.pop_back();
}

QJIntegrityMonitor::Group QJIntegrityMonitor::groupOf(int32_t activityType) {
    switch (activityType) {
    case QJMotionActivity::kTypeFrozen:
    case QJMotionActivity::kTypeStatic:
    case QJMotionActivity::kTypeInVehicleFrozen:
    case QJMotionActivity::kTypeInVehicleStatic:
        return kGroupStationary;
    case QJMotionActivity::kTypeWalking:
    case QJMotionActivity::kTypeWalkingSlow:
        return kGroupWalking;
    case QJMotionActivity::kTypeRunning:
        return kGroupRunning;
    case QJMotionActivity::kTypeDriving:
    case QJMotionActivity::kTypeVehicularInHand:
    case QJMotionActivity::kTypeDrivingOther:
        return kGroupDriving;
    default:
        return kGroupOther;
    }
}

// A span of records that does not strictly increase in time falls back to the "other" speed.
QJIntegrityMonitor::Fractions QJIntegrityMonitor::activityFractions(double now, size_t k,
                                                                    double window) const {
    if (fActivities.size() < k || fActivities.empty())
        return allOther();
    // No record began inside the window, so the newest one covers all of it.
    if (k == 0) {
        Fractions f{};
        f[groupOf(fActivities.front().type)] = 100;
        return f;
    }
    Fractions time{};
    if (now > 0) {
        const double span = now - fActivities[0].time;
        // Written as a negation so that a NaN span takes the fallback too.
        if (!(span > 0))
            return allOther();
        time[groupOf(fActivities[0].type)] += span;
    }
    // A record lasts until the next newer one begins.
    for (size_t i = 1; i < k; ++i) {
        const double span = fActivities[i - 1].time - fActivities[i].time;
        if (!(span > 0))
            return allOther();
        time[groupOf(fActivities[i].type)] += span;
    }
    // Record k began before the window opened and gets what is left of it. With static for the
    // last 100 s, walking before that and a window of 200 s, k is 1 and both get 100 s, or 50
    // percent.
    if (window > 0) {
        const double rest = window - (now - fActivities[k - 1].time);
        if (!(rest > 0) || k >= fActivities.size())
            return allOther();
        time[groupOf(fActivities[k].type)] += rest;
    }
    double sum = 0;
    for (double t : time)
        sum += t;
    // Nothing counted (a location without a time stamp and one record): no share can be given.
    if (!(sum > 0))
        return allOther();
    for (double& t : time)
        t = t / sum * 100;
    return time;
}

double QJIntegrityMonitor::maximumDisplacement(double dt, double now) const {
    double speed = kDefaultSpeed;
    if (!fActivities.empty()) {
        const double oldest = fActivities.back().time;
        if (now - oldest >= dt) {
            // Counts the records that began less than dt before now; the next older one was
            // already active when the window opened.
            size_t k = 0;
            while (k < fActivities.size() && now - fActivities[k].time < dt)
                ++k;
            speed = mixedSpeed(activityFractions(now, k, dt));
        } else {
            // The history is shorter than dt, and the time before it is taken at 40 m/s. Walking
            // known for the last 30 s of 60 gives (30 × 40 + 30 × 3) / 60 = 21.5 m/s.
            const double covered = now - oldest;
            const double uncovered = dt - covered;
            const double mixed = mixedSpeed(activityFractions(now, fActivities.size(), 0));
            if (covered + uncovered != 0)
                speed = (uncovered * kDefaultSpeed + covered * mixed) / (covered + uncovered);
        }
    }
    return speed * dt;
}

bool QJIntegrityMonitor::crossCheck(const QJDaemonLocation& location, const QJDaemonLocation& reference,
                                    double& threshold, bool& agrees, double& excess) {
    const double distance = fDistance.calculateDistance(location, reference);
    double dt = location.timestamp - reference.timestamp;
    if (dt < kMostNegativeDelta) {
        PVLOG_DEFAULT(imLog(),
                      "#Warning deltaTime = %0.3f, but most negative allowed is %0.3lf, resetting Integrity "
                      "Monitor",
                      dt, kMostNegativeDelta);
        reset();
        return false;
    }
    dt = std::fabs(dt);
    // Without activity records, 10 s apart and with accuracies of 5 and 65 m, this is 400 + 3 × 70
    // = 610 m.
    threshold = maximumDisplacement(dt, location.timestamp) +
                3 * (location.horizontalAccuracy + reference.horizontalAccuracy);
    excess = distance - threshold;
    agrees = distance < threshold;
    return true;
}

void QJIntegrityMonitor::compareAgainst(const QJDaemonLocation& location,
                                        const std::deque<QJDaemonLocation>& history, Comparison& record) {
    // The negated form also turns away a NaN time, and an age of exactly 900 s is too old. A
    // reference newer than the fix passes here and is left to crossCheck.
    if (history.empty() || !(location.timestamp - history.front().timestamp < kReferenceAge))
        return;
    // A copy: the check may reset the monitor, which empties the history.
    const QJDaemonLocation reference = history.front();
    record.valid = true;
    double threshold = 0, excess = 0;
    bool agrees = false;
    if (!crossCheck(location, reference, threshold, agrees, excess))
        return;
    // A fix without a usable position, accuracy or time on either side gives no comparison: judged on
    // it, a sound fix would have its accuracy widened by a NaN.
    if (!std::isfinite(threshold) || !std::isfinite(excess)) {
        record = {};
        return;
    }
    record.threshold = threshold;
    record.agrees = agrees;
    record.excess = excess;
}

void QJIntegrityMonitor::refreshWifiConfidence(const QJDaemonLocation& location) {
    if (!fWifi.empty() && location.timestamp - fWifi.front().timestamp < kReferenceAge)
        fVsWifi.highConfidenceWifi = fWifi.front().confidence > kHighConfidenceWifi;
}

// Agreement with GNSS gives 1 to 3 by threshold: 610 m is class 1, 2795 m class 2, anything above
// 5000 m class 3. Without a GNSS comparison the other network decides between 3 and 4, and with
// neither the class is 0. Disagreement with GNSS gives 4 if the other network agrees, else 5.
int QJIntegrityMonitor::classify(const Comparison& g, const Comparison& o) const {
    if (g.valid && g.agrees)
        return g.threshold <= 1000 ? 1 : g.threshold <= 5000 ? 2 : 3;
    if (!g.valid)
        return !o.valid ? 0 : o.agrees ? 3 : 4;
    return o.valid && o.agrees ? 4 : 5;
}

// Rejects a fix far beyond the reference's threshold; keeps a nearer one with a larger accuracy.
bool QJIntegrityMonitor::judge(QJDaemonLocation& location, const Comparison& record, const char* reason) {
    // An excess of two thresholds is a distance of three. At a threshold of 1000 m a fix 2999.9 m
    // off is kept, and its accuracy of 195 m grows by 1999.9 / 3.5 to 766.4 m; at 900 m the same
    // distance is rejected.
    if (record.excess > 2 * record.threshold) {
        PVLOG_DEFAULT(imLog(), "Location rejected by IM,Reason,%{public}s,location type,%{public}d", reason,
                      location.type);
        return true;
    }
    const double before = location.horizontalAccuracy;
    location.horizontalAccuracy = before + std::fabs(record.excess) / 3.5;
    PVLOG_DEFAULT(imLog(), "huncBump,fromHunc,%.1lf,toHunc,%.1lf", before, +location.horizontalAccuracy);
    return false;
}

bool QJIntegrityMonitor::updateIM(QJDaemonLocation& location) {
    fVsCell = {};
    fVsWifi = {};
    fVsGnss = {};
    fReliability = 0;
    const int32_t type = location.type;
    if (isGnss(type)) {
        refreshWifiConfidence(location);
        compareAgainst(location, fWifi, fVsWifi);
        compareAgainst(location, fCell, fVsCell);
        // Set after the comparisons, since a reset inside them would clear it. Their outcome does
        // not change a GNSS fix.
        fReliability = 1;
        pushBounded(fGnss, location, kMaxLocations);
        return false;
    }
    if (type == kQJLocationTypeWifi) {
        fVsWifi.highConfidenceWifi = location.confidence > kHighConfidenceWifi;
        compareAgainst(location, fCell, fVsCell);
        compareAgainst(location, fGnss, fVsGnss);
        fReliability = classify(fVsGnss, fVsCell);
        // Stored before integrity or accuracy is altered below, so the history holds the fix as it
        // came in. Class 5 is kept out so that it cannot become a reference for later fixes; class
        // 4 is stored even if it is then rejected.
        if (fReliability != 5)
            pushBounded(fWifi, location, kMaxLocations);
    } else if (type == kQJLocationTypeCell) {
        refreshWifiConfidence(location);
        compareAgainst(location, fWifi, fVsWifi);
        compareAgainst(location, fGnss, fVsGnss);
        fReliability = classify(fVsGnss, fVsWifi);
        if (fReliability != 5)
            pushBounded(fCell, location, kMaxLocations);
    } else {
        PVLOG_DEFAULT(imLog(), "location type,%{public}d,not supported", type);
        return false;
    }

    if ((fReliability == 1 || fReliability == 2) && location.integrity < kRaisedIntegrity) {
        PVLOG_DEFAULT(imLog(), "locationType,integrityPrior,%{public}d,integrityNew,%{public}d",
                      int(location.integrity), int(kRaisedIntegrity));
        location.integrity = kRaisedIntegrity;
    }
    if (fReliability != 4 && fReliability != 5)
        return false;

    PVLOG_DEFAULT(imLog(),
                  "not reliable or very low reliable,locationType,%{public}d,lat,%{private}.8lf,lon,"
                  "%{private}.8lf",
                  type, +location.coordinate.latitude, +location.coordinate.longitude);
    if (fVsGnss.valid)
        return judge(location, fVsGnss, "disagrees with GPS");
    // Applies to cell fixes only: a Wi-Fi fix is not compared with Wi-Fi, so its record stays
    // invalid.
    if (fVsWifi.valid && fVsWifi.highConfidenceWifi)
        return judge(location, fVsWifi, "disagrees with high confidence wifi");
    // Cell is the one reference left here, so rejection takes an excess above 5000 m. A threshold
    // of 3595 m and a distance of 9595.5 m give 6000.5 m.
    if (type == kQJLocationTypeWifi && fVsCell.valid && !fVsWifi.highConfidenceWifi &&
        fVsCell.excess > kStrongCellDisagreement) {
        PVLOG_DEFAULT(
            imLog(),
            "Location rejected by IM,Reason,low confidence wifi strongly disagrees with cell,location "
            "type,%{public}d",
            type);
        return true;
    }
    // Other disagreements pass unchanged, such as high-confidence Wi-Fi against cell alone, or a
    // cell fix against low-confidence Wi-Fi.
    return false;
}
