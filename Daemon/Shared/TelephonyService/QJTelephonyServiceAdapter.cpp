/*
 * Answers telephony requests by forwarding each to one process-wide QJTelephonyService, which
 * beginService installs as the adapted notifier and adaptee() hands back. Until then adaptee() is
 * null, so the forwarding methods test it first and fall back to false, null, an unknown value or
 * no action. Queries return a result struct whose ok tells a real answer from a failed one, while
 * the plain bool methods fold failure into false. endService shuts the shared object down but
 * leaves the pointer in place, and the next beginService uses that state to decide whether to make
 * a new object.
 */
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceAdapter.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyService.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Shared/Intersilo/QJDispatchSilo.h"
#include "Shared/Intersilo/Runtime/QJIntersiloService.h"

using namespace QJTelephonyService_Type;

namespace {
PVLogRef adapterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Telephony", "Service");
    return log;
}
// Returns a reference to the static pointer, not a copy, so that beginService can replace the
// object through it. Each adapter in the process sees the same slot.
QJTelephonyService*& sharedService() {
    static QJTelephonyService* service = nullptr;
    return service;
}
} // namespace

QJTelephonyServiceAdapter::QJTelephonyServiceAdapter()
    : QJNotifierServiceAdapter(&QJTelephonyServiceProtocol::protocolDescriptor(),
                               &QJTelephonyServiceClientProtocol::protocolDescriptor()) {}

// The silo is created on the first call and kept in a static, so later calls return the same one
// and work queued through it shares one order.
QJSiloRef QJTelephonyServiceAdapter::getSilo() {
    static QJSiloRef sSilo = QJDispatchSilo::create("QJTelephonyServiceSilo");
    return sSilo;
}

void QJTelephonyServiceAdapter::performSyncOnSilo(const QJSiloRef& silo, PVBlock work) {
    silo->sync(std::move(work));
}

// Tests bit 0 of the provider mask once and keeps the answer for the process; a mask of 0x10001
// gives true, 0x10000 gives false.
bool QJTelephonyServiceAdapter::isSupported() {
    static const bool supported = (QJPlatformInfo::getProviders() & 1u) != 0;
    return supported;
}

void QJTelephonyServiceAdapter::registerServiceClass() {
    QJRegisterServiceClass<QJTelephonyServiceAdapter>("QJTelephonyServiceAdapter");
}

// One service object for the process, never destroyed: the server connection and the notification
// numbers live as long as the daemon. A service begun again after its end (a new vendor in one process)
// gets a new object; the ended one stays, silent, for the callbacks that may still name it.
void QJTelephonyServiceAdapter::beginService() {
    // Bound by reference: the assignment below must reach the shared slot, or the next adapter
    // would make a second service.
    QJTelephonyService*& service = sharedService();
    // The null test comes first so that isShutdown() is not called before a service exists. A live
    // service is reused, and universe() is passed on only when one is made here.
    if (!service || service->isShutdown())
        service = new QJTelephonyService(universe());
    setAdaptedNotifier(service);
    PV_ASSERT(nullptr != notifier());
}

// Neither deletes the service nor clears the shared pointer; beginService recognises the ended
// object by isShutdown().
void QJTelephonyServiceAdapter::endService() {
    if (QJTelephonyService* service = adaptee())
        service->shutdown();
}

// The downcast relies on beginService having installed a QJTelephonyService as the notifier;
// installing another notifier type would make it invalid. A null notifier stays null through the
// cast.
QJTelephonyService* QJTelephonyServiceAdapter::adaptee() const {
    return static_cast<QJTelephonyService*>(notifier());
}

// Answers from the registration state. The reply is called even without a service, with false, so
// the requester is not left waiting; an empty reply is skipped.
void QJTelephonyServiceAdapter::fetchIsCellAvailableWithReply(QJReply<void(bool)> reply) {
    bool available = adaptee() && adaptee()->getIsRegisteredOnCell();
    if (reply)
        reply(available);
}

void QJTelephonyServiceAdapter::fetchActiveOrHeldWithReply(QJReply<void(bool)> reply) {
    bool active = false;
    // A failed query and no call both reply false here. syncgetActiveCall makes the same query and
    // keeps the two apart through ok.
    bool ok = adaptee() && adaptee()->getActiveCall(active);
    if (reply)
        reply(ok && active);
}

void QJTelephonyServiceAdapter::requestCamping(bool campOnly) {
    bool success = adaptee() && adaptee()->requestCamping(campOnly);
    // The %.0s prints none of its argument but still consumes one, so the "" must stay ahead of
    // the two values. The casts to char match %hhd. A success of 0 can also mean that there was no
    // service.
    QJ_COMMON_LOG(
        adapterLog(), kPVLogTypeDefault, 2,
        "{\"msg%{public}.0s\":\"#camp request\", \"campRequest\":%{public}hhd, \"success\":%{public}hhd}", "",
        static_cast<char>(campOnly), static_cast<char>(success));
}

bool QJTelephonyServiceAdapter::syncgetCampOnlyState() {
    return adaptee() && adaptee()->getCampOnlyState();
}

void QJTelephonyServiceAdapter::enableCellTracking() {
    if (adaptee())
        adaptee()->enableCellTracking();
}

void QJTelephonyServiceAdapter::disableCellTracking() {
    if (adaptee())
        adaptee()->disableCellTracking();
}

void QJTelephonyServiceAdapter::assertRadiohostWith(int32_t client, int32_t level) {
    if (adaptee())
        adaptee()->assertRadiohost(client, level);
}

bool QJTelephonyServiceAdapter::syncgetIsCellTrackingEnabled() {
    bool on = false;
    // The order of the && terms matters: the query fills on before on is read, and a failed query
    // gives false whatever it wrote.
    return adaptee() && adaptee()->getCellTrackingStatus(on) && on;
}

bool QJTelephonyServiceAdapter::syncgetIsCellTrackingSupported() {
    // Asks the hardware mask (bit 16, 0x10000) and not the service, so it can be answered before
    // beginService.
    return (QJPlatformInfo::getProviders() & (1u << 16)) != 0;
}

QJTelephonyCellsResult QJTelephonyServiceAdapter::syncgetTrackedCells() {
    QJTelephonyCellsResult result;
    result.ok = adaptee() && adaptee()->getTrackedCells(result.cells);
    return result;
}

bool QJTelephonyServiceAdapter::syncgetStartTrackingCells(QJCellVector cells) {
    // Starting and stopping share modifyTrackingList; true is the start direction and false, in
    // the method below, the stop direction.
    return adaptee() && adaptee()->modifyTrackingList(cells, true);
}

bool QJTelephonyServiceAdapter::syncgetStopTrackingCells(QJCellVector cells) {
    return adaptee() && adaptee()->modifyTrackingList(cells, false);
}

QJTelephonyCountResult QJTelephonyServiceAdapter::syncgetCellTrackingLimit() {
    QJTelephonyCountResult result;
    // The query writes to an unsigned local, which is then copied to the uint32_t field. Starting
    // at 0 makes the count 0 when there is no service.
    unsigned limit = 0;
    result.ok = adaptee() && adaptee()->getCellTrackingLimit(limit);
    result.count = limit;
    return result;
}

QJTelephonyCountResult QJTelephonyServiceAdapter::syncgetTrackedCellsCount() {
    QJTelephonyCountResult result;
    unsigned count = 0;
    result.ok = adaptee() && adaptee()->getNumCellsTracked(count);
    result.count = count;
    return result;
}

void QJTelephonyServiceAdapter::enableWakeOnCellChange() {
    if (adaptee())
        adaptee()->enableWakeOnCellChange();
}

void QJTelephonyServiceAdapter::disableWakeOnCellChange() {
    if (adaptee())
        adaptee()->disableWakeOnCellChange();
}

PVDictionaryRef QJTelephonyServiceAdapter::syncgetRegistrationInfoDictionary() {
    return adaptee() ? adaptee()->copyRegistrationInfoDictionary() : nullptr;
}

void QJTelephonyServiceAdapter::queryForYvqjNotification(std::string name) {
    // Goes straight to the service's Telvox client, unlike the other requests, which call the
    // service itself.
    if (adaptee())
        adaptee()->telvoxClient().queryForNotification(name);
}

QJTelephonyCellsResult QJTelephonyServiceAdapter::syncgetDetectedCells() {
    QJTelephonyCellsResult result;
    result.ok = adaptee() && adaptee()->getDetectedCells(result.cells);
    return result;
}

bool QJTelephonyServiceAdapter::syncgetIsRegisteredOnCell() {
    return adaptee() && adaptee()->getIsRegisteredOnCell();
}

RadioAccessTechnology QJTelephonyServiceAdapter::syncgetRadioAccessTechnology() {
    return adaptee() ? adaptee()->getRadioAccessTechnologyValue() : kRatNone;
}

RegistrationState QJTelephonyServiceAdapter::syncgetRegistrationStatus() {
    return adaptee() ? adaptee()->getRegistrationState() : kRegistrationStateUnknown;
}

int32_t QJTelephonyServiceAdapter::syncgetCellTransmitStatus() {
    // -1 is the "unknown" value of CellTransmitStatus, so a missing service reads the same as an
    // unknown state.
    return adaptee() ? adaptee()->cellTransmitStatus() : -1;
}

QJTelephonyIntResult QJTelephonyServiceAdapter::syncgetLastKnownServingMCC() {
    QJTelephonyIntResult result;
    int value = 0;
    result.ok = adaptee() && adaptee()->getLastKnownServingMcc(value);
    result.value = value;
    return result;
}

bool QJTelephonyServiceAdapter::syncgetRefreshCellMonitor() {
    if (adaptee())
        adaptee()->refreshCellMonitor();
    // True even when there is no service to refresh, so the value does not tell whether a refresh
    // took place.
    return true;
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyServingOperator() {
    QJTelephonyStringResult result;
    result.ok = adaptee() && adaptee()->getServingOperator(result.value);
    // Text written before a failure is dropped, which keeps the rule of QJTelephonyStringResult
    // that a failed query has an empty value. The IMSI and IMEI queries below do the same.
    if (!result.ok)
        result.value.clear();
    return result;
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyIMSI() {
    QJTelephonyStringResult result;
    result.ok = adaptee() && adaptee()->getImsi(result.value);
    if (!result.ok)
        result.value.clear();
    return result;
}

QJTelephonyStringResult QJTelephonyServiceAdapter::syncgetCopyIMEI() {
    QJTelephonyStringResult result;
    result.ok = adaptee() && adaptee()->getImei(result.value);
    if (!result.ok)
        result.value.clear();
    return result;
}

QJTelephonyIntResult QJTelephonyServiceAdapter::syncgetSignalStrength() {
    QJTelephonyIntResult result;
    int value = 0;
    result.ok = adaptee() && adaptee()->getSignalStrength(value);
    result.value = value;
    return result;
}

void QJTelephonyServiceAdapter::resetModemWithReason(std::string reason) {
    bool success = adaptee() && adaptee()->resetModem(reason);
    // Logged at fault level whether or not the reset succeeded, and after the attempt so that its
    // outcome is included. The reason is marked private in the format.
    QJ_COMMON_LOG(
        adapterLog(), kPVLogTypeFault, 0,
        "{\"msg%{public}.0s\":\"attempt to reset modem\", \"success\":%{public}hhd, \"reason\":%{private, "
        "location:escape_only}s}",
        "", static_cast<char>(success), reason.c_str());
}

void QJTelephonyServiceAdapter::dumpLogWithReason(std::string reason) {
    if (adaptee())
        adaptee()->dumpLog(reason);
}

QJTelephonyCellsResult QJTelephonyServiceAdapter::syncgetServingCellsAddNeighborCells(bool addNeighbors) {
    QJTelephonyCellsResult result;
    result.ok = adaptee() && adaptee()->getServingCells(result.cells, addNeighbors);
    return result;
}

void QJTelephonyServiceAdapter::sendNotificationToClientsNotificationData(std::string name,
                                                                          PVDictionaryRef info) {
    // name is this method's own copy, so the pointer from c_str() stays valid during the call;
    // info is moved because it is not used again.
    if (adaptee())
        adaptee()->sendNotificationToClients(name.c_str(), std::move(info));
}
