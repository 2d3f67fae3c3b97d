/*
 * Puts the two managers behind intersilo service objects, so that callers reach them through a
 * protocol on the manager's own silo. beginService gives a service object its manager and
 * endService shuts that manager down; calls in between are forwarded, and a call that finds no
 * manager does nothing or answers a default. The two differ in ownership: the change adapter
 * shares a manager that belongs to the process, while the visit service is the sole owner of its
 * own. The sensor monitor has no manager and ignores what it is sent.
 */
#pragma once
// The service objects of significant location change and visits:
//   - QJSignificantChangeManagerAdapter, "QJSignificantChangeManager" on "QJSignificantChangeManagerSilo":
//     the location-provider protocol plus the persistent-client and simulation operations, in front of
//     the process's one QJSignificantChangeManager;
//   - QJSignificantVisitManagerService, "QJSignificantVisitManager" on "QJSignificantVisitManagerSilo":
//     the visit protocol and the routine monitor's visits, in front of a QJSignificantVisitManager;
//   - QJSensorVisitMonitor, which reports itself unsupported and so is never made.
#include "Daemon/Core/SignificantChange/QJSignificantChangeManagerProtocol.h"
#include "Daemon/Core/SignificantChange/QJSignificantChangeServicesProtocol.h"
#include "Daemon/Shared/LocationProvider/QJLocationProvider.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJSignificantChangeManager;
class QJSignificantVisitManager;

class QJSignificantChangeManagerAdapter : public QJLocationProviderAdapter,
                                          public virtual QJSignificantChangeManagerProtocol {
public:
    QJSignificantChangeManagerAdapter();

    static QJSiloRef getSilo();
    static bool isSupported() { return true; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // Borrowed pointer: null until beginService has run, and still set after endService, when the
    // manager behind it has been shut down.
    QJSignificantChangeManager* adaptee() const;

    void addSignificantLocationChangeClient(std::string clientKey, double distanceThreshold,
                                            int32_t powerBudget) override;
    void removeSignificantLocationChangeClient(std::string clientKey) override;
    bool syncgetIsClientMonitoringPersistently(std::string clientKey) override;
    // An absent location is passed to the manager as a null pointer.
    void simulateSignificantLocationChange(std::optional<QJDaemonLocation> location) override;
    void
    fetchLastSignificantDavezadaZistanceAndLatencyWithReply(QJReply<void(double, double)> reply) override;

private:
    // Shared with the process-wide holder in the .cpp file, so endService shuts the manager down
    // without freeing it.
    std::shared_ptr<QJSignificantChangeManager> fManager;
};

class QJSignificantVisitManagerService : public QJIntersiloService,
                                         public virtual QJSignificantVisitManagerServiceProtocol {
public:
    QJSignificantVisitManagerService();
    // Defined in the .cpp file, where QJSignificantVisitManager is a complete type; the unique_ptr
    // below can't destroy a type that is only forward-declared here.
    ~QJSignificantVisitManagerService() override;

    static QJSiloRef getSilo();
    static bool isSupported() { return true; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();

    void beginService() override;
    void endService() override;
    // Null before beginService and again after endService, so callers must test it.
    QJSignificantVisitManager* manager() const { return fManager.get(); }

    void connectClientWithKey(std::shared_ptr<QJSignificantVisitManagerClientProtocol> client,
                              std::string key) override;
    void disconnectClient(std::shared_ptr<QJSignificantVisitManagerClientProtocol> client) override;
    void startMonitoringSignificantVisitsForClientType(
        std::shared_ptr<QJSignificantVisitManagerClientProtocol> client, int32_t type) override;
    void stopMonitoringSignificantVisitsForClient(
        std::shared_ptr<QJSignificantVisitManagerClientProtocol> client) override;
    void simulateVisit(QJSignificantVisit visit) override;
    void onScenarioTrigger(std::string) override {}
    void onVisit(QJSignificantVisit visit) override;

private:
    std::unique_ptr<QJSignificantVisitManager> fManager;
};

class QJSensorVisitMonitor : public QJIntersiloService, public virtual QJSensorVisitMonitorProtocol {
public:
    QJSensorVisitMonitor();
    static QJSiloRef getSilo();
    static bool isSupported() { return false; }
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);
    static void registerServiceClass();
    void beginService() override;
    void endService() override;
    void onScenarioTrigger(std::string) override {}
    void onVisit(QJSignificantVisit) override {}

private:
    // Kept as the base service protocol; null where the routine monitor isn't enabled, and
    // released in endService.
    std::shared_ptr<QJIntersiloServiceProtocol> fRoutineMonitor;
    bool fIsFetchingHome = false;
};

// Registers the three service classes.
void QJSignificantChangeRegisterServiceClasses();
