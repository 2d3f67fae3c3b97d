#pragma once
// QJInternalService ("QJInternalService", silo "QJInternalServiceSilo"): the privileged service through
// which system software of the device reads and changes authorizations, settings and diagnostics. It
// listens on "com.veltrix.vantaged.synchronous" through the connection layer; every request names one
// operation of QJLocationInternalServiceProtocol, runs in the common frame (activity line, entitlement,
// effective client, one reply) on the service's silo, one at a time. The wire form of the requests and
// replies is in docs/InternalService.md.
//
// The caller is the connection's peer as the connection layer captured it at accept; nothing the caller
// sends names it. Every operation checks its entitlement, and only a boolean true grants.
//
// The other components it asks (the status-bar icon manager, the fence managers, the time-zone database,
// the activity alarms, the calibration databases, the beacon provider, the GNSS provider) are reached
// through QJInternalServiceNeighbours, which the daemon installs at start; a hook left empty makes its
// operations reply code 0.
#include "Daemon/Core/ClientManagement/QJInternalServiceSiloProtocol.h"
#include "Daemon/Core/ClientManagement/QJInternalServiceTypes.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJConnection;
class QJConnectionMessage;

class QJInternalService : public QJIntersiloService, public virtual QJInternalServiceSiloProtocol {
public:
    QJInternalService();
    ~QJInternalService() override;

    static QJSiloRef getSilo();
    // Where the client manager's accuracy-reduction reply runs while the service's silo waits for it.
    static QJSiloRef getAsyncResponseSilo();
    // The delegate of the service's proxies: always valid, so that their replies are delivered.
    static std::shared_ptr<QJIntersiloProxyDelegateProtocol> getIntersiloDelegate();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    // The neighbours and daemon-control hooks of every instance (the daemon installs them at start;
    // tests install their own). Any thread before the service starts.
    static void setNeighbours(QJInternalServiceNeighbours neighbours);
    static const QJInternalServiceNeighbours& neighbours();
    // How long an operation waits for the client manager's accuracy reduction (seconds, real time).
    static void setAccuracyReductionTimeout(double seconds);
    static double accuracyReductionTimeout();

    // Runs one request of connection (on the service's silo). Exposed for the random-input test.
    void handleRequest(QJConnection& connection, const std::shared_ptr<QJConnectionMessage>& message);

    static void registerServiceClass();

protected:
    // For a service that adopts further silo protocols (the daemon core's adapter).
    QJInternalService(const QJIntersiloProtocolDescriptor* inbound,
                      const QJIntersiloProtocolDescriptor* outbound);

private:
    struct Impl;
    std::unique_ptr<Impl> fImpl;
};
