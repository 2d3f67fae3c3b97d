#pragma once
// The internal service ("QJInternalService") as the daemon runs it: the privileged operations of
// QJInternalService (Daemon/Core/ClientManagement) on "com.veltrix.vantaged.synchronous", with the daemon
// core behind its shutdown and migration (a forced shutdown of the current core, a forced obsolete-data
// deletion). Lives on "QJInternalServiceSilo"; it calls the core from there, which the core allows for
// exactly these two operations. Other silos of the daemon reach the same two through the proxy.
#include "Daemon/Core/ClientManagement/QJInternalService.h"
#include "Daemon/Core/DaemonCore/QJInternalServiceProtocol.h"

class QJInternalServiceAdapter : public QJInternalService, public virtual QJInternalServiceProtocol {
public:
    QJInternalServiceAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    // Replies whether this request was the shutdown the core accepted.
    void shutdownDaemonWithReply(std::string requester, QJReply<void(bool)> reply) override;
    // Refused (false) unless the connection layer found the requester entitled.
    void performMigrationWithReply(std::string requester, bool entitled, QJReply<void(bool)> reply) override;

    // Also installs the daemon core as the internal service's daemon control.
    static void registerServiceClass();
};
