#pragma once
// QJMotionStateObserver: tells the daemon whether a workout session runs and of which kind
// (notification 0), and sends the session and the latest vehicular state down to the motion
// coprocessor. It follows the companion notifier, fitness tracking and the motion-state mediator; what
// it makes of them is its device variant's: QJMotionStateObserverWatch on a watch (sessions from the
// mediator's workout events), QJMotionStateObserverCompanion elsewhere (sessions from the watch's
// updates, timed out after 90 s, and the vehicular-confidence tracking published as notification 1).
//
// The service "QJMotionStateObserver" (QJMotionStateObserverAdapter on "QJMotionStateObserverSilo");
// everything runs there, under the notifier's mutex.
#include "Daemon/Motion/Workout/QJMotionStateMediator_Type.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserverProtocol.h"
#include "Daemon/Shared/MotionState/QJMotionStateObserver_Type.h"
#include "Shared/Intersilo/Runtime/QJNotifierImpl.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QJMotionSettings;

class JXActivityAlarmLocal;
class QJTimer;
struct QJCompanionNotifier_Type;

class QJMotionStateObserver : public QJMotionStateObserver_Type::Notifier {
public:
    using Notification = QJMotionStateObserver_Type::Notification;
    using MediatorData = QJMotionStateMediator_Type::NotificationData;

    // settings: where "LogMotionStateReplay" is read (null: the motion core's).
    explicit QJMotionStateObserver(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                   const QJMotionSettings* settings = nullptr);
    ~QJMotionStateObserver() override;

    std::string notificationName(Notification n) override { return std::to_string(int(n)); }
    bool registerForNotificationInternal(Notification) override { return true; }
    bool unregisterForNotificationInternal(Notification) override { return true; }
    void shutdown() override;

    // ---- the variants' operations ----
    // A session update from the paired watch (the companion's; the watch ignores them).
    virtual void receiveMotionStateUpdate(const std::vector<uint8_t>& data) = 0;
    virtual void onCompanionNotification(int32_t notification, uint8_t flag) = 0;
    // The phone's motion state (companion notification 10, on the watch).
    virtual void onRemoteMotionState(const QJMotionStateUpdate&) {}
    virtual void onFitnessTrackingNotification(int32_t notification) = 0;
    virtual void onMotionStateMediatorNotification(int32_t notification, const MediatorData& data) = 0;

    void startSession(const QJWorkoutUpdate& update);
    void stopSession();
    void setMotionStateUpdate(const QJMotionStateUpdate& update);
    void updateCoprocessor();

    const QJWorkoutUpdate& session() const { return fSession; }
    const QJMotionStateUpdate& motionStateUpdate() const { return fMotionStateUpdate; }

protected:
    // A further registration of the mediator client (the watch variant follows the workout events).
    void registerForMediatorNotification(int32_t notification);

    std::shared_ptr<QJTimer> fTimer;
    bool fFitnessTrackingActive = false;

private:
    struct Clients;
    void logSessionForReplay();

    QJWorkoutUpdate fSession;
    bool fLogMotionStateReplay = false;
    QJMotionStateUpdate fMotionStateUpdate;
    std::unique_ptr<Clients> fClients;
};

// The watch variant: sessions start and change with the mediator's workout events (0 started: the user's
// type; 5 predicted: the predicted type, 0 ending it, 25 ignored; 1 ended). While one runs, the session goes
// to the paired phone as companion message 18 (kind 0) 1 s after it starts or changes and then every
// 60 s, and once more, cleared, when it ends. The phone's motion state (companion notification 10) is
// kept as the remote state and republished as notification 1.
class QJMotionStateObserverWatch : public QJMotionStateObserver {
public:
    static constexpr double kFirstUpdateDelay = 1.0;
    static constexpr double kUpdateInterval = 60.0;
    using SessionSender = std::function<void(const std::vector<uint8_t>& payload)>;

    explicit QJMotionStateObserverWatch(const std::shared_ptr<QJIntersiloUniverse>& universe,
                                        const QJMotionSettings* settings = nullptr);
    void receiveMotionStateUpdate(const std::vector<uint8_t>&) override {}
    void onCompanionNotification(int32_t, uint8_t) override {}
    void onRemoteMotionState(const QJMotionStateUpdate& state) override;
    void onFitnessTrackingNotification(int32_t) override {}
    void onMotionStateMediatorNotification(int32_t notification, const MediatorData& data) override;

    void sendSessionUpdate();
    void stopSessionAndTimer();
    // Where the session messages go (the companion notifier's proxy unless a test says otherwise).
    void setSessionSenderForTesting(SessionSender sender) { fSender = std::move(sender); }

private:
    void armUpdates();
    SessionSender fSender;
};

class QJMotionStateObserverCompanion : public QJMotionStateObserver {
public:
    static constexpr double kSessionTimeout = 90;
    static constexpr double kVehicularStateMaxAge = 320;
    static constexpr size_t kSessionUpdateSize = 20;

    explicit QJMotionStateObserverCompanion(const std::shared_ptr<QJIntersiloUniverse>& universe);
    ~QJMotionStateObserverCompanion() override;

    void receiveMotionStateUpdate(const std::vector<uint8_t>& data) override;
    void onCompanionNotification(int32_t notification, uint8_t flag) override;
    void onFitnessTrackingNotification(int32_t notification) override;
    void onMotionStateMediatorNotification(int32_t notification, const MediatorData& data) override;

    void trackVehicularConfidenceStateMachine();
    void onActivityAlarm(const std::shared_ptr<JXActivityAlarmLocal>& alarm);
    void startSessionTimer();
    void stopSessionAndTimer();
    void onSessionTimer();
    int numberOfClientsForNotifications(std::initializer_list<Notification> notifications);

    // ---- tests ----
    // The armed alarms A to D (trigger, duration), 0 trigger for none.
    std::array<std::pair<uint32_t, float>, 4> alarmsForTesting() const;
    int vehicleTriggerCountForTesting() const { return fVehicleTriggerCount; }

private:
    std::shared_ptr<JXActivityAlarmLocal> createActivityAlarm(uint32_t trigger, float duration);
    void cancelAlarms();

    std::array<std::shared_ptr<JXActivityAlarmLocal>, 4> fAlarms; // A, B, C, D
    int fVehicleTriggerCount = 0;
    double fFirstVehicleTriggerTime = 0;
    bool fCompanionConnected = false;
    bool fNoWorkout = false;
    QJMotionStateUpdate fVehicularState;
    std::shared_ptr<int> fAlive = std::make_shared<int>(0);
};

// The watch's session update: 20 bytes, little-endian, a 32-bit kind and the 16-byte session record.
// False for any other length (the record is left as it was).
bool QJDecodeCompanionSessionUpdate(const uint8_t* data, size_t size, int32_t& kind, QJWorkoutUpdate& out);

// The service object.
class QJMotionStateObserverAdapter : public QJNotifierServiceAdapter, public virtual QJMotionStateObserverProtocol {
public:
    QJMotionStateObserverAdapter();
    ~QJMotionStateObserverAdapter() override;
    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    void beginService() override;
    void endService() override;
    QJMotionStateObserver* adaptee() const { return fObserver.get(); }
    // The paired device's motion-state message, to the variant (the phone reads the watch's sessions).
    void receiveMotionStateUpdate(PVDataRef data) override;

private:
    std::shared_ptr<QJMotionStateObserver> fObserver;
};
