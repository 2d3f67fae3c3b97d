#pragma once
// QJDaemonLocationIndependenceAssertion: the connection of a process that tells the daemon to stop
// relying on locations streamed from the paired phone ("LocationIndependenceAssertion/
// kQJConnectionMessage"). An entitled request with a reason takes one disablement assertion on the
// streamed location provider, held until the connection goes away.
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"

#include <memory>

class QJStreamedLocationProviderDisablementAssertion;

class QJDaemonLocationIndependenceAssertion final : public QJDaemonGenericClient {
public:
    QJDaemonLocationIndependenceAssertion(QJConnectionPtr connection,
                                          std::shared_ptr<QJIntersiloUniverse> universe);
    ~QJDaemonLocationIndependenceAssertion() override;

    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override;

    bool holdsDisablement() const { return fDisablement != nullptr; }

private:
    void handleMessageLocationIndependenceAssertion(const std::shared_ptr<QJConnectionMessage>& message);

    std::unique_ptr<QJStreamedLocationProviderDisablementAssertion> fDisablement;
};
