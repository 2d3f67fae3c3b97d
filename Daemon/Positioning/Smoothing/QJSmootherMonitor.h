#pragma once
// QJSmootherMonitor ("QJSmootherMonitor", silo "QJSmootherMonitorSilo"): offers track smoothing to
// privileged processes on the IPC service "com.veltrix.vantaged.smoother". A connection is accepted only
// when its peer holds the entitlement of that name (checked for every connection); it holds one client
// connection at a time, a newer one replacing it. Requests (QJSmootherRequest.h) are served one at a time
// on the silo, through the windowed smoother.
#include "Daemon/Positioning/Smoothing/QJSmootherMonitorProtocol.h"
#include "Shared/IPC/QJConnection.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <functional>
#include <memory>

class QJConnectionServer;
class QJConnectionMessage;

class QJSmootherMonitor : public QJIntersiloService, public virtual QJSmootherMonitorProtocol {
public:
    QJSmootherMonitor();
    ~QJSmootherMonitor() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;

    // Whether the device smooths; QJPlatformInfo's answer unless a test replaced it (null restores it).
    static void setSupportedForTesting(std::function<bool()> supported);

private:
    void acceptConnection(QJConnectionPtr& connection, const std::shared_ptr<QJConnectionMessage>& first);
    void handleMessage(QJConnection* connection, const std::shared_ptr<QJConnectionMessage>& message);
    void smoothWithType(const std::shared_ptr<QJConnectionMessage>& message);
    void smoothWithHandler(const std::shared_ptr<QJConnectionMessage>& message);
    void dropConnection(QJConnection* connection);

    std::unique_ptr<QJConnectionServer> fListener;
    QJConnectionPtr fConnection;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};
