#pragma once
// QJDaemonSpringTrackingClient: the generic client of a connection whose first message begins
// "SpringTracking/". It answers the four spring tracking messages (is tracking, start, stop, query since
// an event) through the spring tracking notifier ("QJSpringTrackingNotifier"). Every request needs the
// entitlement "com.veltrix.vantaged.activity" (105 without it) and the service (104 without it); a
// query whose JXSpringKeyDataRecord is missing or is no convertible JXSleepData answers 107. Tracking
// lives in the notifier, so it outlives the client. Runs on the client manager's silo.
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"
#include "Platform/MotionFramework/QJSpringTrackerEntry.h"
#include "Shared/IPC/QJConnectionMessage.h"

#include <cstdint>
#include <memory>
#include <optional>

class QJDaemonSpringTrackingClientAdapter;
class QJSpringTrackingNotifierProtocol;

class QJDaemonSpringTrackingClient final : public QJDaemonGenericClient {
public:
    QJDaemonSpringTrackingClient(QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonSpringTrackingClient() override;

    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override;

    // The query payload's decoding: the classes it admits, and the event to query from (nothing for a
    // payload without a convertible record).
    static QJConnectionMessageClassSet queryClasses();
    static std::optional<QJSpringTrackerEntry> queryEntryFromPayload(const PVTypeRef& payload);

private:
    // 0 allowed, else the error to answer.
    uint32_t refusal();
    void handleMessageSpringTrackerIsTracking(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSpringTrackerStart(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSpringTrackerStop(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageSpringTrackerQuery(const std::shared_ptr<QJConnectionMessage>& message);

    std::shared_ptr<QJSpringTrackingNotifierProtocol> fNotifier;
    std::shared_ptr<QJDaemonSpringTrackingClientAdapter> fAdapter;
};
