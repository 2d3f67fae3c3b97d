/*
 * Stands in for the client manager when sessions are tested: it accepts registration connections
 * and builds a generic client or a session for each, which it keeps until the connection drops.
 * The constructor registers an adapter under the manager's service name, and calls that reach the
 * adapter go to the current double. The connection server and the application-state observer
 * deliver on the silo's queue, and their handlers take fMutex before touching the lists. In-use
 * assertions, whether taken through the adapter or directly, share one logic object, so a test can
 * read the resulting level in one place.
 */
#include "Daemon/Core/ClientManagement/Tests/QJClientManagerTestDouble.h"

#include "Daemon/Core/ClientManagement/QJClientManagerPublicProtocol.h"
#include "Daemon/Shared/Streaming/QJLocationStreamingConnectionManager.h"
#include "Daemon/Shared/Streaming/QJStreamedLocationProviderAdapter.h"
#include "Platform/Testing/PVDrain.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/QJIntersiloUniverse.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <gtest/gtest.h>

namespace qjtest {

namespace {

// Set by the constructor and cleared as the destructor's last step. The adapter uses it without a
// check, so its methods may only be called while a double exists, and one double at a time can be
// current.
ClientManagerDouble* gCurrent = nullptr;

// The double's service: the in-use requests of the generic clients.
class ClientManagerDoubleAdapter : public QJNotifierServiceAdapter,
                                   public virtual QJClientManagerPublicProtocol {
public:
    ClientManagerDoubleAdapter()
        : QJNotifierServiceAdapter(&QJClientManagerPublicProtocol::protocolDescriptor(),
                                   &QJClientManagerClientProtocol::protocolDescriptor()) {}
    // Shares the double's silo, so calls through the service take turns with the double's own work
    // on the same state.
    static QJSiloRef getSilo() { return ClientManagerDouble::silo(); }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work) { silo->sync(std::move(work)); }

    void takeInUseAssertionForClientKeyWithReply(std::string clientKey, std::string reason, int32_t level,
                                                 QJReply<void(QJNotifierDataRef)> reply) override {
        // The assertion is handed over inside the reply: the notifier data deletes it when its
        // last holder lets go, so the requester decides how long it lasts.
        auto* assertion = new QJInUseAssertionLogic::Assertion(&gCurrent->logic(), clientKey, reason,
                                                               QJClientManager_Type::ClientInUseLevel(level));
        reply(std::make_shared<QJNotifierData>(assertion, [assertion] { delete assertion; }));
    }
    void markClientEmergencyEnablementTransitionHolder(bool coming, std::string holder) override {
        gCurrent->emergencyTransitions.push_back({coming, std::move(holder)});
    }
};

// Accepts every registration and does nothing, so a session gets a usable client but never hears a
// notification through it.
class DoubleClient : public QJClientManagerForSessions::Client {
public:
    void registerForNotification(int32_t) override {}
    void unregisterForNotification(int32_t) override {}
};

} // namespace

// One silo for the whole process, created on first use. The adapter's static getSilo needs it
// without a double at hand, and successive doubles share it.
QJSiloRef ClientManagerDouble::silo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJClientManagerSilo");
    return sSilo;
}

ClientManagerDouble* ClientManagerDouble::current() {
    return gCurrent;
}

ClientManagerDouble::ClientManagerDouble(const std::string& serviceName) {
    gCurrent = this;
    QJRegisterServiceClass<ClientManagerDoubleAdapter>("QJClientManagerAdapter");
    QJLocationStreamingConnectionManager::registerServiceClass();
    QJStreamedLocationProviderAdapter::registerServiceClass();
    fVendor = QJServiceVendor::create();
    fUniverse = std::make_shared<QJIntersiloUniverse>(silo(), fVendor);
    // The server and the observer need the queue beneath the silo. The cast holds because silo()
    // creates a QJDispatchSilo.
    auto queue = std::static_pointer_cast<QJDispatchSilo>(silo())->queue();
    onSilo([&] {
        fServer = std::make_unique<QJConnectionServer>(
            serviceName, queue, [this](QJConnectionPtr& connection, const QJConnectionMessageRef& first) {
                handleNewConnectionWithFirstMsg(connection, first);
            });
        fAppMonitor = PVAppState::observe(
            queue, [this](pid_t pid, int32_t state) { onAppMonitorNotification(pid, state); });
    });
}

ClientManagerDouble::~ClientManagerDouble() {
    onSilo([this] {
        // The sources of new work are cut off before the sessions are destroyed, so no connection
        // or state change arrives for a list being emptied.
        PVAppState::cancel(fAppMonitor);
        fServer.reset();
        sessions.clear();
        genericClients.clear();
    });
    pvtest::drain();
    fVendor->retireAllServices();
    pvtest::drain();
    // Cleared only after the services are retired and drained, since a call still under way in the
    // adapter goes through this pointer.
    gCurrent = nullptr;
}

// Every positive process id gets the same bundle identifier, the one the test has chosen; on false
// the name is left as it was.
bool ClientManagerDouble::getClientNameFromPid(pid_t pid, QJClientManager_Type::Name& name) {
    if (pid <= 0)
        return false;
    name = QJClientManager_Type::Name::fromBundleIdentifier(bundleIdentifierForClients);
    return true;
}

std::unique_ptr<QJInUseAssertionLogic::Assertion>
ClientManagerDouble::takeInUseAssertion(const std::string& clientKey, const std::string& reason,
                                        QJClientManager_Type::ClientInUseLevel level) {
    return std::make_unique<QJInUseAssertionLogic::Assertion>(&fLogic, clientKey, reason, level);
}

// The callback is dropped, as this client never notifies. With failClients set the result is null,
// which lets a test see how a session copes without a client.
std::unique_ptr<QJClientManagerForSessions::Client> ClientManagerDouble::createClient(ClientCallback) {
    if (failClients)
        return nullptr;
    return std::make_unique<DoubleClient>();
}

void ClientManagerDouble::onClientInUseLevelChanged(const std::string& clientKey,
                                                    QJClientManager_Type::ClientInUseLevel newLevel) {
    levelChanges.emplace_back(clientKey, newLevel);
}

QJClientManager_Type::ClientInUseLevel ClientManagerDouble::levelOf(const std::string& key) {
    QJClientManager_Type::ClientInUseLevel level = QJClientManager_Type::NotInUse;
    onSilo([&] { level = fLogic.getAssertedInUseLevelForClient(key); });
    return level;
}

// Null for no session and also for two or more, so a test cannot pick up the wrong one by
// accident.
QJDaemonClient* ClientManagerDouble::onlySession() {
    return sessions.size() == 1 ? sessions.front().get() : nullptr;
}

void ClientManagerDouble::handleNewConnectionWithFirstMsg(QJConnectionPtr& connection,
                                                          const QJConnectionMessageRef& first) {
    MutexLock lock(fMutex);
    // Taken now because the connection is passed on by reference below. The plain pointer serves
    // as the key for the later removal and lets the handler name the connection without owning it.
    QJConnection* raw = connection.get();
    connection->setDisconnectionHandler([this, raw] { handleDisconnection(raw); });
    const std::string kind = QJConnectionMessage::clientKindOfName(first->name());
    if (auto generic = QJDaemonGenericClient::create(kind, connection, fUniverse)) {
        QJDaemonGenericClient* client = generic.get();
        // Stored before the connection starts and the first message is handled, so a disconnection
        // finds the entry. The plain pointer stays valid, because moving the owner does not move
        // the client.
        genericClients[raw] = std::move(generic);
        client->connection()->setDefaultMessageHandler(
            [client](const QJConnectionMessageRef& message) { client->handleMessage(message); });
        client->connection()->start();
        client->handleMessage(first);
        return;
    }
    // Reached only when the kind is not one of the generic ones. A test can supply its own session
    // through makeSession.
    std::unique_ptr<QJDaemonClient> session =
        makeSession ? makeSession(connection, this)
                    : std::make_unique<QJDaemonClient>(connection, this, fMutex, fUniverse);
    if (session->isRefused()) {
        ++refusedSessions;
        return; // its connection is already torn down
    }
    QJDaemonClient* client = session.get();
    // Listed before its first message is handled, so whatever that message sets off already finds
    // the session.
    sessions.push_back(std::move(session));
    client->handleMessage(first);
}

void ClientManagerDouble::handleDisconnection(QJConnection* connection) {
    MutexLock lock(fMutex);
    // A connection belongs to one of the two collections, so a hit here ends the search. One found
    // in neither, such as that of a refused session, is ignored.
    if (genericClients.erase(connection))
        return;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if ((*it)->connection() == connection) {
            sessions.erase(it);
            return;
        }
    }
}

void ClientManagerDouble::onAppMonitorNotification(pid_t pid, int32_t state) {
    MutexLock lock(fMutex);
    // Goes through the whole list, since one process may have several sessions. Both background
    // states count as entering the background, and any other state changes nothing.
    for (auto& session : sessions) {
        if (session->getPid() != pid)
            continue;
        if (state == kPVApplicationStateForegroundRunning)
            session->enteredForeground();
        else if (state == kPVApplicationStateBackgroundSuspended ||
                 state == kPVApplicationStateBackgroundRunning)
            session->enteredBackground();
    }
}

} // namespace qjtest
