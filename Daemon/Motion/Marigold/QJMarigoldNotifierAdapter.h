#pragma once
// QJMarigoldNotifierAdapter: the service object of "QJMarigoldNotifier" on "QJMarigoldNotifierSilo",
// supported on every device. Each start makes its notifier (Daemon/Motion/Marigold/QJMarigoldNotifier.h);
// the end shuts it down. A provider's sample reaches the notifier through syncgetFeedMarigoldData after its
// decoder (JXMarigoldData) took it; a refused one is logged and answered false.
#include "Daemon/Motion/Marigold/QJMarigoldNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJMarigoldNotifier;

class QJMarigoldNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJMarigoldNotifierProtocol {
public:
    QJMarigoldNotifierAdapter();
    ~QJMarigoldNotifierAdapter() override;

    static bool isSupported() { return true; }
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJMarigoldNotifier* adaptee() const { return fNotifier.get(); }

    bool syncgetFeedMarigoldData(PVTypeRef data) override;

private:
    std::shared_ptr<QJMarigoldNotifier> fNotifier;
};
