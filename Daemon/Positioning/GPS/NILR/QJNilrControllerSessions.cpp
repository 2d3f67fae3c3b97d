// The owner's form of QJNilrController: the real control-plane and SUPL sessions, reaching the GNSS
// daemon device through the owner's execute function and the baseband through the interface's wrapper.
#include "Daemon/Positioning/GPS/NILR/QJNilrController.h"

#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrSupl.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"

namespace {
// Puts a QJNilrSupl behind the SuplSession interface, so the controller can hold the real SUPL
// session through a base pointer. It adds no state or logic of its own: each override hands its
// arguments straight to the wrapped object, on the caller's thread.
class RealSupl final : public QJNilrController::SuplSession {
public:
    // Accepts whatever QJNilrSupl's constructor accepts and forwards it with its value category,
    // so the status callback moved in by the factory below still arrives as an rvalue.
    template <class... Args> explicit RealSupl(Args&&... args) : fSupl(std::forward<Args>(args)...) {}

    void setSuplEnable(bool enable) override { fSupl.setSuplEnable(enable); }
    void requestAbort() override { fSupl.requestAbort(); }
    void setInCellularEmergency(bool inEmergency) override { fSupl.setInCellularEmergency(inEmergency); }
    void setLockOutNILR(bool lock) override { fSupl.setLockOutNILR(lock); }
    void handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                       QJEmergencyController::SettingsChangedReason reason) override {
        fSupl.handleEmergencySettingsChange(settings, reason);
    }
    void onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                 const QJTelephonyService_Type::NotificationData& data) override {
        fSupl.onTelephonyNotification(notification, data);
    }
    // A named rvalue reference is itself an lvalue, so without this second std::move the vector
    // would not be passed on as an rvalue.
    void updateCellData(std::vector<QJCell>&& cells) override { fSupl.updateCellData(std::move(cells)); }
    void setServingIsOnLte(bool isOnLte) override { fSupl.setServingIsOnLte(isOnLte); }
    void getImsi(gnss::Emergency::Config& config) const override { fSupl.getImsi(config); }
    void updateSessionStatus(const gnss::Emergency::Supl::SessionStatus& status) override {
        fSupl.updateSessionStatus(status);
    }
    void dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                  const gnss::Emergency::Supl::Init& init) override {
        fSupl.dispatch_decodedSuplInit(index, init);
    }
    void dispatch_requestLocationId() override { fSupl.dispatch_requestLocationId(); }

private:
    QJNilrSupl fSupl;
};
} // namespace

// Delegates to the constructor that takes a session factory. The lambda captures by reference,
// this constructor's parameters included, so it may run only until this constructor returns; a
// copy kept for a later call would hold dangling references.
QJNilrController::QJNilrController(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                                   bool conformance, ExecuteOnDevice executeOnDevice, QJTesselController& tessel,
                                   SetNilrActiveStatus setNilrActiveStatus, ReportCallback reportCallback)
    : QJNilrController(
          instance, queue, conformance, executeOnDevice,
          [&](QJNilrTypes::StatusCb cplaneStatus, QJNilrTypes::StatusCb suplStatus) {
              Sessions sessions;
              // Both sessions are given the same queue and device function, but each gets its own
              // status callback and its own result of tessel.executeWrapper(). The control-plane
              // session is stored directly, with no adapter like RealSupl.
              sessions.cplane = std::make_unique<QJNilrCplane>(instance, queue, conformance, executeOnDevice,
                                                               tessel.executeWrapper(), std::move(cplaneStatus));
              sessions.supl = std::make_unique<RealSupl>(instance, queue, conformance, executeOnDevice,
                                                         tessel.executeWrapper(), std::move(suplStatus));
              return sessions;
          },
          std::move(setNilrActiveStatus), std::move(reportCallback)) {}
