#pragma once
// QJTimeZoneManagerAdapter: the service object of the automatic time zone manager ("QJTimeZoneManager" on
// "QJTimeZoneManagerSilo"). It answers unsupported, so the vendor refuses to make it on this device class
// although the daemon core names it among the services it starts and retires; made directly (tests), it
// runs the manager over the daemon's clock, settings, cache and time-zone database.
#include "Daemon/Shared/TimeManager/QJTimeZoneManagerProtocol.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJTimeZoneManager;
class QJTimeZoneManagerHost;

class QJTimeZoneManagerAdapter : public QJIntersiloService, public virtual QJTimeZoneManagerProtocol {
public:
    QJTimeZoneManagerAdapter();
    ~QJTimeZoneManagerAdapter() override;

    static QJSiloRef getSilo();
    static bool isSupported() { return false; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    // Keeps the zone for the next start only while the service may run; the manager stays.
    void endService() override;
    QJTimeZoneManager* manager() const { return fManager.get(); }

private:
    std::unique_ptr<QJTimeZoneManagerHost> fHost;
    std::unique_ptr<QJTimeZoneManager> fManager;
};
