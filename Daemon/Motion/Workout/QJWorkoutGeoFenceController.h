#pragma once
// QJWorkoutGeoFenceController: the fence around the place where a workout began. Started with a radius,
// it asks the location framework (as the workout location bundle) for one fresh and accurate position
// (within 60 s), installs a circular region of that radius around it and tells its delegate when the
// wearer leaves the region or when 5400 s of monitoring pass without an exit.
//
// A plain object of its creator's silo: every state change happens there, and start and stop must be
// called there. The location manager lives on the main queue (created, called back and released
// there); its callbacks hop onto the silo and are dropped there unless a fence was requested and not
// yet stopped (authorization changes always pass). Releasing the controller while a fence is
// requested is a broken invariant: stop it first.
#include "Platform/LocationFramework/QJLocationManager.h"
#include "Shared/Intersilo/QJSilo.h"

#include <memory>
#include <optional>
#include <string>

class QJTimer;

class QJWorkoutGeoFenceControllerDelegate {
public:
    virtual ~QJWorkoutGeoFenceControllerDelegate() = default;
    virtual void didExitGeoFence() = 0;
    virtual void didTimeoutGeoFence() = 0;
};

class QJWorkoutGeoFenceController {
public:
    static constexpr const char* kFenceIdentifier = "com.veltrix.vantaged.workout.geofence";
    static constexpr const char* kBundlePath = "/System/Library/LocationBundles/VeltrixWatchWorkout.bundle";
    static constexpr double kDefaultRadius = 200;
    static constexpr double kLocationSearchSeconds = 60;
    static constexpr double kMonitoringSeconds = 5400;
    static constexpr double kFreshLocationSeconds = 15;
    static constexpr int kAuthorized = kQJAuthorizationStatusAuthorizedWhenInUse;
    // "When in use" (the user's choice for the workout) or "always": the workout bundle is a system
    // service, which the client manager authorizes always until the user chooses.
    static constexpr bool isAuthorized(int status) {
        return status == kAuthorized || status == kQJAuthorizationStatusAuthorizedAlways;
    }

    // On the silo; the delegate is not retained.
    QJWorkoutGeoFenceController(QJWorkoutGeoFenceControllerDelegate* delegate, QJSiloRef silo);
    ~QJWorkoutGeoFenceController();
    QJWorkoutGeoFenceController(const QJWorkoutGeoFenceController&) = delete;
    QJWorkoutGeoFenceController& operator=(const QJWorkoutGeoFenceController&) = delete;

    void startGeoFenceWithRadius(double radius);
    void stopGeoFence();
    bool isGeoFenceAuthorizedAndPossible() const;

    QJWorkoutGeoFenceControllerDelegate* delegate() const { return fDelegate; }
    void setDelegate(QJWorkoutGeoFenceControllerDelegate* delegate) { fDelegate = delegate; }
    const std::string& fenceIdentifier() const { return fFenceIdentifier; }
    void setFenceIdentifier(std::string identifier) { fFenceIdentifier = std::move(identifier); }
    const std::optional<QJCircularRegion>& installedRegion() const { return fInstalledRegion; }
    void setInstalledRegion(std::optional<QJCircularRegion> region) { fInstalledRegion = std::move(region); }

    // State, for the mediator's logs and for tests (on the silo).
    bool inWorkout() const { return fInWorkout; }
    bool isAttemptingFenceInstall() const { return fIsAttemptingFenceInstall; }
    bool isFenceInstalled() const { return fIsFenceInstalled; }
    bool isMonitoringRegion() const { return fIsMonitoringRegion; }
    int regionState() const { return fRegionState; }
    int authorizationStatus() const { return fAuthorizationStatus; }
    double fenceRadius() const { return fFenceRadius; }
    bool hasLocationManager() const { return fLocationManager != nullptr; }

private:
    class Bridge;
    friend class Bridge;
    using TimerField = std::shared_ptr<QJTimer>;

    void reset();
    void uninstallCurrentFence();
    void installFenceWithCenter(const PVLocationFramework::Location& location);
    void cancelTimers();
    void cancelTimer(TimerField& timer);
    void scheduleTimer(TimerField& timer, double timeout, void (QJWorkoutGeoFenceController::*handler)());
    QJCircularRegion temporaryRegion() const;
    void onGeoFenceTimerFire();
    void onLocationUpdateTimerFire();

    void didUpdateLocation(const PVLocationFramework::Location& location);
    void didStartMonitoringForRegion(const QJCircularRegion& region);
    void didExitRegion(const QJCircularRegion& region);
    void monitoringDidFailForRegion(long error);
    void didFailWithError(long error);
    void didDetermineState(int state);
    void didChangeAuthorizationStatus(int status);

    QJWorkoutGeoFenceControllerDelegate* fDelegate;
    QJSiloRef fSilo;
    std::shared_ptr<Bridge> fBridge;
    std::shared_ptr<QJLocationManager> fLocationManager;
    std::string fFenceIdentifier = kFenceIdentifier;
    std::optional<QJCircularRegion> fInstalledRegion;
    double fFenceRadius = kDefaultRadius;
    bool fInWorkout = false;
    bool fIsAttemptingFenceInstall = false;
    bool fIsFenceInstalled = false;
    bool fIsMonitoringRegion = false;
    int fRegionState = 0;
    int fAuthorizationStatus = 0;
    TimerField fLocationUpdateTimer;
    TimerField fGeoFenceTimer;
};
