#pragma once
// QJGNSSPedometerAssistanceController: helps the GNSS receiver while the wearer walks or runs. It follows
// step-count entries (the accelerometer pace and its bounds), GNSS fixes, the motion activity, fitness
// sessions, the user's body-metrics condition and the system's sleep; when the pedometer speed and the
// GNSS speed have agreed statistically over the last few seconds it hands the receiver a speed command
// (speed and sigma) or, when the two disagree, a speed-constraint command (bounds valid for 3.84 s).
// Four states: Disabled, Asleep (histories empty), Awake (gate open, gathering) and Active (sending at most
// one command per accepted step-count entry).
//
// Made by a GNSS control component (the GNSS controller or a baseband GPS controller) through
// CreatePedometerAssistanceController, enabled while its assistance runs, and used on its silo only.
// Inputs that are not finite numbers are refused, never thrown on.
#include "Daemon/Positioning/GPS/Device/QJGnssDeviceTypes.h"
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"
#include "Daemon/Shared/StepCount/QJStepCountEntry.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QJIntersiloUniverse;
class QJNavModeEstimator;

class QJGNSSPedometerAssistanceController {
public:
    using SendPedometerAssistanceCommand = std::function<void(const QJGNSSPedometerAssistanceCommand&)>;
    using SendPedometerConstraintAssistanceCommand =
        std::function<void(const QJGNSSPedometerConstraintAssistanceCommand&)>;

    static constexpr double kMaxPedestrianSpeed = 11.482254697320002; // m/s
    static constexpr double kMaxAssistedSpeed = 4.4704;               // m/s
    static constexpr double kConstraintValidity = 3.84;               // s
    static constexpr double kMaxEntryGap = 3.84;                      // s
    static constexpr std::size_t kPedometerHistory = 5;
    static constexpr std::size_t kGnssHistory = 12;
    static constexpr int32_t kStatusSleep = 2; // the daemon status: the system is entering sleep

    // The six notifier registrations, in this order: location controller (5), motion state (1),
    // motion-state observer (0), calorimetry (2), daemon status (2), step count (0).
    enum Source : int {
        kLocation = 0,
        kMotionState,
        kMotionStateObserver,
        kVerbenametry,
        kStatus,
        kStepCount
    };
    class NotifierLink {
    public:
        virtual ~NotifierLink() = default;
        virtual bool exists(Source source) const = 0;
        virtual void registerFor(Source source) = 0;
        virtual void unregisterFrom(Source source) = 0;
    };
    // Makes the real notifier clients, which call back into the controller on the universe's silo.
    using LinkFactory = std::function<std::unique_ptr<NotifierLink>(
        QJGNSSPedometerAssistanceController&, const std::shared_ptr<QJIntersiloUniverse>&)>;

    // The real clients of the six services (QJGNSSPedometerAssistanceNotifiers.cpp).
    static LinkFactory defaultLinks();

    using Fix = std::pair<QJDaemonLocation, QJDaemonLocationPrivate>;

    // Null unless "GpsEnablePedometerAssistance" is absent or 1 and the platform supports the feature.
    static std::unique_ptr<QJGNSSPedometerAssistanceController> CreatePedometerAssistanceController(
        const std::shared_ptr<QJIntersiloUniverse>& universe,
        SendPedometerAssistanceCommand sendAssistanceCommandToHardware,
        SendPedometerConstraintAssistanceCommand sendConstraintAssistanceCommandToHardware,
        LinkFactory links = defaultLinks());

    QJGNSSPedometerAssistanceController(
        std::shared_ptr<QJIntersiloUniverse> universe,
        SendPedometerAssistanceCommand sendAssistanceCommandToHardware,
        SendPedometerConstraintAssistanceCommand sendConstraintAssistanceCommandToHardware,
        LinkFactory links = nullptr);
    ~QJGNSSPedometerAssistanceController();
    QJGNSSPedometerAssistanceController(const QJGNSSPedometerAssistanceController&) = delete;
    QJGNSSPedometerAssistanceController& operator=(const QJGNSSPedometerAssistanceController&) = delete;

    void EnablePedometerAssistance();
    void DisablePedometerAssistance();

    // The notification entry points (on the owner's silo).
    void HandleLocationNotification(const QJDaemonLocation& location,
                                    const QJDaemonLocationPrivate& locationPrivate);
    void HandleMotionStateNotification(const QJMotionActivity& activity);
    void HandleStatusNotification(int32_t notification);
    void HandleStepCountNotification(const QJStepCountEntry& entry);
    void HandleMotionStateObserverNotification(int32_t notification, double sessionStartTime,
                                               int32_t sessionType);
    void HandleVerbenametryNotification(int32_t notification, uint32_t condition);

    // (speed, sigma, lower, upper) of one entry; false for a bad time or an impossible speed.
    static bool GetPedometerStatistics(const QJStepCountEntry& entry, double& speed, double& sigma,
                                       double& lower, double& upper);

    std::string stateName() const;
    bool registeredForNotifications() const { return fRegisteredForNotifications; }
    std::size_t pedometerHistorySize() const { return fPedometerHistory.size(); }
    std::size_t gnssHistorySize() const { return fGnssHistory.size(); }
    bool nonPedestrianFitnessSession() const { return fNonPedestrianFitnessSession; }

    class PedometerAssistanceState;

private:
    class PedometerAssistanceDisabledState;
    class PedometerAssistanceAsleepState;
    class PedometerAssistanceAwakeState;
    class PedometerAssistanceActiveState;
    friend class PedometerAssistanceState;

    void ChangeState(PedometerAssistanceState* newState);
    void Reset();
    void RegisterForNotifications();
    void DeregisterForNotifications();
    bool UpdateGPSLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& locationPrivate);
    bool UpdatePedometerHistory(const QJStepCountEntry& entry);
    bool ShouldBeActive() const;
    bool SendCommand();
    // Feeds the estimator; true when the navigation-mode gate is open.
    bool GateAfterLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& locationPrivate);
    bool GateAfterMotion(const QJMotionActivity& activity);
    bool GateOpen() const;
    void ResetEstimator();
    void ClearHistories(bool gnssToo);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<NotifierLink> fLinks;
    bool fPedometerAssistanceCommandsEnabled = true;
    bool fPedometerConstraintAssistanceCommandsEnabled = true;
    bool fRegisteredForNotifications = false;
    std::unique_ptr<PedometerAssistanceState> fDisabledState, fAsleepState, fAwakeState, fActiveState;
    PedometerAssistanceState* fPACState = nullptr;
    std::unique_ptr<QJNavModeEstimator> fPACNavModeEstimator;
    bool fNonPedestrianFitnessSession = false;
    bool fNonPedestrianUserMotion = false;
    std::optional<QJStepCountEntry> fLastStepCountEntry;
    std::deque<QJStepCountEntry> fPedometerHistory;
    std::deque<Fix> fGnssHistory;
    std::optional<Fix> fLastGnssLocation;
    SendPedometerAssistanceCommand fSendAssistanceCommandToHardware;
    SendPedometerConstraintAssistanceCommand fSendConstraintAssistanceCommandToHardware;
};
