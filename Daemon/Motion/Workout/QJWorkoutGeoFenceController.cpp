/*
 * Runs a fence request as a chain of asynchronous steps: a start turns on position updates, the
 * first usable position becomes the centre of a region, its confirmation starts the monitoring
 * timer, and an exit or that timer's expiry goes to the delegate. Location callbacks come in
 * through Bridge, which hops to the silo before touching the controller, so the flags need no
 * lock. The attempting and installed flags see to it that one position wins. Stop removes the
 * region before forgetting it, and clearing fInWorkout makes callbacks still queued fall away.
 */
#include "Daemon/Motion/Workout/QJWorkoutGeoFenceController.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVRoot.h"
#include "Platform/Time/PVTime.h"
#include "Shared/Intersilo/QJTimer.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

const PVLogRef& workoutLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "Workout");
    return log;
}

#define GFC_DEBUG(format, ...)                                                                               \
    QJ_COMMON_LOG(workoutLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define GFC_DEFAULT(format, ...)                                                                             \
    QJ_COMMON_LOG(workoutLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)

// The framework's description of a date: "2023-03-08 08:53:20 +0000".
std::string describeDate(double absoluteTime) {
    // 978307200 is the Unix time of 2001-01-01 00:00:00 UTC, where absolute time starts: 699958400
    // becomes 1678265600, the date shown above. Flooring keeps the fraction of a time before 1970
    // from rounding it up.
    const time_t unix = time_t(std::floor(absoluteTime + 978307200.0));
    struct tm utc {};
    gmtime_r(&unix, &utc);
    char text[40];
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    return text;
}

std::string describeError(long error) {
    return "Error Domain=kQJErrorDomain Code=" + std::to_string(error);
}

} // namespace

// The manager's delegate: moves each callback onto the silo, where it reaches the controller while
// there is one (the controller detaches itself on the silo when it goes).
class QJWorkoutGeoFenceController::Bridge : public QJLocationManagerDelegate,
                                            public std::enable_shared_from_this<Bridge> {
public:
    explicit Bridge(QJSiloRef silo) : fSilo(std::move(silo)) {}
    QJWorkoutGeoFenceController* owner = nullptr; // touched on the silo only

    template <class F> void onSilo(F work, bool onlyInWorkout = true) {
        // The block holds the bridge, not the controller, so a callback that outlives the
        // controller finds a live object with a null owner and does nothing. Both tests are made
        // when the block runs, so a stop that got in first also drops the work.
        fSilo->async([self = shared_from_this(), work = std::move(work), onlyInWorkout]() mutable {
            if (self->owner && (!onlyInWorkout || self->owner->fInWorkout))
                work(*self->owner);
        });
    }

    void
    locationManagerDidUpdateLocations(QJLocationManager&,
                                      const std::vector<PVLocationFramework::Location>& locations) override {
        GFC_DEBUG("#gfc Updated location on main");
        if (locations.empty())
            return;
        onSilo([last = locations.back()](QJWorkoutGeoFenceController& c) { c.didUpdateLocation(last); });
    }
    void locationManagerDidExitRegion(QJLocationManager&, const QJCircularRegion& region) override {
        onSilo([region](QJWorkoutGeoFenceController& c) { c.didExitRegion(region); });
    }
    void locationManagerDidFailWithError(QJLocationManager&, long error) override {
        onSilo([error](QJWorkoutGeoFenceController& c) { c.didFailWithError(error); });
    }
    void locationManagerMonitoringDidFailForRegion(QJLocationManager&, const QJCircularRegion&,
                                                   long error) override {
        onSilo([error](QJWorkoutGeoFenceController& c) { c.monitoringDidFailForRegion(error); });
    }
    void locationManagerDidStartMonitoringForRegion(QJLocationManager&,
                                                    const QJCircularRegion& region) override {
        onSilo([region](QJWorkoutGeoFenceController& c) { c.didStartMonitoringForRegion(region); });
    }
    void locationManagerDidDetermineState(QJLocationManager&, int state, const QJCircularRegion&) override {
        onSilo([state](QJWorkoutGeoFenceController& c) { c.didDetermineState(state); });
    }
    void locationManagerDidChangeAuthorizationStatus(QJLocationManager&, int status) override {
        // Passes outside a workout too, because start checks the stored status and must find it up
        // to date.
        onSilo([status](QJWorkoutGeoFenceController& c) { c.didChangeAuthorizationStatus(status); }, false);
    }

private:
    QJSiloRef fSilo;
};

QJWorkoutGeoFenceController::QJWorkoutGeoFenceController(QJWorkoutGeoFenceControllerDelegate* delegate,
                                                         QJSiloRef silo)
    : fDelegate(delegate), fSilo(std::move(silo)), fBridge(std::make_shared<Bridge>(fSilo)) {
    // Must run on the silo, as owner is a plain pointer with no lock. The bridge was built from
    // the member fSilo, not from the moved-out parameter, which works because fSilo is declared
    // before fBridge.
    fBridge->owner = this;
    const QJCircularRegion temporary = temporaryRegion();
    // The region is made beforehand, on the silo, because it reads the identifier; the manager is
    // created on the main queue and handed back by a second hop. Until that lands fLocationManager
    // is null, hence the null tests around its uses.
    PVDispatchQueue::main()->async([bridge = fBridge, silo = fSilo, temporary] {
        auto manager = QJLocationManager::createWithEffectiveBundlePath(PVRoot::path(kBundlePath));
        manager->setDelegate(bridge);
        manager->setDesiredAccuracy(kQJLocationAccuracyHundredMeters);
        // A fence left over from an earlier run goes.
        manager->stopMonitoringForRegion(temporary);
        silo->async([bridge, manager]() mutable {
            if (bridge->owner) {
                bridge->owner->fLocationManager = std::move(manager);
                return;
            }
            PVDispatchQueue::main()->async([manager = std::move(manager)]() mutable { manager.reset(); });
        });
    });
}

QJWorkoutGeoFenceController::~QJWorkoutGeoFenceController() {
    if (fInWorkout) {
        GFC_DEFAULT("#gfc Failed to stop monitoring before dealloc");
        PVAssertFail(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!_inWorkout",
                     "#gfc Failed to stop monitoring before dealloc");
    }
    // Detaching makes callbacks already queued on the silo see no owner. The timers must go as
    // well, because their handlers hold a bare pointer to this object.
    fBridge->owner = nullptr;
    cancelTimer(fLocationUpdateTimer);
    cancelTimer(fGeoFenceTimer);
    if (fLocationManager)
        PVDispatchQueue::main()->async(
            [manager = std::move(fLocationManager)]() mutable { manager.reset(); });
}

// Sets fInWorkout before the checks, so a start that could not go ahead still needs a matching
// stop before the controller is released.
void QJWorkoutGeoFenceController::startGeoFenceWithRadius(double radius) {
    fSilo->assertInside();
    fInWorkout = true;
    fFenceRadius = radius;
    if (fLocationManager && isGeoFenceAuthorizedAndPossible()) {
        GFC_DEBUG("#gfc Starting geofence");
        // Clears the flags of an earlier fence; with one still set, didUpdateLocation would ignore
        // the positions asked for next.
        uninstallCurrentFence();
        fLocationManager->startUpdatingLocation();
        scheduleTimer(fLocationUpdateTimer, kLocationSearchSeconds,
                      &QJWorkoutGeoFenceController::onLocationUpdateTimerFire);
    } else {
        GFC_DEFAULT("#gfc Could not start geofence, check authorizations");
    }
}

void QJWorkoutGeoFenceController::stopGeoFence() {
    fSilo->assertInside();
    GFC_DEBUG("#gfc Stopping geofence");
    if (fLocationManager)
        fLocationManager->stopUpdatingLocation();
    // Has to come before reset(), which drops fInstalledRegion, the region to be removed.
    uninstallCurrentFence();
    cancelTimers();
    reset();
}

void QJWorkoutGeoFenceController::reset() {
    fInWorkout = false;
    fIsFenceInstalled = false;
    fIsAttemptingFenceInstall = false;
    fIsMonitoringRegion = false;
    fRegionState = 0;
    fInstalledRegion.reset();
}

bool QJWorkoutGeoFenceController::isGeoFenceAuthorizedAndPossible() const {
    return fLocationManager && fLocationManager->isMonitoringAvailableForCircularRegions() &&
           isAuthorized(fAuthorizationStatus);
}

// Carries the current identifier with a placeholder centre of 0, 0 and the default radius. It
// serves to remove a fence whose own region is not at hand, such as one from a previous run.
QJCircularRegion QJWorkoutGeoFenceController::temporaryRegion() const {
    return QJCircularRegion::initWithCenter(0, 0, kDefaultRadius, fFenceIdentifier);
}

// Called by both start and stop. Without a confirmed region it still asks for a removal, since an
// install may have been requested whose confirmation has not come yet.
void QJWorkoutGeoFenceController::uninstallCurrentFence() {
    if (fInstalledRegion) {
        GFC_DEBUG("#gfc Installed region exists at stop workout, uninstalling");
        if (fLocationManager)
            fLocationManager->stopMonitoringForRegion(*fInstalledRegion);
    } else {
        GFC_DEBUG("#gfc Generating temporary region to uninstall just in case");
        if (fLocationManager)
            fLocationManager->stopMonitoringForRegion(temporaryRegion());
    }
    fIsFenceInstalled = false;
    fIsMonitoringRegion = false;
    fIsAttemptingFenceInstall = false;
}

void QJWorkoutGeoFenceController::installFenceWithCenter(const PVLocationFramework::Location& location) {
    GFC_DEBUG("#gfc Installing fence with radius %f", fFenceRadius);
    if (fLocationManager)
        fLocationManager->startMonitoringForRegion(QJCircularRegion::initNearbyAllowedWithCenter(
            location.latitude, location.longitude, fFenceRadius, fFenceIdentifier));
}

void QJWorkoutGeoFenceController::cancelTimers() {
    GFC_DEBUG("#gfc Canceling all timers");
    cancelTimer(fLocationUpdateTimer);
    cancelTimer(fGeoFenceTimer);
}

void QJWorkoutGeoFenceController::cancelTimer(TimerField& timer) {
    GFC_DEBUG("#gfc Canceling timer");
    if (timer) {
        GFC_DEBUG("#gfc Timer existed, canceling now");
        timer->invalidate();
        timer.reset();
    }
}

void QJWorkoutGeoFenceController::scheduleTimer(TimerField& timer, double timeout,
                                                void (QJWorkoutGeoFenceController::*handler)()) {
    GFC_DEBUG("#gfc Scheduling timer with timeout %llu", static_cast<unsigned long long>(timeout));
    // A timer that is still there is re-armed with the new handler and delay, so scheduling twice
    // moves the deadline instead of adding a second one.
    if (!timer)
        timer = fSilo->newTimer();
    timer->setHandler([this, handler] { (this->*handler)(); });
    timer->setNextFireAfterDelay(timeout);
    timer->updateScheduler();
}

void QJWorkoutGeoFenceController::onGeoFenceTimerFire() {
    GFC_DEFAULT("#gfc Timed out fence monitoring");
    cancelTimer(fGeoFenceTimer);
    if (fInWorkout && fDelegate)
        fDelegate->didTimeoutGeoFence();
}

// Ends a search that found no usable position within 60 s. The delegate is not told, and
// fInWorkout stays set until stop.
void QJWorkoutGeoFenceController::onLocationUpdateTimerFire() {
    GFC_DEFAULT("#gfc Timed out location updates");
    cancelTimer(fLocationUpdateTimer);
    if (fLocationManager)
        fLocationManager->stopUpdatingLocation();
}

void QJWorkoutGeoFenceController::didUpdateLocation(const PVLocationFramework::Location& location) {
    const double sinceNow = location.timestamp - PVAbsoluteTimeGetCurrent();
    GFC_DEBUG("#gfc Received new location, timestamp %{public}s, time since now %f",
              describeDate(location.timestamp).c_str(), sinceNow);
    // One centre per fence: positions still queued after the first good one would otherwise move
    // it.
    if (fIsFenceInstalled || fIsAttemptingFenceInstall)
        return;
    // sinceNow is negative for a past position: -12 passes, -20 does not, and neither does a time
    // 20 s ahead. The negated form refuses a NaN timestamp too.
    if (!(std::fabs(sinceNow) < kFreshLocationSeconds))
        return;
    // A negative accuracy marks an invalid position, which is no centre for a fence.
    if (!(location.horizontalAccuracy < kQJLocationAccuracyHundredMeters) || location.horizontalAccuracy < 0)
        return;
    GFC_DEBUG("#gfc Attempting to install fence");
    fIsAttemptingFenceInstall = true;
    installFenceWithCenter(location);
    cancelTimer(fLocationUpdateTimer);
    if (fLocationManager)
        fLocationManager->stopUpdatingLocation();
}

void QJWorkoutGeoFenceController::didStartMonitoringForRegion(const QJCircularRegion& region) {
    GFC_DEFAULT("#gfc Started monitoring");
    fInstalledRegion = region;
    fIsFenceInstalled = true;
    fIsMonitoringRegion = true;
    fIsAttemptingFenceInstall = false;
    if (fLocationManager)
        fLocationManager->stopUpdatingLocation();
    // The 5400 s count from this confirmation, not from the start of the workout; a repeated
    // confirmation starts them anew.
    scheduleTimer(fGeoFenceTimer, kMonitoringSeconds, &QJWorkoutGeoFenceController::onGeoFenceTimerFire);
}

void QJWorkoutGeoFenceController::didExitRegion(const QJCircularRegion&) {
    GFC_DEFAULT("#gfc Exited fence");
    if (fInWorkout && fDelegate)
        fDelegate->didExitGeoFence();
}

// An attempt in progress ends here, which unblocks didUpdateLocation. When a fence is already
// installed, its flag stays as it is.
void QJWorkoutGeoFenceController::monitoringDidFailForRegion(long error) {
    GFC_DEFAULT("#gfc Monitoring failed with error %{public}s, stopping updates",
                describeError(error).c_str());
    fIsMonitoringRegion = false;
    if (!fIsFenceInstalled)
        fIsAttemptingFenceInstall = false;
    if (fLocationManager)
        fLocationManager->stopUpdatingLocation();
}

void QJWorkoutGeoFenceController::didFailWithError(long error) {
    GFC_DEFAULT("#gfc Generic failure with error %{public}s", describeError(error).c_str());
}

void QJWorkoutGeoFenceController::didDetermineState(int state) {
    GFC_DEBUG("#gfc Determined state %ld", long(state));
    fRegionState = state;
}

void QJWorkoutGeoFenceController::didChangeAuthorizationStatus(int status) {
    GFC_DEFAULT("#gfc Received auth update %d", status);
    fAuthorizationStatus = status;
    if (!isAuthorized(status)) {
        GFC_DEFAULT("#gfc No longer authorized, stopping geofence");
        // Also reached outside a workout, where little more than the removal request is left to
        // do. Regaining authorization starts nothing; that takes a new startGeoFenceWithRadius.
        stopGeoFence();
    }
}
