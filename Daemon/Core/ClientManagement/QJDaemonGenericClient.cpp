/*
 * Holds what the generic clients share: creation by kind, the entitlement check and the dispatch
 * of a single named message. The kind string picks the subclass, which then owns the connection. A
 * subclass that understands one message can pass it through handleNamed, and its handler asks
 * isEntitled before acting.
 */
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"

#include "Daemon/Core/ClientManagement/QJDaemonEmergencyEnablementAssertion.h"
#include "Daemon/Core/ClientManagement/QJDaemonHealthClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonInUseAssertion.h"
#include "Daemon/Core/ClientManagement/QJDaemonLocationIndependenceAssertion.h"
#include "Daemon/Core/ClientManagement/QJDaemonSpringTrackingClient.h"
#include "Platform/Log/PVTraceActivity.h"
#include "Shared/IPC/QJConnectionLog.h"
#include "Shared/IPC/QJConnectionMessageNames.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"

QJDaemonGenericClient::QJDaemonGenericClient(QJConnectionPtr connection,
                                             std::shared_ptr<QJIntersiloUniverse> universe)
    : fConnection(std::move(connection)), fUniverse(std::move(universe)) {}

QJDaemonGenericClient::~QJDaemonGenericClient() = default;

// Without a connection the name is empty, so log lines can use it unchecked.
std::string QJDaemonGenericClient::getName() {
    return fConnection ? fConnection->getName() : std::string();
}

std::unique_ptr<QJDaemonGenericClient>
QJDaemonGenericClient::create(const std::string& kind, QJConnectionPtr& connection,
                              const std::shared_ptr<QJIntersiloUniverse>& universe) {
    // Kinds are compared as whole strings; a longer string that merely begins with a kind does not
    // match. The connection is moved inside the matching branch, while the universe is shared with
    // the caller.
    if (kind == kQJClientKindInUseAssertion)
        return std::make_unique<QJDaemonInUseAssertion>(std::move(connection), universe);
    if (kind == kQJClientKindLocationIndependenceAssertion)
        return std::make_unique<QJDaemonLocationIndependenceAssertion>(std::move(connection), universe);
    if (kind == kQJClientKindEmergencyEnablementAssertion)
        return std::make_unique<QJDaemonEmergencyEnablementAssertion>(std::move(connection), universe);
    if (kind == kQJClientKindHealth)
        return std::make_unique<QJDaemonHealthClient>(std::move(connection), universe);
    if (kind == kQJClientKindSpringTracking)
        return std::make_unique<QJDaemonSpringTrackingClient>(std::move(connection), universe);
    return nullptr;
}

bool QJDaemonGenericClient::isEntitled(const std::string& entitlement) {
    // A missing connection counts as not entitled. The answer is not stored here: a client that
    // wants one lasting decision keeps it itself, as the health client does for motion activity.
    const bool entitled = fConnection && fConnection->isEntitled(entitlement);
    PVLOG_DEBUG(QJConnectionLogHandle(), "%s is %s for %s", getName().c_str(),
                entitled ? "entitled" : "not entitled", entitlement.c_str());
    return entitled;
}

void QJDaemonGenericClient::handleNamed(const char* name, const std::shared_ptr<QJConnectionMessage>& message,
                                        const std::function<void()>& handler) {
    // A null message takes the same path as a wrong name and is logged with an empty name.
    if (!message || message->name() != name) {
        PVLOG_DEFAULT(QJConnectionLogHandle(),
                      "{\"msg%{public}.0s\":\"#Warning unrecognized message\", \"MessageName\":%{public, "
                      "location:escape_only}s}",
                      "", message ? message->name().c_str() : "");
        return;
    }
    // Declared ahead of the log line and the handler so that both fall within its scope.
    PVTraceActivity activity(std::string("QJ: ") + name);
    PVLOG_DEFAULT(QJConnectionLogHandle(),
                  "{\"msg%{public}.0s\":%{public, location:escape_only}s, \"event\":%{public, "
                  "location:escape_only}s, \"this\":\"%{public}p\"}",
                  "", name, "activity", static_cast<void*>(this));
    // Runs before this method returns, which is why callers can pass lambdas that capture their
    // arguments by reference.
    handler();
}
