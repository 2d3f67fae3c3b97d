// The client manager's side of a client session: a location client made from a connection is a
// QJDaemonClient, seen through QJClientManagerLocationClient.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"

namespace {

class DaemonClientEntry final : public QJClientManagerLocationClient {
public:
    explicit DaemonClientEntry(std::unique_ptr<QJDaemonClient> client) : fClient(std::move(client)) {}

    const QJClientManager_Type::Name& getClientName() const override { return fClient->getClientName(); }
    pid_t getPid() const override { return fClient->getPid(); }
    bool isEntitled(const std::string& entitlement) override {
        QJConnection* connection = fClient->connection();
        return connection && connection->isEntitled(entitlement);
    }
    // The session keeps no context of its own yet: its handlers ask the client manager.
    void setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context) override {
        fContext = context;
    }
    void setBackgroundIndicatorEnabled(bool enabled) override { fBackgroundIndicatorEnabled = enabled; }
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override {
        fClient->handleMessage(message);
    }
    bool checkWatchdog() override { return fClient->consumeWatchdog(); }

private:
    std::unique_ptr<QJDaemonClient> fClient;
    QJClientManagerAuthorizationContextRef fContext;
    bool fBackgroundIndicatorEnabled = true;
};

} // namespace

std::unique_ptr<QJClientManagerLocationClient> QJClientManagerMakeDaemonClient(QJConnectionPtr& connection,
                                                                               QJClientManager& manager) {
    auto client = std::make_unique<QJDaemonClient>(connection, &manager, manager.mutex(), manager.universe());
    if (client->isRefused())
        return nullptr;
    return std::make_unique<DaemonClientEntry>(std::move(client));
}
