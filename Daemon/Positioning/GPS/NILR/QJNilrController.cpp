/*
 * Decides for one SIM whether a control-plane or a SUPL session may run, using a state machine
 * with the states Idle, Ready, Cplane and Supl. Input that can change the state is raised as an
 * event; the rest is converted where needed and passed straight to the control-plane session, the
 * SUPL session or the reports. An event's data is reached through pointer members that are set
 * only while that event is handled. The sessions answer through status callbacks, which raise
 * further events or feed the reports. Moving directly between Cplane and Supl is a handover,
 * marked by fSessionHandover, so that the active status does not drop in between.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrController.h"

#include "Daemon/Positioning/GPS/NILR/QJNilrLog.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"
#include "Daemon/Positioning/GPS/Utilities/QJGpsApnUtilities.h"
#include "Daemon/Positioning/Utilities/QJCell.h"
#include "Daemon/Shared/TelephonyService/QJTelephonyServiceTypes.h"
#include "Daemon/Shared/TelephonyService/QJTelvoxUtils.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"

#include <cstdlib>

namespace Cp = gnss::Emergency::Cplane;

namespace {
// __VA_OPT__ leaves out the comma when there are no further arguments, so a plain message works as
// well as a formatted one.
#define NICT_DEFAULT(format, ...) NICT_LOG(kPVLogTypeDefault, format __VA_OPT__(, ) __VA_ARGS__)
#define NICT_ERROR(format, ...) NICT_LOG(kPVLogTypeFault, format __VA_OPT__(, ) __VA_ARGS__)

constexpr const char* kSource = "Daemon/Positioning/GPS/NILR/QJNilrController";

// Gives each SIM's state machine its own name, so that two controllers can be told apart.
const char* machineName(QJEmergencyController::SimInstance instance) {
    switch (instance) {
    case QJEmergencyController::kEmgSim1:
        return "QJNilrController1";
    case QJEmergencyController::kEmgSim2:
        return "QJNilrController2";
    default:
        return "Unknown";
    }
}

// A broken invariant of our own: the structured fault, the legacy log flushed, the process ends.
[[noreturn]] void fatalAssertion(const char* condition, const char* function) {
    // The %.0s in the key prints nothing whatever it is given, so the key reads msg in the output.
    NICT_ERROR("{\"msg%{public}.0s\":\"#nilr,#nict,Assertion failed\", \"condition\":\"%{public}s\"}", "",
               condition);
    // Flushed before the abort, which ends the process without giving buffered log lines another
    // chance to be written.
    QJCommonLogFlush();
    NICT_ERROR("%s:%d: assertion failure in %s", kSource, 0, function);
    std::abort();
}

// The baseband's records as the control-plane session takes them: widened, every array element copied
// (the session itself refuses satellite counts outside 1 to 16).
Cp::PositionRequest toRequest(const Cp::PositionRequestFromModem& m) {
    // Copied field by field, so a field added to both records has to be added here too; otherwise
    // it silently keeps its default value. The same goes for the other converters below.
    Cp::PositionRequest r;
    r.interval = m.interval;
    r.method = m.method;
    r.responseTime = m.responseTime;
    r.horizontalAccuracy = m.horizontalAccuracy;
    r.velocityRequested = m.velocityRequested;
    r.horizontalConfidence = m.horizontalConfidence;
    r.verticalAccuracy = m.verticalAccuracy;
    r.verticalConfidence = m.verticalConfidence;
    r.verticalRequested = m.verticalRequested;
    r.assistanceAvailability = m.assistanceAvailability;
    r.requestedGnss = m.requestedGnss;
    r.locCoordinateTypeAllowed = m.locCoordinateTypeAllowed;
    r.velocityTypes = m.velocityTypes;
    r.reportAmount = m.reportAmount;
    r.posProtocol = m.posProtocol;
    r.sessionId = m.sessionId;
    return r;
}

Cp::GpsNavigationModel toModel(const Cp::GpsNavigationModelFromModem& m) {
    Cp::GpsNavigationModel r;
    r.nrOfSats = m.nrOfSats;
    // Runs over the whole destination array and does not look at nrOfSats, so the modem record's
    // array must have at least as many elements. Slots beyond the count are copied as they are,
    // and readers have to go by nrOfSats.
    for (size_t i = 0; i < r.ephemeris.size(); ++i) {
        const Cp::GpsEphemerisFromModem& f = m.ephemeris[i];
        Cp::GpsEphemeris& t = r.ephemeris[i];
        t.af0 = f.af0, t.m0 = f.m0, t.e = f.e, t.aPowerHalf = f.aPowerHalf;
        t.omegaA0 = f.omegaA0, t.i0 = f.i0, t.w = f.w, t.omegaDot = f.omegaDot;
        t.iodc = f.iodc, t.toc = f.toc;
        t.af1 = f.af1, t.crs = f.crs, t.deltaN = f.deltaN, t.cuc = f.cuc, t.cus = f.cus;
        t.toe = f.toe;
        t.cic = f.cic, t.cis = f.cis, t.crc = f.crc, t.idot = f.idot;
        t.satId = f.satId, t.ura = f.ura, t.svHealth = f.svHealth;
        t.af2 = f.af2;
        t.satStatus = f.satStatus, t.codeOnL2 = f.codeOnL2, t.l2PFlag = f.l2PFlag;
        t.tgd = f.tgd;
        t.fitFlag = f.fitFlag, t.aodo = f.aodo;
        t.reserved1 = f.reserved1, t.reserved2 = f.reserved2, t.reserved3 = f.reserved3,
        t.reserved4 = f.reserved4;
    }
    // The nested sessionInfo is flattened into three fields of the record. They tie the assistance
    // to its session, and the other assistance converters do the same.
    r.sessionProtocol = m.sessionInfo.sessionProtocol;
    r.posProtocol = m.sessionInfo.posProtocol;
    r.sessionId = m.sessionInfo.sessionId;
    return r;
}

Cp::GpsAcqAssistance toAcquisition(const Cp::GpsAcqAssistanceFromModem& m) {
    Cp::GpsAcqAssistance r;
    r.gpsTow = m.gpsTow;
    r.nrOfSats = m.nrOfSats;
    // The nested cell time assistance is flattened too: its type and its data become two fields
    // that belong together.
    r.cellTimeAssistanceType = m.cellTimeAssistance.cellTimeAssistanceType;
    r.cellTimeData = m.cellTimeAssistance.cellTimeData;
    for (size_t i = 0; i < r.acquisition.size(); ++i) {
        const Cp::GpsAcqElementFromModem& f = m.acquisition[i];
        Cp::GpsAcqElement& t = r.acquisition[i];
        t.codePhase = f.codePhase;
        // Casting to a signed 32-bit value first keeps the sign, and the unsigned cast then only
        // changes how it is held. -5 becomes 4294967291, which a reader converts back to -5.
        t.doppler0 = uint32_t(int32_t(f.doppler0)); // the daemon's field carries the signed value
        t.doppler1 = f.doppler1, t.dopplerUncer = f.dopplerUncer, t.intCodePhase = f.intCodePhase;
        t.gpsBitNumber = f.gpsBitNumber, t.codePhaseSearchWindow = f.codePhaseSearchWindow;
        t.azimuth = f.azimuth, t.elevation = f.elevation, t.satId = f.satId;
        t.azimuthLsb = f.azimuthLsb, t.elevationLsb = f.elevationLsb;
        t.dopplerUncerExt = f.dopplerUncerExt;
    }
    r.confidence = m.confidence;
    r.sessionProtocol = m.sessionInfo.sessionProtocol;
    r.posProtocol = m.sessionInfo.posProtocol;
    r.sessionId = m.sessionInfo.sessionId;
    return r;
}

Cp::ReferenceLocation toLocation(const Cp::ReferenceLocationFromModem& m) {
    Cp::ReferenceLocation r;
    r.shapeType = m.shapeType, r.hemisphere = m.hemisphere, r.altitude = m.altitude;
    r.latitude = m.latitude, r.longitude = m.longitude;
    r.directionOfAlt = m.directionOfAlt, r.semiMajorUncert = m.semiMajorUncert;
    r.semiMinorUncert = m.semiMinorUncert, r.majorAxis = m.majorAxis, r.altUncert = m.altUncert;
    r.confidence = m.confidence;
    r.sessionProtocol = m.sessionInfo.sessionProtocol;
    r.posProtocol = m.sessionInfo.posProtocol;
    r.sessionId = m.sessionInfo.sessionId;
    return r;
}

Cp::GpsReferenceTime toTime(const Cp::GpsReferenceTimeFromModem& m) {
    Cp::GpsReferenceTime r;
    r.gpsTow = m.gpsTow, r.gpsWeek = m.gpsWeek, r.gpsTimeUncertainty = m.gpsTimeUncertainty;
    r.nrOfSats = m.nrOfSats;
    for (size_t i = 0; i < r.towAssist.size(); ++i) {
        const Cp::TowAssistFromModem& f = m.towAssist[i];
        // Filled by position, so this list must follow the order in which the destination type
        // declares its fields. Reordering them there would mix up satellite number and flags.
        r.towAssist[i] = {f.tlmMsg, f.satId, f.antiSpoof, f.alert, f.tlmReserved};
    }
    r.gpsWeekCycleNumber = m.gpsWeekCycleNumber;
    r.sessionProtocol = m.sessionInfo.sessionProtocol;
    r.posProtocol = m.sessionInfo.posProtocol;
    r.sessionId = m.sessionInfo.sessionId;
    return r;
}

Cp::CellFTAssistance toFineTime(const Cp::CellFTAssistanceFromModem& m) {
    Cp::CellFTAssistance r;
    r.result = m.result;
    r.networkType = m.networkType;
    // The eutran and cdma parts are both copied whatever networkType says. It travels with them,
    // so the receiver can tell which part applies.
    r.cellTime.physicalCellId = m.cellTime.eutranTime.physicalCellId;
    r.cellTime.earfcn = m.cellTime.eutranTime.earfcn;
    r.cellTime.sfnk = m.cellTime.eutranTime.sfnk;
    r.cellTime.cdmaTowInt = m.cellTime.cdmaTime.cdmaTow.intPart;
    r.cellTime.cdmaTowFrac = m.cellTime.cdmaTime.cdmaTow.fracPart;
    r.cellTime.weekNum = m.cellTime.cdmaTime.weekNum;
    r.cellTime.absoluteRmsAcc = m.cellTime.cdmaTime.absoluteRmsAcc;
    return r;
}

// Used only for the log line about discarded messages, so an unknown number gets a name of its own
// instead of being treated as an error.
const char* discardedTypeName(int32_t type) {
    switch (type) {
    case 0:
        return "DiscardedPosMsgTypeCapabilityReq";
    case 1:
        return "DiscardedPosMsgTypeProvideAssistanceData";
    case 2:
        return "DiscardedPosMsgTypeRequestLocationInfo";
    case 3:
        return "DiscardedPosMsgTypeError";
    case 4:
        return "DiscardedPosMsgTypeAbort";
    case 5:
        return "DiscardedPosMsgTypeTestReset";
    case 6:
        return "DiscardedPosMsgTypeTestUpdateLocation";
    default:
        return "DiscardedposMsgTypeUnknown";
    }
}

// Points slot at value for the length of one synchronous event, restoring what a nesting event found.
template <class T> class Scoped {
public:
    // fOld is initialised from the slot before the body overwrites it. If an event raised inside
    // another sets the same slot, the inner object puts back the outer pointer, and the outer one
    // finally restores null.
    Scoped(const T*& slot, const T* value) : fSlot(slot), fOld(slot) { fSlot = value; }
    ~Scoped() { fSlot = fOld; }
    // A copy would restore the slot a second time, possibly after someone else had set it.
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;

private:
    // A reference to the controller's own pointer member, so writing here is what makes the value
    // visible to the state handlers.
    const T*& fSlot;
    const T* fOld;
};
} // namespace

// Takes an int instead of the enumeration so that a value outside the four states still yields a
// printable name.
const char* QJNilrController::stateToString(int state) {
    switch (state) {
    case Idle:
        return "Idle";
    case Ready:
        return "Ready";
    case Cplane:
        return "Cplane";
    case Supl:
        return "Supl";
    default:
        return "StateUnknown";
    }
}

// The table is indexed by the event's number, so its order has to match the event enumeration: 0
// gives Enter and 2 gives EmergencyModeStart. A new event needs its name at the same position.
const char* QJNilrController::eventToString(int event) {
    static const char* const names[] = {"Enter",
                                        "Exit",
                                        "EmergencyModeStart",
                                        "EmergencyModeEnd",
                                        "BasebandCplaneStartInd",
                                        "BasebandCplaneEndInd",
                                        "CplaneRequest",
                                        "CplaneSessionStatus",
                                        "SuplStart",
                                        "SuplEnd",
                                        "NilrSessionTimeout",
                                        "NetworkAssistanceReceived"};
    // Checked on both sides because the event arrives as a signed int; a negative number would
    // otherwise read before the table.
    if (event < 0 || event >= int(sizeof(names) / sizeof(names[0])))
        return "EventUnknown";
    return names[event];
}

// The session-stats callback given to fReports tests fCplane for null because the reports object
// is built before the sessions exist; until then it answers with an empty status.
QJNilrController::QJNilrController(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                                   bool conformance, ExecuteOnDevice executeOnDevice,
                                   const MakeSessions& makeSessions, SetNilrActiveStatus setNilrActiveStatus,
                                   ReportCallback reportCallback)
    : fCallbackQueue(std::move(queue)),
      fExecuteOnDevice(std::move(executeOnDevice)),
      fReports(
          // The GNSS daemon sums a session up after it is over, when the session's own status has been
          // reset: the snapshot keeps what the network gave it.
          instance,
          [this] { return fCplane ? fCplane->copySessionStatsSnapshot() : QJNilrTypes::SessionStatus{}; },
          std::move(reportCallback)),
      fStateMachine(machineName(instance), QJStateMachine<QJNilrController>::noDelete(this), QJNilr::gnssLog()),
      fIsConformanceMode(conformance),
      fSimInstance(instance),
      fSetNilrActiveStatus(std::move(setNilrActiveStatus)) {
    // Checked on the member, since the parameter has been moved from by now. Without a queue the
    // state machine could not be run, so this ends the process instead of being logged and passed
    // over.
    if (!fCallbackQueue)
        fatalAssertion("fCallbackQueue", "QJNilrController");
    // One factory makes both sessions, so a test or a device can supply its own pair. The
    // callbacks capture this without owning it, which holds as long as the sessions do not outlive
    // the controller that keeps them.
    Sessions sessions = makeSessions([this](const QJNilrTypes::SessionStatus& s) { process_CplaneStatus(s); },
                                     [this](const QJNilrTypes::SessionStatus& s) { process_SuplStatus(s); });
    fCplane = std::move(sessions.cplane);
    fSupl = std::move(sessions.supl);
    PV_ASSERT_MSG(fCplane && fSupl, "sessions");
    // The handlers and the queue are in place before initialize, which puts the machine into its
    // first state and may already need them.
    fStateMachine.setStateHandler(Idle, &QJNilrController::handler_Idle);
    fStateMachine.setStateHandler(Ready, &QJNilrController::handler_Ready);
    fStateMachine.setStateHandler(Cplane, &QJNilrController::handler_Cplane);
    fStateMachine.setStateHandler(Supl, &QJNilrController::handler_Supl);
    fStateMachine.callbackQueue = fCallbackQueue;
    // Conformance mode starts in Ready and stays out of Idle: an emergency start is not needed to
    // accept a session, and handler_Ready ignores the end of an emergency in that mode.
    fStateMachine.initialize(fIsConformanceMode ? Ready : Idle);
    // SUPL is available by default. It is switched off when the control plane takes over and on
    // again when Cplane is left.
    fSupl->setSuplEnable(true);
}

// The machine goes first (it disarms its timers), then the sessions.
QJNilrController::~QJNilrController() = default;

// Unlike fatalAssertion this returns, so the caller has to go on sensibly after a failed check.
// The log is flushed so that the message survives a later crash.
void QJNilrController::softAssert(const char* condition, int line) const {
    NICT_ERROR("Assert Failed, %s, %d, %s", kSource, line, condition);
    QJCommonLogFlush();
}

// --- Telephony, settings, lock-out, emergency ------------------------------------------------------------

void QJNilrController::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                               const QJTelephonyService_Type::NotificationData& data) {
    const std::string name = notification.name();
    const int ins = int(fSimInstance);
    NICT_DEFAULT("#ins%d,#nilr,#nict,%s", ins, name.c_str());
    if (name == "kQJTelephonyServiceDisconnectedNotification") {
        // Without the telephony service the last known cell may be wrong, so the serving cell,
        // SUPL's cell list and the LTE flag are dropped together.
        fReports.fServingCell.reset();
        fSupl->updateCellData({});
        fSupl->setServingIsOnLte(false);
        NICT_DEFAULT("#ins%d,#nilr,#nict,cellInfo,erased", ins);
    } else if (name == "kCellInfoNotification" && data.fInfo) {
        uint32_t slot = 0;
        QJCellVector cells;
        bool empty = false;
        // A dictionary that cannot be read ends the handling here, and SUPL does not see the
        // notification. A readable one with no cells is different: the previous cells stay and the
        // notification is still passed on.
        if (!QJTelvoxUtils::copyValuesFromCellInfoDictionary(data.fInfo, slot, cells, empty)) {
            NICT_DEFAULT("#ins%d,#nilr,#nict,#ci,cellInfo,error fetching cell info", ins);
            return;
        }
        if (cells.empty()) {
            NICT_DEFAULT("#ins%d,#nilr,#nict,#ci,cellInfo,emptycells", ins);
        } else {
            fReports.fServingCell = QJGpsUtilities::findServingCell(cells);
            // There may be no serving cell among the cells. The flag is then false, so SUPL is not
            // left with the LTE setting of an earlier cell.
            const bool onLte = fReports.fServingCell && fReports.fServingCell->isLte();
            // Counted before the vector is moved into SUPL; afterwards its size could no longer be
            // relied on for the log line.
            const size_t count = cells.size();
            fSupl->updateCellData(std::move(cells));
            fSupl->setServingIsOnLte(onLte);
            NICT_DEFAULT("#ins%d,#nilr,#nict,#ci,cellInfo,refreshed,cellcount,%lu,inst,%d", ins,
                         (unsigned long)count, int(slot));
        }
    } else if (name == "kCellRefreshNotification") {
        NICT_DEFAULT("#ins%d,#nilr,#nict,kCellRefreshNotification", ins);
    }
    NICT_DEFAULT("#ins%d,#nilr,#nict,fSupl.onTelephonyNotification", ins);
    // Comes after the cell update, so that SUPL already has the new cells when it handles the
    // notification itself.
    fSupl->onTelephonyNotification(notification, data);
    // Has to follow the forwarding above: the configuration asks fSupl for the IMSI, so SUPL
    // should have heard of the SIM change first.
    if (name == "kSimStatusChangeNotification")
        sendEmergencyConfig(); // the IMSI may have changed
}

void QJNilrController::handleEmergencySettingsChange(const QJEmergencyController::LocationSettings& settings,
                                                     QJEmergencyController::SettingsChangedReason reason) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,#cb,LocationSettings,reason,%s,earlyReturn,%d,Vesper,%d,suplPort,%d,"
                 "suplServer,%s,enableMSAUP,%d,enableMSACP,%d",
                 int(fSimInstance), QJEmergencyController::toString(reason),
                 int(settings.enableEarlyReturnDuringEmergencyMode), int(settings.enableCpiDuringEmergencyMode),
                 int(settings.supl.port), settings.supl.hslpAddress.c_str(),
                 int(settings.emergency.userPlane.enableMSAssisted),
                 int(settings.emergency.controlPlane.enableMSAssisted));
    // Stored first, because sendEmergencyConfig builds its message from this member and not from
    // the parameter.
    fLocationSettings = settings;
    sendEmergencyConfig();
    fSupl->handleEmergencySettingsChange(settings, reason);
    fCplane->updateLocationSettings(settings);
}

// Gathers the configuration afresh on each call from the stored settings and the IMSI that SUPL
// knows, so there is no cached copy that could fall behind either source.
gnss::Emergency::Config QJNilrController::emergencyConfig() const {
    gnss::Emergency::Config config;
    config.vesperEnabled = fLocationSettings.enableCpiDuringEmergencyMode;
    fSupl->getImsi(config);
    config.cplaneEarlyReturnEnabled = fLocationSettings.enableEarlyReturnDuringEmergencyMode;
    config.suplPort = uint16_t(fLocationSettings.supl.port);
    config.suplServer = fLocationSettings.supl.hslpAddress;
    config.suplEnableMsa = fLocationSettings.emergency.userPlane.enableMSAssisted != 0;
    return config;
}

void QJNilrController::sendEmergencyConfig() {
    // The lambda below captures this local by reference, so fExecuteOnDevice must run it before
    // returning. A version that queued the work would need a copy.
    const gnss::Emergency::Config config = emergencyConfig();
    const int ins = int(fSimInstance);
    // No device: nothing is sent, and the Vesper switch last sent stays.
    fExecuteOnDevice([this, &config, ins](QJGnssDaemonDevice& device) {
        NICT_DEFAULT("#ins%d,#nilr,#nict,earlyReturn,%d,Vesper,%d,suplPort,%d,suplServer,%s,enableMSA,%d", ins,
                     int(config.cplaneEarlyReturnEnabled), int(config.vesperEnabled), int(config.suplPort),
                     config.suplServer.c_str(), int(config.suplEnableMsa));
        device.setEmergencyConfig(config);
        // Recorded inside the callback, so the reports see the switch as the device was last given
        // it and not one that was merely configured.
        fReports.fLastVesperEnabled = config.vesperEnabled;
    });
}

void QJNilrController::handleNilrLockoutStatus(bool lock) {
    // The flag makes process_EmergencyMode, process_BasebandCplaneInd and process_CplaneRequest
    // return early. No event is raised here, so the state machine stays in its current state, and
    // both sessions are told so that they can act on the lock themselves.
    fLockOutNILR = lock;
    if (lock)
        NICT_DEFAULT("#ins%d,#nilr,#nict,#Warning,locking out NILR", int(fSimInstance));
    NICT_DEFAULT("#ins%d,#nilr,#nict,lockOutNILR,%d", int(fSimInstance), int(lock));
    fSupl->setLockOutNILR(lock);
    fCplane->setLockOutNILR(lock);
}

void QJNilrController::process_EmergencyMode(bool inEmergency) {
    // A repeated value is dropped, so the machine and the sessions see only real changes of the
    // emergency state.
    if (inEmergency == fIsCellularEmergency) {
        NICT_DEFAULT("#ins%d,#nilr,#nict,noChangeInEmg,fIsCellularEmergency,%d,enable,%d", int(fSimInstance),
                     int(fIsCellularEmergency), int(inEmergency));
        return;
    }
    // Updated before the lock-out check, so the flag follows the call even while locked.
    // handler_Supl reads it to choose the state after a session.
    fIsCellularEmergency = inEmergency;
    NICT_DEFAULT("#nilr,#nict,process_EmergencyMode,%d", int(inEmergency));
    if (fLockOutNILR) {
        NICT_DEFAULT("#Warning,#nilr,#nict,ignoring emergency state change due to NILR lock out");
        return;
    }
    // The machine moves before the sessions are told. At the end of an emergency in Cplane it
    // therefore reaches Idle first, and an end status the control-plane session sends in response
    // is turned into a report by handler_Idle.
    raise(inEmergency ? EmergencyModeStart : EmergencyModeEnd);
    fCplane->process_EmergencyMode(inEmergency);
    fSupl->setInCellularEmergency(inEmergency);
}

// --- The baseband's indications ---------------------------------------------------------------------------

void QJNilrController::process_BasebandCplaneInd(const Cp::PosLocationRequestStatusIndParams& ind) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,PosLocationRequestStatusIndParams,sessionProtocol,%d,posProtocol,%d,"
                 "sessionId,%u,positionMethodBitmap,0x%02x,locationRequestStatus,%d",
                 int(fSimInstance), int(ind.sessionInfo.sessionProtocol), int(ind.sessionInfo.posProtocol),
                 ind.sessionInfo.sessionId, ind.positionMethodBitmap, int(ind.locationRequestStatus));
    if (fLockOutNILR) {
        NICT_DEFAULT("#Warning,#nilr,#nict,ignoring control plane indication due to NILR lock out");
        return;
    }
    // Makes the indication available to handler_Cplane, which passes it on when the session ends.
    // The pointer is valid only until this function returns, so a handler must not keep it.
    Scoped<Cp::PosLocationRequestStatusIndParams> scope(fBasebandCplaneInd, &ind);
    // Switched on as an int because the value comes from the baseband and may match no known
    // status; such a value is logged and raises nothing.
    switch (int(ind.locationRequestStatus)) {
    case 0:
        raise(BasebandCplaneStartInd);
        // Set after the event, because entering Cplane clears the report while the event is being
        // handled.
        fReports.fWasNilrRequestReceived = true;
        NICT_DEFAULT("#ins%d,#nilr,#nict,#mtx,fWasNilrRequestReceived,%d", int(fSimInstance), 1);
        break;
    case 1:
        raise(BasebandCplaneEndInd);
        break;
    default:
        NICT_ERROR("#nilr,#nict,Unrecognized indication type,%{public}d", int(ind.locationRequestStatus));
        break;
    }
}

void QJNilrController::process_CplaneRequest(const Cp::PositionRequestFromModem& req) {
    if (fLockOutNILR) {
        NICT_DEFAULT("#Warning,#nilr,#nict,ignoring control plane request due to NILR lock out");
        return;
    }
    // The converted request lives on this stack frame and fMeasurementRequest points at it during
    // the event. That covers the Enter of Cplane as well, so a request that starts the session is
    // passed on by Enter, while one that arrives in Cplane is passed on by the event's own case.
    const Cp::PositionRequest request = toRequest(req);
    Scoped<Cp::PositionRequest> scope(fMeasurementRequest, &request);
    raise(CplaneRequest);
}

void QJNilrController::process_ResetDataReq(const Cp::ResetDataReqParams& reset) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_ResetDataReq", int(fSimInstance));
    // Goes straight to the session: deleting stored data neither starts nor ends one, so no event
    // is raised.
    fCplane->process_OTADelete(reset);
}

void QJNilrController::process_AssistanceEph(const Cp::GpsNavigationModelFromModem& model) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_AssistanceEph", int(fSimInstance));
    // The event comes before the data. From Ready it moves the machine into Cplane, so the session
    // is already marked active when the model arrives. In Idle the event is only logged and the
    // data is still passed on.
    raise(NetworkAssistanceReceived);
    fCplane->process_AssistanceEph(toModel(model));
}

void QJNilrController::process_AssistanceAcquisition(const Cp::GpsAcqAssistanceFromModem& acquisition) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_AssistanceAcquisition", int(fSimInstance));
    // Several kinds of assistance may arrive in a row. The first one moves Ready to Cplane, and
    // the later ones find the machine there and leave it unchanged.
    raise(NetworkAssistanceReceived);
    fCplane->process_AssistanceAcquisition(toAcquisition(acquisition));
}

void QJNilrController::process_AssistanceLocation(const Cp::ReferenceLocationFromModem& location) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_AssistanceLocation", int(fSimInstance));
    // Same order as for the ephemeris: event first, then the converted location.
    raise(NetworkAssistanceReceived);
    fCplane->process_AssistanceLocation(toLocation(location));
}

void QJNilrController::process_AssistanceTime(const Cp::GpsReferenceTimeFromModem& time) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_AssistanceTime", int(fSimInstance));
    // Reference time can be the first thing the network sends, so it too may open the
    // assistance-first phase of Cplane.
    raise(NetworkAssistanceReceived);
    fCplane->process_AssistanceTime(toTime(time));
}

void QJNilrController::process_CellFT1xAssistance(const Cp::CellFTAssistanceFromModem& assistance) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,CellFTAssistance", int(fSimInstance));
    // Raises no event, unlike the assistance above, so fine time does not by itself start a
    // session.
    fCplane->process_CellFT1xAssistance(toFineTime(assistance));
}

void QJNilrController::process_SessionAbort(const Cp::GnssAbortReqParams& abort) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_SessionAbort", int(fSimInstance));
    // The state does not change here. If the session ends because of the abort, its End status
    // comes back through process_CplaneStatus and is handled there like any other end.
    fCplane->process_SessionAbort(abort);
}

void QJNilrController::process_BasebandPowerStatus(bool isPowered) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,process_BasebandPowerStatus", int(fSimInstance));
    fCplane->process_BasebandPowerStatus(isPowered);
}

void QJNilrController::log_DiscardedSessionInd(const Cp::DiscardedPosSessionIndParams& ind) const {
    NICT_DEFAULT("#ins%d,#nilr,#nict,DiscardedPosSessionIndParams,posProtocol,%d,sessionProtocol,%d,sessionId,%u,"
                 "msgType,%s",
                 int(fSimInstance), int(ind.sessionInfo.posProtocol), int(ind.sessionInfo.sessionProtocol),
                 ind.sessionInfo.sessionId, discardedTypeName(int32_t(ind.msgType)));
}

void QJNilrController::log_1xFinalFixFromNetwork(const Cp::PosIs801GpsLocationIndParams& ind) const {
    // The raw values are scaled by a constant factor, and 360 is then taken off the longitude. A
    // raw latitude of 1000000 gives 5.36441803, and a raw longitude of 60000000 gives about
    // 321.865 - 360 = -38.135. Both the raw and the scaled forms are logged as private, since
    // either reveals the position.
    const double lat = double(ind.latitude) * 5.36441803e-6;
    const double lon = double(ind.longitude) * 5.36441803e-6 - 360.0;
    NICT_DEFAULT("#ins%d,#nilr,#nict,PosIs801GpsLocationIndParams,posProtocol,%d,sessionProtocol,%d,sessionId,%u,"
                 "status,%d,3ggp2lat,%{private}d,3gpp2lon,%{private}d,lat,%{private}.8f,lon,%{private}.8f,"
                 "fixType,%d,locUncAng,%d,locUncP,%d,vel,%d,HorVelocity,%d,HeadingVelocity,%d,VerVelocity,%d,"
                 "clockIncluded,%d,clockBias,%d,clockDrift,%d,heightIncluded,%d,height,%d,locUncV,%d",
                 int(fSimInstance), int(ind.sessionInfo.posProtocol), int(ind.sessionInfo.sessionProtocol),
                 ind.sessionInfo.sessionId, int(ind.status), int(ind.latitude), int(ind.longitude), lat, lon,
                 int(ind.fixType), int(ind.locUncAng), int(ind.locUncP), int(ind.velocityIncluded),
                 int(ind.horizontalVelocity), int(ind.heading), int(ind.verticalVelocity), int(ind.clockIncluded),
                 int(ind.clockBias), int(ind.clockDrift), int(ind.heightIncluded), int(ind.height),
                 int(ind.verticalUncertainty));
}

// --- What the GNSS daemon reports --------------------------------------------------------------------------

void QJNilrController::nilrAssistanceRequestHandler(const Cp::AssistanceNeededReport* report) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,AssistanceNeededReport", int(fSimInstance));
    // A missing report is logged and otherwise ignored; the session is called only with a real
    // one. The position and measurement handlers below do the same.
    if (report)
        fCplane->dispatch_AssistanceDataNeeded(*report);
}

void QJNilrController::nilrPositionHandler(const Cp::PositionReport* report, const gnss::Fix& fix) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,PositionReport", int(fSimInstance));
    if (report)
        fCplane->dispatch_PositionResponse(*report, fix);
}

void QJNilrController::nilrMeasurementHandler(const Cp::MeasurementReport* report) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,MeasurementReport", int(fSimInstance));
    if (report)
        fCplane->dispatch_MeasurementResponse(*report);
}

void QJNilrController::processFineTimeAssistance1x(const Cp::CellFTAssistanceRequest* request) {
    // A null request is dropped without a log line.
    if (request)
        fCplane->dispatch_FT1xAssistanceDataNeeded(*request);
}

void QJNilrController::nilrReportHandler(const gnss::Emergency::SummaryReport* summary,
                                         const std::string& fileName, bool isOrbitFile) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,SummaryReport", int(fSimInstance));
    // The summary is passed on as it came, null included, so the reports object has to cope with a
    // missing one.
    fReports.submitSessionStatsToMTX(summary, fileName, isOrbitFile);
}

void QJNilrController::suplLocationIdRequestHandler() {
    NICT_DEFAULT("#ins%d,#nilr,#nict,suplLocationIdRequestHandler", int(fSimInstance));
    // No state change is involved: SUPL collects the location identifier itself, whatever state
    // the machine is in.
    fSupl->dispatch_requestLocationId();
}

void QJNilrController::dispatch_decodedSuplInit(gnss::Emergency::Supl::SuplInitIndex index,
                                                const gnss::Emergency::Supl::Init& init) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,#supl,dispatch_decodedSuplInit,index,%d", int(fSimInstance), int(index));
    fSupl->dispatch_decodedSuplInit(index, init);
}

void QJNilrController::updateSessionStatus(gnss::Emergency::Supl::SessionStatus status) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,updateSessionStatus", int(fSimInstance));
    fSupl->updateSessionStatus(status);
}

// --- Session status and reports ---------------------------------------------------------------------------

void QJNilrController::process_CplaneStatus(const QJNilrTypes::SessionStatus& status) {
    NICT_DEFAULT("#ins%d,#nilr,#nict,CplaneStatus,status,%d,result,%d,IsConformanceMode,%d", int(fSimInstance),
                 int(status.status), int(status.result), int(fIsConformanceMode));
    status.log("Cplane");
    // None carries intermediate results, which go into the report without touching the state.
    // Start is only marked, because Cplane has already been entered through an indication, a
    // request or assistance. End is the status that raises an event.
    switch (status.status) {
    case QJNilrTypes::None:
        fReports.convertSessionStatusToNiReport(status);
        break;
    case QJNilrTypes::Start:
        fReports.markStatus(QJNilrSessionReports::kCplaneStarted);
        break;
    case QJNilrTypes::End: {
        // Marked before the event is raised, so the report already counts the session as ended
        // when a handler converts its status.
        fReports.markStatus(QJNilrSessionReports::kSessionEnded);
        // The handlers take the status from this pointer. Idle, Ready and Cplane each turn it into
        // a report, so an end that arrives after the state has moved on is not lost.
        Scoped<QJNilrTypes::SessionStatus> scope(fCplaneStatus, &status);
        raise(CplaneSessionStatus);
        break;
    }
    default:
        break;
    }
}

void QJNilrController::process_SuplStatus(const QJNilrTypes::SessionStatus& status) {
    NICT_DEFAULT("#nilr,#nict,SuplStatus,status,%d,result,%d,IsConformanceMode,%d", int(status.status),
                 int(status.result), int(fIsConformanceMode));
    status.log("Supl");
    switch (status.status) {
    case QJNilrTypes::None:
        fReports.convertSessionStatusToNiReport(status);
        break;
    case QJNilrTypes::Start:
        // SUPL sessions are not announced by the baseband, so this status is how the machine
        // learns of one. That is why Start raises an event here and not in process_CplaneStatus.
        raise(SuplStart);
        break;
    case QJNilrTypes::End: {
        fReports.markStatus(QJNilrSessionReports::kSessionEnded);
        // Must stay in scope across the event, since handler_Supl, handler_Ready and
        // handler_Cplane read the status to build the report.
        Scoped<QJNilrTypes::SessionStatus> scope(fSuplStatus, &status);
        raise(SuplEnd);
        break;
    }
    default:
        break;
    }
}

void QJNilrController::resetControlPlaneStatus() { fReports.resetControlPlaneStatus(); }

void QJNilrController::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) const {
    fReports.getControlPlaneStatusReport(report);
}

void QJNilrController::getConstellationBlacklistMask(uint32_t& mask) const {
    using Usage = QJEmergencyController::LocationSettings::Emergency::Settings;
    const Usage& cp = fLocationSettings.emergency.controlPlane;
    const Usage& up = fLocationSettings.emergency.userPlane;
    // Takes a pointer to a member so that one test serves all constellations. Being disabled for
    // either plane is enough, because the mask is shared by both kinds of session.
    auto off = [&](Usage::ConstellationUsage Usage::* member) {
        return cp.*member == Usage::kDisabled || up.*member == Usage::kDisabled;
    };
    // The caller's value is replaced, not added to. With GLONASS disabled for the user plane only
    // and SBAS for both planes the result is 0x02 | 0x20 = 0x22; with nothing disabled it is 0.
    mask = 0;
    if (off(&Usage::glonass))
        mask |= 0x02;
    if (off(&Usage::beidou))
        mask |= 0x04;
    if (off(&Usage::galileo))
        mask |= 0x08;
    if (off(&Usage::qzss))
        mask |= 0x10;
    if (off(&Usage::sbas))
        mask |= 0x20;
}

// --- The state machine ------------------------------------------------------------------------------------

void QJNilrController::enterSession() {
    // During a handover the state being left did not report inactive, so there is nothing to
    // report active again. The listener sees one unbroken session.
    if (!fSessionHandover)
        fSetNilrActiveStatus(fSimInstance, true);
    // Used up by the entry it was set for. Left set, it would make the next ordinary Exit skip the
    // inactive report.
    fSessionHandover = false;
    // Each entry starts a new report, so results from the previous session must have been
    // converted before the machine gets here.
    fReports.clearReport();
}

int QJNilrController::handler_Idle(int event) {
    // Only logged, not fatal: the event is still handled below as it would be in mission mode.
    if (fIsConformanceMode) {
        NICT_ERROR("#nilr,#nict,We cannot be in Idle when in Conformance mode");
        softAssert("!fIsConformanceMode", __LINE__);
    }
    switch (event) {
    // The one way from Idle to Ready. Until it arrives, control-plane indications and requests are
    // logged and dropped.
    case EmergencyModeStart:
        return Ready;
    case EmergencyModeEnd:
    case SuplEnd:
        NICT_ERROR("#nilr,#nict,Unexpected,%{public}s", eventToString(event));
        return Idle;
    case BasebandCplaneStartInd:
        NICT_ERROR("#nilr,#nict,Unexpected,%{public}s,fIsConformanceMode,%{public}d,fIsCellularEmergency,%{public}d",
                   eventToString(event), int(fIsConformanceMode), int(fIsCellularEmergency));
        return Idle;
    case BasebandCplaneEndInd:
        NICT_DEFAULT("#Warning,#nilr,#nict,Unexpected,%s,fIsConformanceMode,%d,fIsCellularEmergency,%d,did we "
                     "abort previous control plane session due to emergency call termination?",
                     eventToString(event), int(fIsConformanceMode), int(fIsCellularEmergency));
        return Idle;
    case CplaneRequest:
        NICT_ERROR("#nilr,#nict,Unexpected,%{public}s,fIsConformanceMode,%{public}d,fIsCellularEmergency,"
                   "%{public}d,dropping control plane request",
                   eventToString(event), int(fIsConformanceMode), int(fIsCellularEmergency));
        return Idle;
    // A session cut short by the end of the emergency can report its end after the machine is
    // already in Idle. The report is still produced, and the request flag is cleared so that it
    // does not carry over to the next session.
    case CplaneSessionStatus:
        if (fCplaneStatus)
            fReports.convertSessionStatusToNiReport(*fCplaneStatus);
        fReports.fWasNilrRequestReceived = false;
        return Idle;
    // SUPL is accepted without an emergency. When such a session ends, handler_Supl returns to
    // Idle, since neither the emergency flag nor conformance mode holds.
    case SuplStart:
        NICT_DEFAULT("#Warning,#nilr,#nict,Starting non-emergency SUPL");
        return Supl;
    case NilrSessionTimeout:
        NICT_DEFAULT("#Warning,#nilr,#nict,Spurious event,%s", eventToString(event));
        return Idle;
    // Assistance opens a session only from Ready; here the event has no effect on the state.
    case NetworkAssistanceReceived:
        NICT_DEFAULT("#Warning,#nilr,#nict,Unexpected network assistance received,%s", eventToString(event));
        return Idle;
    default:
        return Idle;
    }
}

int QJNilrController::handler_Ready(int event) {
    switch (event) {
    // Outside conformance mode this event is what leads from Idle to Ready, so a second one here
    // means the state and the emergency flag disagree. It is logged and the machine stays.
    case EmergencyModeStart:
        if (!fIsConformanceMode) {
            NICT_ERROR("#nilr,#nict,If we are in mission mode, why are we READY when we did not get "
                       "EmergencyModeStart yet");
            softAssert("fIsConformanceMode", __LINE__);
        }
        return Ready;
    case EmergencyModeEnd:
        return fIsConformanceMode ? Ready : Idle;
    // Both lead to the same state and Enter tells them apart: a request is passed on at once,
    // while a bare indication starts a timer to wait for the request.
    case BasebandCplaneStartInd:
    case CplaneRequest:
        return Cplane;
    case BasebandCplaneEndInd:
        NICT_DEFAULT("#Warning,#nilr,#nict,Unexpected,%s,did we abort previous control plane session due to "
                     "emergency call termination?",
                     eventToString(event));
        return Ready;
    case CplaneSessionStatus:
        if (fCplaneStatus)
            fReports.convertSessionStatusToNiReport(*fCplaneStatus);
        return Ready;
    case SuplStart:
        return Supl;
    // The end of a SUPL session can be delivered after Supl has been left, and its result still
    // belongs in the report.
    case SuplEnd:
        if (fSuplStatus)
            fReports.convertSessionStatusToNiReport(*fSuplStatus);
        return Ready;
    case NilrSessionTimeout:
        NICT_DEFAULT("#Warning,#nilr,#nict,Spurious event,%s", eventToString(event));
        return Ready;
    case NetworkAssistanceReceived:
        // Assistance does not yet tell whether a control-plane or a SUPL session will follow. The
        // flag makes Enter leave SUPL enabled until the next event decides.
        fNetworkAssistanceFirst = true;
        return Cplane;
    default:
        return Ready;
    }
}

int QJNilrController::handler_Cplane(int event) {
    switch (event) {
    case Enter:
        // Runs before the timers and the request, so the report is already cleared when the
        // session starts to add to it.
        enterSession();
        // Three ways in: after assistance, wait with SUPL still allowed; with a request at hand,
        // switch SUPL off and start measuring; after a bare indication, switch SUPL off and wait
        // for the request.
        if (fNetworkAssistanceFirst) {
            armTimer(kAssistanceFirstTimeout);
        } else {
            fSupl->setSuplEnable(false);
            // Set only when this Enter runs inside process_CplaneRequest, whose local request it
            // points to.
            if (fMeasurementRequest)
                fCplane->process_PositionRequest(*fMeasurementRequest);
            else
                armTimer(kRequestWaitTimeout);
        }
        return Cplane;
    case Exit:
        // A timer left running would deliver NilrSessionTimeout to whichever state comes next.
        cancelTimer();
        // Undoes the switch-off made in this state, so that SUPL is available again however the
        // state was left.
        fSupl->setSuplEnable(true);
        // Cleared here so that a later entry through an indication or a request is not taken for
        // an assistance-first one.
        fNetworkAssistanceFirst = false;
        if (!fSessionHandover)
            fSetNilrActiveStatus(fSimInstance, false);
        return Cplane;
    case EmergencyModeStart:
        if (!fIsConformanceMode)
            softAssert("fIsConformanceMode", __LINE__);
        return Cplane;
    // In mission mode the session does not outlast the emergency. Going to Idle runs Exit, which
    // stops the timer and reports the session inactive.
    case EmergencyModeEnd:
        return fIsConformanceMode ? Cplane : Idle;
    case BasebandCplaneStartInd:
        // After assistance this indication settles that the session is a control-plane one. SUPL
        // is switched off and the wait for a request begins, as Enter would have done. Without the
        // flag the machine has already been told, so the indication is only logged.
        if (fNetworkAssistanceFirst) {
            fNetworkAssistanceFirst = false;
            fSupl->setSuplEnable(false);
            armTimer(kRequestWaitTimeout);
        } else {
            NICT_ERROR("#nilr,#nict,Got out of sequence baseband indication and a control plane request");
        }
        return Cplane;
    case BasebandCplaneEndInd:
        // process_BasebandCplaneInd sets the pointer before raising this event, so null here means
        // the event came from somewhere else.
        if (!fBasebandCplaneInd)
            fatalAssertion("fBasebandCplaneInd", "handler_Cplane");
        // The session is told before the state is left, while it still counts as active.
        fCplane->process_BasebandSessionInd(*fBasebandCplaneInd);
        return Ready;
    case CplaneRequest:
        // A missing request is survivable: it is logged and the session keeps waiting, with its
        // timer untouched.
        if (!fMeasurementRequest) {
            softAssert("fMeasurementRequest", __LINE__);
            NICT_ERROR("#nilr,#nict,fMeasurement request not set. Cannot start cplane");
            return Cplane;
        }
        // The awaited request is here, so the wait is over. This also stops the timer started by
        // an earlier session's end, so a follow-up request keeps the machine in Cplane.
        cancelTimer();
        fNetworkAssistanceFirst = false;
        // Repeated here because SUPL is still enabled if the machine came in through assistance.
        fSupl->setSuplEnable(false);
        fCplane->process_PositionRequest(*fMeasurementRequest);
        return Cplane;
    case CplaneSessionStatus:
        if (fCplaneStatus) {
            fReports.convertSessionStatusToNiReport(*fCplaneStatus);
            // The end of a session does not leave Cplane at once. The timer gives the network time
            // to send another request, and only when it runs out does the machine return to Ready.
            // An Overridden result starts no timer.
            if (fCplaneStatus->status == QJNilrTypes::End && fCplaneStatus->result != QJNilrTypes::Overridden)
                armTimer(kSessionEndTimeout);
        }
        return Cplane;
    case SuplStart:
        // SUPL was left enabled after assistance, so its start is legitimate and takes the session
        // over. The flag is set before returning so that Exit does not report the SIM inactive.
        if (fNetworkAssistanceFirst) {
            fSessionHandover = true;
            return Supl;
        }
        NICT_ERROR("#nilr,#nict,SUPL started even though we disabled it. Aborting SUPL");
        // The machine stays in Cplane. The end that follows the abort is reported by the SuplEnd
        // case below without changing the state.
        fSupl->requestAbort();
        return Cplane;
    case SuplEnd:
        if (fSuplStatus)
            fReports.convertSessionStatusToNiReport(*fSuplStatus);
        return Cplane;
    // The assistance, request and session-end waits all finish here with the same result: back to
    // Ready, with Exit cleaning up.
    case NilrSessionTimeout:
        return Ready;
    case NetworkAssistanceReceived:
    default:
        return Cplane;
    }
}

int QJNilrController::handler_Supl(int event) {
    switch (event) {
    case Enter:
        enterSession();
        return Supl;
    case Exit:
        // Skipped when the control plane takes over, whose Enter then skips the matching active
        // report.
        if (!fSessionHandover)
            fSetNilrActiveStatus(fSimInstance, false);
        return Supl;
    case EmergencyModeStart:
        if (!fIsConformanceMode)
            softAssert("fIsConformanceMode", __LINE__);
        return Supl;
    // The emergency flag has already been updated by now, so when the session does end, SuplEnd
    // finds it false and goes to Idle instead of Ready.
    case EmergencyModeEnd:
    case NetworkAssistanceReceived:
        return Supl; // the SUPL session runs to its end
    // The baseband has started a control-plane session, which takes precedence. No request is at
    // hand, so Cplane's Enter switches SUPL off and starts the wait for one.
    case BasebandCplaneStartInd:
        fSessionHandover = true;
        return Cplane;
    case BasebandCplaneEndInd:
        NICT_ERROR("#nilr,#nict,Unexpected,%{public}s", eventToString(event));
        return Supl;
    case CplaneRequest:
        // The request is still set: Cplane's Enter passes it on. Disabling SUPL ends its session at once,
        // and that end arrives (SuplEnd, below) before this handler returns: the handover is marked first.
        fSessionHandover = true;
        fSupl->setSuplEnable(false);
        return Cplane;
    case CplaneSessionStatus:
    case SuplStart:
        NICT_DEFAULT("#Warning,#nilr,#nict,Spurious event,%s", eventToString(event));
        return Supl;
    // The result is turned into a report first, so it is kept on the handover path as well.
    case SuplEnd:
        if (fSuplStatus)
            fReports.convertSessionStatusToNiReport(*fSuplStatus);
        // Ended by a handover to the control plane: that transition is under way, the network session
        // goes on.
        if (fSessionHandover)
            return Supl;
        // Ready means further sessions are expected. After an emergency call that is still up, or
        // in conformance mode, the machine waits there; after a SUPL session outside an emergency
        // it falls back to Idle.
        return fIsCellularEmergency || fIsConformanceMode ? Ready : Idle;
    case NilrSessionTimeout:
        NICT_ERROR("#nilr,#nict,Spurious message received");
        return Supl;
    default:
        return Supl;
    }
}
