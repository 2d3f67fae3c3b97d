#pragma once
// QJSedentaryTimerSubscription: one client's side of the sedentary timer ("QJSedentaryTimerNotifier"):
// alarm notifications, whether the timer is available and armed, start, stop and a query of the alarms
// since a time. Needs "com.veltrix.vantaged.sedentary_timer" and the motion authorization. Runs on the
// session's silo.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Motion/SedentaryTimer/QJSedentaryTimerNotifier.h"

#include <memory>

class QJSedentaryTimerSubscription final : public QJTransientSubscription<QJSedentaryTimerSubscription> {
public:
    static constexpr const char* kClassName = "QJSedentaryTimerSubscription";
    static constexpr const char* kEntitlement = "com.veltrix.vantaged.sedentary_timer";
    static HandlerMap handlerMap();
    QJSedentaryTimerSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                                 QJClientManagerAuthorizationContextRef context,
                                 QJClientManager_Type::Name name);
    ~QJSedentaryTimerSubscription() override;

    void handleRequestSedentaryTimerAlarm(bool on, const QJNameValuePair& payload);
    void handleMessageSedentaryTimerIsAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSedentaryTimerIsArmed(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSedentaryTimerStart(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSedentaryTimerStop(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSedentaryTimerQuery(const std::shared_ptr<QJConnectionMessage>& message);

private:
    bool isEntitledForSedentaryTimer();
    // 0 when allowed, else the code (110, 109, 105).
    uint32_t checkAccess();
    static void onSedentaryTimerAlarm(int client, const int32_t& notification,
                                      const QJSedentaryTimerNotifier_Type::NotificationData& data,
                                      void* context);

    std::unique_ptr<QJSedentaryTimerNotifier_Type::Client> fClient;
};
