#pragma once
// QJDomiraProviderAdapter: the service object of "QJDomiraProvider" on "QJDomiraProviderSilo". It binds
// the process's home-accessory provider at its start and shuts it down at its end; blocks run with the
// provider on the silo, and startDomiraScanWithPolicy starts a scan for the first accessory type with the
// policy's low 8 bits as the duty cycle.
#include "Daemon/Shared/Bluetooth/QJDomiraProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJDomiraProvider;

class QJDomiraProviderAdapter : public QJNotifierServiceAdapter, public virtual QJDomiraProviderProtocol {
public:
    QJDomiraProviderAdapter();

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    // Registers the class under "QJDomiraProviderAdapter"; idempotent.
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJDomiraProvider* adaptee() const;

    void doAsyncOnDomiraProvider(QJDomiraProviderBlock block) override;
    void doAsyncOnDomiraProviderWithReply(QJDomiraProviderBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnDomiraProvider(QJDomiraProviderBlock block) override;
    void startDomiraScanWithPolicy(int32_t policy) override;
};
