/*
 * Runs the control-plane location sessions of one SIM as a state machine with an idle, a
 * single-shot and a periodic state. An entry point stores the incoming record in a member, or
 * lends it through a pointer, and raises an event; the current state's handler reads that member
 * and returns the next state. A session starts in a session state's Enter and ends in its Exit,
 * and idle's Enter wipes what it left. Requests and assistance go out through Links to the GNSS
 * device, answers to the baseband, and start and end reports to the status callback.
 */
#include "Daemon/Positioning/GPS/NILR/QJNilrCplane.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Positioning/GPS/NILR/QJNilrSupport.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace Cp = gnss::Emergency::Cplane;

namespace {
using QJNilr::emergencyLog;
using QJNilr::gnssLog;

// Every line names the SIM instance and the control plane; legacy priority 2 below errors, 0 above.
#define CP_LOG(type, format, ...)                                                                            \
    QJ_COMMON_LOG(gnssLog(), (type), ((type) == kPVLogTypeError || (type) == kPVLogTypeFault) ? 0 : 2,       \
                  "#ins%d,#nilr,#cp," format, int(fSimInstance) __VA_OPT__(, ) __VA_ARGS__)

// The device and the interface reached through the owner's execute wrappers; their results are not
// looked at (an absent device or interface runs nothing).
class WrapperLinks final : public QJNilrCplane::Links {
public:
    // The braces fill QJNilr::Wrappers in the order of its members, so the device wrapper has to
    // stay first and the baseband wrapper second.
    WrapperLinks(QJGnssDaemonDevice::ExecuteWrapper device, QJTesselController::ExecuteWrapper tessel)
        : fWrappers{std::move(device), std::move(tessel)} {}

    // The lambdas in this class capture the caller's record by reference. They are therefore valid
    // only until the call returns, and a wrapper that kept one to run later would read a record
    // that may be gone.
    void startEmergencyPositionRequest(const Cp::PositionRequest& request, const Cp::Context& context) override {
        device([&](QJGnssDaemonDevice& d) { d.startEmergencyPositionRequest(request, context); });
    }
    void stopEmergencyPositionRequest(uint32_t sessionId) override {
        device([&](QJGnssDaemonDevice& d) { d.stopEmergencyPositionRequest(sessionId); });
    }
    void deleteGnssData(uint64_t flags) override {
        device([&](QJGnssDaemonDevice& d) { d.deleteGnssData(flags); });
    }
    void setNwAssistanceGpsEphemeris(const Cp::GpsNavigationModel& model) override {
        device([&](QJGnssDaemonDevice& d) { d.setNwAssistanceGpsEphemeris(model); });
    }
    void setNwAssistanceGpsRefTime(const Cp::GpsReferenceTime& time) override {
        device([&](QJGnssDaemonDevice& d) { d.setNwAssistanceGpsRefTime(time); });
    }
    void setNwAssistanceRefPosition(const Cp::ReferenceLocation& location) override {
        device([&](QJGnssDaemonDevice& d) { d.setNwAssistanceRefPosition(location); });
    }
    void setNwAssistanceGpsAcq(const Cp::GpsAcqAssistance& acquisition) override {
        device([&](QJGnssDaemonDevice& d) { d.setNwAssistanceGpsAcq(acquisition); });
    }
    void injectFt1xAssistance(const Cp::CellFTAssistance& assistance) override {
        device([&](QJGnssDaemonDevice& d) { d.injectFt1xAssistance(assistance); });
    }
    // The response callback is written out with its acknowledgement type and does nothing, so no
    // session step waits for the baseband's acknowledgement. The other send overloads do the same
    // with their own types.
    void send(const Cp::PositionReport& report) override {
        tessel([&](QJTesselController& t) {
            t.send(report, QJTesselController::ResponseCb<Cp::MeasurePositionLocationInfoRspAckCbParams>(
                               [](auto, const auto&) {}));
        });
    }
    void send(const Cp::MeasurementReport& report) override {
        tessel([&](QJTesselController& t) {
            t.send(report, QJTesselController::ResponseCb<Cp::MeasurePositionMeasurementsRspAckCbParams>(
                               [](auto, const auto&) {}));
        });
    }
    void send(const Cp::AssistanceNeededReport& report) override {
        tessel([&](QJTesselController& t) {
            t.send(report, QJTesselController::ResponseCb<Cp::MeasurePositionAssistanceRequestRspAckCbParams>(
                               [](auto, const auto&) {}));
        });
    }
    void send(const Cp::GnssAbortCnfParams& confirmation) override {
        tessel([&](QJTesselController& t) {
            t.send(confirmation,
                   QJTesselController::ResponseCb<Cp::GnssAbortCnfAckCbParams>([](auto, const auto&) {}));
        });
    }
    void send(const Cp::CellFTAssistanceRequest& request) override {
        tessel([&](QJTesselController& t) {
            t.send(request,
                   QJTesselController::ResponseCb<Cp::CellFTAssistanceRequestAckCb>([](auto, const auto&) {}));
        });
    }

private:
    // These two helpers are the only places in the class that call the wrappers, so a change in
    // how the device or the baseband is reached belongs here.
    void device(const std::function<void(QJGnssDaemonDevice&)>& fn) { fWrappers.onDevice(fn); }
    void tessel(const std::function<void(QJTesselController&)>& fn) { fWrappers.onTessel(fn); }
    QJNilr::Wrappers fWrappers;
};

// Degrees of a reported point's latitude code: the 3GPP magnitude in its low 23 bits, the south in
// bit 23 (the code is no two's complement, so reading it whole puts a southern point past 90 degrees).
double pointLatitude(int32_t code) {
    // Converting to unsigned keeps the bit pattern, so the two masks work on a negative code as
    // well, and bits above bit 23 are ignored. For example 0xC00000 has bit 23 set and 0x400000
    // below it, so the result is the negative of what 0x400000 alone gives.
    const uint32_t bits = uint32_t(code);
    const double magnitude = QJNilrTypes::latitudeFromCode(bits & 0x7FFFFFu);
    return bits & 0x800000u ? -magnitude : magnitude;
}

} // namespace

// Builds the links used in normal operation. The constructor that takes a Links pointer accepts
// any other implementation, so the state machine can run without a device or a baseband behind it.
std::unique_ptr<QJNilrCplane::Links> QJNilrCplane::makeLinks(QJGnssDaemonDevice::ExecuteWrapper device,
                                                            QJTesselController::ExecuteWrapper tessel) {
    return std::make_unique<WrapperLinks>(std::move(device), std::move(tessel));
}

const char* QJNilrCplane::stateToString(int state) {
    switch (state) {
    case RILD_Idle:
        return "RILD_Idle";
    case RILD_Session:
        return "RILD_Session";
    case RILD_SessionPeriodic:
        return "RILD_SessionPeriodic";
    default:
        return "StateUnknown";
    }
}

// The table is indexed by the event's value, so its order has to match the Event enumeration; an
// event inserted in the middle of one and not the other shifts every later name. With 25 names the
// valid range is 0 to 24, and anything else, negative values included, gives EventUnknown.
const char* QJNilrCplane::eventToString(int event) {
    static const char* const names[] = {
        "Enter",
        "Exit",
        "EmergencyModeStart",
        "EmergencyModeEnd",
        "AssistanceEph",
        "AssistanceAlm",
        "AssistanceTime",
        "AssistanceIono",
        "AssistanceLocation",
        "MeasurementRequest",
        "PositionRequest",
        "SessionAbort",
        "OTADelete",
        "AssistanceDataNeeded",
        "PositionResponse",
        "PositionUnavailable",
        "MeasurementResponse",
        "MeasurementsUnavailable",
        "SessionResponseTimeout",
        "BasebandConnected",
        "BasebandDisconnected",
        "BasebandSessionEndInd",
        "AssistanceAcquisition",
        "Fta1xAssistanceDataNeeded",
        "Fta1xAssistance",
    };
    constexpr int count = int(sizeof(names) / sizeof(names[0]));
    return event >= 0 && event < count ? names[event] : "EventUnknown";
}

// Only turns the two execute wrappers into a Links object and delegates, so all the set-up is in
// the constructor below.
QJNilrCplane::QJNilrCplane(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                           bool conformanceMode, QJGnssDaemonDevice::ExecuteWrapper device,
                           QJTesselController::ExecuteWrapper tessel, QJNilrTypes::StatusCb statusCb)
    : QJNilrCplane(instance, std::move(queue), conformanceMode, makeLinks(std::move(device), std::move(tessel)),
                   std::move(statusCb)) {}

// Takes ownership of the links and needs a non-null queue and non-null links, both asserted first
// in the body. The status callback may be empty: the places that call it test it and then report
// nothing.
QJNilrCplane::QJNilrCplane(QJEmergencyController::SimInstance instance, PVDispatchQueueRef queue,
                           bool conformanceMode, std::unique_ptr<Links> links, QJNilrTypes::StatusCb statusCb)
    : fQueue(std::move(queue)),
      fMachine(instance == 0 ? "QJNilrCplane1" : "QJNilrCplane2", QJStateMachine<QJNilrCplane>::noDelete(this)),
      fLinks(std::move(links)),
      fStatusCb(std::move(statusCb)),
      fPowerAssertion(std::make_unique<QJPowerAssertion>("QJNilrCplane", this, 0)),
      fConformanceMode(conformanceMode),
      fSimInstance(instance) {
    PV_ASSERT_MSG(fQueue != nullptr, "queue");
    PV_ASSERT_MSG(fLinks != nullptr, "links");
    // The handlers are registered before initialize, because RILD_Idle must already have one when
    // it becomes the starting state. A new state needs its registration here as well as a case in
    // stateToString.
    fMachine.setStateHandler(RILD_Idle, &QJNilrCplane::handler_RILD_Idle);
    fMachine.setStateHandler(RILD_Session, &QJNilrCplane::handler_RILD_Session);
    fMachine.setStateHandler(RILD_SessionPeriodic, &QJNilrCplane::handler_RILD_SessionPeriodic);
    fMachine.initialize(RILD_Idle);
    // The machine is given the same queue that post() uses. Nothing in this class takes a lock, so
    // that queue has to run one block at a time, and direct calls to the entry points have to be
    // made on it too.
    fMachine.callbackQueue = fQueue;
    CP_LOG(kPVLogTypeDefault, "Initialized state machine");
}

// resetStateData cancels the response timer and lets go of a power assertion that is still held.
// The statistics snapshot and the fine-time request are cleared separately because resetStateData
// leaves both alone.
QJNilrCplane::~QJNilrCplane() {
    resetStateData();
    fSessionStatsSnapshot = {};
    fFt1xassistReq.reset();
}

// The posted blocks capture a bare this, so they are handed over together with fAlive rather than
// put on the queue directly.
void QJNilrCplane::post(std::function<void()> fn) {
    QJNilr::postWhileAlive(fQueue, fAlive, std::move(fn));
}

// ---- Settings ----

void QJNilrCplane::setLockOutNILR(bool lock) {
    // Set before the abort is raised, so that a request or assistance arriving from here on is
    // already refused. Clearing the lock only changes this flag: a session that was aborted is not
    // started again.
    fLockOutNILR = lock;
    CP_LOG(kPVLogTypeDefault, "setLockOutNILR,fLockOutNILR,%d", int(lock));
    if (!lock)
        return;
    // The abort is built from the running session's own protocol and id, so it matches in
    // handleAbort, which confirms it to the baseband and ends the session with BasebandAbort. In
    // the idle state the event is only logged as unexpected.
    Cp::GnssAbortReqParams abort;
    abort.posProtocol = fPosProtocol;
    abort.sessionId = fSessionId;
    // Points at a local, which works only because the event is handled before raise returns. The
    // pointer is cleared afterwards so that nothing can read the local once it is gone.
    fAbortReq = &abort;
    raise(SessionAbort);
    fAbortReq = nullptr;
}

// The settings are read when a session starts, so a change made during a session has no effect on
// the device until the next startRildSession.
void QJNilrCplane::setEmergencySettings(const QJEmergencyController::LocationSettings& settings) {
    fEmergencySettings = settings;
}

// ---- Entry points ----

void QJNilrCplane::process_EmergencyMode(bool inEmergency) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,instance,%d,emergency,%d", int(fSimInstance), int(inEmergency));
    // Only a change raises an event. Two calls with true in a row give one EmergencyModeStart, and
    // a false with no true before it gives nothing.
    const bool was = fInEmergency;
    fInEmergency = inEmergency;
    if (!was && inEmergency)
        raise(EmergencyModeStart);
    else if (was && !inEmergency)
        raise(EmergencyModeEnd);
}

// The same event serves both kinds of request: the method inside the request decides later whether
// a failure is answered with a position or a measurement report. During a lock-out the request is
// dropped with no answer to the baseband and no status report.
void QJNilrCplane::process_PositionRequest(const Cp::PositionRequest& request) {
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,posProtocol,%d,sessionId,%d,method,%d,responseTime,%d,accuracy,%d,"
           "assistanceAvailability,%d,locCordinateTypeAllowed,%d",
           int(fSimInstance), int(request.posProtocol), int(request.sessionId), int(request.method),
           int(request.responseTime), int(request.horizontalAccuracy), int(request.assistanceAvailability),
           int(request.locCoordinateTypeAllowed));
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring position request due to NILR lock out");
        return;
    }
    // Copied rather than lent, because a new session reads it again from the state's Enter, after
    // the handler for this event has returned. It is overwritten before admission is checked, so
    // it may hold a refused request while an older session is still running.
    fPositionRequest = request;
    raise(PositionRequest);
}

// The abort is lent to the handler for the length of this call. It is not subject to the lock-out,
// so a session can still be aborted by the baseband at that time.
void QJNilrCplane::process_SessionAbort(const Cp::GnssAbortReqParams& abort) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,SessionAbort,instance,%d,posProtocol,%d,sessionId,%u", int(fSimInstance),
           int(abort.posProtocol), abort.sessionId);
    fAbortReq = &abort;
    raise(SessionAbort);
    fAbortReq = nullptr;
}

// The parameters are not used: what is deleted is fixed in the handlers. Whether anything is
// deleted depends on the state, since idle does it at once, the single-shot state refuses, and the
// periodic state does it only in conformance mode.
void QJNilrCplane::process_OTADelete(const Cp::ResetDataReqParams&) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,OTADelete,instance,%d", int(fSimInstance));
    raise(OTADelete);
}

void QJNilrCplane::process_BasebandPowerStatus(bool isPowered) {
    CP_LOG(kPVLogTypeDefault, "CPlane,instance,%d,isPowered,%d", int(fSimInstance), int(isPowered));
    raise(isPowered ? BasebandConnected : BasebandDisconnected);
}

// Everything but the one status handled here is dropped before it reaches the machine, so the
// handlers may take a BasebandSessionEndInd event to mean that a session ended.
void QJNilrCplane::process_BasebandSessionInd(const Cp::PosLocationRequestStatusIndParams& indication) {
    if (indication.locationRequestStatus != Cp::kLocationRequestStatus1) {
        CP_LOG(kPVLogTypeFault, "Only session end indication is handled in Control plane state machine");
        return;
    }
    fBasebandSessionInd = &indication;
    raise(BasebandSessionEndInd);
    fBasebandSessionInd = nullptr;
}

// The network's assistance is handed to the state's handler for the one event it raises. Each entry
// point drops it itself while network-initiated location is locked out, so that its line names it.
template <typename Record>
void QJNilrCplane::deliverAssistance(const Record& record, const Record*& slot, Event event) {
    // The slot is the member the handler will read, passed by reference so one template serves
    // each kind of record. It points into the caller's record and is cleared after raise, so a
    // handler that ran without a delivery would hit its null assertion instead of reading an old
    // record.
    slot = &record;
    raise(event);
    slot = nullptr;
}

void QJNilrCplane::process_AssistanceEph(const Cp::GpsNavigationModel& model) {
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring assistance ephemeris due to NILR lock out");
        return;
    }
    deliverAssistance(model, fNavigationModel, AssistanceEph);
}

void QJNilrCplane::process_AssistanceTime(const Cp::GpsReferenceTime& time) {
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring assistance time due to NILR lock out");
        return;
    }
    deliverAssistance(time, fReferenceTime, AssistanceTime);
}

void QJNilrCplane::process_AssistanceLocation(const Cp::ReferenceLocation& location) {
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring assistance location due to NILR lock out");
        return;
    }
    deliverAssistance(location, fReferenceLocation, AssistanceLocation);
}

void QJNilrCplane::process_AssistanceAcquisition(const Cp::GpsAcqAssistance& acquisition) {
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring acquistion assistance due to NILR lock out");
        return;
    }
    deliverAssistance(acquisition, fAcqAssistance, AssistanceAcquisition);
}

void QJNilrCplane::process_CellFT1xAssistance(const Cp::CellFTAssistance& assistance) {
    if (fLockOutNILR) {
        CP_LOG(kPVLogTypeDefault, "#Warning NilrCPlane,ignoring FT assistance due to NILR lock out");
        return;
    }
    deliverAssistance(assistance, fFT1xAssistance, Fta1xAssistance);
}

// The argument is only logged. The session handlers read fAssistanceReq, so a direct caller must
// have set that member first, as dispatch_AssistanceDataNeeded does.
void QJNilrCplane::process_AssistanceDataNeeded(const Cp::AssistanceNeededReport& report) {
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d,responseType,%u,aidMask,%u,"
           "gWeek,%u,gToe,%u,numOfSats,%u",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           int(report.sessionInfo.sessionId), report.responseType, report.assistanceRequest.aidMask,
           report.assistanceRequest.gWeek, report.assistanceRequest.gToe, report.assistanceRequest.numOfSats);
    raise(AssistanceDataNeeded);
}

// As with the other needs and responses, the handler reads the stored member, here fFt1xassistReq,
// and not this argument.
void QJNilrCplane::process_Fta1xAssistanceDataNeeded(const Cp::CellFTAssistanceRequest& request) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Dispatch,instance,%d,networkType,%d", int(fSimInstance),
           int(request.networkType));
    raise(Fta1xAssistanceDataNeeded);
}

// Records the reported point in the session status and only then raises the event. The order
// matters: the event can end the session, and the end report sent from Exit carries whatever the
// status holds by then. The handler itself works from fNilrFix, which has to be set beforehand.
void QJNilrCplane::process_PositionResponse(const Cp::PositionReport& report, const gnss::Fix&) {
    const Cp::LocEstimate& estimate = report.locEstimate;
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%u,result,%d,responseType,%d,"
           "shapeType,%d",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           report.sessionInfo.sessionId, int(report.result), int(report.responseType), int(estimate.shapeType));
    // A report the GNSS daemon sends after its session ended belongs to no session: recorded in the
    // fresh status it would go out with the next session's end report when that one gets none.
    QJNilrTypes::SessionStatus discarded;
    // Outside idle the reference is the live status, so every assignment below writes straight
    // into the record the owner will receive. In idle the same assignments land in a local that is
    // thrown away.
    QJNilrTypes::SessionStatus& s = fMachine.state() == RILD_Idle ? discarded : fSessionStatus;
    s.rspType = uint8_t(estimate.shapeType);
    if (estimate.shapeType == Cp::kShapePointUncertainEllipse) {
        const Cp::PointUncertainEllipse& e = estimate.shape.pointUncertainEllipse;
        s.lat = pointLatitude(e.point.latitude);
        s.lon = QJNilrTypes::longitudeFromCode(e.point.longitude);
        // This shape has no altitude, so altitude and its uncertainty are set to zero; otherwise
        // values from an earlier report in the same periodic session would stay in the status.
        s.alt = 0;
        s.uncSmj = QJNilrTypes::horizontalUncertaintyFromCode(e.semiMajorAxis);
        s.uncSmn = QJNilrTypes::horizontalUncertaintyFromCode(e.semiMinorAxis);
        s.uncAlt = 0;
        s.conf = int32_t(e.confidence);
        CP_LOG(kPVLogTypeDefault,
               "NilrCPlane,pointUncertainEllipse,instance,%d,lat3gpp,%{private}d,lon3gpp,%{private}d,"
               "lat,%{private}.8f,lon,%{private}.8f",
               int(fSimInstance), e.point.latitude, e.point.longitude, s.lat, s.lon);
    } else if (estimate.shapeType == Cp::kShapePointAltitudeUncertainEllipsoid) {
        const Cp::PointAltitudeUncertainEllipsoid& e = estimate.shape.pointAltitudeUncertainEllipsoid;
        s.lat = pointLatitude(e.point.latitude);
        s.lon = QJNilrTypes::longitudeFromCode(e.point.longitude);
        // The altitude is taken over as a plain number, whereas the uncertainties are codes and go
        // through their own conversions, a different one for altitude than for the two axes.
        s.alt = double(e.altitude);
        s.uncSmj = QJNilrTypes::horizontalUncertaintyFromCode(e.semiMajorAxis);
        s.uncSmn = QJNilrTypes::horizontalUncertaintyFromCode(e.semiMinorAxis);
        s.uncAlt = QJNilrTypes::altitudeUncertaintyFromCode(e.uncertainAltitude);
        s.conf = int32_t(e.confidence);
        CP_LOG(kPVLogTypeDefault,
               "NilrCPlane,pointAltitudeUncertainEllipsoid,instance,%d,lat3gpp,%{private}d,lon3gpp,%{private}d,"
               "lat,%{private}.8f,lon,%{private}.8f",
               int(fSimInstance), e.point.latitude, e.point.longitude, s.lat, s.lon);
    } else {
        // Any other shape clears the position fields so that no earlier point is reported with the
        // new shape type. The event is still raised, so a report without a usable shape, such as a
        // failure, takes the normal path through the handler.
        s.lat = s.lon = s.alt = s.uncSmj = s.uncSmn = s.uncAlt = 0;
        s.conf = 0;
        CP_LOG(kPVLogTypeDefault, "#Warning FIREDBG:Unsupported");
    }
    raise(PositionResponse);
}

void QJNilrCplane::process_MeasurementResponse(const Cp::MeasurementReport& report) {
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane received measurement response,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%u",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           report.sessionInfo.sessionId);
    // The measured satellite count (already bounded by the measurements the record holds).
    const uint32_t count = report.gpsMeasurements.nrOfSats;
    // Capped before the cast, because a bare uint8_t conversion wraps: a count of 300 would become
    // 44, while here it becomes 255.
    const uint8_t measured = uint8_t(count > 255 ? 255 : count);
    if (fMachine.state() != RILD_Idle) // a late one is no next session's
        fSessionStatus.measuredSatellites = measured;
    // The snapshot takes the count even in the idle state, unlike the session status above. It
    // outlives the session, since resetStateData does not touch it.
    fSessionStatsSnapshot.measuredSatellites = measured;
    raise(MeasurementResponse);
}

// The dispatch forms may be called from outside the queue. They copy the report first, because the
// caller's reference may no longer be valid when the posted block runs, and everything that
// touches the session happens inside that block.
void QJNilrCplane::dispatch_AssistanceDataNeeded(const Cp::AssistanceNeededReport& report) {
    auto copy = std::make_shared<Cp::AssistanceNeededReport>(report);
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Dispatch,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           int(report.sessionInfo.sessionId));
    post([this, copy] {
        // The member is set before the event is raised because the handler reads it. The block
        // keeps its own reference, so the record stays alive to the end of the call even if the
        // session ends in between and resetStateData drops the member.
        fAssistanceReq = copy;
        PV_ASSERT_MSG(fAssistanceReq != nullptr, "fAssistanceReq");
        process_AssistanceDataNeeded(*fAssistanceReq);
    });
}

void QJNilrCplane::dispatch_FT1xAssistanceDataNeeded(const Cp::CellFTAssistanceRequest& request) {
    auto copy = std::make_shared<Cp::CellFTAssistanceRequest>(request);
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Dispatch,instance,%d,networkType,%d", int(fSimInstance),
           int(request.networkType));
    post([this, copy] {
        // Unlike the other stored reports this one is not dropped when a session ends; it stays
        // until the next request replaces it or the object is destroyed.
        fFt1xassistReq = copy;
        PV_ASSERT_MSG(fFt1xassistReq != nullptr, "fFt1xassistReq");
        process_Fta1xAssistanceDataNeeded(*fFt1xassistReq);
    });
}

void QJNilrCplane::dispatch_PositionResponse(const Cp::PositionReport& report, const gnss::Fix&) {
    auto copy = std::make_shared<Cp::PositionReport>(report);
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Dispatch,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           int(report.sessionInfo.sessionId));
    post([this, copy] {
        // In the single-shot state this report ends the session, and idle's Enter then resets
        // fNilrFix while process_PositionResponse is still on the stack. The captured copy is what
        // keeps its argument valid.
        fNilrFix = copy;
        PV_ASSERT_MSG(fNilrFix != nullptr, "fNilrFix");
        process_PositionResponse(*fNilrFix, gnss::Fix{}); // the fix is not read
    });
}

void QJNilrCplane::dispatch_MeasurementResponse(const Cp::MeasurementReport& report) {
    auto copy = std::make_shared<Cp::MeasurementReport>(report);
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Dispatch,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d",
           int(fSimInstance), int(report.sessionInfo.sessionProtocol), int(report.sessionInfo.posProtocol),
           int(report.sessionInfo.sessionId));
    post([this, copy] {
        // A newer report replaces the previous one, so only the latest is held. The handler reads
        // it before it returns the next state, and thus before a reset can clear it.
        fMeasReport = copy;
        PV_ASSERT_MSG(fMeasReport != nullptr, "fMeasReport");
        process_MeasurementResponse(*fMeasReport);
    });
}

// ---- Admission, sessions, answers ----

bool QJNilrCplane::isSessionAllowed(const Cp::PositionRequest& request) const {
    // Interval 0 means a single-shot request, which is admitted whatever its method. A periodic
    // one has to meet all the conditions of the next test: an interval of 1000 is refused even
    // when the rest fits, and so is 2000 with an MS-assisted method.
    if (request.interval == 0)
        return true;
    if (fSupportsPeriodic && request.reportAmount == 255 && request.interval == 2000 &&
        request.method == Cp::MethodTypeValues::kMethodMsbased)
        return true;
    CP_LOG(kPVLogTypeDefault,
           "#Warning Unsupported periodic request,instance,%d,interval,%d,reportingAmount,%d,method,%d",
           int(fSimInstance), int(fPositionRequest.interval), int(fPositionRequest.reportAmount),
           int(fPositionRequest.method));
    return false;
}

// Tells the owner about a request that never became a session. No Start or End goes with it: the
// status is None and the result gives the reason.
void QJNilrCplane::logRejectedSession(QJNilrTypes::Result result, Cp::MethodType method, Cp::PosProtocol protocol,
                                      uint32_t sessionId) {
    CP_LOG(kPVLogTypeDefault, "Cplane,Reject,instance,%d,sessionId,%u,posProtocol,%s,method,%s,result,%s",
           int(fSimInstance), sessionId, QJNilrTypes::posProtocolToString(protocol),
           QJNilrTypes::methodTypeToString(method), QJNilrTypes::resultToString(result));
    if (!fStatusCb)
        return;
    // A separate record is filled here because a request can be refused while another session
    // runs, and writing to fSessionStatus would spoil that session's end report.
    QJNilrTypes::SessionStatus rejected;
    rejected.status = QJNilrTypes::None;
    rejected.result = result;
    rejected.sessionId = sessionId;
    rejected.protocol = protocol;
    rejected.method = method;
    fStatusCb(rejected);
}

// Used by the Enter of both session states and by handleMeasurementRequestUpdate. The id, protocol
// and method are saved first, since reportSessionStart, the failure reports and the abort check
// all work from these members and not from the request.
void QJNilrCplane::startRildSession(const Cp::PositionRequest& request) {
    fSessionId = request.sessionId;
    fPosProtocol = request.posProtocol;
    fMethod = request.method;
    // A periodic session waits one reporting interval plus slack: 2000 divided by 1000 gives 2,
    // and kPeriodicSlack is added. A single-shot session uses the requested response time, or
    // kDefaultResponseTime when that is zero, so the timer is never set to zero by a missing
    // value.
    if (request.interval != 0)
        fResponseTimeout = double(request.interval / 1000) + kPeriodicSlack;
    else
        fResponseTimeout = request.responseTime != 0 ? double(request.responseTime) : kDefaultResponseTime;
    const bool vesper = fEmergencySettings.enableCpiDuringEmergencyMode;
    const bool earlyReturn = fEmergencySettings.enableEarlyReturnDuringEmergencyMode;
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,earlyReturn,%d,Vesper,%d", int(earlyReturn), int(vesper));
    Cp::Context context;
    // The position in the array carries the meaning, so the two settings must keep indexes 0 and
    // 1.
    context.config[0] = vesper;
    context.config[1] = earlyReturn;
    fLinks->startEmergencyPositionRequest(request, context);
    reportSessionStart(request);
    // Marks that the device owes a stop. stopGnssSession sends one only while this is set.
    fGnssSessionStarted = true;
    // The timer is set on each start, also when a repeated request restarts the same session. It
    // raises SessionResponseTimeout, which the session handlers turn into a failure report and a
    // return to idle.
    fMachine.setTimeoutEvent(SessionResponseTimeout, fResponseTimeout);
    fTimerArmedOnce = true;
}

void QJNilrCplane::reportSessionStart(const Cp::PositionRequest& request) {
    if (!fStatusCb)
        return;
    // Works on the existing status without clearing it first. Assistance that arrived in idle
    // before the request has already been noted there, and it should appear in this session's
    // reports.
    QJNilrTypes::SessionStatus& s = fSessionStatus;
    s.status = QJNilrTypes::Start;
    s.sessionId = fSessionId;
    s.protocol = fPosProtocol;
    // timeoutUsed is the time the timer really runs, timeout the one that was asked for. A request
    // with response time 0 shows 0 in timeout and kDefaultResponseTime in timeoutUsed.
    s.timeoutUsed = fResponseTimeout;
    s.timeout = double(request.responseTime);
    s.start = PVAbsoluteTimeGetCurrent();
    s.reqAcc = QJNilrTypes::horizontalUncertaintyFromCode(request.horizontalAccuracy);
    s.method = request.method;
    s.reqConf = uint8_t(request.horizontalConfidence);
    s.asstAvail = int32_t(request.assistanceAvailability);
    s.locType = uint8_t(request.locCoordinateTypeAllowed);
    s.interval = request.interval;
    fStatusCb(fSessionStatus);
}

// Sends at most one stop for each start. Handlers that know the device has already finished clear
// the flag beforehand, and then Exit passes through here without sending anything.
void QJNilrCplane::stopGnssSession() {
    if (!fGnssSessionStarted)
        return;
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,stopPositionRequest(instance,%d,fSessionId,%d)", int(fSimInstance),
           int(fSessionId));
    fLinks->stopEmergencyPositionRequest(fSessionId);
    fGnssSessionStarted = false;
}

// Common end of a session, called from the Exit of both session states and when one session
// overrides another. It relies on fSessionId and the result still being in place, which holds
// because the reset comes later, in idle's Enter.
void QJNilrCplane::endRildSession() {
    stopGnssSession();
    reportSessionEnd();
    cancelResponseTimer();
    fGnssSessionStarted = false;
}

void QJNilrCplane::reportSessionEnd() {
    if (!fStatusCb)
        return;
    // The same record that carried the Start is sent again, now with the end time, the result set
    // by toIdle and any position and assistance noted in between.
    fSessionStatus.status = QJNilrTypes::End;
    fSessionStatus.end = PVAbsoluteTimeGetCurrent();
    fStatusCb(fSessionStatus);
}

void QJNilrCplane::cancelResponseTimer() {
    // Only a timer that was ever set exists to cancel (no warning at construction).
    if (fTimerArmedOnce)
        fMachine.cancelTimeoutEvent(SessionResponseTimeout);
}

void QJNilrCplane::handleMeasurementRequestUpdate(const Cp::PositionRequest& request) {
    // The same id and protocol mean an update of the running session: it is started again with the
    // new parameters and a fresh timer, without a stop and without an end report. Both values must
    // match, because an id alone does not identify a session across protocols.
    if (request.sessionId == fSessionId && request.posProtocol == fPosProtocol) {
        startRildSession(request);
        return;
    }
    CP_LOG(kPVLogTypeDefault,
           "#ins%d,#Warning Concurrent session, overriding with new one, ending currentSession,%d,%d,"
           "withNewSession,%d,%d",
           int(fSimInstance), int(fPosProtocol), int(fSessionId), int(request.posProtocol), int(request.sessionId));
    // The failure is sent before anything is overwritten, as it has to name the old session. The
    // old one is then stopped and reported as Overridden, and only after that does
    // startRildSession store the new id and protocol. The state does not change, so the power
    // assertion stays held throughout.
    sendMeasurementFailure(Cp::kErrorUndefined, fMethod, fPosProtocol, fSessionId);
    fSessionStatus.result = QJNilrTypes::Overridden;
    endRildSession();
    // The new session is reported on its own record, not on the overridden one's result and assistance.
    fSessionStatus = {};
    startRildSession(request);
}

// Answers a session or a refused request with an error in the form its method expects: a
// measurement report for MS-assisted, a position report for everything else. The identity comes in
// as arguments because a refused request is not the running session.
void QJNilrCplane::sendMeasurementFailure(Cp::ErrorCodes error, Cp::MethodType method, Cp::PosProtocol protocol,
                                          uint32_t sessionId) {
    Cp::SessionInfo session;
    session.sessionProtocol = Cp::SessionProtocolValues::kSessionCplane;
    session.posProtocol = protocol;
    session.sessionId = sessionId;
    if (method == Cp::MethodTypeValues::kMethodMsassisted) {
        Cp::MeasurementReport report; // every measurement absent
        // Outgoing records carry simFlag() as their instance, not fSimInstance, which is used for
        // the log lines.
        report.instance = uint32_t(simFlag());
        report.result = error;
        report.sessionInfo = session;
        CP_LOG(kPVLogTypeDefault, "#ins%d,nilr,measResponseFailure,posProtocol,%d,sessionId,%d,result,%d",
               int(fSimInstance), int(protocol), int(sessionId), int(error));
        fLinks->send(report);
        return;
    }
    Cp::PositionReport report; // no location estimate
    report.instance = uint32_t(simFlag());
    report.result = error;
    report.sessionInfo = session;
    CP_LOG(kPVLogTypeDefault, "#ins%d,nilr,posResponseFailure,posProtocol,%d,sessionId,%d,result,%d",
           int(fSimInstance), int(protocol), int(sessionId), int(error));
    fLinks->send(report);
}

// The baseband gets this only for an abort that matched the running session. It must be sent
// before the machine returns to idle, where the protocol and id are cleared.
void QJNilrCplane::sendAbortCnf(Cp::PosProtocol protocol, uint32_t sessionId) {
    CP_LOG(kPVLogTypeDefault, "SendAbortCnf,instance,%d,posProtocol,%d,sessionId,%d", int(fSimInstance),
           int(protocol), int(sessionId));
    Cp::GnssAbortCnfParams confirmation;
    confirmation.instance = uint32_t(simFlag());
    confirmation.posProtocol = protocol;
    confirmation.sessionProtocol = Cp::SessionProtocolValues::kSessionCplane;
    confirmation.sessionId = sessionId;
    fLinks->send(confirmation);
}

// Returns the members to their values between sessions. It runs from idle's Enter and from the
// destructor, and may be called when there is nothing to clear. It sends nothing to the device and
// reports nothing, since Exit has already done both for a session that ended normally.
void QJNilrCplane::resetStateData() {
    CP_LOG(kPVLogTypeDefault, "resetStateData");
    fNilrFix.reset();
    fMeasReport.reset();
    fAssistanceReq.reset();
    // Minus one is no real method, so a leftover value cannot be taken for the method of a running
    // session.
    fMethod = Cp::MethodType(-1);
    fResponseTimeout = 0;
    fSessionId = 0;
    fPosProtocol = Cp::PosProtocol(0);
    fFixReported = false;
    cancelResponseTimer();
    // Tested directly instead of through releasePowerAssertion, which logs a fault when nothing is
    // held; between sessions that is the normal case.
    if (fPowerAssertion && fPowerAssertion->isHeld())
        fPowerAssertion->releasePowerAssertion();
    // Cleared last, and only after Exit has sent the end report from it. Assistance that comes in
    // after this point is collected for the next session.
    fSessionStatus = {};
}

// Does nothing if an assertion is already held, so a second call does not stack another one. The
// state's name becomes part of the reason text, for example RILD_SessionEnter.
void QJNilrCplane::takePowerAssertion(const char* stateName) {
    if (fPowerAssertion->isHeld())
        return;
    const std::string reason = std::string(stateName) + "Enter";
    fPowerAssertion->takePowerAssertion(reason.c_str());
}

void QJNilrCplane::releasePowerAssertion() {
    // The platform may have refused the assertion when the session began: logged, not fatal.
    if (!fPowerAssertion->isHeld()) {
        CP_LOG(kPVLogTypeFault, "Assert Failed, %s, %d, %s", __FILE__, __LINE__,
               "fPowerAssertion->isPowerAssertionTaken()");
        return;
    }
    fPowerAssertion->releasePowerAssertion();
}

// ---- Assistance ----

void QJNilrCplane::inject_AssistanceEph(const Cp::GpsNavigationModel& model) {
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d,ephCount,%d", int(fSimInstance),
           int(model.sessionProtocol), int(model.posProtocol), int(model.sessionId), int(model.nrOfSats));
    // The count is checked before the model is passed on or recorded. Zero and anything above
    // kMaxSatellites are refused, so neither the device nor the session status sees a model with a
    // bad count.
    if (model.nrOfSats < 1 || model.nrOfSats > kMaxSatellites) {
        CP_LOG(kPVLogTypeFault, "Badly formed assistance,nrOfSats,%{public}d", int(model.nrOfSats));
        return;
    }
    CP_LOG(kPVLogTypeDebug, "NilrCPlane,device.setAssistance()");
    fLinks->setNwAssistanceGpsEphemeris(model);
    // Noted for the owner's reports only; the session logic does not depend on it. A later model
    // replaces the count and does not add to it.
    fSessionStatus.ephProvided = true;
    fSessionStatus.ephSvs = int32_t(model.nrOfSats);
}

void QJNilrCplane::inject_AssistanceReferenceTime(const Cp::GpsReferenceTime& time) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d,week,%d,tow,%d",
           int(fSimInstance), int(time.sessionProtocol), int(time.posProtocol), int(time.sessionId),
           int(time.gpsWeek), int(time.gpsTow));
    CP_LOG(kPVLogTypeDebug, "NilrCPlane,device.setAssistance()");
    fLinks->setNwAssistanceGpsRefTime(time);
    // Week and time of week are stored as received, so the end report shows the last reference
    // time given to the device.
    fSessionStatus.refTimeProvided = true;
    fSessionStatus.refWeek = int32_t(time.gpsWeek);
    fSessionStatus.refTow = int32_t(time.gpsTow);
}

void QJNilrCplane::inject_AssistanceReferenceLocation(const Cp::ReferenceLocation& location) {
    // The device gets a copy whose uncertainty codes are raised to a minimum. The status below is
    // filled from the original, so the owner sees what the network really sent.
    Cp::ReferenceLocation inflated = location;
    // Each axis is raised on its own and never lowered: a code one below the minimum becomes the
    // minimum, a larger one passes unchanged.
    if (inflated.semiMajorUncert < kMinReferenceUncertaintyCode)
        inflated.semiMajorUncert = kMinReferenceUncertaintyCode;
    if (inflated.semiMinorUncert < kMinReferenceUncertaintyCode)
        inflated.semiMinorUncert = kMinReferenceUncertaintyCode;
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d,lat,%{private}d,lon,%{private}d,"
           "uncert,%d,%d,inflated,%d,%d",
           int(fSimInstance), int(location.sessionProtocol), int(location.posProtocol), int(location.sessionId),
           int(location.latitude), int(location.longitude), int(location.semiMajorUncert),
           int(location.semiMinorUncert), int(inflated.semiMajorUncert), int(inflated.semiMinorUncert));
    CP_LOG(kPVLogTypeDebug, "NilrCPlane,device.setAssistance()");
    fLinks->setNwAssistanceRefPosition(inflated);

    QJNilrTypes::SessionStatus& s = fSessionStatus;
    const double lat = QJNilrTypes::latitudeFromCode(location.latitude);
    // Here the hemisphere is a field of its own and the latitude code holds only the magnitude.
    // That differs from a reported point, where pointLatitude takes the sign from bit 23.
    s.refLat = location.hemisphere != 0 ? -lat : lat;
    s.refLocProvided = true;
    s.refLon = QJNilrTypes::longitudeFromCode(location.longitude);
    s.refLocConfidence = int32_t(location.confidence);
    const double a = QJNilrTypes::horizontalUncertaintyFromCode(location.semiMajorUncert);
    const double b = QJNilrTypes::horizontalUncertaintyFromCode(location.semiMinorUncert);
    // The two semi-axes are joined into one figure as the root of the sum of squares, so axes of
    // 30 and 40 give 50.
    s.refLocUncertainty = std::sqrt(a * a + b * b);
    // A confidence other than 90 is only remarked on, in the emergency log. The location has
    // already gone to the device and keeps its recorded confidence.
    if (location.confidence != 90)
        QJ_COMMON_LOG(emergencyLog(), kPVLogTypeDefault, 2,
                      "#ins%d,#nilr,#cp,#Warning,NilrCPlane,Unexpected NW Ref location confidence,%d,"
                      "uncertainity,%f",
                      int(fSimInstance), int(location.confidence), s.refLocUncertainty);
    // Copies the whole status, so the reference location survives the reset at the end of the
    // session. It also replaces the satellite count that the snapshot held before.
    fSessionStatsSnapshot = fSessionStatus;
    // Only a warning: an invalid or zero position is not held back from the device, and it stays
    // in the status.
    if (!QJCommonIsValidLatLon(s.refLat, s.refLon) || QJCommonIsZeroCoordinate(s.refLat, s.refLon))
        CP_LOG(kPVLogTypeDefault, "#Warning referencePositionInvalid,instance,%d,lat,%{private}.8f,lon,%{private}.8f",
               int(fSimInstance), s.refLat, s.refLon);
}

void QJNilrCplane::inject_AssistanceAcquisition(const Cp::GpsAcqAssistance& acquisition) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,inject_AssistanceAcquisition received ");
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,instance,%d,sessionProtocol,%d,posProtocol,%d,sessionId,%d,acqCount,%d",
           int(fSimInstance), int(acquisition.sessionProtocol), int(acquisition.posProtocol),
           int(acquisition.sessionId), int(acquisition.nrOfSats));
    // Same range as for the ephemeris, checked before the device is called. Acquisition assistance
    // leaves no trace in the session status.
    if (acquisition.nrOfSats < 1 || acquisition.nrOfSats > kMaxSatellites) {
        CP_LOG(kPVLogTypeFault, "Badly formed acquisition assistance,nrOfSats,%{public}d", int(acquisition.nrOfSats));
        return;
    }
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,device.setAssistance()");
    fLinks->setNwAssistanceGpsAcq(acquisition);
}

void QJNilrCplane::inject_AssistanceFTA1x(const Cp::CellFTAssistance& assistance) {
    const Cp::CellTimeData& t = assistance.cellTime;
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,inject_AssistanceFTA1x received ");
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,instance,%d,networkType,%d,eutranTime.earfcn,%{private}d,eutranTime.sfnk,%d,"
           "eutranTime.physicalCellId,%{private}d,cdmaTime.cdmaTow.intPart,%d,cdmaTime.cdmaTow.fracPart,%d,"
           "cdmaTime.weekNum,%d,cdmaTime.absoluteRmsAcc,%d",
           int(fSimInstance), int(assistance.networkType), int(t.earfcn), int(t.sfnk), int(t.physicalCellId),
           int(t.cdmaTowInt), int(t.cdmaTowFrac), int(t.weekNum), int(t.absoluteRmsAcc));
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,device.injectFt1xAssistance()");
    // Passed on unchanged and with no check of its values. Nothing is noted in the session status.
    fLinks->injectFt1xAssistance(assistance);
}

void QJNilrCplane::handleAssistanceNeeded(const Cp::AssistanceNeededReport& report) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,RildAssistanceDataNeeded,instance,%d,sessionId,%d,sessionProtocol,%d,"
                              "posProtocol,%d",
           int(fSimInstance), int(report.sessionInfo.sessionId), int(report.sessionInfo.sessionProtocol),
           int(report.sessionInfo.posProtocol));
    // The report is copied because only the instance has to change for the baseband, and the
    // stored original is shared and should stay as the device sent it.
    Cp::AssistanceNeededReport request = report;
    request.instance = uint32_t(simFlag());
    fLinks->send(request);
}

void QJNilrCplane::handleFta1xAssistanceNeeded(const Cp::CellFTAssistanceRequest& request) {
    CP_LOG(kPVLogTypeDefault, "NilrCPlane,Fta1xAssistanceNeeded,instance,%d,networkType,%d", int(fSimInstance),
           int(request.networkType));
    // Built from scratch instead of copied, so only the instance and the network type reach the
    // baseband and all other fields keep their defaults.
    Cp::CellFTAssistanceRequest stamp;
    stamp.instance = uint32_t(simFlag());
    stamp.networkType = request.networkType;
    fLinks->send(stamp);
}

// Needs fNilrFix to be set. The report goes out with the device's own result, so a failure report
// is forwarded in the same way as a fix.
void QJNilrCplane::sendPositionResponse() {
    Cp::PositionReport report = *fNilrFix;
    report.instance = uint32_t(simFlag());
    CP_LOG(kPVLogTypeDefault,
           "NilrCPlane,RildPositionResponse,instance,%d,sessionId,%d,sessionProtocol,%d,posProtocol,%d,result,%d",
           int(fSimInstance), int(report.sessionInfo.sessionId), int(report.sessionInfo.sessionProtocol),
           int(report.sessionInfo.posProtocol), int(report.result));
    fLinks->send(report);
}

// Needs fMeasReport to be set. The periodic flag changes only the logging: periodic reports skip
// the detailed line, and the message sent is the same.
void QJNilrCplane::sendMeasurementResponse(bool periodic) {
    Cp::MeasurementReport report = *fMeasReport;
    report.instance = uint32_t(simFlag());
    CP_LOG(kPVLogTypeDefault, "NilrCPlane, Measurement report to TESSEL");
    if (!periodic)
        CP_LOG(kPVLogTypeDefault,
               "NilrCPlane,RildPositionResponse,instance,%d,sessionId,%d,sessionProtocol,%d,posProtocol,%d,"
               "result,%d",
               int(fSimInstance), int(report.sessionInfo.sessionId), int(report.sessionInfo.sessionProtocol),
               int(report.sessionInfo.posProtocol), int(report.result));
    fLinks->send(report);
}

// ---- State handlers ----

int QJNilrCplane::toIdle(QJNilrTypes::Result result) {
    // Stores the result and returns the state to go to; it does not change the state itself. The
    // result has to be stored now, because the Exit that follows puts it into the end report.
    fSessionStatus.result = result;
    return RILD_Idle;
}

void QJNilrCplane::unexpected(int event) const {
    CP_LOG(kPVLogTypeDefault, "#Warning Unexpected event,%s", eventToString(event));
}

// Answers the five assistance events in every state; false for any other event.
bool QJNilrCplane::injectAssistance(int event) {
    // Called first by each state handler, so assistance is treated alike with or without a session
    // and never changes the state. Each case needs its pointer, which is valid only while
    // deliverAssistance is raising the event.
    switch (event) {
    case AssistanceEph:
        PV_ASSERT_MSG(fNavigationModel != nullptr, "fNavigationModel");
        inject_AssistanceEph(*fNavigationModel);
        return true;
    case AssistanceTime:
        PV_ASSERT_MSG(fReferenceTime != nullptr, "fReferenceTime");
        inject_AssistanceReferenceTime(*fReferenceTime);
        return true;
    case AssistanceLocation:
        PV_ASSERT_MSG(fReferenceLocation != nullptr, "fReferenceLocation");
        inject_AssistanceReferenceLocation(*fReferenceLocation);
        return true;
    case AssistanceAcquisition:
        PV_ASSERT_MSG(fAcqAssistance != nullptr, "fAcqAssistance");
        inject_AssistanceAcquisition(*fAcqAssistance);
        return true;
    case Fta1xAssistance:
        PV_ASSERT_MSG(fFT1xAssistance != nullptr, "fFT1xAssistance");
        inject_AssistanceFTA1x(*fFT1xAssistance);
        return true;
    // Counted as answered although nothing is injected, so the event does not go on to the state's
    // own switch.
    case AssistanceIono:
        CP_LOG(kPVLogTypeError, "Not implemented");
        return true;
    default:
        return false;
    }
}

// A position or measurement request in `state`: refused ones are answered at once and leave a running
// session alone.
int QJNilrCplane::handleRequest(int state) {
    const Cp::PositionRequest request = fPositionRequest;
    // A refusal is answered twice, to the baseband with an error report and to the owner with a
    // status. Both take their identity from the request, since the members may describe a session
    // that goes on running.
    if (!isSessionAllowed(request)) {
        sendMeasurementFailure(Cp::kErrorMethodNotSupported, request.method, request.posProtocol, request.sessionId);
        logRejectedSession(QJNilrTypes::MethodNotSupported, request.method, request.posProtocol, request.sessionId);
        return state;
    }
    const bool periodic = request.interval != 0;
    // From idle the kind of request picks the state, and the session itself is started by that
    // state's Enter. Starting it here as well would send the request to the device twice.
    if (state == RILD_Idle)
        return periodic ? RILD_SessionPeriodic : RILD_Session;
    // A request of the other kind moves between the two session states, so Exit ends the current
    // session and Enter starts the new one. For example interval 2000, once admitted, takes
    // RILD_Session to RILD_SessionPeriodic.
    if (state == RILD_Session && periodic)
        return RILD_SessionPeriodic;
    if (state == RILD_SessionPeriodic && !periodic)
        return RILD_Session;
    // The kind is unchanged, so returning the same state would run neither Exit nor Enter. The
    // update or override therefore has to be done by hand here.
    handleMeasurementRequestUpdate(request);
    return state;
}

// Shared by both session states, which is why it returns the machine's current state when nothing
// changes. warnFirst only adds a log line, written even if the abort turns out to be for another
// session.
int QJNilrCplane::handleAbort(bool warnFirst) {
    PV_ASSERT_MSG(fAbortReq != nullptr, "fAbortReq");
    const int state = fMachine.state();
    if (warnFirst)
        CP_LOG(kPVLogTypeDefault, "#Warning session aborted");
    // An abort for another session is ignored and not confirmed. Protocol and id both have to
    // match.
    if (fAbortReq->posProtocol != fPosProtocol || fAbortReq->sessionId != fSessionId)
        return state;
    CP_LOG(kPVLogTypeDefault, "#Warning instance,%d,session,%u,aborted", int(fSimInstance), fSessionId);
    // Confirmed before the return to idle, while the protocol and id are still set. Exit then
    // stops the device and reports BasebandAbort to the owner.
    sendAbortCnf(fPosProtocol, fSessionId);
    return toIdle(QJNilrTypes::BasebandAbort);
}

int QJNilrCplane::handleBasebandSessionEnd() {
    PV_ASSERT_MSG(fBasebandSessionInd != nullptr, "fBasebandSessionInd");
    const Cp::SessionInfo& info = fBasebandSessionInd->sessionInfo;
    // If the baseband says that the running session is over, it ends with BadState. No failure
    // report is sent back for it, while the device is still stopped from Exit.
    if (info.posProtocol == fPosProtocol && info.sessionId == fSessionId) {
        CP_LOG(kPVLogTypeDefault, "SessionEnded,instance,%d,posProtocol,%d,sessionProtocol,%d,sessionId,%u",
               int(fSimInstance), int(info.posProtocol), int(info.sessionProtocol), info.sessionId);
        return toIdle(QJNilrTypes::BadState);
    }
    CP_LOG(kPVLogTypeDefault,
           "#Warning SessionNotActive,instance,%d,posProtocol,%d,sessionProtocol,%d,sessionId,%u,CurrentSession,"
           "posProtocol,%d,sessionId,%u",
           int(fSimInstance), int(info.posProtocol), int(info.sessionProtocol), info.sessionId, int(fPosProtocol),
           fSessionId);
    // An indication for some other session, for instance one that was overridden shortly before,
    // leaves the current one running.
    return fMachine.state();
}

// With no session to act on, this state takes in assistance, admits requests and carries out
// deletes. Most other events are only logged, because reports from the device can still arrive
// after a session has ended.
int QJNilrCplane::handler_RILD_Idle(int event) {
    if (injectAssistance(event))
        return RILD_Idle;
    switch (event) {
    case Enter:
        // Entering idle is the point where the finished session's data is wiped. The Exit of the
        // session state has already used it for the stop and the end report.
        resetStateData();
        return RILD_Idle;
    case Exit:
        return RILD_Idle;
    case EmergencyModeStart:
        CP_LOG(kPVLogTypeDefault, "Emergency mode start");
        // The snapshot is cleared at the start and at the end of an emergency seen in this state,
        // so statistics from one call are not carried into the next.
        fSessionStatsSnapshot = {};
        return RILD_Idle;
    case EmergencyModeEnd:
        CP_LOG(kPVLogTypeDefault, "Emergency call end");
        fSessionStatsSnapshot = {};
        return RILD_Idle;
    case PositionRequest:
    case MeasurementRequest:
        return handleRequest(RILD_Idle);
    case OTADelete:
        fLinks->deleteGnssData(1);
        return RILD_Idle;
    case SessionAbort:
    case AssistanceDataNeeded:
    case PositionResponse:
    case PositionUnavailable:
    case MeasurementsUnavailable:
    case MeasurementResponse:
    case Fta1xAssistanceDataNeeded:
        // Late reports and aborts without a session are dropped here and nothing is sent to the
        // baseband.
        unexpected(event);
        return RILD_Idle;
    case SessionResponseTimeout:
        CP_LOG(kPVLogTypeError, "Timeout but session is closed");
        return RILD_Idle;
    case BasebandConnected:
        CP_LOG(kPVLogTypeDefault, "Baseband connected");
        return RILD_Idle;
    case BasebandDisconnected:
        CP_LOG(kPVLogTypeDefault, "#Warning Baseband disconnected");
        return RILD_Idle;
    // The session this refers to has already ended here, so there is no id to compare with and the
    // indication is only logged.
    case BasebandSessionEndInd: {
        PV_ASSERT_MSG(fBasebandSessionInd != nullptr, "fBasebandSessionInd");
        const Cp::SessionInfo& info = fBasebandSessionInd->sessionInfo;
        CP_LOG(kPVLogTypeDefault, "SessionEnded,instance,%d,posProtocol,%d,sessionProtocol,%d,sessionId,%u",
               int(fSimInstance), int(info.posProtocol), int(info.sessionProtocol), info.sessionId);
        return RILD_Idle;
    }
    default:
        return RILD_Idle;
    }
}

// A single-shot session ends with its first position or measurement report, whatever the result,
// or with a timeout, an abort, the end of the emergency or the loss of the baseband. Each of these
// leaves through toIdle, so Exit is the one place that stops, reports and cancels.
int QJNilrCplane::handler_RILD_Session(int event) {
    if (injectAssistance(event))
        return RILD_Session;
    switch (event) {
    case Enter:
        // Taken before the device is started, so the system is already kept awake while the
        // request goes out.
        takePowerAssertion("RILD_Session");
        startRildSession(fPositionRequest);
        return RILD_Session;
    case Exit:
        releasePowerAssertion();
        // Runs for every way out of the state, also for a change to the periodic state. It sends
        // the stop only if the device session is still marked as started.
        endRildSession();
        return RILD_Session;
    case EmergencyModeStart:
        CP_LOG(kPVLogTypeDefault, "#Warning Emergency call start receieved after we started session");
        return RILD_Session;
    case EmergencyModeEnd:
        // In conformance mode the end of the emergency does not end the session, which then runs
        // on to its answer or its timeout.
        if (fConformanceMode) {
            CP_LOG(kPVLogTypeDefault, "#Warning EmergencyModeEnd ignored in conformance mode");
            return RILD_Session;
        }
        // The failure goes to the running session (the last request seen may be a refused one).
        sendMeasurementFailure(Cp::kErrorUndefined, fMethod, fPosProtocol, fSessionId);
        return toIdle(QJNilrTypes::EmergencyCallEnd);
    case PositionRequest:
    case MeasurementRequest:
        return handleRequest(RILD_Session);
    case SessionAbort:
        return handleAbort(true);
    case OTADelete:
        CP_LOG(kPVLogTypeError, "OTA delete unexpected during RILD_Session state");
        return RILD_Session;
    case AssistanceDataNeeded:
        PV_ASSERT_MSG(fAssistanceReq != nullptr, "fAssistanceReq");
        // The need is passed to the network side through the baseband, and the session normally
        // waits for the assistance to come in. With RRLP it ends here instead, with
        // AssistanceMissing; the forwarded request is then the last message the baseband gets for
        // it.
        handleAssistanceNeeded(*fAssistanceReq);
        if (fPosProtocol == Cp::PosProtocolValues::kRrlp)
            return toIdle(QJNilrTypes::AssistanceMissing);
        return RILD_Session;
    case PositionResponse: {
        PV_ASSERT_MSG(fNilrFix != nullptr, "fNilrFix");
        sendPositionResponse();
        fGnssSessionStarted = false; // the GNSS daemon ended it with this report
        // The baseband has already received the report as it is; this only translates its result
        // for the owner's end report. Results without a case of their own are reported as
        // UndefinedError.
        switch (fNilrFix->result) {
        case Cp::kSuccess:
            return toIdle(QJNilrTypes::Success);
        case Cp::kErrorMethodNotSupported:
            return toIdle(QJNilrTypes::MethodNotSupported);
        case Cp::kErrorNotEnoughSats:
            return toIdle(QJNilrTypes::NotEnoughSatellites);
        default:
            return toIdle(QJNilrTypes::UndefinedError);
        }
    }
    case PositionUnavailable:
    case MeasurementsUnavailable:
        // The device has given up by itself, so the flag is cleared and Exit sends no stop. The
        // failure still has to be built here, because these events bring no report that could be
        // forwarded.
        fGnssSessionStarted = false;
        sendMeasurementFailure(Cp::kErrorNotEnoughSats, fMethod, fPosProtocol, fSessionId);
        return toIdle(QJNilrTypes::NotEnoughSatellites);
    case MeasurementResponse: {
        PV_ASSERT_MSG(fMeasReport != nullptr, "fMeasReport");
        // Forwarded with any result, then translated for the owner like a position. The started
        // flag is not cleared on this path, so Exit does send a stop to the device.
        sendMeasurementResponse(false);
        switch (fMeasReport->result) {
        case Cp::kSuccess:
            return toIdle(QJNilrTypes::Success);
        case Cp::kErrorMethodNotSupported:
            return toIdle(QJNilrTypes::MethodNotSupported);
        case Cp::kErrorAssdataMissing:
            return toIdle(QJNilrTypes::AssistanceMissing);
        case Cp::kErrorNotEnoughSats:
            return toIdle(QJNilrTypes::NotEnoughSatellites);
        default:
            return toIdle(QJNilrTypes::UndefinedError);
        }
    }
    case SessionResponseTimeout:
        CP_LOG(kPVLogTypeDefault, "#Warning no fix to send. sending back error");
        // The device has not answered in time. The baseband gets an error in the form of the
        // session's method, and the stop follows from Exit because the session is still marked as
        // started.
        sendMeasurementFailure(Cp::kErrorNotEnoughSats, fMethod, fPosProtocol, fSessionId);
        return toIdle(QJNilrTypes::Timeout);
    case BasebandConnected:
        CP_LOG(kPVLogTypeError, "We are in a session, so we should not have got baseband connect here");
        return RILD_Session;
    case BasebandDisconnected:
        CP_LOG(kPVLogTypeDefault, "#Warning Baseband disconnected during session");
        // No failure report is sent on this path. The owner learns of it from the end report, and
        // Exit still stops the device.
        return toIdle(QJNilrTypes::BasebandDisconnect);
    case BasebandSessionEndInd:
        return handleBasebandSessionEnd();
    case Fta1xAssistanceDataNeeded:
        PV_ASSERT_MSG(fFt1xassistReq != nullptr, "fFt1xassistReq");
        // Unlike the need for other assistance, this one never ends the session, whatever the
        // protocol.
        handleFta1xAssistanceNeeded(*fFt1xassistReq);
        return RILD_Session;
    default:
        return RILD_Session;
    }
}

// Differs from the single-shot state in that position and measurement reports do not end the
// session. It runs until a timeout, an abort, the end of the emergency, the loss of the baseband,
// or a request that replaces it.
int QJNilrCplane::handler_RILD_SessionPeriodic(int event) {
    if (injectAssistance(event))
        return RILD_SessionPeriodic;
    switch (event) {
    case Enter:
        takePowerAssertion("RILD_SessionPeriodic");
        startRildSession(fPositionRequest);
        return RILD_SessionPeriodic;
    case Exit:
        releasePowerAssertion();
        endRildSession();
        return RILD_SessionPeriodic;
    case EmergencyModeStart:
        CP_LOG(kPVLogTypeDefault, "#Warning Emergency call start receieved after we started session");
        return RILD_SessionPeriodic;
    case EmergencyModeEnd:
        if (fConformanceMode) {
            CP_LOG(kPVLogTypeDefault, "#Warning EmergencyModeEnd ignored for conformance mode");
            return RILD_SessionPeriodic;
        }
        // The error goes out under the running session's identity, and the started flag is left
        // set so that Exit stops the device.
        sendMeasurementFailure(Cp::kErrorUndefined, fMethod, fPosProtocol, fSessionId);
        return toIdle(QJNilrTypes::EmergencyCallEnd);
    case PositionRequest:
    case MeasurementRequest:
        return handleRequest(RILD_SessionPeriodic);
    case SessionAbort:
        return handleAbort(false);
    case OTADelete:
        CP_LOG(kPVLogTypeError, "OTA delete unexpected during RILD_SessionPeriodic state");
        // Outside conformance mode a delete is refused during a session. In conformance mode it
        // takes priority and the session is given up for it.
        if (!fConformanceMode)
            return RILD_SessionPeriodic;
        // The stop goes out before the delete; Exit then reports the end once.
        stopGnssSession();
        fLinks->deleteGnssData(1);
        return toIdle(QJNilrTypes::BadState);
    case AssistanceDataNeeded:
        PV_ASSERT_MSG(fAssistanceReq != nullptr, "fAssistanceReq");
        handleAssistanceNeeded(*fAssistanceReq);
        return RILD_SessionPeriodic;
    case PositionResponse: {
        PV_ASSERT_MSG(fNilrFix != nullptr, "fNilrFix");
        const bool success = fNilrFix->result == Cp::kSuccess;
        // Remembers that the baseband has had at least one fix. It changes what happens to later
        // failures here and which error a timeout reports.
        if (success)
            fFixReported = true;
        // Failures before the first fix stay with the device; after it, every report goes out.
        if (success || fFixReported)
            sendPositionResponse();
        // Each report restarts the timer, also a failure that was held back. With interval 2000
        // the timeout is 2 plus the slack, so it fires only when the device stops reporting, not
        // when it merely has no fix yet.
        fMachine.setTimeoutEvent(SessionResponseTimeout, fResponseTimeout);
        return RILD_SessionPeriodic;
    }
    case PositionUnavailable:
    case MeasurementsUnavailable:
        // Ignored without touching the timer, so if no position report follows, the timeout ends
        // the session.
        return RILD_SessionPeriodic;
    case MeasurementResponse:
        PV_ASSERT_MSG(fMeasReport != nullptr, "fMeasReport");
        // Passed on with any result; the session goes on and its timer is left as it was.
        sendMeasurementResponse(true);
        return RILD_SessionPeriodic;
    case SessionResponseTimeout:
        CP_LOG(kPVLogTypeDefault, "#Warning no fix to send. sending back error");
        // The error depends on the past of the session: without a fix so far it is too few
        // satellites, after at least one it is undefined. The owner sees Timeout in both cases.
        sendMeasurementFailure(fFixReported ? Cp::kErrorUndefined : Cp::kErrorNotEnoughSats, fMethod, fPosProtocol,
                               fSessionId);
        return toIdle(QJNilrTypes::Timeout);
    case BasebandConnected:
        CP_LOG(kPVLogTypeError, "We are in a session, so we should not have got baseband connect here");
        return RILD_SessionPeriodic;
    case BasebandDisconnected:
        CP_LOG(kPVLogTypeDefault, "#Warning Baseband disconnected during session");
        return toIdle(QJNilrTypes::BasebandDisconnect);
    case BasebandSessionEndInd:
        return handleBasebandSessionEnd();
    case Fta1xAssistanceDataNeeded:
        PV_ASSERT_MSG(fFt1xassistReq != nullptr, "fFt1xassistReq");
        // Forwarded with the session left running, as in the single-shot state.
        handleFta1xAssistanceNeeded(*fFt1xassistReq);
        return RILD_SessionPeriodic;
    default:
        return RILD_SessionPeriodic;
    }
}
