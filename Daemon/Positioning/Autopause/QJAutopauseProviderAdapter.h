#pragma once
// QJAutopauseProviderAdapter: the service object of "QJAutopauseProvider" on "QJAutopauseProviderSilo".
// Each start of the service makes its working object: QJAutopauseProviderConcrete where the platform
// supports autopause (QJPlatformInfo::supportsAutopause), else QJAutopauseProviderDummy.
#include "Daemon/Positioning/Autopause/QJAutopauseProviderProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJAutopauseProvider;

class QJAutopauseProviderAdapter : public QJNotifierServiceAdapter,
                                   public virtual QJAutopauseProviderProtocol {
public:
    QJAutopauseProviderAdapter();
    ~QJAutopauseProviderAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJAutopauseProvider* adaptee() const;

    void doAsyncOnAutopauseProvider(QJAutopauseProviderBlock block) override;
    void doAsyncOnAutopauseProviderWithReply(QJAutopauseProviderBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnAutopauseProvider(QJAutopauseProviderBlock block) override;

private:
    std::shared_ptr<QJAutopauseProvider> fProvider;
};
