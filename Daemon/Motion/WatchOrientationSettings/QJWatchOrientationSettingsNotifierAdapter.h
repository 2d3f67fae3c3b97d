#pragma once
// QJWatchOrientationSettingsNotifierAdapter: the service object of "QJWatchOrientationSettingsNotifier"
// on "QJWatchOrientationSettingsNotifierSilo"; supported on a watch. The working object is one per service
// vendor (QJVendorInstances: once in the daemon, kept for its lifetime; a test's vendor has its own);
// endService shuts it down.
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJWatchOrientationSettingsNotifier;

class QJWatchOrientationSettingsNotifierAdapter : public QJNotifierServiceAdapter,
                                                  public virtual QJWatchOrientationSettingsNotifierProtocol {
public:
    QJWatchOrientationSettingsNotifierAdapter();
    ~QJWatchOrientationSettingsNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    QJWatchOrientationSettingsNotifier* adaptee() const;

    void doAsyncOnWatchOrientationSettings(QJWatchOrientationSettingsNotifierBlock block) override;
    void doAsyncOnWatchOrientationSettingsWithReply(QJWatchOrientationSettingsNotifierBlock block,
                                                    QJReply<void()> reply) override;
    bool syncgetDoSyncOnWatchOrientationSettings(QJWatchOrientationSettingsNotifierBlock block) override;

private:
    std::shared_ptr<QJWatchOrientationSettingsNotifier> fNotifier;
};
