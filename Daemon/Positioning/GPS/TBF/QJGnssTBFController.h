#pragma once
// QJGnssTBFController: decides when the GNSS receiver may deliver fixes less often than once a second.
// It watches, without starting anything, the locations the location controller publishes, the motion
// activity and the daemon's sleep announcements; it keeps a Bayesian estimate of the probability that
// the wearer is on foot, and once that is high it asks for one fix every 3 s, going back to one a second
// when it drops, when the daemon sleeps or when the feature is switched off. A command is sent only when
// the measured fix interval (the last 11 fix time stamps) differs from the one asked for, and not within
// 30 s of the last one.
//
// States: Disabled -> (EnableTBF) Asleep -> (after the wake-up delay) Awake <-> Active. Owned by the GNSS
// controller; everything runs on its silo.
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFCommand.h"
#include "Daemon/Positioning/GPS/TBF/QJGnssTBFStatistics.h"
#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"
#include "Daemon/Shared/DaemonStatus/QJDaemonStatusTypes.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Time/PVTime.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QJIntersiloUniverse;

struct QJNavModeClassificationEstimate {
    double timestamp = 0;
    QJNavModeClassification classification = kQJNavModeUninitialized;
    bool changed = false;
};

class QJGnssTBFController {
public:
    using SendTBFCommand = std::function<void(const QJGnssTBFCommand&)>;
    static constexpr double kWakeupDelay = 5400;   // seconds after EnableTBF
    static constexpr double kCoolingDown = 30;     // seconds between two commands
    static constexpr size_t kHistoryLength = 11;   // fix time stamps
    static constexpr double kMaximumInterval = 10; // seconds between two fixes for the statistics

    class TBFState {
    public:
        explicit TBFState(QJGnssTBFController& controller) : fTC(controller) {}
        virtual bool SendTBFCommand() { return false; }
        virtual bool ShouldBeAwake() const;
        virtual bool ShouldBeActive() const { return false; }
        virtual bool ShouldSendTBFCommand(double desiredTBF);
        virtual ~TBFState() = default;
        virtual bool HandleLocationNotification(const QJDaemonLocation& location,
                                                const QJDaemonLocationPrivate& locationPrivate);
        virtual bool HandleMotionStateNotification(const QJMotionActivity& activity);
        virtual bool HandleStatusNotification(const QJDaemonStatus_Type::Notification& notification,
                                              const QJDaemonStatus_Type::NotificationData& data);
        virtual std::string GetName() const = 0;
        virtual bool HandleStateEntry() { return true; }
        virtual bool HandleStateExit() { return true; }

    protected:
        QJGnssTBFController& fTC;
    };

    // Null unless GpsEnableTBF (on TBF hardware) or GpsEnableTBFForTesting (on testing hardware) is 1.
    static std::unique_ptr<QJGnssTBFController>
    CreateTBFController(std::shared_ptr<QJIntersiloUniverse> universe,
                        SendTBFCommand sendTBFCommandToHardware);
    QJGnssTBFController(std::shared_ptr<QJIntersiloUniverse> universe,
                        SendTBFCommand sendTBFCommandToHardware);
    ~QJGnssTBFController();
    QJGnssTBFController(const QJGnssTBFController&) = delete;
    QJGnssTBFController& operator=(const QJGnssTBFController&) = delete;

    void EnableTBF();
    void DisableTBF();
    void HandleLocationNotification(int, const QJLocationProvider_Type::Notification&,
                                    const QJLocationProvider_Type::NotificationData& data);
    void HandleMotionStateNotification(int, const QJMotionState_Type::Notification&,
                                       const QJMotionState_Type::NotificationData& data);
    void HandleStatusNotification(int, const QJDaemonStatus_Type::Notification& notification,
                                  const QJDaemonStatus_Type::NotificationData& data);

    // The navigation-mode filter step (the probability decays towards 0.5 with time, then the
    // classification's likelihoods apply).
    bool UpdateNavMode(PVTimeInterval now, const QJNavModeClassificationEstimate& estimate);
    bool GetTBFStatistics(double& mean, double& sigma) const;

    const std::shared_ptr<QJIntersiloUniverse>& universe() const { return fUniverse; }
    std::string stateName() const { return fTCState->GetName(); }
    double probability() const { return fNavModeRecord.probability(); }
    size_t historyLength() const { return fFixHistory.size(); }
    bool isRegistered() const { return fRegistered; }

private:
    class TBFDisabledState;
    class TBFAsleepState;
    class TBFAwakeState;
    class TBFActiveState;
    friend class TBFState;

    void ChangeState(TBFState* newState);
    void Reset();
    void RegisterForNotifications();
    void DeregisterForNotifications();
    bool UpdateFixHistory(const QJDaemonLocation& location);
    bool UpdateNavModeFromLocation(const QJDaemonLocation& location,
                                   const QJDaemonLocationPrivate& locationPrivate);
    bool UpdateNavModeFromMotion(const QJMotionActivity& activity);
    // What Asleep, Awake and Active do with every location first: the fix history, then the mode.
    bool TakeLocation(const QJDaemonLocation& location, const QJDaemonLocationPrivate& locationPrivate);
    void ResetNavMode();
    // Awake and Active: the daemon going to sleep takes them to Asleep.
    bool sleepTakesToAsleep(const QJDaemonStatus_Type::Notification& notification);
    void Command(bool enable, double tbf);

    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    std::unique_ptr<QJLocationProvider_Type::Client> fLocationClient;
    std::unique_ptr<QJMotionState_Type::Client> fMotionClient;
    std::unique_ptr<QJDaemonStatus_Type::Client> fStatusClient;
    bool fRegistered = false;
    std::unique_ptr<TBFState> fDisabled, fAsleep, fAwake, fActive;
    TBFState* fTCState = nullptr;
    std::optional<double> fWakeupDelayOverride;
    std::unique_ptr<QJNavModeEstimator> fEstimator;
    std::optional<double> fLastNavModeUpdateTime;
    DiscreteEventDetector::Record fNavModeRecord;
    std::deque<double> fFixHistory;
    std::optional<double> fTBFEnabledTime;
    std::optional<double> fLastCommandTime;
    SendTBFCommand fSendTBFCommand;
};
