/*
 * Runs the user-plane (SUPL) side of network-initiated location for one SIM instance as a
 * two-state machine, Idle and Session. A SUPL INIT arrives by telephony notification or UDP, is
 * parked under an index, goes to the GNSS daemon for decoding and returns through
 * dispatch_decodedSuplInit, which raises the event that may open a session. Entering Session hands
 * the raw bytes and the carrier's server settings to the daemon; its status reports, the timers
 * and the owner's switches then raise the events that end it. Each session sends a Start and an
 * End status through fStatusCb. State is meant to be touched on fQueue, except the LTE flag, which
 * has its own mutex.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrSupl.h"

#include "Daemon/Core/Utilities/QJCommonHex.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrSupport.h"
#include "Daemon/Positioning/GPS/NILR/QJSuplInitValidation.h"
#include "Daemon/Positioning/GPS/SUPL/QJUdpListener.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <cstdio>

namespace ge = gnss::Emergency;
namespace Tel = QJTelephonyService_Type;

namespace {
using QJNilr::emergencyLog;
using QJNilr::gnssLog;

// Lets the log macros choose the legacy priority from the line's type; faults count as errors.
constexpr bool isErrorType(PVLogType type) {
    return type == kPVLogTypeError || type == kPVLogTypeFault;
}

// Lines that name the SIM instance, mirrored to the legacy log (priority 0 for errors, 2 otherwise).
#define SUPLM_LOG_TO(log, type, format, ...)                                                                 \
    QJ_COMMON_LOG((log), (type), isErrorType(type) ? 0 : 2, "#ins%d,#nilr,#supl," format,                    \
                  int(fSimInstance) __VA_OPT__(, ) __VA_ARGS__)
#define SUPLM_LOG(type, format, ...) SUPLM_LOG_TO(emergencyLog(), type, format __VA_OPT__(, ) __VA_ARGS__)
// Structured lines: {"msg%{public}.0s":"<tag>", ...} with an empty first argument, unified log only.
#define SUPLM_JSON(type, format, ...)                                                                        \
    PVLOG_WITH_TYPE(emergencyLog(), (type), format, "" __VA_OPT__(, ) __VA_ARGS__)

// The device and the interface reached through the owner's execute wrappers; their results are not
// looked at (an absent device or interface runs nothing).
class SuplWrapperLinks final : public QJNilrSupl::Links {
public:
    // The methods below pass lambdas that capture their arguments by reference, so the wrappers
    // must run them before returning. A wrapper that deferred the call would leave those
    // references dangling.
    SuplWrapperLinks(QJGnssDaemonDevice::ExecuteWrapper device, QJTesselController::ExecuteWrapper tessel)
        : fWrappers{std::move(device), std::move(tessel)} {}

    void decodeSuplInit(QJEmergencyController::SimInstance instance, ge::Supl::SuplInitIndex index,
                        const std::vector<uint8_t>& payload) override {
        device([&](QJGnssDaemonDevice& d) { d.decodeSuplInit(uint32_t(instance), index, payload); });
    }
    void setSuplInit(const std::vector<uint8_t>& payload, const ge::Supl::ConnectionContext& connection,
                     const ge::Supl::Context& context, const std::string& uuid) override {
        device([&](QJGnssDaemonDevice& d) { d.setSuplInit(payload, connection, context, uuid); });
    }
    void setSuplLocationId(const ge::Supl::LocationId& id) override {
        device([&](QJGnssDaemonDevice& d) { d.setSuplLocationId(id); });
    }
    void abortSuplSession() override {
        device([](QJGnssDaemonDevice& d) { d.abortSuplSession(); });
    }
    void deleteGnssData(uint64_t flags) override {
        device([&](QJGnssDaemonDevice& d) { d.deleteGnssData(flags); });
    }
    // The callback is moved into the interface inside the lambda, so the wrapper may run that
    // lambda at most once; a second run would pass on an emptied callback.
    void setSingleShotRadioSignalReportingCb(uint32_t instance,
                                             QJTesselController::RadioSignalCb cb) override {
        fWrappers.onTessel(
            [&](QJTesselController& t) { t.setSingleShotRadioSignalReportingCb(instance, std::move(cb)); });
    }

private:
    void device(const std::function<void(QJGnssDaemonDevice&)>& fn) { fWrappers.onDevice(fn); }
    QJNilr::Wrappers fWrappers;
};

// The method of a SUPL position method (-1 unknown, 0 MSA, 1 MSB, 2 standalone) and its statistics
// code, for the values 0 to 16.
constexpr int32_t kMethodOfPosMethod[] = {-1, 0, 1, 0, 1, 0, 1, 0, 1, 2, 2, -1, -1, -1, -1, -1, -1};
// Indexed like kMethodOfPosMethod, and the one range check in updateSessionStatus uses that
// table's size, so both must keep the same length. Position method 3 gives method 0 and code 4; 9
// gives 2 and 3; 11 gives -1 and 8.
constexpr int32_t kStatsCodeOfPosMethod[] = {10, 1, 2, 4, 5, 1, 2, 4, 5, 3, 3, 8, 7, 9, 6, 10, 10};

// The fields a GSM and a WCDMA entry take alike from a telephony cell of the GSM family.
template <class Entry> Entry gsmFamilyEntry(const QJTelephonyService_Type::Cell& cell, bool serving) {
    // The casts keep the bit pattern, so a field that telephony reports as -1 reaches the daemon
    // as 0xFFFFFFFF.
    Entry entry;
    entry.isServingCell = serving;
    entry.mcc = uint32_t(cell.MCC);
    entry.mnc = uint32_t(cell.MNC);
    entry.lac = uint32_t(cell.LAC);
    entry.cellId = uint32_t(cell.CI);
    return entry;
}
} // namespace

std::unique_ptr<QJNilrSupl::Links> QJNilrSupl::makeLinks(QJGnssDaemonDevice::ExecuteWrapper device,
                                                         QJTesselController::ExecuteWrapper tessel) {
    return std::make_unique<SuplWrapperLinks>(std::move(device), std::move(tessel));
}

const char* QJNilrSupl::stateToString(int state) {
    switch (state) {
    case Idle:
        return "Idle";
    case Session:
        return "Session";
    default:
        return "StateUnknown";
    }
}

// The table is indexed by the event's numeric value, so its order must follow the Event enum; a
// new event needs its name at the same place. Values outside the table give "Enter".
const char* QJNilrSupl::eventToString(int event) {
    static const char* const names[] = {
        "Enter",
        "Exit",
        "EmergencyModeStart",
        "EmergencyModeEnd",
        "SuplInit",
        "Abort",
        "NewCarrier",
        "NewOperator",
        "ConnSuccess",
        "ConnClose",
        "ConnSSLFail",
        "ConnGenericFail",
        "ConnReadFail",
        "ConnGetFdFail",
        "ConnWriteFail",
        "SessionResponseTimeout",
        "EcidRequestStart",
        "EcidResponse",
        "EcidRequestTimeout",
    };
    constexpr int count = int(sizeof(names) / sizeof(names[0]));
    return event >= 0 && event < count ? names[event] : "Enter";
}

// Builds a fixed identifier from the slot number, so the same slot gives the same text each time:
// slot 1 gives 00000000-0000-4000-8000-000000000001. The result has 36 characters, which fits the
// buffer with its terminator, since a 32-bit slot needs at most 10 of the 12 padded digits.
std::string QJNilrSupl::subscriptionUuidForSlot(uint32_t slot) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012u", slot);
    return text;
}

// The owner's form: it wraps the two execute wrappers in a Links object and leaves the rest to the
// constructor below, which takes any Links.
QJNilrSupl::QJNilrSupl(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                       bool conformanceMode, QJGnssDaemonDevice::ExecuteWrapper device,
                       QJTesselController::ExecuteWrapper tessel, QJNilrTypes::StatusCb statusCb)
    : QJNilrSupl(instance, std::move(queue), conformanceMode, makeLinks(std::move(device), std::move(tessel)),
                 std::move(statusCb)) {}

// The machine is a member of this object, so it gets a pointer that must not delete its target.
// Instance 0 is named QJNilrSupl1 in the machine's logs and any other instance QJNilrSupl2.
QJNilrSupl::QJNilrSupl(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                       bool conformanceMode, std::unique_ptr<Links> links, QJNilrTypes::StatusCb statusCb)
    : fQueue(std::move(queue)), fLinks(std::move(links)), fStatusCb(std::move(statusCb)),
      fMachine(instance == 0 ? "#nilr,#supl,QJNilrSupl1" : "#nilr,#supl,QJNilrSupl2",
               QJStateMachine<QJNilrSupl>::noDelete(this)),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("QJNilrSupl", this, 0)),
      fConformanceMode(conformanceMode), fSimInstance(instance) {
    PV_ASSERT_MSG(fQueue != nullptr, "noCallbackQueue");
    PV_ASSERT_MSG(fLinks != nullptr, "links");
    // Both handlers and the callback queue are set before the machine is initialized, so that no
    // event or timeout can find a state without its handler.
    fMachine.setStateHandler(Idle, &QJNilrSupl::handler_Idle);
    fMachine.setStateHandler(Session, &QJNilrSupl::handler_Session);
    fMachine.callbackQueue = fQueue;
    fMachine.initialize(Idle);
    SUPLM_LOG(kPVLogTypeDefault, "suplInitUdp");
    fUdpListener = std::make_unique<QJUdpListener>(fSimInstance, kSuplInitUdpPort);
    // A read in flight may still call back after the listener is gone: the callback touches only the
    // queue and the liveness token before it is back on the queue.
    fUdpListener->setReadCallback([this, alive = std::weak_ptr<int>(fAlive), queue = fQueue,
                                   ins = int(fSimInstance)](std::vector<uint8_t>&& payload) {
        // Here this is passed on only as an address. It is first used in the task on the queue,
        // behind the liveness check.
        postUdpPayload(this, alive, queue, ins, std::move(payload));
    });
}

// Stops the timers and lets go of the power assertion before the members they belong to are
// destroyed, then drops the listener so that it starts no further reads for this object.
QJNilrSupl::~QJNilrSupl() {
    resetStateData();
    fUdpListener.reset();
}

void QJNilrSupl::post(std::function<void()> fn) {
    QJNilr::postWhileAlive(fQueue, fAlive, std::move(fn));
}

// ---- The owner's switches ----

void QJNilrSupl::setSuplEnable(bool enable) {
    fSuplEnable = enable;
    SUPLM_JSON(kPVLogTypeDefault,
               "{\"msg%{public}.0s\":\"#nilr,#supl,setSuplEnable\", \"fSuplEnable\":%{public}d, "
               "\"fSupportsEmergencySupl\":%{public}d}",
               int(fSuplEnable), int(fSupportsEmergencySupl));
    if (!enable)
        raise(Abort);
    else
        retryUdpListener();
}

// The flag is set before the abort, so a push handled afterwards already meets the lockout. It is
// tested on the telephony path, on the UDP path and again once a push is decoded.
void QJNilrSupl::setLockOutNILR(bool lock) {
    fLockOutNILR = lock;
    SUPLM_LOG(kPVLogTypeDefault, "setLockOutNILR,fLockOutNILR,%d", int(lock));
    if (lock)
        raise(Abort);
}

// Raises an event only when the state changes, so a repeated true or false does nothing. The
// member is updated before the event because startUdpListener, which the start event leads to,
// reads it.
void QJNilrSupl::process_EmergencyMode(bool inEmergency) {
    const bool wasInEmergency = fInCellularEmergency;
    fInCellularEmergency = inEmergency;
    SUPLM_JSON(kPVLogTypeDefault,
               "{\"msg%{public}.0s\":\"#nilr,#supl,process_EmergencyMode\", \"wasInEmergency\":%{public}d, "
               "\"fInCellularEmergency\":%{public}d}",
               int(wasInEmergency), int(fInCellularEmergency));
    if (!wasInEmergency && inEmergency)
        raise(EmergencyModeStart);
    else if (wasInEmergency && !inEmergency)
        raise(EmergencyModeEnd);
}

void QJNilrSupl::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                               QJEmergencyController::SettingsChangedReason reason) {
    SUPLM_JSON(kPVLogTypeDefault,
               "{\"msg%{public}.0s\":\"#nilr,#cb,#supl,received updated emergency settings\", "
               "\"reason\":\"%{public}s\"}",
               QJEmergencyController::toString(reason));
    // Only stored here. The values a session uses are copied out by readCarrierSettings, which
    // runs in Idle: a carrier change during a session first aborts it, and Idle's Enter then reads
    // the new settings.
    fEmergencySettings = settings;
    switch (reason) {
    case QJEmergencyController::kClientRegistration:
    case QJEmergencyController::kYVConnectionEstablished:
    case QJEmergencyController::kCarrierChanged:
        raise(NewCarrier);
        break;
    case QJEmergencyController::kOperatorChanged:
        raise(NewOperator);
        break;
    default: // the voice carrier: read at the next Idle entry or carrier event
        break;
    }
}

void QJNilrSupl::process_SessionAbort() {
    raise(Abort);
}

// Replaces the whole list. It is the fallback for a location identity when no LTE measurement with
// a serving cell is at hand.
void QJNilrSupl::updateCellData(std::vector<QJCell>&& cells) {
    SUPLM_LOG(kPVLogTypeDefault, "updateCellData");
    fCellData = std::move(cells);
}

// May be called off the queue, which is why the flag has a mutex and the retry is posted in that
// case. Leaving LTE does not stop a running listener.
void QJNilrSupl::setServingIsOnLte(bool isOnLte) {
    SUPLM_LOG(kPVLogTypeDefault, "setServingIsOnLte,isOnLte,%d", int(isOnLte));
    {
        // The lock must end before the retry: startUdpListener reads the flag through
        // isServingCellOnLte, which takes this same mutex, and std::mutex cannot be locked twice
        // by one thread.
        std::lock_guard<std::mutex> lock(fStateMutex);
        fIsServingCellOnLte = isOnLte;
    }
    // The move to LTE may come during the emergency (a handover in the call).
    if (!isOnLte)
        return;
    if (fQueue->isCurrent())
        retryUdpListener();
    else
        post([this] { retryUdpListener(); });
}

bool QJNilrSupl::isServingCellOnLte() const {
    std::lock_guard<std::mutex> lock(fStateMutex);
    return fIsServingCellOnLte;
}

// Handles two notifications and ignores the rest: a SIM status change updates the identity, and a
// SUPL INIT payload enters the same path as a UDP push.
void QJNilrSupl::onTelephonyNotification(const Tel::Notification& notification,
                                         const Tel::NotificationData& data) {
    const std::string name = notification.name();
    SUPLM_JSON(
        kPVLogTypeDefault,
        "{\"msg%{public}.0s\":\"#nilr,#supl,received YV notification\", \"notification\":\"%{public}s\"}",
        name.c_str());
    if (name == "kSimStatusChangeNotification") {
        uint32_t slot = 0;
        std::string imsi, imei;
        // On missing or unreadable data the identity known so far stays in place.
        if (!data.fInfo || !QJTelvoxUtils::copysetIDInfofromDictionary(data.fInfo, slot, imsi, imei)) {
            SUPLM_LOG_TO(gnssLog(), kPVLogTypeError, "copysetIDInfofromDictionary error");
            return;
        }
        fImsi = std::move(imsi);
        fImei = std::move(imei);
        // A slot that is not a valid subscription leaves the old identifier, or none; while it is
        // empty, startUdpListener keeps waiting.
        if (QJTelvoxUtils::isValidSubscriptionContext(slot))
            fSubscriptionUuid = subscriptionUuidForSlot(slot);
        // The SIM's identity may come after the emergency began (the answer to the registration's query
        // races the emergency state at start): the listener waited for it.
        retryUdpListener();
    } else if (name == "kSuplInitPayloadNotification") {
        if (fLockOutNILR) {
            SUPLM_LOG(kPVLogTypeError, "ignoring SUPL init due to NILR lock out");
            return;
        }
        uint32_t slot = 0;
        std::vector<uint8_t> payload;
        if (!data.fInfo || !QJTelvoxUtils::copySuplPayloadfromDictionary(data.fInfo, slot, payload)) {
            SUPLM_LOG(kPVLogTypeError, "copySuplPayloadfromDictionary returned error");
            return;
        }
        SUPLM_LOG(kPVLogTypeDefault, "#supl suplInitYV");
        process_RawSuplInit(payload);
    }
}

// The IMEI takes the IMSI's place in the same field when there is no IMSI, as in enterSession.
// With neither known, config.imsi is left untouched and an error is logged.
void QJNilrSupl::getImsi(ge::Config& config) const {
    if (!fImsi.empty()) {
        SUPLM_LOG_TO(gnssLog(), kPVLogTypeDefault, "imsi is %{private}s", fImsi.c_str());
        config.imsi = fImsi;
        return;
    }
    SUPLM_LOG_TO(gnssLog(), kPVLogTypeDefault, "imsi is empty");
    SUPLM_LOG_TO(gnssLog(), kPVLogTypeDefault, "imei,%{private}s", fImei.c_str());
    if (!fImei.empty())
        config.imsi = fImei;
    else
        SUPLM_LOG_TO(gnssLog(), kPVLogTypeError, "imeiEmpty");
}

// ---- SUPL INIT intake ----

void QJNilrSupl::handleUdpPayload(std::vector<uint8_t>&& payload) {
    postUdpPayload(this, fAlive, fQueue, int(fSimInstance), std::move(payload));
}

// Static because it may run on the listener's side while the object is going away: it works only
// from its arguments and uses supl no earlier than in the posted task.
void QJNilrSupl::postUdpPayload(QJNilrSupl* supl, std::weak_ptr<int> alive, const PVDispatchQueueRef& queue,
                                int ins, std::vector<uint8_t>&& payload) {
    // The instance number comes in as an argument here, since SUPLM_LOG would read fSimInstance
    // from an object that may be gone.
    QJ_COMMON_LOG(emergencyLog(), kPVLogTypeDefault, 2, "#ins%d,#nilr,#supl,suplInitUdp", ins);
    // Held by a shared pointer so that copying the task copies no payload; the bytes are moved out
    // once, on the queue.
    auto shared = std::make_shared<std::vector<uint8_t>>(std::move(payload));
    QJNilr::postWhileAlive(queue, std::move(alive),
                           [supl, shared] { supl->onUdpPayload(std::move(*shared)); });
}

void QJNilrSupl::onUdpPayload(std::vector<uint8_t>&& payload) {
    // The lockout stops every network-initiated session, so it holds for the UDP push as for the SMS.
    if (fLockOutNILR) {
        SUPLM_LOG(kPVLogTypeError, "ignoring UDP SUPL init due to NILR lock out");
        return;
    }
    process_RawSuplInit(payload);
}

// Parks the bytes under the next index and asks the daemon to decode them. The daemon's answer
// carries only the index and the decoded fields, so the raw bytes must wait here for the session
// that needs them. fRawSuplInits and fRawSuplInitOrder hold the same indexes, the second in order
// of arrival, and must change together.
void QJNilrSupl::process_RawSuplInit(const std::vector<uint8_t>& payload) {
    const ge::Supl::SuplInitIndex index = fNextSuplInitIndex;
    auto found = fRawSuplInits.find(index);
    // The index comes round again once its type wraps. If a push still waits under it, the new
    // bytes replace the old ones and the index moves to the newest end instead of appearing twice.
    if (found != fRawSuplInits.end()) {
        found->second = payload;
        std::erase(fRawSuplInitOrder, index);
    } else {
        fRawSuplInits.emplace(index, payload);
    }
    fRawSuplInitOrder.push_back(index);
    // A decoding that never comes back must not pin its bytes: the oldest waiting one goes.
    while (fRawSuplInitOrder.size() > kMaxPendingSuplInits) {
        const ge::Supl::SuplInitIndex oldest = fRawSuplInitOrder.front();
        fRawSuplInitOrder.pop_front();
        fRawSuplInits.erase(oldest);
        SUPLM_LOG(kPVLogTypeError, "dropping undecoded SUPL init,index,%d,pending,%zu", int(oldest),
                  fRawSuplInits.size());
    }
    SUPLM_LOG(kPVLogTypeDefault, "process_RawSuplInit");
    SUPLM_LOG(kPVLogTypeDefault, "decodeSuplInit,index,%d", int(index));
    // The push just added is at the back of the order and the loop above drops from the front, so
    // its bytes are still in the map here.
    fLinks->decodeSuplInit(fSimInstance, index, fRawSuplInits[index]);
    fNextSuplInitIndex = ge::Supl::SuplInitIndex(index + 1);
}

void QJNilrSupl::dispatch_decodedSuplInit(ge::Supl::SuplInitIndex index, const ge::Supl::Init& init) {
    SUPLM_LOG(kPVLogTypeDefault, "dispatch_decodedSuplInit");
    // The decoded fields are captured by value, because the caller's reference need not outlive
    // this call.
    post([this, index, init] {
        SUPLM_LOG(kPVLogTypeDefault, "processing decodedSuplInit");
        // Only a push still waiting for its decoding has the bytes the session gives the GNSS daemon again:
        // a decoding repeated, or one for bytes dropped at the limit, would run a session without them.
        auto found = fRawSuplInits.find(index);
        if (found == fRawSuplInits.end()) {
            SUPLM_LOG(kPVLogTypeError, "decoded SUPL init of no waiting push,index,%d,dropped", int(index));
            return;
        }
        // The entry leaves both containers before the lockout is tested, so a push that is refused
        // below leaves nothing behind.
        std::vector<uint8_t> raw = std::move(found->second);
        fRawSuplInits.erase(found);
        std::erase(fRawSuplInitOrder, index);
        if (fLockOutNILR) {
            // Decoded from a push that arrived before the lockout: no session starts now.
            SUPLM_LOG(kPVLogTypeError, "ignoring decoded SUPL init due to NILR lock out,index,%d",
                      int(index));
            return;
        }
        fDecodedSuplInit = std::make_unique<ge::Supl::Init>(init);
        fRawSuplInit = std::move(raw);
        // fRawSuplInit and fDecodedSuplInit are valid only during this call. Idle validates them
        // and Session's Enter sends the raw bytes to the daemon, so raise must finish the
        // transition before it returns; with a deferred event the session would start with empty
        // bytes.
        raise(SuplInit);
        fRawSuplInit.clear();
        fDecodedSuplInit.reset();
    });
}

// The daemon's request becomes an event, so the state decides: Session answers it with cell
// measurements, Idle drops it.
void QJNilrSupl::dispatch_requestLocationId() {
    SUPLM_LOG(kPVLogTypeDefault, "dispatch_requestLocationId");
    post([this] {
        SUPLM_LOG(kPVLogTypeDefault, "requestLocationId");
        raise(EcidRequestStart);
    });
}

// Collects the current switches into one value and leaves the decision to the validation, which
// also gets the raw bytes. The address it accepts goes to fValidatedSlpAddress through the caller
// and becomes the session's server; a rejection comes back through the callback and is reported.
bool QJNilrSupl::isSUPLInitValid(const ge::Supl::Init& init, std::string& acceptedAddress) {
    QJSuplInitSwitches switches;
    switches.fSuplEnable = fSuplEnable;
    switches.fSupportsEmergencySupl = fSupportsEmergencySupl;
    switches.fInCellularEmergency = fInCellularEmergency;
    switches.fAllowNonEmergencySupl = fAllowNonEmergencySupl;
    switches.fAllowSuplWithoutEmergencyNotification = fAllowSuplWithoutEmergencyNotification;
    switches.fAllowHslpMismatch = fAllowHslpMismatch;
    switches.fAllowHslpWildcard = fAllowHslpWildcard;
    switches.fHslpAddress = fHslpAddress;
    return QJSuplInitValidation::isSUPLInitValid(
        init, fRawSuplInit, switches, uint32_t(fSimInstance), acceptedAddress,
        [this](const QJNilrTypes::SessionStatus& rejection) { reportRejectedSession(rejection); });
}

void QJNilrSupl::reportRejectedSession(QJNilrTypes::SessionStatus status) {
    SUPLM_JSON(kPVLogTypeError,
               "{\"msg%{public}.0s\":\"#nilr,#supl,Supl Reject\", \"result\":\"%{public}s\"}",
               QJNilrTypes::resultToString(status.result));
    if (!fStatusCb)
        return;
    // The status is None, not Start or End, so the receiver can tell a refused push from a
    // session. The argument is a copy, and fSessionStatus of a running session stays untouched.
    status.status = QJNilrTypes::None;
    fStatusCb(status);
}

// ---- Session status reports of the GNSS daemon ----

void QJNilrSupl::updateSessionStatus(const ge::Supl::SessionStatus& report) {
    SUPLM_LOG_TO(gnssLog(), kPVLogTypeDefault, "suplStatusReport status=%d", int(report.status));
    const int status = int(report.status);
    // The position method is read only from the reports in this status range, so a connection
    // report cannot overwrite a method learned earlier.
    if (status >= ge::Supl::kStatusPositionRequestReceived &&
        status <= ge::Supl::kStatusMeasurementResponseMethodNotSupported) {
        const int posMethod = int(report.posMethod);
        // A method outside the tables leaves both recorded methods as they were.
        if (posMethod >= 0 && posMethod < int(std::size(kMethodOfPosMethod))) {
            fSessionStatus.method = gnss::Emergency::Cplane::MethodType(kMethodOfPosMethod[posMethod]);
            fSessionStatus.reportMethod = Emergency::PositionMethod(kStatsCodeOfPosMethod[posMethod]);
        }
        SUPLM_LOG_TO(gnssLog(), kPVLogTypeDefault,
                     "#supl, statusReport,posMethod,%d,fSessionStatus,posMethod,%d,method,%d", posMethod,
                     int(fSessionStatus.reportMethod), int(fSessionStatus.method));
    }
    fSessionStatus.sessionId = report.sessionId;
    switch (report.status) {
    case ge::Supl::kStatusConnSuccess:
        raise(ConnSuccess);
        break;
    case ge::Supl::kStatusConnSocketErr:
    case ge::Supl::kStatusConnInputErr:
        // The result is stored before the event, because leaving the session sends fSessionStatus
        // at once and Idle's Enter then clears it.
        fSessionStatus.result = QJNilrTypes::ConnGenericFail;
        raise(ConnGenericFail);
        break;
    case ge::Supl::kStatusConnSslFailed:
        fSessionStatus.result = QJNilrTypes::ConnSSLFail;
        raise(ConnSSLFail);
        break;
    case ge::Supl::kStatusConnClose:
        raise(ConnClose);
        break;
    // The position and result are only kept here. If the session later ends by ConnClose they go
    // out as Success, but an end through toIdle replaces the result with its own.
    case ge::Supl::kStatusPositionResponseSuccess:
        fSessionStatus.lat = report.lat;
        fSessionStatus.lon = report.lon;
        fSessionStatus.alt = report.alt;
        fSessionStatus.uncSmj = report.uncSemiMajor;
        fSessionStatus.uncSmn = report.uncSemiMinor;
        fSessionStatus.uncAlt = report.uncAlt;
        fSessionStatus.refTimeProvided = report.referenceTimeProvided;
        fSessionStatus.refLocProvided = report.referenceLocationProvided;
        fSessionStatus.ephProvided = report.ephProvided;
        fSessionStatus.reqAcc = report.horizontalAccuracyRequested;
        fSessionStatus.result = QJNilrTypes::Success;
        break;
    default:
        break;
    }
}

// ---- Carrier settings, listener, state data ----

void QJNilrSupl::readCarrierSettings() {
    SUPLM_LOG(kPVLogTypeDefault, "readCarrierSettings");
    const bool prevSuplState = fSupportsEmergencySupl;
    fSupportsEmergencySupl = fEmergencySettings.suplSupported;
    fVesperEnabled = fEmergencySettings.enableCpiDuringEmergencyMode;
    fEarlyReturnEnabled = fEmergencySettings.enableEarlyReturnDuringEmergencyMode;
    fEnableMsa = fEmergencySettings.emergency.userPlane.enableMSAssisted != 0;
    fSuplSettings = fEmergencySettings.supl;
    fHslpAddress = fSuplSettings->hslpAddress;
    fHslpPort = fSuplSettings->port;
    fAllowHslpMismatch = fSuplSettings->allowHslpMismatch();
    fAllowHslpWildcard = fSuplSettings->allowHslpWildCard();
    fAllowNonEmergencySupl = fSuplSettings->allowNonEmergencySupl();
    fAllowSuplWithoutEmergencyNotification = fSuplSettings->allowSuplWithoutEmergencyNotification();
    if (!QJCommonHexStringToBytes(fSuplSettings->hslpCARootCert, fCertificate))
        SUPLM_LOG(kPVLogTypeError, "certificate is not hexadecimal,length,%zu,sent empty",
                  fSuplSettings->hslpCARootCert.size());
    SUPLM_JSON(
        kPVLogTypeDefault,
        "{\"msg%{public}.0s\":\"#nilr,#supl,carrier settings update\", \"prevSuplState\":%{public}d, "
        "\"fSupportsEmergencySupl\":%{public}d, \"fHslpAddress\":\"%{public}s\", \"fHslpPort\":%{public}d, "
        "\"fAllowNonEmergencySupl\":%{public}d, \"fAllowSuplWithoutEmergencyNotification\":%{public}d}",
        int(prevSuplState), int(fSupportsEmergencySupl), fHslpAddress.c_str(), int(fHslpPort),
        int(fAllowNonEmergencySupl), int(fAllowSuplWithoutEmergencyNotification));
    // The carrier's SUPL support may be read after the emergency began (its settings come late).
    retryUdpListener();
}

// Needs all of its conditions at once: SUPL enabled, carrier support, an emergency, a serving cell
// on LTE and no listener running yet. If one is missing it does nothing, and the setters for the
// others call again when theirs arrives.
void QJNilrSupl::startUdpListener() {
    const bool lte = isServingCellOnLte();
    SUPLM_LOG(kPVLogTypeDefault,
              "startUdpListener,isSuplAllowed,%d,fInCellularEmergency,%d,fIsServingCellOnLte,%d,"
              "fUdpListenerIsRunning,%d",
              int(fSuplEnable && fSupportsEmergencySupl), int(fInCellularEmergency), int(lte),
              int(fUdpListenerIsRunning));
    if (fSuplEnable && fSupportsEmergencySupl && fInCellularEmergency && lte && !fUdpListenerIsRunning) {
        // Without the subscription the listener would follow the emergency path of no account, for good
        // (it starts once): it starts when the SIM's identity comes.
        if (fSubscriptionUuid.empty()) {
            SUPLM_LOG(kPVLogTypeDefault, "startUdpListener,waiting for the subscription");
            return;
        }
        fUdpListener->start(fConformanceMode, fSubscriptionUuid);
        fUdpListenerIsRunning = true;
    }
}

// Each condition of the start may come after the emergency began; the network may still push over UDP for
// the rest of the call, so the start is tried again with it (at most once still: the listener then follows
// the emergency network itself).
void QJNilrSupl::retryUdpListener() {
    if (fInCellularEmergency && !fUdpListenerIsRunning)
        startUdpListener();
}

// Brings the object back to no session, on entering Idle and at destruction. The ECID timer is
// cancelled here because exitSession stops only the session timer; one left running would fire in
// Idle. After a normal exit the assertion is already released, hence the check.
void QJNilrSupl::resetStateData() {
    SUPLM_LOG(kPVLogTypeDefault, "resetStateData");
    fMachine.cancelTimeoutEvent(SessionResponseTimeout);
    fMachine.cancelTimeoutEvent(EcidRequestTimeout);
    if (fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    fSessionStatus = {};
}

// ---- Session ----

void QJNilrSupl::enterSession() {
    fSessionTimeout = kSessionTimeout;
    // Read once, so that the reported protocol and the connection context agree even if the flag
    // changes meanwhile.
    const bool lte = isServingCellOnLte();
    // Daemon reports are written into this status even in Idle, so a late one must not leak into
    // the new session.
    fSessionStatus = {};
    fSessionStatus.status = QJNilrTypes::Start;
    fSessionStatus.protocol = lte ? gnss::Emergency::Cplane::PosProtocolValues::kLpp
                                  : gnss::Emergency::Cplane::PosProtocolValues::kRrlp;
    fSessionStatus.sessionType = 1;
    fSessionStatus.timeoutUsed = fSessionTimeout;
    fSessionStatus.start = PVAbsoluteTimeGetCurrent();
    if (fStatusCb)
        fStatusCb(fSessionStatus);

    ge::Supl::ConnectionContext connection;
    connection.certificate = fCertificate;
    connection.servingCellIsLte = lte;
    ge::Supl::Context context;
    context.port = fHslpPort;
    // The address accepted by the validation wins; the carrier's own is used when validation left
    // none.
    context.server = fValidatedSlpAddress.empty() ? fHslpAddress : fValidatedSlpAddress;
    context.enableMsa = fEnableMsa;
    // Same fallback as getImsi: the IMEI identifies the device when no IMSI is known. If both are
    // empty the field is empty.
    context.imsi = fImsi.empty() ? fImei : fImsi;
    context.config[ge::Supl::Context::kConfigVesperEnabled] = fVesperEnabled;
    context.config[ge::Supl::Context::kConfigEarlyReturnEnabled] = fEarlyReturnEnabled;
    SUPLM_LOG(kPVLogTypeDefault,
              "earlyReturn,%d,Vesper,%d,suplPort,%d,suplServer,%s,enableMSA,%d,uuid,%{private}s",
              int(fEarlyReturnEnabled), int(fVesperEnabled), int(context.port), context.server.c_str(),
              int(fEnableMsa), fSubscriptionUuid.c_str());
    SUPLM_LOG(kPVLogTypeDefault, "sendSuplInitToDD,lte,%d,certLen,%zu,rawSuplInitLen,%zu", int(lte),
              fCertificate.size(), fRawSuplInit.size());
    fLinks->setSuplInit(fRawSuplInit, connection, context, fSubscriptionUuid);

    // Keeps the device awake while the session waits for the network; exitSession relies on it
    // being held. The reason text comes out as "SessionEnter".
    if (!fPowerAssertion->isHeld()) {
        const std::string reason = std::string(stateToString(Session)) + eventToString(Enter);
        fPowerAssertion->takePowerAssertion(reason.c_str());
    }
    // The upper limit of the session: if nothing ends it sooner, this event aborts it with the
    // result Timeout.
    fMachine.setTimeoutEvent(SessionResponseTimeout, fSessionTimeout);
    if (fConformanceMode)
        fLinks->deleteGnssData(1);
}

// Runs for every way out of Session, so the power assertion, the timer and the End status are
// dealt with in one place. The result must be set before the state changes, as toIdle does.
void QJNilrSupl::exitSession() {
    PV_ASSERT_MSG(fPowerAssertion->isHeld(), "power assertion not taken");
    fPowerAssertion->releasePowerAssertion();
    fMachine.cancelTimeoutEvent(SessionResponseTimeout);
    fSessionStatus.status = QJNilrTypes::End;
    fSessionStatus.end = PVAbsoluteTimeGetCurrent();
    // A session that ends without a result did not get a fix.
    if (fSessionStatus.result == QJNilrTypes::ResultNone)
        fSessionStatus.result = QJNilrTypes::NotEnoughSatellites;
    if (fStatusCb)
        fStatusCb(fSessionStatus);
    // Cleared after each session, so the next one cannot connect to an address that was accepted
    // for an earlier push.
    fValidatedSlpAddress.clear();
}

// Sets the result and returns the next state in one step, so that the exit action finds the result
// in place. It replaces whatever was recorded before.
int QJNilrSupl::toIdle(QJNilrTypes::Result result) {
    fSessionStatus.result = result;
    return Idle;
}

// For endings where the daemon may still be running the session: it is told to stop before the
// machine leaves. Connection failures reported by the daemon use toIdle alone.
int QJNilrSupl::abortTo(QJNilrTypes::Result result) {
    fLinks->abortSuplSession();
    return toIdle(result);
}

// ---- Location identity ----

void QJNilrSupl::handleLocationIdRequest() {
    if (isServingCellOnLte()) {
        // The timer is set before the request, so that even an immediate answer finds it running
        // and cancels it.
        fMachine.setTimeoutEvent(EcidRequestTimeout, kEcidRequestTimeout);
        issueEcidRequest();
        return;
    }
    SUPLM_LOG(kPVLogTypeDefault, "not on LTE, ecid not needed");
    reportCellMeasurements();
}

void QJNilrSupl::issueEcidRequest() {
    SUPLM_LOG(kPVLogTypeDefault, "issueEcidRequest");
    std::weak_ptr<int> alive = fAlive;
    // The interface calls back on its queue, the machine's own (the owner builds both on it).
    fLinks->setSingleShotRadioSignalReportingCb(
        fSimInstance == 0 ? 0u : 1u, [this, alive](bool ok, const std::vector<ge::Supl::LteCellInfo>& cells) {
            // The interface may answer after this object is gone, so the token is tested before
            // any member is used. The answer comes on the object's own queue.
            if (!alive.lock())
                return;
            SUPLM_LOG(kPVLogTypeDefault, "ecidCallback,%d,lteCellListSize,%zu", int(ok), cells.size());
            if (!ok)
                SUPLM_LOG(kPVLogTypeError, "serving_rat_lte,false");
            // A failed answer is stored and raised too. With an empty list the report falls back
            // on fCellData, so the daemon need not wait for the timeout.
            fLteCellList = cells;
            raise(EcidResponse);
        });
}

void QJNilrSupl::reportCellMeasurements() {
    SUPLM_LOG(kPVLogTypeDefault, "reportCellMeasurements");
    sendCellMeasurements(fLteCellList, fCellData);
    // Measurements are used for one report only; the next request must not send cells of an
    // earlier place.
    fLteCellList.clear();
}

// Sends either one identity holding all LTE cells or one identity per telephony cell. Three LTE
// cells with one serving make a single call; if none of them is serving the list is ignored, and
// two valid GSM cells in the other list make two calls. With nothing usable in either list,
// nothing is sent.
void QJNilrSupl::sendCellMeasurements(const std::vector<ge::Supl::LteCellInfo>& lteCells,
                                      const std::vector<QJCell>& cells) {
    SUPLM_LOG(kPVLogTypeDefault, "sendCellMeasurements");
    bool hasServing = false;
    for (const auto& cell : lteCells)
        hasServing = hasServing || cell.isServingCell;
    if (!lteCells.empty() && !hasServing)
        SUPLM_LOG(kPVLogTypeError, "lteCellList has no serving cell");
    SUPLM_LOG(kPVLogTypeDefault, "usingEcidMeasurements,%d", int(hasServing));
    if (hasServing) {
        ge::Supl::LocationId id;
        id.cellType = ge::Supl::kCellTypeLte;
        id.lteCells = lteCells;
        fLinks->setSuplLocationId(id);
        return;
    }
    for (const QJCell& cell : cells) {
        if (!cell.isValid())
            continue;
        ge::Supl::LocationId id;
        const bool serving = cell.getCellType() == Tel::kCellMonitorTypeServing;
        // Each supported case fills a fresh id with one cell, and the shared call after the switch
        // sends it.
        switch (cell.getRat()) {
        case Tel::kRatGSM:
        case Tel::kRatGSMCompact: {
            const auto& gsm = cell.gsmCell();
            const auto entry = gsmFamilyEntry<ge::Supl::GsmCellInfo>(gsm, serving);
            id.cellType = ge::Supl::kCellTypeGsm;
            id.gsmCells.push_back(entry);
            SUPLM_JSON(
                kPVLogTypeDefault,
                "{\"msg%{public}.0s\":\"#nilr,#supl,locationId\", \"cellType\":\"gsm\", \"mcc\":%{public}d, "
                "\"mnc\":%{public}d, \"ci\":%{private}d, \"lac\":%{private}d}",
                gsm.MCC, gsm.MNC, gsm.CI, gsm.LAC);
            break;
        }
        case Tel::kRatUTRAN:
        case Tel::kRatUMTS: {
            // Telephony delivers UMTS cells in the same record as GSM ones, with the scrambling
            // code as an extra field.
            const auto& umts = cell.gsmCell();
            auto entry = gsmFamilyEntry<ge::Supl::WcdmaCellInfo>(umts, serving);
            entry.psc = uint32_t(umts.PSC);
            // The telephony cell gives neither a duplex mode nor a channel number here, so the
            // mode is marked unknown and the channel gets the largest 32-bit value.
            entry.freqMode = ge::Supl::kFreqModeUnknown;
            entry.dlUarfcn = uint32_t(-1);
            id.cellType = ge::Supl::kCellTypeWcdma;
            id.wcdmaCells.push_back(entry);
            SUPLM_JSON(kPVLogTypeDefault,
                       "{\"msg%{public}.0s\":\"#nilr,#supl,locationId\", \"cellType\":\"wcdma\", "
                       "\"mcc\":%{public}d, \"mnc\":%{public}d, \"ci\":%{private}d, \"lac\":%{private}d}",
                       umts.MCC, umts.MNC, umts.CI, umts.LAC);
            break;
        }
        case Tel::kRatLTE: {
            const auto& lte = cell.lteCell();
            ge::Supl::LteCellInfo entry; // the rest stays "not known"; never marked serving here
            entry.mcc = uint32_t(lte.MCC);
            entry.mnc = uint32_t(lte.MNC);
            entry.tac = uint32_t(lte.TAC);
            entry.cellId = uint32_t(lte.CI);
            entry.pci = uint32_t(lte.PID);
            id.cellType = ge::Supl::kCellTypeLte;
            id.lteCells.push_back(entry);
            SUPLM_JSON(
                kPVLogTypeDefault,
                "{\"msg%{public}.0s\":\"#nilr,#supl,locationId\", \"cellType\":\"lte\", \"mcc\":%{public}d, "
                "\"mnc\":%{public}d, \"ci\":%{private}d, \"physCellId\":%{private}d, \"tac\":%{private}d}",
                lte.MCC, lte.MNC, lte.CI, lte.PID, lte.TAC);
            break;
        }
        default:
            SUPLM_JSON(
                kPVLogTypeDefault,
                "{\"msg%{public}.0s\":\"#nilr,#supl,locationId RAT not supported\", \"rat\":%{public}d}",
                int(cell.getRat()));
            // Continues the loop over the cells, which skips the send below; a break would send an
            // empty identity.
            continue;
        }
        fLinks->setSuplLocationId(id);
    }
}

// ---- State handlers ----

int QJNilrSupl::handler_Idle(int event) {
    switch (event) {
    case Enter:
        // The old session's data goes first, then the settings are read, which also picks up any
        // that arrived while the session ran.
        resetStateData();
        readCarrierSettings();
        return Idle;
    case Exit:
        return Idle;
    case EmergencyModeStart:
        SUPLM_LOG(kPVLogTypeDefault, "EmergencyModeStart");
        startUdpListener();
        return Idle;
    case EmergencyModeEnd:
        SUPLM_LOG(kPVLogTypeDefault, "EmergencyModeEnd");
        return Idle;
    case SuplInit: {
        PV_ASSERT_MSG(fDecodedSuplInit != nullptr, "fDecodedSuplInit");
        SUPLM_LOG(kPVLogTypeDefault, "isSUPLInitValid?");
        // A refused push stays in Idle; the validation has already been given the way to report
        // why.
        if (!isSUPLInitValid(*fDecodedSuplInit, fValidatedSlpAddress))
            return Idle;
        SUPLM_LOG(kPVLogTypeDefault, "SUPLInit is valid");
        fSessionTimeout = kSessionTimeout;
        return Session;
    }
    case Abort:
        return Idle;
    // With no session to disturb, the new settings are taken over at once.
    case NewCarrier:
    case NewOperator:
        readCarrierSettings();
        return Idle;
    case ConnSuccess:
    case ConnSSLFail:
    case ConnGenericFail:
    case ConnReadFail:
    case ConnGetFdFail:
    case ConnWriteFail:
        // A connection event with no session is unexpected and logged as a fault. A close is not:
        // after an abort the machine is in Idle before the daemon reports that the connection
        // ended.
        SUPLM_JSON(
            kPVLogTypeFault,
            "{\"msg%{public}.0s\":\"#nilr,#supl,connEvent without session\", \"event\":\"%{public}s\"}",
            eventToString(event));
        return Idle;
    case ConnClose:
        SUPLM_JSON(
            kPVLogTypeDefault,
            "{\"msg%{public}.0s\":\"#Warning,#nilr,#supl,event without session, possibly due to session "
            "abort\", \"event\":\"%{public}s\"}",
            eventToString(event));
        return Idle;
    case SessionResponseTimeout:
        SUPLM_LOG(kPVLogTypeError, "timeout without session");
        return Idle;
    case EcidRequestStart:
        SUPLM_LOG(kPVLogTypeError, "ecid request without session, dropping..");
        return Idle;
    case EcidResponse:
        // The list stays for the next report of a later session.
        SUPLM_LOG(kPVLogTypeDefault, "ecid response without session, dropping..");
        return Idle;
    case EcidRequestTimeout:
        SUPLM_LOG(kPVLogTypeError, "ecid request timeout without session");
        return Idle;
    default:
        return Idle;
    }
}

// Every return of Idle leads through exitSession, which sends the End status with the result
// chosen here.
int QJNilrSupl::handler_Session(int event) {
    switch (event) {
    case Enter:
        enterSession();
        return Session;
    case Exit:
        exitSession();
        return Session;
    case EmergencyModeStart:
        return Session;
    case EmergencyModeEnd:
        SUPLM_LOG(kPVLogTypeDefault, "Emergency call end");
        // Where the carrier allows SUPL outside emergencies, the session may outlive the call;
        // otherwise it is aborted with its own result.
        if (fAllowNonEmergencySupl)
            return Session;
        return abortTo(QJNilrTypes::EmergencyCallEnd);
    // One session at a time: the new push is reported as AlreadyInSession through a separate
    // status, and the running session goes on unchanged.
    case SuplInit: {
        SUPLM_LOG(kPVLogTypeError, "received SUPL init while in session. Dropping");
        QJNilrTypes::SessionStatus rejection;
        rejection.sessionType = 1;
        rejection.result = QJNilrTypes::AlreadyInSession;
        reportRejectedSession(rejection);
        return Session;
    }
    case Abort:
        SUPLM_LOG(kPVLogTypeDefault, "asked to abort");
        return abortTo(QJNilrTypes::Aborted);
    case NewCarrier:
    case NewOperator:
        SUPLM_JSON(kPVLogTypeDefault,
                   "{\"msg%{public}.0s\":\"#nilr,#supl,carrier/op change. Abort\", \"event\":\"%{public}s\"}",
                   eventToString(event));
        // Aborted because the session runs on the old carrier's server and certificate. The new
        // settings are read when Idle is entered.
        return abortTo(event == NewCarrier ? QJNilrTypes::CarrierUpdate : QJNilrTypes::OperatorUpdate);
    case ConnSuccess:
        SUPLM_LOG(kPVLogTypeDefault, "connection to SLP established");
        return Session;
    case ConnClose:
        // The result stays as it is: none yet means no fix (the exit action says so).
        return Idle;
    // The daemon has reported that the connection failed, so these cases only record the reason
    // and leave, without an abort.
    case ConnSSLFail:
        return toIdle(QJNilrTypes::ConnSSLFail);
    case ConnGenericFail:
        return toIdle(QJNilrTypes::ConnGenericFail);
    case ConnReadFail:
        return toIdle(QJNilrTypes::ConnReadFail);
    case ConnGetFdFail:
        return toIdle(QJNilrTypes::ConnGetFdFail);
    case ConnWriteFail:
        return toIdle(QJNilrTypes::ConnWriteFail);
    case SessionResponseTimeout:
        SUPLM_LOG(kPVLogTypeError, "#Warning session timeout");
        return abortTo(QJNilrTypes::Timeout);
    case EcidRequestStart:
        handleLocationIdRequest();
        return Session;
    case EcidResponse:
        // The answer came first, so the timer must not fire later and send a second report.
        fMachine.cancelTimeoutEvent(EcidRequestTimeout);
        reportCellMeasurements();
        return Session;
    case EcidRequestTimeout:
        SUPLM_LOG(kPVLogTypeError, "#Warning Ecid request timeout");
        // No answer in time: the daemon gets what is at hand, normally the telephony cells. The
        // session itself goes on, and an answer that comes later is still reported.
        reportCellMeasurements();
        return Session;
    default:
        return Session;
    }
}
