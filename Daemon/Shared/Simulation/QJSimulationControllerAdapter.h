#pragma once
// QJSimulationControllerAdapter ("QJSimulationController", silo "QJSimulationControllerSilo"): the
// simulation service. It owns the controller and listens on "com.veltrix.vantaged.simulation"; a
// connection is accepted only when its peer holds the entitlement of that name (checked for every
// connection), and a refused peer gets nothing. Every accepted connection is served on the silo; the
// latest is remembered. Messages and payloads: QJSimulationScenario.h.
#include "Daemon/Shared/Simulation/QJSimulationController.h"
#include "Daemon/Shared/Simulation/QJSimulationControllerProtocol.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <memory>

class QJFenceManagerProtocol;
class QJConnectionServer;
class QJConnectionMessage;

class QJSimulationControllerAdapter : public QJIntersiloService,
                                      public virtual QJSimulationControllerProtocol {
public:
    using LinksFactory =
        std::function<QJSimulationController::Links(const std::shared_ptr<QJIntersiloUniverse>&)>;

    QJSimulationControllerAdapter();
    ~QJSimulationControllerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Tests: the controller's links (null: the vendor's).
    static void setLinksFactoryForTesting(LinksFactory factory);

    void beginService() override;
    void endService() override;
    QJSimulationController* controller() const { return fController.get(); }

private:
    std::shared_ptr<QJFenceManagerProtocol> fenceManager();
    void acceptConnection(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void handleMessage(const std::shared_ptr<QJConnectionMessage>& message);
    void dropConnection(QJConnection* connection);

    std::unique_ptr<QJSimulationController> fController;
    std::unique_ptr<QJConnectionServer> fListener;
    std::vector<QJConnectionPtr> fConnections;
    QJConnection* fLatest = nullptr;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
