#pragma once
// QJSpringTrackingNotifierAdapter: the service object of "QJSpringTrackingNotifier" on
// "QJSpringTrackingNotifierSilo" (watches only). The spring tracking clients start and stop tracking,
// ask whether it runs and query the sleep history through it; it makes the notifier once per process
// and forwards each call to it on the silo.
#include "Daemon/Motion/SpringTracking/QJSpringTrackingNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJSpringTrackingNotifier;

class QJSpringTrackingNotifierAdapter : public QJNotifierServiceAdapter,
                                        public virtual QJSpringTrackingNotifierProtocol {
public:
    QJSpringTrackingNotifierAdapter();
    ~QJSpringTrackingNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJSpringTrackingNotifier* adaptee() const { return fNotifier.get(); }

    bool syncgetIsTracking() override;
    int32_t syncgetStartTracking() override;
    int32_t syncgetStopTracking() override;
    void querySinceRecordWithReply(QJSpringTrackerEntry entry, QJReply<void(PVArrayRef)> reply) override;

    // Tests keep the history in memory.
    void setInMemoryHistoryForTesting(bool inMemory) { fInMemoryHistory = inMemory; }

private:
    std::shared_ptr<QJSpringTrackingNotifier> fNotifier;
    bool fInMemoryHistory = false;
};
