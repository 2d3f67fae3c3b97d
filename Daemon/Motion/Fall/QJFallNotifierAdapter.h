#pragma once
// QJFallNotifierAdapter: the service object of "QJFallNotifier" on "QJFallNotifierSilo", supported where
// the platform has a fall capability (motion capability bit 33 or 34). The first start in the process
// makes the one notifier (Daemon/Motion/Fall/QJFallNotifier.h), applies its configuration and selects its
// models; later starts adapt the same notifier, and an end only shuts it down. A client's view of an event
// (its archived JXAnomalyEvent) becomes a fresh impact event with the client's identifier, state, response
// and resolution; an object that does not decode is logged and dropped.
#include "Daemon/Motion/Fall/QJFallNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJFallNotifier;

class QJFallNotifierAdapter : public QJNotifierServiceAdapter, public virtual QJFallNotifierProtocol {
public:
    QJFallNotifierAdapter();
    ~QJFallNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJFallNotifier* adaptee() const;

    void doAsyncOnFallNotifier(QJFallNotifier_Type::Block block) override;
    void doAsyncOnFallNotifierWithReply(QJFallNotifier_Type::Block block, QJReply<void()> reply) override;
    bool syncgetDoSyncOnFallNotifier(QJFallNotifier_Type::Block block) override;
    void simulateEvent(uint32_t type) override;
    void onClientAnomalyEventSubscriptionRequest(PVTypeRef event) override;

    // Tests: the notifier the next start makes reads these settings (null: the daemon's), and a new
    // notifier is made by the next start instead of the process's one.
    static void resetForTesting(const class QJMotionSettings* settings);
};
