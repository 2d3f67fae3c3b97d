#pragma once
// The location controller's service ("QJLocationController") and its typed client. The service object
// creates the one controller of the process on its first start and shuts it down when retired; it lives
// on "QJLocationControllerSilo". Other components use QJLocationController_Type::Client, a location
// provider client bound to the service, and register for the provider kinds with or without a RegInfo.
#include "Daemon/Shared/LocationController/QJLocationControllerProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"

#include <memory>

class QJLocationController;

class QJLocationControllerAdapter : public QJLocationProviderAdapter,
                                    public virtual QJLocationControllerProtocol {
public:
    QJLocationControllerAdapter();
    ~QJLocationControllerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJLocationController* adaptee() const;

    std::vector<int32_t> syncgetActiveTechs() override;
    void setGpsAssistantHasClientsForNotification(bool hasClients, int32_t notification) override;
    QJDaemonStats_Type::LocationMapMatching
    syncgetMetric(QJDaemonStats_Type::LocationMapMatching record) override;

    // Registers the class under "QJLocationControllerAdapter" (the vendor finds it for
    // "QJLocationController").
    static void registerServiceClass();

private:
    std::shared_ptr<QJLocationController> fController;
};

namespace QJLocationController_Type {
class Client : public QJLocationProvider_Type::Client {
public:
    using QJLocationProvider_Type::Client::Client;
    static std::unique_ptr<Client> create(Callback callback, void* context,
                                          const std::shared_ptr<QJIntersiloUniverse>& universe) {
        return std::make_unique<Client>("QJLocationController", universe, callback, context);
    }
};
} // namespace QJLocationController_Type
