#pragma once
// Motion assistance: tells the GNSS engine how the user moves. It follows the motion-state classifier,
// fitness sessions, the step counter, the user's body metrics, map route hints and a 10 Hz accelerometer
// stream, corrects the activity with what it knows, and hands the controller a motion context: the
// activity and five decisions (fitness session, recently stepping, full duty cycle, inertial aiding,
// position hold). The controller also asks it, epoch by epoch, whether to hold a static position and to
// report a static speed as 0 (docs/GnssAssistance.md).
//
// Owned by the GNSS controller; every call runs on its silo.
#include "Daemon/Positioning/GPS/Components/GnssDaemonLocation.h"
#include "Daemon/Positioning/GPS/satd/GnssEpochData.h"
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class QJIntersiloUniverse;
class QJNavModeEstimator;
class QJDistanceCalc;
template <class SensorType, int Notification> class QJGnssSensorAdapter;
struct QJStepCountEntry;

namespace GNSS {
// The motion context handed to the GNSS controller.
struct Context {
    QJMotionActivity activity;
    bool inFitnessSession = false;
    bool isRecentlyStepping = false;
    bool needFullDutyCycle = false;
    bool shouldBeInertialAiding = false;
    bool shouldBeClamped = false;
};
} // namespace GNSS

class QJGnssAssistanceMotion {
public:
    using GnssAssistanceMotionCallback = std::function<void(GNSS::Context)>;
    using EpochConverter = std::function<void(GNSS::DaemonLocation&, const GNSS::PerEpochData&)>;
    struct StepEntry {
        double startTime = 0; // absolute
        uint32_t count = 0;
        double distance = 0, rawDistance = 0;
    };

    // Null when "GpsMotionAiding" is present and not 1.
    static std::unique_ptr<QJGnssAssistanceMotion> create(std::shared_ptr<QJIntersiloUniverse> universe,
                                                          GnssAssistanceMotionCallback callback,
                                                          EpochConverter converter = {});
    QJGnssAssistanceMotion(std::shared_ptr<QJIntersiloUniverse> universe, GnssAssistanceMotionCallback callback,
                           EpochConverter converter = {});
    ~QJGnssAssistanceMotion();
    QJGnssAssistanceMotion(const QJGnssAssistanceMotion&) = delete;
    QJGnssAssistanceMotion& operator=(const QJGnssAssistanceMotion&) = delete;

    void start();
    void stop();
    void feedPerEpoch(const GNSS::PerEpochData& epoch);
    void feedAirborneActivity(bool airborne);
    void setSignalEnvironment(int32_t type) { fSignalEnvironment = type; }
    bool shouldBeClamped(const GNSS::PerEpochData& epoch);
    bool shouldZeroSpeed(double speed, double speedUncertainty) const;
    GNSS::Context getLastContext() const { return fLastContext; }
    QJMotionActivity getLastWorkoutActivity() const { return fLastWorkoutActivity; }
    void forceSendUnknownActivity();

    // ---- notifications (the trampolines call these on the silo) ----
    void onMotionNotification(int notification, const QJMotionActivity& activity);
    void onMotionStateObserverNotification(int notification, double startTime, int32_t sessionType);
    void onStepCountNotification(const StepEntry& entry);
    void onVerbenametryNotification(int notification, uint32_t condition);
    void onAccel(const QJAccelerometer::Sample* samples, size_t count);
    void onRouteHint();

    bool isStepping(uint32_t threshold, double window);
    bool motionNotificationsRegistered() const { return fMotionRegistered; }
    bool isAccelStuck() const { return fAccelStuck; }
    bool inFitnessSession() const { return fInFitnessSession; }
    bool stepCountAidingOn() const { return fStepCountAiding; }
    QJMotionActivity currentActivity() const { return fCurrentActivity; }
    size_t stepHistorySize() const { return fStepHistory.size(); }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }

private:
    void registerMotionNotifications();
    void unregisterMotionNotifications();
    void turnOnStepCountAiding();
    void turnOffStepCountAiding();
    void updateContext();
    bool needFullDutyCycle(const QJMotionActivity& activity, bool stepping);
    bool shouldBeInertialAiding();
    double speedMean() const;
    // What the static test reads of a past epoch: the history keeps that, not a copy of the whole epoch
    // (its satellites' map and lists) at every fix.
    struct PastEpoch {
        double lat = 0, lon = 0, hunc = 0;
        double machContinuousTime = 0;
    };
    bool staticTest(const GNSS::PerEpochData& epoch, const PastEpoch& against, double distanceLimit,
                    double ratioLimit) const;

    struct Clients;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    GnssAssistanceMotionCallback fAssistanceMotionCallback;
    EpochConverter fConverter;
    std::unique_ptr<Clients> fClients;
    bool fIsAbleBodied = true;
    std::unique_ptr<QJNavModeEstimator> fNavModeEstimator;
    std::unique_ptr<QJDistanceCalc> fDistanceCalc;
    QJMotionActivity fCurrentActivity;
    bool fInFitnessSession = false;
    QJMotionActivity fLastWorkoutActivity;
    double fDismountTime = 0; // continuous
    bool fMotionRegistered = false;
    bool fForceMounted = false;
    bool fAccelStuck = false;
    std::unique_ptr<QJGnssSensorAdapter<QJAccelerometer, 0>> fAccelerometerStream;
    bool fStepCountAiding = false;
    bool fUseStep = true;
    uint32_t fSteppingThreshold = 15;
    double fSteppingWindow = 30.0;
    std::deque<StepEntry> fStepHistory;
    double fLastContextTime = 0; // continuous
    std::deque<PastEpoch> fEpochHistory;
    GNSS::Context fLastContext;
    int32_t fSignalEnvironment = 0;
    QJRunningBufferStats<float> fSpeedWindow{20};
    QJRunningBufferStats<float> fAccelX{30}, fAccelY{30}, fAccelZ{30};
    bool fNeedFullDutyCycle = false;
    bool fInertialAiding = true;
    bool fEnableClamping = true;
    bool fShouldBeInertialAiding = false;
    double fLastRouteHintTime = 0; // absolute
    bool fShouldBeClamped = false;
    bool fIsAirborne = false;
    std::shared_ptr<bool> fAlive;
};
