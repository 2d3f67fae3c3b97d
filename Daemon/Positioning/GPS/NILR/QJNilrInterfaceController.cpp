/*
 * Routes location requests, emergency state and session reports to one QJNilrController per SIM
 * instance, and lets at most one of those instances hold a session at a time. Input comes from
 * three sides: calls the device forwards, baseband records arriving through QJTesselController,
 * and report callbacks installed on the device. Each side numbers the SIMs in its own way, so
 * small mapping functions turn a slot, baseband number or emergency state into a SimInstance
 * before a controller is looked up. Controllers report back through setNilrActiveStatus, which
 * records the active and the latest instance; those two fields then decide where the daemon's
 * reports go. The constructor must create the controllers before it registers callbacks, and the
 * destructor disarms the callbacks before it frees anything.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrInterfaceController.h"

#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Utilities/QJNameValuePair.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrLog.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselController.h"
#include "Daemon/Positioning/GPS/TESSEL/QJTesselMessageDef.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Platform/Log/PVLog.h"

#include <cstdlib>
#include <string>

namespace Cp = gnss::Emergency::Cplane;
namespace md = QJTesselMessageDef;
using EC = QJEmergencyController;

namespace {
// __VA_OPT__ emits the comma only when arguments follow the format, so a call with a bare string,
// like the create,success,1 line, still expands to a well-formed argument list.
#define NIFC_DEFAULT(format, ...) NICT_LOG(kPVLogTypeDefault, format __VA_OPT__(, ) __VA_ARGS__)
#define NIFC_ERROR(format, ...) NICT_LOG(kPVLogTypeError, format __VA_OPT__(, ) __VA_ARGS__)
#define NIFC_FAULT(format, ...) NICT_LOG(kPVLogTypeFault, format __VA_OPT__(, ) __VA_ARGS__)

// The structured fault of an input that does not fit the instance bookkeeping (logged, not fatal).
void instanceFault(const char* message, const char* condition) {
    // The .0 precision prints nothing of its argument but still consumes one, so the placeholder
    // has to stay ahead of message and condition; without it both would shift by one conversion.
    NIFC_FAULT("{\"msg%{public}.0s\":\"#nilr,#nifc,%{public}s\", \"condition\":\"%{public}s\"}", "", message,
               condition);
}

// A broken invariant of our own: the structured fault, the legacy log flushed, the process ends.
[[noreturn]] void fatal(const char* message, const char* condition) {
    // The fault is logged before the flush so that the flush comes after the last thing written;
    // std::abort then ends the process without running destructors or exit handlers.
    instanceFault(message, condition);
    QJCommonLogFlush();
    std::abort();
}

// Names listed here must carry a slot id in their data: onTelephonyNotification delivers them to
// that slot's controller alone and drops them if the slot is absent. A name that concerns both
// SIMs, or has no slot, needs its own branch there instead.
bool isSlotBound(const std::string& name) {
    return name == "kCellInfoNotification" || name == "kSimStatusChangeNotification" ||
           name == "kSuplInitPayloadNotification";
}
} // namespace

// --- Construction ---------------------------------------------------------------------------------------

// Only with a cellular radio: the network's requests come over it, and the controller opens the baseband
// positioning interface, which a device without one lacks.
bool QJNilrInterfaceController::isSupported() {
    // Both conditions must hold. The provider value is a bit mask, so the cell bit is tested alone
    // and other providers being present makes no difference.
    return QJPlatformInfo::supportsGnssNilr() &&
           (QJPlatformInfo::getProviders() & QJPlatformInfo::kProviderLocationCell) != 0;
}

// Builds the controller, hands its baseband interface to the device, then gives the device
// ownership of the controller. The interface has to be fetched before the move, because the local
// pointer is null afterwards.
void QJNilrInterfaceController::attachTo(QJGnssDaemonDevice& device, PVDispatchQueueRef queue, bool conformance,
                                         ReportCallback reportCallback) {
    auto controller = std::make_unique<QJNilrInterfaceController>(std::move(queue), conformance,
                                                                  device.executeWrapper(), std::move(reportCallback));
    device.attachBasebandInterface(controller->tesselController());
    device.setNilrInterfaceController(std::move(controller));
}

// A caller may pass makeController to supply its own per-SIM controllers; when it is empty, the
// default below builds real ones. Either way the factory must return a non-null controller for
// each instance asked of it, or the process ends.
QJNilrInterfaceController::QJNilrInterfaceController(PVDispatchQueueRef queue, bool conformance,
                                                     QJGnssDaemonDevice::ExecuteWrapper executeWrapper,
                                                     ReportCallback reportCallback, MakeController makeController)
    : fExecuteWrapper(std::move(executeWrapper)),
      fTesselController(std::make_shared<QJTesselController>(queue, conformance)), fQueue(queue) {
    // Checked before anything else uses it: the default factory copies the wrapper into each
    // controller, and installDeviceHandlers calls it at the end of construction.
    if (!fExecuteWrapper)
        fatal("Invalid wrapper", "fExecuteWrapper");
    // Read once and kept. The same flag decides whether the second controller is created and
    // whether isValidSimInstance accepts kEmgSim2, so the two answers agree for the life of the
    // object.
    fSupportsPairedCellular = QJPlatformInfo::supportsPairedCellularGnss();
    // The factory captures by copy because the controllers it builds go on using the queue and
    // wrapper after this constructor returns. The interface is passed by reference instead, so it
    // has to outlive the controllers; the destructor's order sees to that.
    if (!makeController)
        makeController = [queue, conformance, wrapper = fExecuteWrapper,
                          reportCallback](SimInstance instance, QJTesselController& tessel,
                                          QJNilrController::SetNilrActiveStatus setActive) {
            return std::make_unique<QJNilrController>(instance, queue, conformance, wrapper, tessel,
                                                      std::move(setActive), reportCallback);
        };
    // Callbacks capture a raw this, which does not keep the object alive, so each also carries
    // this weak pointer. Once the destructor resets fAlive, lock() yields null and the callback
    // returns before touching a member.
    std::weak_ptr<int> alive = fAlive;
    auto setActive = [this, alive](SimInstance instance, bool active) {
        if (alive.lock())
            setNilrActiveStatus(instance, active);
    };
    // The first instance exists on all hardware this class runs on. Several methods below use
    // fNilrController[kEmgSim1] without a check, and they rely on the fatal that follows a null
    // result here.
    fNilrController[EC::kEmgSim1] = makeController(EC::kEmgSim1, *fTesselController, setActive);
    if (!fNilrController[EC::kEmgSim1])
        fatal("Invalid instance", "fNilrController[kEmgSim1]");
    NIFC_DEFAULT("#nilr,#nifc,create,success,1");
    if (fSupportsPairedCellular) {
        fNilrController[EC::kEmgSim2] = makeController(EC::kEmgSim2, *fTesselController, setActive);
        if (!fNilrController[EC::kEmgSim2])
            fatal("Invalid instance", "fNilrController[kEmgSim2]");
        NIFC_DEFAULT("#nilr,#nifc,create,success,2");
    }
    // The interface calls the status callback at once: both controllers know the baseband's state first.
    fTesselController->setBasebandStatusCb([this, alive](bool up) {
        if (!alive.lock())
            return;
        // Power state belongs to the baseband as a whole, so it goes to both controllers. The
        // second is checked because hardware without paired cellular has none.
        fNilrController[EC::kEmgSim1]->process_BasebandPowerStatus(up);
        if (isNilrControllerAvailable(EC::kEmgSim2))
            fNilrController[EC::kEmgSim2]->process_BasebandPowerStatus(up);
    });
    // These two come last so that a record or report arriving as soon as its handler is registered
    // already finds the controllers in the map.
    registerIndications();
    installDeviceHandlers();
}

// Controllers first (their sessions may still reach the interface), then the interface.
QJNilrInterfaceController::~QJNilrInterfaceController() {
    // Dropped before the controllers so that a setActive call made while one is being destroyed
    // does nothing: it neither reaches setNilrActiveStatus nor tells the device that a session
    // ended.
    fAlive.reset();
    fNilrController.clear();
    // This gives up only the share held here; the interface itself goes away when its last shared
    // owner does.
    fTesselController.reset();
}

// --- Instances -------------------------------------------------------------------------------------------

bool QJNilrInterfaceController::isValidSimInstance(uint32_t instance) const {
    // Takes a plain number rather than a SimInstance so that values straight from a record can be
    // tested before they are cast. kEmgSim2 is valid only with paired cellular.
    return instance == EC::kEmgSim1 || (instance == EC::kEmgSim2 && fSupportsPairedCellular);
}

bool QJNilrInterfaceController::isNilrControllerAvailable(uint32_t instance) const {
    if (!isValidSimInstance(instance))
        return false;
    // Uses find because operator[] would insert a null entry for an absent key, and could not be
    // called from a const method. The stored pointer is tested as well, so a true result means
    // there is an object to call.
    auto it = fNilrController.find(SimInstance(instance));
    return it != fNilrController.end() && it->second;
}

// Returns a borrowed pointer: the map keeps ownership and callers must not delete it. Null means
// that the instance is not valid here or has no controller.
QJNilrController* QJNilrInterfaceController::controller(SimInstance instance) const {
    return isNilrControllerAvailable(instance) ? fNilrController.at(instance).get() : nullptr;
}

// Telephony slots count from 1, while the baseband in instanceForBaseband counts from 0. With
// paired cellular, slot 2 and baseband number 1 both give kEmgSim2; slot 0 gives kNoInstance.
// Passing one kind of number to the other function would pick the wrong SIM.
QJNilrInterfaceController::SimInstance QJNilrInterfaceController::instanceForSlot(int64_t slot) const {
    if (slot == 1)
        return EC::kEmgSim1;
    if (slot == 2 && fSupportsPairedCellular)
        return EC::kEmgSim2;
    return kNoInstance;
}

// Maps the zero-based number carried in baseband records. Number 1 without paired cellular, or any
// number from 2 up, gives kNoInstance, which the caller must treat as having no controller.
QJNilrInterfaceController::SimInstance QJNilrInterfaceController::instanceForBaseband(uint32_t number) const {
    if (number == 0)
        return EC::kEmgSim1;
    if (number == 1 && QJPlatformInfo::supportsPairedCellularGnss())
        return EC::kEmgSim2;
    return kNoInstance;
}

// Relies on the enum order: the states from kCellular to kWifi must stay contiguous, as must those
// from kCellularS to kWifiS. A state added inside a range takes that range's SIM; one outside both
// gives kNoInstance, which handleEmergencyStateChange treats as concerning both instances.
QJNilrInterfaceController::SimInstance QJNilrInterfaceController::instanceForState(int32_t state) {
    if (state >= EC::kCellular && state <= EC::kWifi)
        return EC::kEmgSim1;
    if (state >= EC::kCellularS && state <= EC::kWifiS)
        return EC::kEmgSim2;
    return kNoInstance;
}

// --- What the device forwards ----------------------------------------------------------------------------

void QJNilrInterfaceController::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                        const QJTelephonyService_Type::NotificationData& data) {
    const std::string name = notification.name();
    NIFC_DEFAULT("#nilr,#nifc,onTelephonyNotification,%{public}s", name.c_str());
    if (isSlotBound(name)) {
        const QJNameValuePair values(data.fInfo);
        long long slot = 0;
        // With null info or no slot key the notification is dropped rather than given to the first
        // SIM, since nothing else in it is used here to tell which SIM it concerns.
        if (!data.fInfo || !values.get(QJTelephonyService_Type::kSlotIdKey, slot)) {
            NIFC_ERROR("#nilr,#nifc,onTelephonyNotification,%{public}s,slot,na", name.c_str());
            return;
        }
        // An unknown slot and a SIM this hardware lacks end the same way. Slot 2 without paired
        // cellular maps to kNoInstance, is found unavailable, and is logged and dropped.
        const SimInstance instance = instanceForSlot(slot);
        if (!isNilrControllerAvailable(instance)) {
            NIFC_ERROR("#nilr,#nifc,#ins%d,onTelephonyNotification,%{public}s,invalidInstance,slot,%lld", int(instance),
                       name.c_str(), slot);
            return;
        }
        NIFC_DEFAULT("#nilr,#nifc,#ins%d,onTelephonyNotification,%{public}s", int(instance), name.c_str());
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,onTelephonyNotification(notification, data)", int(instance));
        fNilrController[instance]->onTelephonyNotification(notification, data);
        return;
    }
    // A cell refresh is not read for a slot: it goes to the first instance only, even on paired
    // hardware.
    if (name == "kCellRefreshNotification") {
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,onTelephonyNotification(notification, data)", 0);
        fNilrController[EC::kEmgSim1]->onTelephonyNotification(notification, data);
        return;
    }
    // Losing the telephony service affects both SIMs, so the notification goes to each controller
    // that exists.
    if (name == "kQJTelephonyServiceDisconnectedNotification") {
        for (SimInstance instance : {EC::kEmgSim1, EC::kEmgSim2}) {
            if (!isNilrControllerAvailable(instance))
                continue;
            NIFC_DEFAULT("#nilr,#nifc,invoke,%d,onTelephonyNotification(notification, data)", int(instance));
            fNilrController[instance]->onTelephonyNotification(notification, data);
        }
        return;
    }
    NIFC_DEFAULT("#nilr,#nifc,#Warning,unhandledNotification,%{public}s", name.c_str());
}

// Passes the cellular-emergency flag to the controller or controllers that the state concerns. On
// paired hardware, if kCellularS counts as a cellular emergency, the second controller gets true
// and the first then gets false.
void QJNilrInterfaceController::handleEmergencyStateChange(int32_t state) {
    const SimInstance instance = instanceForState(state);
    const bool cellular = EC::isCellularEmergency(state);
    NIFC_DEFAULT("#nilr,#nifc,handleEmergencyStateChange,instance,%d,state,%d,isCellularEmergency,%d",
                 int(instance), int(state), int(cellular));
    // A state tied to neither SIM gives both controllers the same flag, so neither keeps an
    // earlier emergency mode that the new state has replaced.
    if (instance == kNoInstance) {
        for (SimInstance each : {EC::kEmgSim1, EC::kEmgSim2}) {
            if (!isNilrControllerAvailable(each))
                continue;
            NIFC_DEFAULT("#nilr,#nifc,invoke,%d,process_EmergencyMode(inCellularEmergency)", int(each));
            fNilrController[each]->process_EmergencyMode(cellular);
        }
        return;
    }
    // Second-instance states come only with the paired-cellular capability.
    if (!isNilrControllerAvailable(instance))
        fatal("Invalid instance", "isNilrControllerAvailable(simInstance)");
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,process_EmergencyMode(inCellularEmergency)", int(instance));
    fNilrController[instance]->process_EmergencyMode(cellular);
    // Only one SIM can be in a cellular emergency, so the other is switched off explicitly. When
    // the state is not a cellular emergency this step is skipped and the other controller keeps
    // its mode.
    if (fSupportsPairedCellular && cellular) {
        const SimInstance other = EC::otherSimInstance(instance);
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,process_EmergencyMode(false)", int(other));
        if (QJNilrController* c = controller(other))
            c->process_EmergencyMode(false);
    }
}

// Settings name their SIM instance; settings of no instance (255, the record's default) or of an
// instance this hardware does not have are dropped: every controller keeps what it had.
void QJNilrInterfaceController::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                              int32_t reason) {
    // Kept as a raw number until the availability check has passed; only then is it cast to
    // SimInstance and used as a map key.
    const uint32_t instance = settings.simInstance;
    if (!isNilrControllerAvailable(instance)) {
        NIFC_DEFAULT("#nilr,#nifc,#Warning,#EmergSettings, Unexpected instance,%d", int(instance));
        return;
    }
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,handleEmergencySettingsChange(locSettings, reason)", int(instance));
    fNilrController[SimInstance(instance)]->handleEmergencySettingsChange(
        settings, QJEmergencyController::SettingsChangedReason(reason));
}

// The lockout names no SIM, so it applies to each controller present.
void QJNilrInterfaceController::handleNilrLockoutStatus(bool lockNilr) {
    for (SimInstance instance : {EC::kEmgSim1, EC::kEmgSim2}) {
        if (!isNilrControllerAvailable(instance))
            continue;
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,handleNilrLockoutStatus(lockNilr)", int(instance));
        fNilrController[instance]->handleNilrLockoutStatus(lockNilr);
    }
}

// Both instances must be cleared together. getControlPlaneStatusReport falls back to the second
// when the first has nothing, so clearing the first alone would bring up an old report from the
// second.
void QJNilrInterfaceController::resetControlPlaneStatus() {
    for (SimInstance instance : {EC::kEmgSim1, EC::kEmgSim2}) {
        if (!isNilrControllerAvailable(instance))
            continue;
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,resetControlPlaneStatus()", int(instance));
        fNilrController[instance]->resetControlPlaneStatus();
    }
}

// The first instance's report unless it has nothing (status mask 0): then the second's, whatever it holds.
void QJNilrInterfaceController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) {
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,getControlPlaneStatusReport(report)", 0);
    // The caller's record is passed to the first controller and, on fallback, the same record goes
    // to the second. If the first leaves a mask of 0 and the second writes 4, the caller sees 4;
    // if the first writes 1, the second is not asked.
    fNilrController[EC::kEmgSim1]->getControlPlaneStatusReport(report);
    NIFC_DEFAULT("#nilr,#nifc,#ins%d, report status %u", 0, report.statusMask);
    if (report.statusMask != 0 || !isNilrControllerAvailable(EC::kEmgSim2))
        return;
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,getControlPlaneStatusReport(report)", 1);
    fNilrController[EC::kEmgSim2]->getControlPlaneStatusReport(report);
    NIFC_DEFAULT("#nilr,#nifc,#ins%d, report status %u", 1, report.statusMask);
}

// A constellation is blacklisted as soon as either instance's carrier disables it in either plane.
void QJNilrInterfaceController::getConstellationBlacklistMask(uint32_t& mask) {
    // Both start at 0, so on hardware with one instance the second adds nothing to the result.
    uint32_t first = 0, second = 0;
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,getConstellationBlacklistMask(blInstance1)", 0);
    fNilrController[EC::kEmgSim1]->getConstellationBlacklistMask(first);
    NIFC_DEFAULT("#nilr,#nifc,#ins%d,blMask,%x", 0, first);
    if (isNilrControllerAvailable(EC::kEmgSim2)) {
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,getConstellationBlacklistMask(blInstance2)", 1);
        fNilrController[EC::kEmgSim2]->getConstellationBlacklistMask(second);
        NIFC_DEFAULT("#nilr,#nifc,#ins%d,blMask,%x", 1, second);
    }
    // The bits are joined: 0x2 from the first and 0x8 from the second give 0xa. This assignment
    // replaces whatever the caller's mask held before.
    mask = first | second;
    NIFC_DEFAULT("#nilr,#nifc,fromCb,blMask,%x", mask);
}

uint32_t QJNilrInterfaceController::getConstellationBlacklistMask() {
    uint32_t mask = 0;
    getConstellationBlacklistMask(mask);
    return mask;
}

// --- Session activity ------------------------------------------------------------------------------------

// One instance active at a time: the GNSS daemon hears one begin and one end per session. A call that does
// not fit (a second instance activating while one is active, an instance deactivating that is not the
// active one) is logged as a fault and changes nothing: the running session keeps the GNSS daemon, which
// is told nothing more.
void QJNilrInterfaceController::setNilrActiveStatus(SimInstance simInstance, bool isActive) {
    NIFC_DEFAULT("#nilr,#nifc,#ins%d,setNilrActiveStatus,isActive,%d", int(simInstance), int(isActive));
    // An instance that cannot exist here ends the process, unlike a begin or end that comes out of
    // order, which is only logged below.
    if (!isValidSimInstance(simInstance))
        fatal("Invalid Instance", "isValidSimInstance(simInstance)");
    // Suppose the first SIM is active. Its own deactivation passes; a repeated activation of it,
    // or any call for the second SIM, matches neither test. With nothing active, a deactivation
    // also matches neither, because fActiveNilrSim is then kNoInstance.
    const bool activating = fActiveNilrSim == kNoInstance && isActive;
    const bool deactivating = fActiveNilrSim == simInstance && !isActive;
    NIFC_DEFAULT("#nilr,#nifc,#ins%d,isNewInstGettingActivated,%d,isCurrentInstGettingDeactivated,%d,"
                 "fActiveNilrInst,%d,isActive,%d,fChosenNilrInst,%d",
                 int(simInstance), int(activating), int(deactivating), int(fActiveNilrSim), int(isActive),
                 int(fChosenNilrSim));
    if (activating) {
        // Both fields are set before the device hears of the session, so a report that arrives
        // while onNilrBegin is still running already finds its controller.
        fActiveNilrSim = simInstance;
        fChosenNilrSim = simInstance;
        fExecuteWrapper([](QJGnssDaemonDevice& device) { device.onNilrBegin(); });
    } else if (deactivating) {
        // fChosenNilrSim is left alone and changes only at the next activation. From here on,
        // reports sent by the chosen instance still have a target, while fine-time requests, which
        // follow the active one, do not.
        fActiveNilrSim = kNoInstance;
        fExecuteWrapper([](QJGnssDaemonDevice& device) { device.onNilrEnd(); });
    } else {
        NIFC_FAULT("{\"msg%{public}.0s\":\"#nilr,#nifc,InvalidActivationSequence\", "
                   "\"condition\":\"%{public}s\"}",
                   "", "(isNewSimGettingActivated || isCurrentSimGettingDeactivated)");
    }
    NIFC_DEFAULT("#nilr,#nifc,setNilrActiveStatus,fActiveNilrInst,%d,fChosenNilrInst,%d", int(fActiveNilrSim),
                 int(fChosenNilrSim));
}

// --- Baseband indications --------------------------------------------------------------------------------

namespace {
// One registration: the record's instance picks the controller; an instance without one reaches none.
// Handler is a member of QJNilrController taking the record (the two logging ones are const).
template <class T, class Handler>
void registerOne(QJNilrInterfaceController& owner, QJTesselController& tessel, std::weak_ptr<int> alive,
                 md::MessageId id, const char* recordName, const char* operation, Handler handler) {
    // owner is captured by reference, so the alive test must come before any use of it. recordName
    // and operation are kept as bare pointers for as long as the registration lasts, so callers
    // must pass string literals or other static text.
    tessel.regIndication<T>(id, std::function<void(const T&)>([&owner, alive, id, recordName, operation,
                                                                handler](const T& record) {
        if (!alive.lock())
            return;
        NIFC_DEFAULT("#nilr,#nifc,Brx,Ind,NilrController::Ind,%{public}s,id,%d,inst,%d", recordName, int(id),
                     int(record.instance));
        // The record holds the baseband's own number. On paired hardware 1 reaches the second
        // controller, while 2 gives kNoInstance, a null controller, a logged fault and a dropped
        // record.
        const auto instance = owner.instanceForBaseband(record.instance);
        // Written before the lookup, so this line in the log does not prove that the handler ran;
        // a fault after it means that the record was dropped.
        NIFC_DEFAULT("#nilr,#nifc,invoke,%d,%{public}s(nilr)", int(instance), operation);
        QJNilrController* controller = owner.controller(instance);
        if (!controller) {
            instanceFault("Invalid instance", "isNilrControllerAvailable(sim)");
            return;
        }
        (controller->*handler)(record);
    }));
}
} // namespace

// Ties each baseband message id to its record type and to the controller method that takes it. The
// compiler checks the method against the type, but nothing in registerOne checks the id against
// the type, so a new entry needs that pair matched by hand.
void QJNilrInterfaceController::registerIndications() {
    QJTesselController& t = *fTesselController;
    using C = QJNilrController;
    registerOne<Cp::ResetDataReqParams>(*this, t, fAlive, md::kLpResetDataReq, "ResetDataReqParams",
                                        "process_ResetDataReq", &C::process_ResetDataReq);
    registerOne<Cp::PositionRequestFromModem>(*this, t, fAlive, md::kLpMeasurePositionReq,
                                              "PositionRequestFromModem", "process_CplaneRequest",
                                              &C::process_CplaneRequest);
    registerOne<Cp::GpsNavigationModelFromModem>(*this, t, fAlive, md::kLpGpsNavigationModel,
                                                 "GpsNavigationModelFromModem", "process_AssistanceEph",
                                                 &C::process_AssistanceEph);
    registerOne<Cp::GpsAcqAssistanceFromModem>(*this, t, fAlive, md::kLpGpsAcquisitionAssistance,
                                               "GpsAcqAssistanceFromModem", "process_AssistanceAcquisition",
                                               &C::process_AssistanceAcquisition);
    registerOne<Cp::ReferenceLocationFromModem>(*this, t, fAlive, md::kLpGpsReferenceLocation,
                                                "ReferenceLocationFromModem", "process_AssistanceLocation",
                                                &C::process_AssistanceLocation);
    registerOne<Cp::GpsReferenceTimeFromModem>(*this, t, fAlive, md::kLpGpsReferenceTime,
                                               "GpsReferenceTimeFromModem", "process_AssistanceTime",
                                               &C::process_AssistanceTime);
    registerOne<Cp::GnssAbortReqParams>(*this, t, fAlive, md::kLpGnssAbortReq, "GnssAbortReqParams",
                                        "process_SessionAbort", &C::process_SessionAbort);
    registerOne<Cp::DiscardedPosSessionIndParams>(*this, t, fAlive, md::kLpDiscardedPosSessionInd,
                                                  "DiscardedPosSessionIndParams", "log_DiscardedSessionInd",
                                                  &C::log_DiscardedSessionInd);
    registerOne<Cp::PosLocationRequestStatusIndParams>(*this, t, fAlive, md::kLpPosLocationRequestStatusInd,
                                                       "PosLocationRequestStatusIndParams",
                                                       "process_BasebandCplaneInd", &C::process_BasebandCplaneInd);
    registerOne<Cp::CellFTAssistanceFromModem>(*this, t, fAlive, md::kMsCellTimeStampInd,
                                               "CellFTAssistanceFromModem", "process_CellFT1xAssistance",
                                               &C::process_CellFT1xAssistance);
    registerOne<Cp::PosIs801GpsLocationIndParams>(*this, t, fAlive, md::kMsLpPosIs801GpsLocationInd,
                                                  "PosIs801GpsLocationIndParams", "log_1xFinalFixFromNetwork",
                                                  &C::log_1xFinalFixFromNetwork);
}

// --- The GNSS daemon's reports ---------------------------------------------------------------------------

// Reports go to the instance of the latest session (so a late report still reaches it); with no session
// yet there is no controller to take them: logged and dropped.
QJNilrController* QJNilrInterfaceController::reportTarget(SimInstance instance, const char* what) const {
    // Logged before the controller is looked up, so a dropped report shows this line followed by
    // the error below. Callers must test the result for null.
    NIFC_DEFAULT("#nilr,#nifc,invoke,%d,%{public}s", int(instance), what);
    QJNilrController* c = controller(instance);
    if (!c)
        NIFC_ERROR("#nilr,#nifc,#ins%d,%{public}s,no session instance,dropped", int(instance), what);
    return c;
}

// Installs the report callbacks on the device through the execute wrapper. The callbacks stay with
// the device and may be called after this object is gone, so each one tests alive for itself.
void QJNilrInterfaceController::installDeviceHandlers() {
    std::weak_ptr<int> alive = fAlive;
    fExecuteWrapper([this, alive](QJGnssDaemonDevice& device) {
        // The callback captures this rather than the instance, so fChosenNilrSim is read when a
        // report arrives. One installation therefore serves later sessions on either SIM.
        device.setAssistanceNeededReportCallback([this, alive](const Cp::AssistanceNeededReport* report) {
            if (!alive.lock())
                return;
            if (QJNilrController* c = reportTarget(fChosenNilrSim, "nilrAssistanceRequestHandler(pAssistReq)"))
                c->nilrAssistanceRequestHandler(report);
        });
        device.setPositionReportCallback([this, alive](const Cp::PositionReport* report, const gnss::Fix& fix) {
            if (!alive.lock())
                return;
            if (QJNilrController* c = reportTarget(fChosenNilrSim, "nilrPositionHandler(pFix, pvtFix)"))
                c->nilrPositionHandler(report, fix);
        });
        device.setMeasurementReportCallback([this, alive](const Cp::MeasurementReport* report) {
            if (!alive.lock())
                return;
            if (QJNilrController* c = reportTarget(fChosenNilrSim, "nilrMeasurementHandler(pMeas)"))
                c->nilrMeasurementHandler(report);
        });
        device.setSummaryReportCallback([this, alive](const gnss::Emergency::SummaryReport& report,
                                                      const std::string& fileName, bool isOrbitFile) {
            if (!alive.lock())
                return;
            if (QJNilrController* c =
                    reportTarget(fChosenNilrSim, "nilrReportHandler(pReport, filename, isOrbitFile)"))
                c->nilrReportHandler(&report, fileName, isOrbitFile);
        });
        device.setSuplSessionStatusCallback([this, alive](const gnss::Emergency::Supl::SessionStatus& status) {
            if (!alive.lock())
                return;
            if (QJNilrController* c = reportTarget(fChosenNilrSim, "updateSessionStatus(suplStatusReport)"))
                c->updateSessionStatus(status);
        });
        device.setSuplLocationIdNeededCallback([this, alive]() -> int32_t {
            // Nested tests replace the early return used by the other callbacks because this one
            // must give a value on every path. The result is 1 even when the request was dropped,
            // so it does not show that a controller handled it.
            if (alive.lock())
                if (QJNilrController* c = reportTarget(fChosenNilrSim, "suplLocationIdRequestHandler()"))
                    c->suplLocationIdRequestHandler();
            return 1; // success, as the daemon expects
        });
        // Fine time belongs to the running session only.
        device.setCellFtAssistanceRequestCallback([this, alive](const Cp::CellFTAssistanceRequest* request) {
            if (!alive.lock())
                return;
            // Uses fActiveNilrSim, not fChosenNilrSim: once the session has ended this is
            // kNoInstance, and a late request is logged and dropped instead of reaching the last
            // controller.
            if (QJNilrController* c = reportTarget(fActiveNilrSim, "processFineTimeAssistance1x(ftAssist)"))
                c->processFineTimeAssistance1x(request);
        });
        // This callback brings its own instance, because a decoded message may belong to a SIM
        // that has no session yet; neither the active nor the chosen instance is consulted.
        device.setDecodedSuplInitCallback([this, alive](gnss::Emergency::Supl::DecodeResult result,
                                                        uint32_t instance, unsigned int index,
                                                        const gnss::Emergency::Supl::Init& init) {
            if (!alive.lock())
                return;
            // A failed decoding carries index 0 and an empty message, which the session's checks let through
            // (and index 0 names another push's bytes): it goes no further.
            if (int(result) != 1) {
                QJ_COMMON_LOG(QJNilr::emergencyLog(), kPVLogTypeError, 0,
                              "#nilr,#nifc,#supl,decodedSuplInit,ins,%d,decode failed,result,%d,dropped",
                              int(instance), int(result));
                return;
            }
            QJ_COMMON_LOG(QJNilr::emergencyLog(), kPVLogTypeDefault, 2,
                          "#nilr,#nifc,#supl,decodedSuplInit,ins,%d,index,%d", int(instance), int(index));
            // The number is taken as a SimInstance directly, without the baseband mapping. One
            // that is not valid here gets a null controller from reportTarget, and the message is
            // dropped.
            if (QJNilrController* c =
                    reportTarget(SimInstance(instance), "dispatch_decodedSuplInit(index, decodedSuplInit)"))
                c->dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex(index), init);
        });
    });
}
