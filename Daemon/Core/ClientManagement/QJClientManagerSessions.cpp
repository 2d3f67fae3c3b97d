// The client manager's side of a client session: a location client made from a connection is a
// QJDaemonClient, seen through QJClientManagerLocationClient.
#include "Daemon/Core/ClientManagement/QJClientManager.h"
#include "Daemon/Core/ClientManagement/QJClientManagerLog.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Shared/IPC/QJConnectionMessageNames.h"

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
    bool isServiceAllowed(int32_t serviceType) override { return fClient->isServiceAllowed(serviceType); }
    // What the manager combines per application is the session's subscriptions' own.
    LocationUse locationUse() override {
        LocationUse use = QJClientManagerLocationClient::locationUse();
        use.rangingRegistered = fClient->isSubscribed(kQJConnectionMessageRanging);
        use.batching = fClient->isLocationBatchingEnabled();
        use.backgroundAssertion = fClient->holdsLocationProcessAssertion();
        use.nonPersistentSignificantChange = fClient->isSignificantLocationChangeSubscribed();
        double accuracy = 0;
        double filter = 0;
        use.locationRegistered = fClient->getLocationRequestParameters(accuracy, filter);
        if (use.locationRegistered) {
            use.desiredAccuracy = accuracy;
            use.distanceFilter = filter;
        }
        return use;
    }
    void enteredBackground() override { fClient->enteredBackground(); }
    void enteredForeground() override { fClient->enteredForeground(); }
    void checkVisibilityAssertion() override { fClient->recheckLocationVisibilityAssertion(); }

    // The prompt state is the session's own: its messages set the flags the prompt logic reads.
    bool allowsLocationPrompts() override { return fClient->allowsLocationPrompts(); }
    bool getAndClearShowLocationPrompt() override { return fClient->getAndClearShowLocationPrompt(); }
    bool getAndClearEnablePromptAllowed() override { return fClient->getAndClearNeedsAuthorizationRecheck(); }
    void setAuthorizationRequested(RequestType type) override { fClient->setAuthorizationRequested(type); }
    RequestType getAndClearAuthorizationRequested() override {
        return fClient->getAndClearAuthorizationRequested();
    }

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

int32_t QJClientManager::requestClientAuthorization(QJDaemonClient* session, int32_t requestType) {
    MutexLock lock(QJNotifier::mutex());
    QJClientManagerLocationClient* entry = entryOf(session);
    if (!entry) {
        // A session still being made (or already gone) has no entry to hold a prompt.
        PVLOG_DEFAULT(QJClientManagerLog(),
                      "authorization request from a session without a connection entry");
        return session ? getClientEffectiveRegistrationResult(session->getClientName(), nullptr)
                       : kQJClientRegistrationResultFailedUnavailable;
    }
    return requestClientAuthorization(entry, RequestType(requestType));
}

bool QJClientManager::consumeAuthorizationUpgradeAvailable(const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    return consumeAuthorizationUpgradeAvailable(name.key());
}

void QJClientManager::noteAuthorizationUse(const Name& name, uint32_t serviceMask,
                                           const QJClientManagerAuthorizationContextRef& context) {
    checkAlwaysAuthorizationUse(name, serviceMask, context);
}

void QJClientManager::updateClientDictionary(QJDaemonClient* session, const Name& name) {
    MutexLock lock(QJNotifier::mutex());
    setClient(name, entryOf(session));
}

std::unique_ptr<QJClientManagerLocationClient> QJClientManagerMakeDaemonClient(QJConnectionPtr& connection,
                                                                               QJClientManager& manager) {
    auto client = std::make_unique<QJDaemonClient>(connection, &manager, manager.mutex(), manager.universe());
    if (client->isRefused())
        return nullptr;
    return std::make_unique<DaemonClientEntry>(std::move(client));
}
