#pragma once
// QJSkiDataSubscription: one client's ski runs. While subscribed, every entry the ski notifier stores
// ("QJSkiNotifier", notification 0) goes to the client as the motion framework's archived JXSkiData under
// "kQJConnectionMessageSkiDataUpdate"; the client's "kQJConnectionMessageSkiDataQuery" is answered with
// the stored records after the one it names. Both need motion-activity authorization (else 111) and the
// ski capability (motion capability bit 29, else 109); a query without a usable record gets 107 and never
// reaches the notifier. Runs on the session's silo; the notifier's answer comes back there.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Motion/Skiing/QJSkiNotifier_Type.h"

#include <memory>
#include <optional>

class QJSkiNotifierProtocol;
class QJSkiDataSubscriptionAdapter;

class QJSkiDataSubscription final : public QJTransientSubscription<QJSkiDataSubscription> {
public:
    static constexpr const char* kClassName = "QJSkiDataSubscription";
    static HandlerMap handlerMap();
    QJSkiDataSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                          QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJSkiDataSubscription() override;

    void handleRequestSkiDataUpdate(bool subscribe, const QJNameValuePair& payload);
    void handleMessageSkiDataQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void onSkiNotification(QJSkiNotifier_Type::Notification notification, const QJSkiEntry& entry);

    // The classes a query's payload may hold besides the property-list ones.
    static QJConnectionMessageClassSet queryClasses();
    // The ski entry of a query's decoded payload: nothing without a JXSkiData under JXSkiKeyDataRecord,
    // or when that record does not convert.
    static std::optional<QJSkiEntry> queryEntryFromPayload(const PVTypeRef& payload);

private:
    // 0 when the client may use ski data, else the refusal's code.
    uint32_t refusal();
    // The notifier's proxy (answers on this silo); null when the service does not run.
    std::shared_ptr<QJSkiNotifierProtocol> skiProxy();

    std::unique_ptr<QJSkiNotifier_Type::Client> fClient;
    std::shared_ptr<QJSkiDataSubscriptionAdapter> fAdapter;
    std::shared_ptr<QJSkiNotifierProtocol> fProxy;
};
