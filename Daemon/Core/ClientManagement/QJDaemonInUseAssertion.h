#pragma once
// QJDaemonInUseAssertion: the connection of a usage oracle that asserts another client in use
// ("InUseAssertion/kQJConnectionMessage"). An entitled, well-formed request takes one in-use assertion
// from the client manager's service (level 1 for assertion level 0, level 4 for 1) and holds the grant
// until the connection goes away; every later request is ignored.
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"
#include "Shared/Intersilo/Runtime/QJNotifierData.h"

#include <memory>

class QJDaemonInUseAssertionAdapter;
class QJClientManagerPublicProtocol;

class QJDaemonInUseAssertion final : public QJDaemonGenericClient {
public:
    QJDaemonInUseAssertion(QJConnectionPtr connection, std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonInUseAssertion() override;

    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override;

    bool holdsGrant() const { return fGrant != nullptr; }

private:
    void handleMessageInUseAssertion(const std::shared_ptr<QJConnectionMessage>& message);

    std::shared_ptr<QJDaemonInUseAssertionAdapter> fAdapter;
    std::shared_ptr<QJClientManagerPublicProtocol> fClientManager;
    QJNotifierDataRef fGrant;
    // A request was sent and its reply has not come: later requests are ignored like after a grant.
    bool fRequested = false;
};
