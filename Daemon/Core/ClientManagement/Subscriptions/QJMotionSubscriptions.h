#pragma once
// The motion-side subscriptions of the client sessions: workouts, motion state, on-body detection, the
// odometer, exercise minutes, activity alarms and the coprocessor's sideband. Each attaches one session
// to a motion service (or the motion coprocessor) and answers every request, refusals included, with the
// motion framework's keys. QJMotionSubscriptionsRegister enters them into the sessions' routes.
//
// The streams of motion data and the requests that drive shared motion hardware (the odometer, the
// motion state and its simulation, activity alarms, the sideband) are served only to a registered
// client with the activity entitlement and the motion authorization: one client's request reconfigures
// the coprocessor or a simulated state for everyone.
//
// Everything runs on the session's silo (the client manager's).
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/ClientManagement/QJMotionSideTypes.h"
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Shared/Context/QJMotionState_Type.h"

#include <cstdint>
#include <map>
#include <memory>

class JXActivityAlarmLocal;
class QJOdometerNotifierProtocol;
class QJMotionStateSimMotionCoprocessor;
class QJSidebandOverrideMotionCoprocessor;
class QJSidebandSensorFusionMotionCoprocessor;
class QJCaptureModeMotionCoprocessor;

// Enters every class below (idempotent). The daemon calls it at start, before the first session.
void QJMotionSubscriptionsRegister();

// Between QJTransientSubscription<T> and the motion-side classes: the gate of the motion streams.
template <class T> class QJMotionSubscription : public QJTransientSubscription<T> {
public:
    using QJTransientSubscription<T>::QJTransientSubscription;

protected:
    // 0 when the client is registered, holds "com.veltrix.vantaged.activity" and is authorized for
    // motion activity; else 105 (logged with what).
    uint32_t motionStreamRefusal(const char* what);
};

class QJWorkoutSubscription final : public QJTransientSubscription<QJWorkoutSubscription> {
public:
    static constexpr const char* kClassName = "QJWorkoutSubscription";
    static HandlerMap handlerMap();
    QJWorkoutSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                          QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJWorkoutSubscription() override;

    void handleRequestWorkoutEvent(bool subscribe, const QJNameValuePair& payload);
    void handleMessageWorkoutStart(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageWorkoutStop(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSetWorkoutTimeout(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageUserDismissedWorkoutAlert(const std::shared_ptr<QJConnectionMessage>& message);
    bool hasActiveWorkout() const { return fActiveWorkout != nullptr; }

private:
    static void
    onMotionStateMediatorNotification(int, const QJMotionStateMediator_Type::Notification& notification,
                                      const QJMotionStateMediator_Type::NotificationData& data,
                                      void* context);
    void onWorkoutEvent(const QJMotionStateMediator_Type::WorkoutEvent& event);
    // 0 when allowed, else the code.
    uint32_t checkAccess();
    // Registered for workout events while the client subscribes to them or a tracked workout runs.
    void updateEventRegistration();

    QJMotionStateOverrideRef fActiveWorkout;
    bool fActiveWorkoutTracked = false; // the held workout is of the tracked type (23)
    bool fEventsRegistered = false;
    std::unique_ptr<QJMotionStateMediator_Type::Client> fMediatorClient;
};

class QJMotionStateSubscription final : public QJMotionSubscription<QJMotionStateSubscription> {
public:
    static constexpr const char* kClassName = "QJMotionStateSubscription";
    static HandlerMap handlerMap();
    QJMotionStateSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                              QJClientManagerAuthorizationContextRef context,
                              QJClientManager_Type::Name name);
    ~QJMotionStateSubscription() override;

    void handleRequestMotionState(bool subscribe, const QJNameValuePair& payload);
    void handleMessageMotionStateSim(const std::shared_ptr<QJConnectionMessage>& message);

private:
    static void onMotionStateNotification(int, const int32_t& notification, const QJMotionActivity& activity,
                                          void* context);

    std::unique_ptr<QJMotionStateSimMotionCoprocessor> fSimulation;
    std::unique_ptr<QJMotionState_Type::Client> fMotionStateClient;
};

class QJOnBodyDetectionSubscription final : public QJTransientSubscription<QJOnBodyDetectionSubscription> {
public:
    static constexpr const char* kClassName = "QJOnBodyDetectionSubscription";
    static HandlerMap handlerMap();
    QJOnBodyDetectionSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                  QJClientManagerAuthorizationContextRef context,
                                  QJClientManager_Type::Name name);
    ~QJOnBodyDetectionSubscription() override;

    bool isEntitledForOnBodyDetection();
    void handleRequestOnBodyDetection(bool subscribe, const QJNameValuePair& payload);
    void handleMessageOnBodyDetectionParams(const std::shared_ptr<QJConnectionMessage>& message);

private:
    static void onOnBodyNotification(int, const int32_t& notification,
                                     const QJOnBodyNotifier_Type::NotificationData& data, void* context);

    bool fResultOverridden = false;
    std::unique_ptr<QJOnBodyNotifier_Type::Client> fOnBodyClient;
    int32_t fOverrideResult = 3;
};

class QJOdometerSubscription final : public QJMotionSubscription<QJOdometerSubscription> {
public:
    static constexpr const char* kClassName = "QJOdometerSubscription";
    static HandlerMap handlerMap();
    QJOdometerSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                           QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJOdometerSubscription() override;

    void handleRequestOdometerGpsAvailability(bool subscribe, const QJNameValuePair& payload);
    void handleRequestOdometerUpdate(bool subscribe, const QJNameValuePair& payload);

private:
    static void onOdometerUpdate(int, const int32_t& notification,
                                 const QJOdometerNotifier_Type::NotificationData& data, void* context);
    static void onVerbenametryUpdate(int, const int32_t& notification,
                                     const QJVerbenametryNotifier_Type::NotificationData& data,
                                     void* context);

    std::unique_ptr<QJOdometerNotifier_Type::Client> fOdometerClient;
    std::unique_ptr<QJVerbenametryNotifier_Type::Client> fVerbenametryClient;
};

// Elevation: significant (floor-sized) changes and filtered elevation from the odometer notifier, and
// the significant change between two dates. Significant elevation and the delta query need the motion
// authorization, on a watch the entitlement "com.veltrix.vantaged.verbenametry" (elsewhere motion
// providers bit 4) and the service; filtered elevation needs the same checks plus bit 4.
class QJElevationSubscription final : public QJTransientSubscription<QJElevationSubscription> {
public:
    static constexpr const char* kClassName = "QJElevationSubscription";
    static HandlerMap handlerMap();
    QJElevationSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                            QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJElevationSubscription() override;

    // 0 when allowed, else 111, 110 or 109.
    uint32_t checkElevation();
    void handleRequestSignificantElevationUpdate(bool on, const QJNameValuePair& payload);
    void handleRequestFilteredElevationUpdate(bool on, const QJNameValuePair& payload);
    void handleMessageSignificantElevationDeltaQuery(const std::shared_ptr<QJConnectionMessage>& message);

private:
    static void onOdometerUpdate(int, const int32_t& notification,
                                 const QJOdometerNotifier_Type::NotificationData& data, void* context);

    std::unique_ptr<QJOdometerNotifier_Type::Client> fOdometerClient;
    std::shared_ptr<QJOdometerNotifierProtocol> fOdometer; // the delta query's proxy, replies on this silo
    std::shared_ptr<int> fAlive = std::make_shared<int>(0); // a reply after the subscription went is dropped
};

class QJExerciseMinuteSubscription final : public QJTransientSubscription<QJExerciseMinuteSubscription> {
public:
    static constexpr const char* kClassName = "QJExerciseMinuteSubscription";
    static HandlerMap handlerMap();
    QJExerciseMinuteSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                 QJClientManagerAuthorizationContextRef context,
                                 QJClientManager_Type::Name name);
    ~QJExerciseMinuteSubscription() override;

    bool isEntitledForVerbenametry();
    // 0 when allowed, else the code.
    uint32_t checkAccess();
    void handleRequestExerciseMinuteUpdate(bool subscribe, const QJNameValuePair& payload);
    void handleMessageExerciseMinuteQuery(const std::shared_ptr<QJConnectionMessage>& message);

private:
    static void onVerbenametryUpdate(int, const int32_t& notification,
                                     const QJVerbenametryNotifier_Type::NotificationData& data,
                                     void* context);

    std::unique_ptr<QJVerbenametryNotifier_Type::Client> fVerbenametryClient;
};

class QJActivityAlarmSubscription final : public QJMotionSubscription<QJActivityAlarmSubscription> {
public:
    static constexpr const char* kClassName = "QJActivityAlarmSubscription";
    static HandlerMap handlerMap();
    QJActivityAlarmSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                QJClientManagerAuthorizationContextRef context,
                                QJClientManager_Type::Name name);
    ~QJActivityAlarmSubscription() override;

    void handleRequestActivityAlarm(bool subscribe, const QJNameValuePair& payload);
    void handleMessageActivityAlarmAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void onActivityAlarm(int32_t id, const std::shared_ptr<JXActivityAlarmLocal>& alarm, int32_t error);
    size_t primedCount() const { return fAlarms.size(); }

private:
    std::unique_ptr<QJCallbackDropManager> fDropManager;
    std::map<int32_t, std::shared_ptr<JXActivityAlarmLocal>> fAlarms;
};

class QJSidebandSubscription final : public QJMotionSubscription<QJSidebandSubscription> {
public:
    static constexpr const char* kClassName = "QJSidebandSubscription";
    static HandlerMap handlerMap();
    QJSidebandSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                           QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJSidebandSubscription() override;

    void handleMessageSidebandOverride(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSidebandSensorFusionEnable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageCaptureMode(const std::shared_ptr<QJConnectionMessage>& message);

private:
    std::unique_ptr<QJSidebandOverrideMotionCoprocessor> fOverride;
    std::unique_ptr<QJSidebandSensorFusionMotionCoprocessor> fSensorFusion;
    std::unique_ptr<QJCaptureModeMotionCoprocessor> fCaptureMode;
};
