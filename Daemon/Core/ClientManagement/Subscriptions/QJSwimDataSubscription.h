#pragma once
// QJSwimDataSubscription: one client's swims. While subscribed, every entry the swim notifier publishes
// ("QJSwimNotifier", notification 0) goes to the client as the motion framework's archived JXSwimData
// under "kQJConnectionMessageSwimDataUpdate"; the client's "kQJConnectionMessageSwimDataQuery" is answered
// with the stored records its record names (an empty array when there are none). Both need the
// entitlement "com.veltrix.vantaged.verbenametry" (else 110), motion-activity authorization (else 111),
// and the swim service and capability (motion capability bit 25, else 109); a query without a usable
// record gets 107 and never reaches the notifier. Runs on the session's silo; the notifier's answer comes
// back there.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Motion/Swimming/QJSwimNotifier_Type.h"

#include <memory>
#include <optional>

class QJSwimNotifierProtocol;
class QJSwimDataSubscriptionAdapter;

class QJSwimDataSubscription final : public QJTransientSubscription<QJSwimDataSubscription> {
public:
    static constexpr const char* kClassName = "QJSwimDataSubscription";
    static HandlerMap handlerMap();
    QJSwimDataSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                           QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJSwimDataSubscription() override;

    void handleRequestSwimDataUpdate(bool subscribe, const QJNameValuePair& payload);
    void handleMessageSwimDataQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void onSwimNotification(QJSwimNotifier_Type::Notification notification, const QJSwimEntry& entry);

    // The classes a query's payload may hold besides the property-list ones.
    static QJConnectionMessageClassSet queryClasses();
    // The swim entry of a query's decoded payload: nothing without a JXSwimData under JXSwimKeyDataRecord,
    // or when that record does not convert.
    static std::optional<QJSwimEntry> queryEntryFromPayload(const PVTypeRef& payload);

private:
    // 0 when the client may use swim data, else the refusal's code.
    uint32_t refusal();
    // The notifier's proxy (answers on this silo); null when the service does not run.
    std::shared_ptr<QJSwimNotifierProtocol> swimProxy();

    std::unique_ptr<QJSwimNotifier_Type::Client> fClient;
    std::shared_ptr<QJSwimDataSubscriptionAdapter> fAdapter;
    std::shared_ptr<QJSwimNotifierProtocol> fProxy;
    bool fSubscribed = false;
};
