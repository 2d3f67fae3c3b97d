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
    void setAuthorizationContext(const QJClientManagerAuthorizationContextRef& context) override {
        fClient->setAuthorizationContext(context);
    }
    void setBackgroundIndicatorEnabled(bool enabled) override {
        fClient->setBackgroundIndicatorEnabled(enabled);
    }
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message) override {
        fClient->handleMessage(message);
    }
    bool checkWatchdog() override { return fClient->consumeWatchdog(); }

private:
    std::unique_ptr<QJDaemonClient> fClient;
};

} // namespace

QJClientManagerLocationClient* QJClientManager::entryOf(QJDaemonClient* session) {
    if (!session || !session->connection())
        return nullptr;
    auto it = fDaemonClients.find(session->connection());
    return it == fDaemonClients.end() ? nullptr : it->second.get();
}

int32_t QJClientManager::getClientEffectiveRegistrationResult(QJDaemonClient* session, const Name& name) {
    return getClientEffectiveRegistrationResult(name, entryOf(session));
}

int32_t QJClientManager::registrationResultToAuthorizationStatus(int32_t result) {
    return registrationResultToAuthorizationStatus(QJClientRegistrationResult(result));
}

void QJClientManager::updateAuthorizationContextForClient(const Name& name) {
    updateAuthorizationContextsForClient(name);
}

void QJClientManager::updateBackgroundIndicatorForClient(const Name& name) {
    const bool enabled = getClientBackgroundIndicatorEnabled(name);
    const std::string key = name.key();
    for (auto& [connection, client] : fDaemonClients)
        if (client && client->getClientName().key() == key)
            client->setBackgroundIndicatorEnabled(enabled);
}

bool QJClientManager::mayTakeProcessAssertion(QJDaemonClient* session) {
    return mayTakeProcessAssertion(entryOf(session));
}

void QJClientManager::ensureTechnologyEnabled(int32_t technology, QJDaemonClient* session) {
    ensureTechnologyEnabled(technology, entryOf(session));
}

std::unique_ptr<QJClientManagerLocationClient> QJClientManagerMakeDaemonClient(QJConnectionPtr& connection,
                                                                               QJClientManager& manager) {
    auto client = std::make_unique<QJDaemonClient>(connection, &manager, manager.mutex(), manager.universe());
    if (client->isRefused())
        return nullptr;
    return std::make_unique<DaemonClientEntry>(std::move(client));
}
