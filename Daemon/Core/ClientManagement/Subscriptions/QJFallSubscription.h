#pragma once
// QJFallSubscription: one client's falls. It answers the six fall messages: whether fall statistics are
// available, switching the statistics collection, the detector's configuration (fourteen entries), the
// statistics hand-out through the message's file descriptor, a simulated event, and the anomaly-event
// subscription, which registers for the fall notifier's notification 1 ("QJFallNotifier") and forwards
// each fall to the client as "kQJConnectionMessageAnomalyEvent" {JXAnomalyDetectorEvent: JXAnomalyEvent}.
// A client's event in a subscribe request (not an acknowledgement) goes back to the notifier.
//
// Every request needs "com.veltrix.vantaged.activity" (else 110; the subscription is then ignored
// silently) and a fall-capable device (else 109). Runs on the session's silo; the notifier's work runs on
// its silo and answers the message from there.
#include "Daemon/Core/ClientManagement/QJTransientSubscription.h"
#include "Daemon/Motion/Fall/QJFallNotifier_Type.h"

#include <memory>
#include <optional>

class QJFallNotifierProtocol;
class QJFallSubscriptionAdapter;
struct JXAnomalyEvent;

class QJFallSubscription final : public QJTransientSubscription<QJFallSubscription> {
public:
    static constexpr const char* kClassName = "QJFallSubscription";
    static HandlerMap handlerMap();
    QJFallSubscription(Delegate* delegate, std::shared_ptr<QJIntersiloUniverse> universe,
                       QJClientManagerAuthorizationContextRef context, QJClientManager_Type::Name name);
    ~QJFallSubscription() override;

    QJConnectionMessageClassSet additionalPayloadClasses() const override;

    bool sanityCheckForFall(QJConnectionMessage& message);
    void handleFallStatsAvailable(const std::shared_ptr<QJConnectionMessage>& message);
    void handleFallStatsSetEnabled(const std::shared_ptr<QJConnectionMessage>& message);
    void handleFallStatsGetConfig(const std::shared_ptr<QJConnectionMessage>& message);
    void handleFallStatsSendStats(const std::shared_ptr<QJConnectionMessage>& message);
    void handleAnomalyDetectionSimulateEvent(const std::shared_ptr<QJConnectionMessage>& message);
    void handleRequestAnomalyEvent(bool subscribe, const QJNameValuePair& payload);
    void onFallNotification(QJFallNotifier_Type::Notification notification, const QJFall_Types::ImpactEvent& e);

    // The payload decoders (client input): the requested collection flags (JXFallDataCollectionConfigurationKey
    // before JXFallSetStatsEnabled; 0 when neither is a whole number of the 32-bit range), the simulated
    // event type (0 when absent), and the event of a subscribe request (nothing when absent or refused).
    static uint32_t collectionFlagsFromPayload(const PVTypeRef& payload);
    static uint32_t simulateTypeFromPayload(const PVTypeRef& payload);
    static std::optional<JXAnomalyEvent> eventFromPayload(const PVTypeRef& event);
    // The statistics requestor a client is kept as: its application's bundle identifier (for an extension
    // of a watch application, the companion's), the one an uninstall of that application names; a client
    // without one by its bundle or executable path.
    static std::string statsRequestor(const QJClientManager_Type::Name& client);

private:
    std::shared_ptr<QJFallNotifierProtocol> fallProxy();

    std::unique_ptr<QJFallNotifier_Type::Client> fFallClient;
    std::shared_ptr<QJFallSubscriptionAdapter> fAdapter;
    std::shared_ptr<QJFallNotifierProtocol> fProxy;
};
