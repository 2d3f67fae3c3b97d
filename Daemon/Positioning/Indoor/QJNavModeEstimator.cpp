/*
 * Decides whether the device was recently in a vehicle or with someone on foot, from location
 * fixes and motion activities. Both kinds of update feed one history, which keeps its mode until
 * other evidence replaces it, and then the mode is mapped to the public classification and a
 * change is logged. Vehicular needs an in-vehicle activity first and then fixes that are fast
 * enough; pedestrian follows from activities alone, at once if the confidence is high, otherwise
 * only when vehicular evidence is absent or old enough.
 */
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <algorithm>
#include <cmath>

namespace {
PVLogRef navLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// The last vehicle or pedestrian activity seen. Other activity types leave it as it was.
enum ActivityState : int32_t { kNothingSeen = 0, kInVehicle = 1, kPedestrian = 2, kPedestrianHigh = 3 };
enum Mode : int32_t { kModeNone = 0, kModeVehicular = 1, kModePedestrian = 2 };
} // namespace

struct QJNavModeEstimator::History {
    struct Sample {
        double lowerSpeed;
        double time;
    };
    int32_t activityState = kNothingSeen;
    int32_t mode = kModeNone;
    bool hasVehicularEvidence = false;
    double lastVehicularTime = 0;
    // Times never increase from front to back, because a fix older than a stored one is not added.
    std::deque<Sample> speedSamples; // newest at the front

    void feed(const QJDaemonLocation& l) {
        const double speed = l.speed, accuracy = l.speedAccuracy, time = l.timestamp;
        // A fix without a usable time would never age out of the window, or would refuse every later
        // sample as older than itself.
        if (speed < 0 || !std::isfinite(time))
            return;
        // Without a positive uncertainty no lower bound on the speed can be formed, so the fix is
        // not used.
        if (accuracy <= 0) {
            QJ_COMMON_LOG(navLog(), kPVLogTypeDefault, 2,
                          "#Warning Latest speed is %{public}lf but no information about speed uncertainty",
                          speed);
            return;
        }
        // A fix with the same time as a stored one is still accepted; only a strictly later sample
        // blocks it.
        const bool older = std::any_of(speedSamples.begin(), speedSamples.end(),
                                       [&](const Sample& s) { return s.time > time; });
        if (!older) {
            // Stores the cautious speed: 12 with an accuracy of 2 counts as 10.
            speedSamples.push_front({speed - accuracy, time});
            // Ages are measured from the new fix, not from the current time. The search starts
            // behind the front, so the new sample itself always stays.
            if (speedSamples.size() >= 2)
                speedSamples.erase(
                    std::remove_if(speedSamples.begin() + 1, speedSamples.end(),
                                   [&](const Sample& s) { return time - s.time > kSampleWindow; }),
                    speedSamples.end());
        }
        // Stays 0 until there are enough samples. After that the slowest bound in the window
        // counts: with 9, 11 and 4 the result is 4, so a single slow fix holds back the vehicular
        // mode.
        double lower = 0;
        if (speedSamples.size() >= kMinimumSamples) {
            lower = speedSamples.front().lowerSpeed;
            for (const Sample& s : speedSamples)
                lower = std::min(lower, s.lowerSpeed);
        }
        // Speed alone is not enough, and neither is the activity: the mode changes on a fix that
        // arrives while the last relevant activity was in a vehicle.
        if (lower >= kVehicularLowerSpeed && activityState == kInVehicle) {
            hasVehicularEvidence = true;
            lastVehicularTime = time;
            mode = kModeVehicular;
        }
    }

    void feed(const QJMotionActivity& activity) {
        const bool inVehicle = QJMotionActivity::isTypeInVehicle(activity.type);
        const bool pedestrian = QJMotionActivity::isTypePedestrian(activity.type);
        // The branches below test the vehicle first, so a type in both groups would silently count
        // as vehicle.
        PV_ASSERT_MSG(!(inVehicle && pedestrian), "!both");
        if (inVehicle)
            activityState = kInVehicle;
        else if (pedestrian)
            activityState =
                activity.confidence == QJMotionActivity::kConfidenceHigh ? kPedestrianHigh : kPedestrian;
        // Looks at the stored state and not at this activity's type. An activity of another kind
        // can therefore complete an earlier low-confidence pedestrian one, once enough time has
        // passed.
        if (activityState == kPedestrianHigh) {
            mode = kModePedestrian;
        } else if (activityState == kPedestrian) {
            // The activity is stamped on the machine clock, the evidence on the fixes' absolute clock:
            // compared raw, no activity would ever come 200 s after a fix. In nanoseconds, saturating
            // for times out of range.
            const double activityTime =
                activity.timestamp + (PVAbsoluteTimeGetCurrent() - QJCommonGetMachAbsoluteTimeSeconds());
            // With a wait of 200 s, evidence from second 1000 holds through second 1200; only an
            // activity later than that switches the mode.
            const int64_t evidenceEnds =
                PVSecondsToNanoseconds(lastVehicularTime) + PVSecondsToNanoseconds(kPedestrianAfterVehicular);
            if (!hasVehicularEvidence || evidenceEnds < PVSecondsToNanoseconds(activityTime))
                mode = kModePedestrian;
        }
    }
};

QJNavModeEstimator::QJNavModeEstimator() : fHistory(std::make_unique<History>()) {}
// Defined here, where History is complete, because the unique_ptr has to be able to delete it.
QJNavModeEstimator::~QJNavModeEstimator() = default;

void QJNavModeEstimator::swap(QJNavModeEstimator& other) {
    fHistory.swap(other.fHistory);
}

// The private part of the fix is not used.
void QJNavModeEstimator::updateLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate&) {
    fHistory->feed(location);
    setClassification();
}

void QJNavModeEstimator::updateMotion(const QJMotionActivity& activity) {
    fHistory->feed(activity);
    setClassification();
}

QJNavModeClassification QJNavModeEstimator::mappedMode() const {
    switch (fHistory->mode) {
    case kModeVehicular:
        return kQJNavModeRecentlyVehicular;
    case kModePedestrian:
        return kQJNavModeRecentlyPedestrian;
    default:
        return kQJNavModeUninitialized;
    }
}

// Must run after each feed, since the public classification is only refreshed here. The change is
// logged before the old value is overwritten.
void QJNavModeEstimator::setClassification() {
    const QJNavModeClassification next = mappedMode();
    if (next != fClassification)
        logStateChange(fClassification, next);
    fClassification = next;
}

// The switch has no default case, so a compiler can warn when a new enumerator is not handled.
std::string QJNavModeEstimator::to_string(QJNavModeClassification classification) {
    switch (classification) {
    case kQJNavModeRecentlyVehicular:
        return "RecentlyVehicular";
    case kQJNavModeRecentlyPedestrian:
        return "RecentlyPedestrian";
    case kQJNavModeUninitialized:
        return "Uninitialized";
    }
    // Our own value out of range: logged, and named rather than ending the process over a log text.
    QJ_COMMON_LOG(navLog(), kPVLogTypeFault, 0, "Assert Failed, %{public}s, %{public}d, %{public}s", __FILE__,
                  __LINE__, "false");
    return "unknown enum QJNavModeClassification(" + std::to_string(static_cast<int>(classification)) + ")";
}

void QJNavModeEstimator::logStateChange(QJNavModeClassification from, QJNavModeClassification to) {
    QJ_COMMON_LOG(navLog(), kPVLogTypeDefault, 2, "Changed from %{public}s to %{public}s:,",
                  to_string(from).c_str(), to_string(to).c_str());
}
