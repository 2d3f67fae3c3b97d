#pragma once
// QJPeerRangingNotifierAdapter: the service object of "QJPeerRangingNotifier" on
// "QJPeerRangingNotifierSilo", where the hardware ranges peers (provider bit 25). The client sessions'
// requests arrive through the one peer-ranging protocol and run on the manager; the one notifier of the
// process is made by the first beginService and kept.
#include "Daemon/Shared/Bluetooth/QJPeerRangingNotifierProtocol.h"
#include "Shared/Intersilo/Runtime/QJNotifierServiceAdapter.h"

class QJPeerRangingNotifier;

class QJPeerRangingNotifierAdapter : public QJNotifierServiceAdapter,
                                     public virtual QJPeerRangingNotifierProtocol {
public:
    QJPeerRangingNotifierAdapter();
    ~QJPeerRangingNotifierAdapter() override;

    static bool isSupported();
    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    // Tests: deletes the process's notifier on its silo once the services are retired.
    static void forgetNotifierForTesting();

    void beginService() override;
    void endService() override;
    QJPeerRangingNotifier* peerRangeNotifier() const;

    // Run the manager's requestRanging and cancelRanging with the request.
    void newRequest(QJPeerRangeRequest request) override;
    void cancelRequest(QJPeerRangeRequest request) override;

private:
    bool fInstalled = false;
};
