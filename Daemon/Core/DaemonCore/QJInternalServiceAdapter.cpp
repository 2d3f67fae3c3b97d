#include "Daemon/Core/DaemonCore/QJInternalServiceAdapter.h"

#include "Daemon/Core/DaemonCore/QJDaemonCore.h"
#include "Daemon/Core/DaemonCore/QJDaemonCoreLog.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

QJInternalServiceAdapter::QJInternalServiceAdapter()
    : QJIntersiloService(&QJInternalServiceProtocol::protocolDescriptor(),
                         &QJInternalServiceClientProtocol::protocolDescriptor()) {}

QJSiloRef QJInternalServiceAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJInternalServiceSilo");
    return sSilo;
}

void QJInternalServiceAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJInternalServiceAdapter::shutdownDaemonWithReply(std::string requester, QJReply<void(bool)> reply) {
    PVLOG_DEFAULT(QJDaemonCoreLog(), "#Spi, Daemon shutdown requested by %{public}s", requester.c_str());
    QJDaemonCore* core = QJDaemonCore::instance();
    const bool accepted = core && core->shutdown(true);
    if (reply)
        reply(accepted);
}

void QJInternalServiceAdapter::performMigrationWithReply(std::string requester, bool entitled,
                                                         QJReply<void(bool)> reply) {
    QJDaemonCore* core = QJDaemonCore::instance();
    if (!entitled || !core) {
        PVLOG_ERROR(QJDaemonCoreLog(),
                    "{\"msg%{public}.0s\":\"#Spi, migration refused\", \"requester\":%{public, "
                    "location:escape_only}s, \"entitled\":%{public}hhd}",
                    "", requester.c_str(), static_cast<char>(entitled));
        if (reply)
            reply(false);
        return;
    }
    core->deleteObsoleteData(true);
    if (reply)
        reply(true);
}

void QJInternalServiceAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJInternalServiceAdapter>("QJInternalServiceAdapter");
}
