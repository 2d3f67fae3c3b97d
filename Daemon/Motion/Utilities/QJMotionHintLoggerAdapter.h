#pragma once
// QJMotionHintLoggerAdapter: the service object of "QJMotionHintLogger"
// on "QJMotionHintLoggerSilo"; supported on a watch. The working object is one per service
// vendor (QJVendorInstances: once in the daemon, kept for its lifetime; a test's vendor has its own);
// endService shuts it down.
#include "Daemon/Motion/Utilities/QJMotionHintLoggerProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJMotionHintLogger;

class QJMotionHintLoggerAdapter : public QJNotifierServiceAdapter, public virtual QJMotionHintLoggerProtocol {
public:
    QJMotionHintLoggerAdapter();
    ~QJMotionHintLoggerAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJMotionHintLogger* adaptee() const;

    void doAsyncOnMotionHintLogger(QJMotionHintLoggerBlock block) override;
    void doAsyncOnMotionHintLoggerWithReply(QJMotionHintLoggerBlock block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnMotionHintLogger(QJMotionHintLoggerBlock block) override;

private:
    std::shared_ptr<QJMotionHintLogger> fNotifier;
};
