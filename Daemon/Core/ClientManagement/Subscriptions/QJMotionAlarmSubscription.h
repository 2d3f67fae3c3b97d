#pragma once
// QJMotionAlarmSubscription: one client's motion alarms. It checks the motion-alarm entitlement, stamps
// every alarm with the client's own bundle identifier, forwards the requests to "QJMotionAlarmNotifier"
// and sends back the notifier's answers and fired alarms. Runs on the session's silo; the notifier
// answers there too, through the subscription's adapter.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"

#include <memory>
#include <optional>
#include <string>

class QJMotionAlarmNotifierProtocol;
class QJMotionAlarmSubscriptionAdapter;

class QJMotionAlarmSubscription final : public QJTransientSubscription<QJMotionAlarmSubscription> {
public:
    static constexpr const char* kClassName = "QJMotionAlarmSubscription";
    static constexpr const char* kEntitlement = "com.veltrix.vantaged.motion_alarms";
    static HandlerMap handlerMap();
    QJMotionAlarmSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                              QJClientManagerAuthorizationContextRef context,
                              QJClientManager_Type::Name name);
    ~QJMotionAlarmSubscription() override;

    // The key of a client's alarms: an extension's plug-in identifier, else the client's printable name;
    // nullopt when it has neither.
    static std::optional<std::string> bundleIdForClient(const QJClientManager_Type::Name& name);

    void handleRequestMotionAlarmFire(bool subscribe, const QJNameValuePair& payload);
    void handleMessageMotionAlarmRegister(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageMotionAlarmUnregister(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageMotionAlarmAcknowledge(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageMotionAlarmLaunchRemoteApplication(const std::shared_ptr<QJConnectionMessage>& message);
    // A fired alarm from the notifier (through the adapter).
    void fireAlarm(const PVDictionaryRef& alarm, uint32_t error);

private:
    enum class Request { kRegister, kUnregister, kAcknowledge };
    void forward(Request request, const std::shared_ptr<QJConnectionMessage>& message);
    bool isEntitledForMotionAlarms() { return isEntitled(kEntitlement); }

    bool fRegistered = false;
    std::shared_ptr<QJMotionAlarmNotifierProtocol> fNotifier;
    std::shared_ptr<QJMotionAlarmSubscriptionAdapter> fAdapter;
};
