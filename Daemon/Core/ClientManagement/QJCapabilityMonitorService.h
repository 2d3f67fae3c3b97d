#pragma once
// QJCapabilityMonitorService ("QJCapabilityMonitor", silo "QJCapabilityMonitorSilo"): the capability
// monitor as a service. From beginService to endService it follows the named notifications of the
// managed states (3 to 6 of the context monitors) into the process's QJCapabilityMonitor and answers its
// queries on its silo.
#include "Daemon/Core/ClientManagement/QJCapabilityMonitorProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJCapabilityMonitorService : public QJIntersiloService,
                                   public virtual QJCapabilityMonitorServiceProtocol {
public:
    QJCapabilityMonitorService();
    ~QJCapabilityMonitorService() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    bool syncgetHasCapabilitiesOfBundle(std::string bundlePath) override;
    bool syncgetHasCapability(std::string name) override;

    static void registerServiceClass();

private:
    std::shared_ptr<void> fBasaltClient;
};
