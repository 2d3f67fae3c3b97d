/*
 * Holds the parts of the notifier that do not depend on its template arguments: the shared log,
 * the one-time protocol registration, and the logging and assertion helpers that the template code
 * calls.
 */
#include "Shared/Intersilo/Runtime/QJNotifier.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

namespace QJNotifierDetail {

PVLogRef log() {
    static PVLogRef sLog = PVLogCreate("com.veltrix.vantaged.Core", "Notifier");
    return sLog;
}

void registerProtocols() {
    // The initializer of a function-local static runs once, even with concurrent callers, who wait
    // until both protocols are in the table. Later calls do nothing.
    static const bool sRegistered = [] {
        QJIntersiloInterface& table = QJIntersiloInterface::sharedInterface();
        // Each notifier protocol is entered together with the base protocol it extends, service
        // with service and client with client.
        table.extendSelectorInfoWithProtocol(QJNotifierServiceProtocol::protocolDescriptor(),
                                             {&QJIntersiloServiceProtocol::protocolDescriptor()});
        table.extendSelectorInfoWithProtocol(QJNotifierServiceClientProtocol::protocolDescriptor(),
                                             {&QJIntersiloClientProtocol::protocolDescriptor()});
        return true;
    }();
    (void)sRegistered;
}

// The lines that go to the legacy log as well (fault lines at its level 0, debug lines at 2).
void logUnknownClient(const std::string& name, int client) {
    QJ_COMMON_LOG(log(), kPVLogTypeFault, 0, "%{public}s; client %{public}d does not exist", name.c_str(),
                  client);
}

void logNotificationNotFound(const std::string& name, const std::string& notification) {
    QJ_COMMON_LOG(log(), kPVLogTypeFault, 0, "%{public}s; notification %{public}s not found", name.c_str(),
                  notification.c_str());
}

void logClientDeregistered(const std::string& name, int client, const std::string& notification) {
    QJ_COMMON_LOG(log(), kPVLogTypeDebug, 2, "%s; client %d has deregistered, not notifying %s", name.c_str(),
                  client, notification.c_str());
}

void logClientMissingFromWalk(const std::string& name, int client) {
    QJ_COMMON_LOG(log(), kPVLogTypeFault, 0, "%{public}s; unknown client %{public}d", name.c_str(), client);
}

// The caller passes its own file, line and function, so the failure is reported where the mutex
// was expected to be held. It is declared noreturn, so PVAssertFail must not come back.
void failNotOwned(const char* file, int line, const char* function) {
    PVAssertFail(file, line, function, "(fMutex).__assertOwned()", "RUX assertion failed");
}

} // namespace QJNotifierDetail
