#pragma once
// QJBTAAdapter: the service object of "QJBTA" on "QJBTASilo". A start binds the process's one
// QJBTA (QJBTA::sharedInstance); the end shuts it down.
#include "Daemon/Shared/BTA/QJBTAProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJBTA;

class QJBTAAdapter : public QJNotifierServiceAdapter, public virtual QJBTAProtocol {
public:
    QJBTAAdapter();
    ~QJBTAAdapter() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;
    QJBTA* adaptee() const { return fBTA.get(); }

    bool syncgetIsOkToDownloadSmall() override;
    void doAsyncOnBTA(QJBTABlock block) override;
    void doAsyncOnBTAWithReply(QJBTABlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnBTA(QJBTABlock block) override;

private:
    std::shared_ptr<QJBTA> fBTA;
};

// Registers the adapter's class with the vendor's registry; idempotent.
void QJBTARegisterService();
