#pragma once
// A stand-in client manager for the session tests: it listens on a service of its own through the real
// connection layer, makes a session or a generic client for each connection's first message, deletes
// it when the connection goes away, follows the simulated application states (its app monitor), owns an
// in-use logic and records every level change it hears. Its service ("QJClientManager", vendor of the
// fixture) answers the in-use requests of the generic clients. Everything but the constructor, the
// destructor and the accessors that sync runs on the double's silo.
#include "Daemon/Core/ClientManagement/QJClientManagerForSessions.h"
#include "Daemon/Core/ClientManagement/QJDaemonClient.h"
#include "Daemon/Core/ClientManagement/QJDaemonGenericClient.h"
#include "Daemon/Core/ClientManagement/QJInUseAssertionLogic.h"
#include "Daemon/Core/RUX/QJMachThreadSupport.h"
#include "Platform/AppState/PVAppState.h"
#include "Shared/IPC/QJConnectionServer.h"
#include "Shared/Intersilo/Runtime/QJServiceVendor.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qjtest {

class ClientManagerDouble : public QJClientManagerForSessions, public QJInUseAssertionLogic::Delegate {
public:
    using LevelChange = std::pair<std::string, QJClientManager_Type::ClientInUseLevel>;

    explicit ClientManagerDouble(const std::string& serviceName);
    ~ClientManagerDouble() override;

    // The silo of the client manager (and of its service).
    static QJSiloRef silo();
    template <class F> void onSilo(F&& f) { silo()->sync(std::forward<F>(f)); }

    BasicMutex& mutex() override { return fMutex; }
    const std::shared_ptr<QJIntersiloUniverse>& universe() const override { return fUniverse; }
    bool getClientNameFromPid(pid_t pid, QJClientManager_Type::Name& name) override;
    std::unique_ptr<QJInUseAssertionLogic::Assertion>
    takeInUseAssertion(const std::string& clientKey, const std::string& reason,
                       QJClientManager_Type::ClientInUseLevel level) override;
    std::unique_ptr<Client> createClient(ClientCallback callback) override;
    void onClientInUseLevelChanged(const std::string& clientKey,
                                   QJClientManager_Type::ClientInUseLevel newLevel) override;

    // Settings of the double.
    bool failClients = false;
    std::string bundleIdentifierForClients = "com.example.app";

    // Read on the silo, or after a drain.
    std::vector<LevelChange> levelChanges;
    // The emergency enablement transitions sent to the client manager, with their holders.
    std::vector<std::pair<bool, std::string>> emergencyTransitions;
    std::vector<std::unique_ptr<QJDaemonClient>> sessions;
    std::map<QJConnection*, std::unique_ptr<QJDaemonGenericClient>> genericClients;
    size_t refusedSessions = 0;
    QJInUseAssertionLogic& logic() { return fLogic; }
    QJClientManager_Type::ClientInUseLevel levelOf(const std::string& key);
    QJDaemonClient* onlySession();

    // The first message goes to a session of this class when set (tests of the registration gate).
    std::function<std::unique_ptr<QJDaemonClient>(QJConnectionPtr&, ClientManagerDouble*)> makeSession;

    static ClientManagerDouble* current();

private:
    void handleNewConnectionWithFirstMsg(QJConnectionPtr& connection, const QJConnectionMessageRef& first);
    void handleDisconnection(QJConnection* connection);
    void onAppMonitorNotification(pid_t pid, int32_t state);

    BasicMutex fMutex{"QJClientManager", true, false};
    std::shared_ptr<QJServiceVendor> fVendor;
    std::shared_ptr<QJIntersiloUniverse> fUniverse;
    QJInUseAssertionLogic fLogic{this};
    std::unique_ptr<QJConnectionServer> fServer;
    PVAppStateToken fAppMonitor = 0;
};

} // namespace qjtest
