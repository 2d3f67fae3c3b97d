#pragma once
// The service "QJEmergencyController" (class "QJEmergencyControllerAdapter", silo
// "QJEmergencyControllerAdapterSilo"), made on first demand: its first client is the GNSS provider's
// monitoring request or the client manager's first emergency enablement holder. It owns the one
// controller and the call centre for the life of the service (a service started again makes new ones),
// follows the call centre's "YUCallCenterCallStatusChangedNotification" on its silo and serves
// QJEmergencyControllerProtocol there.
#include "Daemon/Positioning/Emergency/QJEmergencyControllerProtocol.h"
#include "Platform/Notify/PVNotify.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

#include <memory>

class QJEmergencyController;
class YUCallCenter;

class QJEmergencyControllerAdapter : public QJIntersiloService, public virtual QJEmergencyControllerProtocol {
public:
    QJEmergencyControllerAdapter();
    ~QJEmergencyControllerAdapter() override;

    static QJSiloRef getSilo();
    static void performSyncOnSilo(const QJSiloRef& silo, PVBlock work);

    void beginService() override;
    void endService() override;

    void startMonitoringEmergencyState(std::shared_ptr<QJEmergencyClientProtocol> observer) override;
    void stopMonitoringEmergencyState(std::shared_ptr<QJEmergencyClientProtocol> observer) override;
    void onQJEmergencyEnablementAssertion(bool asserted) override;

    // A call-centre notification by name (any other name is an error line).
    void callEventHandler(const char* name);
    // The first emergency call of the call centre decides whether an emergency call is connected.
    void checkEmergencyCallStatus();

    QJEmergencyController* controller() const { return fController.get(); }

    // Registers the class under "QJEmergencyControllerAdapter".
    static void registerServiceClass();

private:
    std::unique_ptr<QJEmergencyController> fController;
    std::shared_ptr<YUCallCenter> fCallCenter;
    PVNotifyToken fCallEvents = kPVNotifyTokenNone;
};
