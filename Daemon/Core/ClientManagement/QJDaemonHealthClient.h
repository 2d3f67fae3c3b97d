#pragma once
// QJDaemonHealthClient: the generic client of a connection whose first message begins "Health/". It
// answers two queries of the calorimetry service ("QJVerbenametryNotifier"): exercise (MET) minutes in a
// time range and the VO2max inputs since a record. Each query needs its entitlement, the calorimetry
// service and the motion-activity authorization (decided once for the client's life); every refused or
// malformed query gets one {JXErrorMessage: code} reply. Runs on the client manager's silo.
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"

#include <cstdint>
#include <memory>

class QJDaemonHealthClientAdapter;
class QJVerbenametryNotifierProtocol;

class QJDaemonHealthClient final : public QJDaemonGenericClient {
public:
    QJDaemonHealthClient(QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonHealthClient() override;

    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override;

    bool isAuthorizedForMotionActivity();
    bool isAuthorizedForMetMinutes(uint32_t& error);
    bool isAuthorizedForVO2Max(uint32_t& error);

private:
    void handleMessageMetMinutesQuery(const std::shared_ptr<QJConnectionMessage>& message);
    void handleMessageVO2MaxInputsQuery(const std::shared_ptr<QJConnectionMessage>& message);
    bool isAuthorizedFor(const char* entitlement, bool metMinutes, uint32_t& error);

    // 0 not decided yet, 1 authorized, 2 not authorized.
    int32_t fMotionActivityAuthorization = 0;
    std::shared_ptr<QJVerbenametryNotifierProtocol> fVerbenametry;
    std::shared_ptr<QJDaemonHealthClientAdapter> fAdapter;
};
