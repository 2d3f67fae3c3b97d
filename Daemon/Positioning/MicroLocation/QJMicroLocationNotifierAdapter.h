#pragma once
// QJMicroLocationNotifierAdapter: the service object of "QJMicroLocationNotifier" on
// "QJMicroLocationNotifierSilo". The one notifier of the process is made by the first beginService and
// kept; platform support is decided by the notifier's start-up (a Wi-Fi provider).
#include "Daemon/Core/ClientManagement/QJMotionSideServicesProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJMicroLocationNotifier;

class QJMicroLocationNotifierAdapter : public QJNotifierServiceAdapter,
                                       public virtual QJMicroLocationNotifierProtocol {
public:
    QJMicroLocationNotifierAdapter();
    ~QJMicroLocationNotifierAdapter() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJMicroLocationNotifier* adaptee() const;

    void requestCurrentMicroLocationForClient(std::string clientName) override;
    void doAsyncOnMicroLocationNotifier(QJMicroLocationNotifier_Type::Block block) override;
    void doAsyncOnMicroLocationNotifierWithReply(QJMicroLocationNotifier_Type::Block block,
                                                 QJReply<void()> reply) override;
    bool syncgetDoSyncOnMicroLocationNotifier(QJMicroLocationNotifier_Type::Block block) override;

private:
    bool fInstalled = false;
};
