#pragma once
// QJGestureSubscription: one client's ear gestures. Subscribing ("kQJConnectionMessageGesture" with
// "kQJConnectionMessageSubscribeKey" and "kQJConnectionMessagePriorityKey") registers the subscription
// at the ear gesture client manager under that priority; each gesture or cancellation it hands over is
// sent as "kQJConnectionMessageGesture" with "GestureDetected" or "GestureCanceled". The MotionTrigger
// metric counts the gestures that do not look like picking up the phone, in sessions of at most 6 hours,
// and is submitted when a session with gestures ends. Runs on the session's silo.
//
// A subscription starts accelerometer and proximity work and can take gestures away from the system's
// own clients, so it is served as the other motion streams are: only to a registered client with the
// activity entitlement and the motion authorization (else {JXErrorMessage: 105} once), and only at a
// priority from 0 to 3 (else refused with an error line).
#include "Daemon/Core/CallbackDrop/QJCallbackDropManager.h"
#include "Daemon/Core/ClientManagement/Subscriptions/QJMotionSubscriptions.h"
#include "Daemon/Motion/Gesture/QJEarGestureNotifier.h"

#include <functional>
#include <memory>
#include <string>

class QJGestureSubscription final : public QJMotionSubscription<QJGestureSubscription> {
public:
    static constexpr const char* kClassName = "QJGestureSubscription";
    static constexpr double kMetricSessionSeconds = 21600;
    static constexpr int32_t kMaxPriority = 3;
    static HandlerMap handlerMap();

    // What the subscription asks of its surroundings; tests put their own in place.
    struct Environment {
        std::function<void(const void* instance, int32_t priority,
                           std::function<void(const QJEarGestureNotifier::NotificationData&)> handler)>
            setClient;
        std::function<bool(const std::shared_ptr<QJIntersiloUniverse>& universe, std::string& bundleIdentifier)>
            foregroundApp;
        std::function<bool(const std::shared_ptr<QJIntersiloUniverse>& universe, bool& active)> activeCall;
    };
    static Environment defaultEnvironment();
    // Returns the one before; an empty function keeps the default's.
    static Environment setEnvironment(Environment environment);

    QJGestureSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                          QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJGestureSubscription() override;

    void handleRequestGesture(bool subscribe, const QJNameValuePair& payload);
    void onEarGestureNotification(const QJEarGestureNotifier::JXEarGestureData& data);

    const QJDaemonStats_Type::MotionTrigger& metric() const { return fMetric; }

private:
    // Submits a session with gestures, then resets the record.
    void endMetricSession();

    QJCallbackDropManager fDropManager;
    std::shared_ptr<int32_t> fAliveToken = std::make_shared<int32_t>(QJCallbackDropManager::kTokenMarker);
    QJDaemonStats_Type::MotionTrigger fMetric;
};
