#pragma once
// The internal service ("QJInternalService"), as far as the daemon core is concerned: a privileged
// client's request to shut the daemon down (a forced shutdown of the current core) and to perform the
// migration (a forced obsolete-data deletion). Lives on "QJInternalServiceSilo"; it calls the core from
// there, which the core allows for exactly these two operations. The client management subsystem will
// grow it.
#include "Daemon/Core/DaemonCore/QJInternalServiceProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

class QJInternalServiceAdapter : public QJIntersiloService, public virtual QJInternalServiceProtocol {
public:
    QJInternalServiceAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    // Replies whether this request was the shutdown the core accepted.
    void shutdownDaemonWithReply(std::string requester, QJReply<void(bool)> reply) override;
    // Refused (false) unless the connection layer found the requester entitled.
    void performMigrationWithReply(std::string requester, bool entitled, QJReply<void(bool)> reply) override;

    static void registerServiceClass();
};
