#pragma once
// QJWatchOrientationSettingsNotifierAdapter: the service object of "QJWatchOrientationSettingsNotifier"
// on "QJWatchOrientationSettingsNotifierSilo"; supported on a watch. The working object is made once per
// process and kept for its lifetime; endService shuts it down.
#include "Daemon/Motion/WatchOrientationSettings/QJWatchOrientationSettingsNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

#include <memory>

class QJWatchOrientationSettingsNotifier;

class QJWatchOrientationSettingsNotifierAdapter : public QJNotifierServiceAdapter,
                                                  public virtual QJWatchOrientationSettingsNotifierProtocol {
public:
    QJWatchOrientationSettingsNotifierAdapter();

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
};
