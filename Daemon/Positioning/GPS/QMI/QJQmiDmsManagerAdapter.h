#pragma once
// QJQmiDmsManagerAdapter: the service object of "QJQmiDmsManager" on "QJQmiDmsManagerSilo"; owns the
// manager from beginService until the silo has destroyed it after endService.
#include "Daemon/Positioning/GPS/QMI/QJQmiDmsManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

class QJQmiDmsManager;

class QJQmiDmsManagerAdapter : public QJIntersiloService, public virtual QJQmiDmsManagerProtocol {
public:
    QJQmiDmsManagerAdapter();
    ~QJQmiDmsManagerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    void startClient() override;
    void stop() override;
    void enablePingTimer(bool enable) override;
    void releaseClient() override;

    QJQmiDmsManager* manager() const { return fManager; }
    void setManager(QJQmiDmsManager* manager) { fManager = manager; }

private:
    QJQmiDmsManager* fManager = nullptr;
};
