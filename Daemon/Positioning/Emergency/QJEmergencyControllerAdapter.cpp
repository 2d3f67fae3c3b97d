/*
 * Feeds one controller from two sources: requests made through the service protocol, and the call
 * centre's list of calls. That list is read afresh whenever a status notification or the
 * registration's completion arrives, so no call state is kept here. The controller exists only
 * between beginService and endService; outside that span the null checks turn requests and call
 * checks into no-ops.
 */
#include "Daemon/Positioning/Emergency/QJEmergencyControllerAdapter.h"

#include "Daemon/Positioning/Emergency/QJEmergencyController.h"
#include "Daemon/Positioning/Emergency/QJEmergencyLog.h"
#include "Platform/Telephony/PVTelephonyCallCenter.h"
#include "Shared/Intersilo/QJDispatchSilo.h"

#include <cstring>

QJEmergencyControllerAdapter::QJEmergencyControllerAdapter()
    : QJIntersiloService(&QJEmergencyControllerProtocol::protocolDescriptor(),
                         &QJEmergencyClientProtocol::protocolDescriptor()) {}

// Covers a service destroyed without endService, which otherwise has already cancelled the token
// and set it to none.
QJEmergencyControllerAdapter::~QJEmergencyControllerAdapter() {
    if (fCallEvents != kPVNotifyTokenNone)
        PVNotify::cancel(fCallEvents);
}

QJSiloRef QJEmergencyControllerAdapter::getSilo() {
    // Created on the first call and then shared by every instance, so a restarted service runs on
    // the same silo.
    static QJSiloRef sSilo = QJDispatchSilo::create("QJEmergencyControllerAdapterSilo");
    return sSilo;
}

void QJEmergencyControllerAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

void QJEmergencyControllerAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJEmergencyControllerAdapter>("QJEmergencyControllerAdapter");
}

void QJEmergencyControllerAdapter::beginService() {
    fController = std::make_unique<QJEmergencyController>(universe());
    // The cast is unchecked: the service's silo must be a QJDispatchSilo, as the one from getSilo
    // is.
    auto queue = std::static_pointer_cast<QJDispatchSilo>(silo())->queue();
    // Delivered on the silo's queue, and only while this service lives (the token is cancelled first).
    fCallEvents = PVNotify::observe(kYUCallCenterCallStatusChangedNotification, queue, [this](PVNotifyToken) {
        callEventHandler(kYUCallCenterCallStatusChangedNotification);
    });
    fCallCenter = YUCallCenter::create(queue);
    // The completion makes a first check, so an emergency call already under way is noticed
    // without waiting for a status change. With no call centre, observers and enablement
    // assertions are still served.
    if (fCallCenter)
        fCallCenter->registerWithCompletionHandler([this] {
            if (fController)
                checkEmergencyCallStatus();
        });
}

void QJEmergencyControllerAdapter::endService() {
    if (fCallEvents != kPVNotifyTokenNone) {
        PVNotify::cancel(fCallEvents);
        fCallEvents = kPVNotifyTokenNone;
    }
    fCallCenter.reset();
    if (fController)
        fController->shutdown([] {});
    fController.reset();
}

void QJEmergencyControllerAdapter::startMonitoringEmergencyState(
    std::shared_ptr<QJEmergencyClientProtocol> observer) {
    if (fController && observer)
        fController->registerObserver(observer);
}

void QJEmergencyControllerAdapter::stopMonitoringEmergencyState(
    std::shared_ptr<QJEmergencyClientProtocol> observer) {
    if (fController && observer)
        fController->unregisterObserver(observer);
}

void QJEmergencyControllerAdapter::onQJEmergencyEnablementAssertion(bool asserted) {
    if (fController)
        fController->onQJEmergencyEnablementAssertion(asserted);
}

void QJEmergencyControllerAdapter::callEventHandler(const char* name) {
    if (!name)
        return;
    if (std::strcmp(name, kYUCallCenterCallStatusChangedNotification) != 0) {
        EMERG_LOG_ERROR("#EmergCon unexpected call event notification %{public}s", name);
        return;
    }
    EMERG_LOG("#EmergCon received YUCallCenterCallStatusChangedNotification notification");
    checkEmergencyCallStatus();
}

void QJEmergencyControllerAdapter::checkEmergencyCallStatus() {
    if (!fController || !fCallCenter)
        return;
    // Both values are reported even when no emergency call is found, which is how the controller
    // learns that one has ended. For example, a connected ordinary call followed by an unconnected
    // emergency call gives true and false: the ordinary call's connection does not count.
    bool emergency = false, connected = false;
    for (const YUCall& call : fCallCenter->currentCalls())
        if (call.isEmergency) {
            emergency = true;
            connected = call.isConnected;
            break;
        }
    EMERG_LOG("{\"msg%{public}.0s\":\"#EmergCon checkEmergencyCallStatus\", \"emergency call\":%{public}hhd, "
              "\"call connected\":%{public}hhd}",
              "", static_cast<signed char>(emergency), static_cast<signed char>(connected));
    fController->updateCallConnected(emergency, connected);
}
