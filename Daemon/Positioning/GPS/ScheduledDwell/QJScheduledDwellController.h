#pragma once
// QJScheduledDwellController: while the wearer walks or runs with a steady gait, asks the GNSS receiver
// to dwell on a schedule matched to the gait. It watches the location controller's fixes and the motion
// activity (through a navigation-mode estimator that must say RecentlyPedestrian), the workout session and
// the body metrics (either can mark the motion as not on foot), the daemon's sleep announcement, and the
// 100 Hz acceleration magnitude, whose periodicity tracker gives the gait frequency. Commands (enable with
// a dwell period of 1000 / frequency ms, or disable) go to the owner's callback on entering and leaving
// the active state and again at least 10 s apart while it lasts.
//
// States: Disabled -> (EnableScheduledDwell) Asleep -> (pedestrian) Awake <-> (periodic) Active. Owned by
// the GNSS controller or the newer QMI GPS controller; everything runs on the owner's silo.
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Shared/Motion/Notifiers/QJAccelerometer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QJIntersiloUniverse;
class QJSilo;
struct QJBodyMetrics;
template <class T> class SiloBufferDispatcher;
namespace yqestimation {
class PeriodicityTracker;
}

class QJScheduledDwellController {
public:
    using SendScheduledDwellCommand = std::function<void(const QJScheduledDwellCommand&)>;
    // The silo every callback of the controller runs on (its universe's).
    const QJSilo& callbackSilo() const;
    static constexpr unsigned kBatchSize = 100;        // samples per delivered batch
    static constexpr double kSamplePeriod = 0.01;      // s
    static constexpr double kMaxSampleGap = 0.015;     // s
    static constexpr double kCommandRepeat = 10;       // s between commands while active
    static constexpr double kMinGaitFrequency = 0.215; // Hz
    static constexpr double kMaxGaitFrequency = 2.3538622129440006;

    class ScheduledDwellState {
    public:
        explicit ScheduledDwellState(QJScheduledDwellController& controller) : fSDCEncloser(controller) {}
        virtual bool HandleAccelerometerSample(const QJAccelerometer::Sample& sample) = 0;
        virtual bool SendScheduledDwellCommand() = 0;
        virtual ~ScheduledDwellState() = default;
        virtual bool HandleAccelerometerNotification(size_t count,
                                                     const QJAccelerometer::Sample* samples) = 0;
        virtual bool HandleLocationNotification(const QJDaemonLocation& location,
                                                const QJDaemonLocationPrivate& locationPrivate) = 0;
        virtual bool HandleMotionStateNotification(const QJMotionActivity& activity) = 0;
        virtual bool HandleStatusNotification(const QJDaemonStatus_Type::Notification& notification,
                                              const QJDaemonStatus_Type::NotificationData& data) = 0;
        virtual std::string GetStateName() const = 0;
        virtual bool HandleStateEntry() { return true; }
        virtual bool HandleStateExit() { return true; }

    protected:
        QJScheduledDwellController& fSDCEncloser;
    };

    // Null unless GpsEnableScheduledDwell (on scheduled-dwell hardware) or
    // GpsEnableScheduledDwellForTesting (on testing hardware) is 1.
    static std::unique_ptr<QJScheduledDwellController>
    CreateScheduledDwellController(std::shared_ptr<QJIntersiloUniverse> universe,
                                   SendScheduledDwellCommand sendScheduledDwellCommandToHardware);
    QJScheduledDwellController(std::shared_ptr<QJIntersiloUniverse> universe,
                               SendScheduledDwellCommand sendScheduledDwellCommandToHardware);
    ~QJScheduledDwellController();
    QJScheduledDwellController(const QJScheduledDwellController&) = delete;
    QJScheduledDwellController& operator=(const QJScheduledDwellController&) = delete;

    void EnableScheduledDwell();
    void DisableScheduledDwell();

    // The gait frequency a tracker frequency gives under the gait model (low group as it is, high group
    // halved); none when the "other" component dominates or the frequency is not a number.
    // highConfidencePedestrian: the last activity was a high-confidence walk or run (only logged).
    static std::optional<double> FinalizeFrequency(double trackerFrequency, bool highConfidencePedestrian);

    // The handlers the clients and the dispatcher call (on the silo); tests call them directly.
    void HandleAccelerometerNotification(const QJAccelerometer::Sample* samples, size_t count);
    void HandleLocationNotification(int, const QJLocationProvider_Type::Notification&,
                                    const QJLocationProvider_Type::NotificationData& data);
    void HandleMotionStateNotification(int, const QJMotionState_Type::Notification&,
                                       const QJMotionState_Type::NotificationData& data);
    void HandleMotionStateObserverNotification(int,
                                               const QJMotionStateObserver_Type::Notification& notification,
                                               const QJMotionStateObserver_Type::NotificationData& data);
    void HandleVerbenametryNotification(int notification, const QJBodyMetrics& metrics);
    void HandleStatusNotification(int, const QJDaemonStatus_Type::Notification& notification,
                                  const QJDaemonStatus_Type::NotificationData& data);

    std::string stateName() const { return fSDCState->GetStateName(); }
    bool isRegistered() const { return fSDCRegistered; }
    bool nonPedestrianFitnessSession() const { return fSDCNonPedestrianFitnessSession; }
    bool nonPedestrianUserMotion() const { return fSDCNonPedestrianUserMotion; }

private:
    class ScheduledDwellDisabledState;
    class ScheduledDwellAsleepState;
    class ScheduledDwellAwakeState;
    class ScheduledDwellActiveState;
    struct DispatcherDeleter {
        void operator()(SiloBufferDispatcher<QJAccelerometer::Sample>* dispatcher) const;
    };
    struct Clients;

    void ChangeState(ScheduledDwellState* newState);
    void Reset();
    void ResetEstimator();
    void RegisterForNotifications();
    void DeregisterForNotifications();
    bool IsAccelerometerSampleValid(const QJAccelerometer::Sample& sample);
    bool UpdatePeriodicityTracker(const QJAccelerometer::Sample& sample);
    // (status, frequency): 0 unconfigured, 1 not valid yet, 2 valid (with a frequency when periodic).
    std::pair<int, std::optional<double>> GetPeriodicityTrackerState();
    bool IsPedestrian(double estimateTime, QJNavModeClassification classification) const;
    bool IsWakeConditionMet(double estimateTime, QJNavModeClassification classification) const;
    bool FinalizeFundamentalFrequency(double& out);
    bool SendCommand();
    bool TrackerIsPeriodic();
    // What Asleep, Awake and Active do with a location or an activity: the estimate it gives.
    std::pair<double, QJNavModeClassification> Estimate(const QJDaemonLocation& location,
                                                        const QJDaemonLocationPrivate& locationPrivate);
    std::pair<double, QJNavModeClassification> Estimate(const QJMotionActivity& activity);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<SiloBufferDispatcher<QJAccelerometer::Sample>, DispatcherDeleter>
        fSDCAccelerometerDispatcher;
    std::unique_ptr<Clients> fClients;
    bool fSDCRegistered = false;
    std::unique_ptr<ScheduledDwellState> fDisabled, fAsleep, fAwake, fActive;
    ScheduledDwellState* fSDCState = nullptr;
    std::unique_ptr<QJNavModeEstimator> fSDCNavModeEstimator;
    std::optional<QJMotionActivity> fSDCLastMotionActivity;
    bool fSDCNonPedestrianFitnessSession = false;
    bool fSDCNonPedestrianUserMotion = false;
    std::unique_ptr<yqestimation::PeriodicityTracker> fSDCPeriodicityTracker;
    std::optional<double> fSDCLastSampleTime;
    std::optional<double> fSDCLastCommandTime; // monotonic (machine) seconds
    SendScheduledDwellCommand fSDCSendScheduledDwellCommand;
};
