#pragma once
// QJAppMonitorAdapter: the service object of "QJAppMonitor" on "QJAppMonitorSilo". Every start binds the
// process's one monitor (QJAppMonitor::sharedMonitor); the end shuts it down.
#include "Daemon/Shared/AppMonitor/QJAppMonitorProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJAppMonitor;

class QJAppMonitorAdapter : public QJNotifierServiceAdapter, public virtual QJAppMonitorProtocol {
public:
    QJAppMonitorAdapter();
    ~QJAppMonitorAdapter() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJAppMonitor* adaptee() const { return fMonitor.get(); }

    QJAppMonitor_Type::NotificationData syncgetForegroundApp() override;
    bool syncgetIsApplicationInstalled(std::string bundleId) override;
    int32_t syncgetAppType(std::string bundleId) override;
    void doAsyncOnAppMonitor(QJAppMonitorBlock block) override;
    void doAsyncOnAppMonitorWithReply(QJAppMonitorBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnAppMonitor(QJAppMonitorBlock block) override;

private:
    std::shared_ptr<QJAppMonitor> fMonitor;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJAppMonitorRegisterService();
