// QJGnssDaemonDevice: emergency positioning, SUPL and network assistance, the emergency reports of the
// GNSS daemon, the cellular emergency's constellation restriction, the location-services switch with its
// privacy reset, and the operations forwarded to the network-initiated location controller.
#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Positioning/Emergency/QJEmergencySessionReport.h"
#include "Daemon/Positioning/GPS/Device/QJGnssDaemonDevice.h"
#include "Daemon/Positioning/GPS/QJGnssControlPlaneStatusReport.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/SatdUtil.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Log/PVAssert.h"

#include <limits>

namespace ps = proto::satd;
namespace ge = gnss::Emergency;

namespace {

// The static local is set up once, on the first call, and C++ guards that setup against concurrent
// first callers. Later calls return the same log handle.
PVLogRef emergencyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Emergency");
    return log;
}

// Process-wide: the privacy resets of every device instance count together.
double sLastPrivacyResetTime = 0;
// Starts at 1, not 0, because the count includes the reset that opened the current run.
// resetPrivacyInfo and the testing reset both return it to 1.
int sPrivacyResetRepeatCount = 1;

// Appends each byte as one element of the repeated field. The bytes are unsigned, so 0xFF arrives
// as 255 and not as -1. Reserve takes an int, so callers check the size against their limit before
// they come here.
template <class Repeated> void widen(const std::vector<uint8_t>& bytes, Repeated* out) {
    out->Reserve(int(bytes.size()));
    for (uint8_t b : bytes)
        out->Add(b);
}

} // namespace

// Both values outlive any single device object, so a test that creates a new device would
// otherwise inherit the run of resets left by the test before it.
void QJGnssDaemonDevice::resetPrivacyResetHistoryForTesting() {
    sLastPrivacyResetTime = 0;
    sPrivacyResetRepeatCount = 1;
}

// ---- requests of the network-initiated location components ----

void QJGnssDaemonDevice::deleteGnssData(uint64_t flags) {
    SATD_LOG_INFO("#satd,deleteGnssData,deleteFlag,%{public}llu", (unsigned long long)flags);
    // newRequest hands out the request being built and issueRequest, which takes no argument,
    // sends it. The fields must therefore be complete before issueRequest, and no second
    // newRequest may come between the two. The other requests here follow the same pattern.
    newRequest(ps::Request_Type_DELETE_GNSS_DATA).mutable_delete_gnss_data()->set_delete_flags(flags);
    issueRequest();
}

void QJGnssDaemonDevice::startEmergencyPositionRequest(const ge::Cplane::PositionRequest& request,
                                                       const ge::Cplane::Context& context) {
    SATD_LOG_DEBUG("#satd,startEmergencyPositionRequest");
    // The reference is kept because two separate messages, the position request and the
    // control-plane context, go into this one request. Calling newRequest a second time for the
    // context would split them.
    ps::Request& r = newRequest(ps::Request_Type_START_EMERGENCY_POSITION);
    ProtobufUtil::toProtobuf(request, r.mutable_position_request());
    ProtobufUtil::toProtobuf(context, r.mutable_cplane_context());
    QJ_COMMON_LOG(emergencyLog(), kPVLogTypeDefault, 2,
                  "#satd,#nilr,#cplane,cplaneContext,vesperEnabled,%d,cplane_early_return,%d",
                  int(context.config[0]), int(context.config[1]));
    issueRequest();
}

// The session id is the sole payload. It names the session to stop, so it has to be the one the
// session was started under.
void QJGnssDaemonDevice::stopEmergencyPositionRequest(const uint32_t sessionId) {
    SATD_LOG_DEBUG("#satd,stopEmergencyPositionRequest");
    newRequest(ps::Request_Type_STOP_EMERGENCY_POSITION).set_session_id(sessionId);
    issueRequest();
}

void QJGnssDaemonDevice::setNwAssistanceGpsRefTime(const ge::Cplane::GpsReferenceTime& time) {
    SATD_LOG_DEBUG("#satd,setNwAssistanceGpsRefTime");
    // The conversion writes straight into the sub-message owned by the request, and the mutable
    // accessor also marks that sub-message as present. The other assistance setters below work the
    // same way, each with its own request type and sub-message.
    ProtobufUtil::toProtobuf(
        time, newRequest(ps::Request_Type_SET_NW_ASSISTANCE_GPS_REF_TIME).mutable_gps_reference_time());
    issueRequest();
}

void QJGnssDaemonDevice::setNwAssistanceRefPosition(const ge::Cplane::ReferenceLocation& location) {
    SATD_LOG_DEBUG("#satd,setNwAssistanceRefPosition");
    ProtobufUtil::toProtobuf(
        location, newRequest(ps::Request_Type_SET_NW_ASSISTANCE_REF_POSITION).mutable_reference_location());
    issueRequest();
}

void QJGnssDaemonDevice::setNwAssistanceGpsEphemeris(const ge::Cplane::GpsNavigationModel& model) {
    SATD_LOG_DEBUG("#satd,setNwAssistanceGpsEphemeris");
    ProtobufUtil::toProtobuf(
        model, newRequest(ps::Request_Type_SET_NW_ASSISTANCE_GPS_EPHEMERIS).mutable_gps_navigation_model());
    issueRequest();
}

void QJGnssDaemonDevice::setNwAssistanceGpsAcq(const ge::Cplane::GpsAcqAssistance& assistance) {
    SATD_LOG_DEBUG("#satd,setNwAssistanceGpsAcq");
    ProtobufUtil::toProtobuf(
        assistance,
        newRequest(ps::Request_Type_SET_NW_ASSISTANCE_GPS_ACQUISITION).mutable_gps_acq_assistance());
    issueRequest();
}

void QJGnssDaemonDevice::injectFt1xAssistance(const ge::Cplane::CellFTAssistance& assistance) {
    SATD_LOG_DEBUG("#satd,injectFt1xAssistance");
    ProtobufUtil::toProtobuf(assistance,
                             newRequest(ps::Request_Type_INJECT_FT_ASSISTANCE).mutable_cell_ft_assistance());
    issueRequest();
}

// True means that the request was issued, not that the payload could be decoded. The outcome comes
// back later through handleEmergencyDecodedSuplInit, which reads a SIM instance and an index from
// the indication, so both are sent along here.
bool QJGnssDaemonDevice::decodeSuplInit(uint32_t simInstance, ge::Supl::SuplInitIndex index,
                                        const std::vector<uint8_t>& payload) {
    SATD_LOG("#nilr,#supl,,inst,%d,decodeSuplInit,index,%d", int(simInstance), int(index));
    // Each byte becomes a 32-bit element: an unbounded payload would make a request no message can carry.
    if (payload.size() > kMaximumSuplInitBytes) {
        SATD_LOG_ERROR("#nilr,#supl,decodeSuplInit,payload of %zu bytes above %zu,refused", payload.size(),
                       kMaximumSuplInitBytes);
        return false;
    }
    // The request is begun after the size check, so a refused payload leaves no half-filled
    // request behind.
    ps::Request& r = newRequest(ps::Request_Type_DECODE_SUPL_INIT);
    widen(payload, r.mutable_supl_init_vec());
    r.set_supl_init_index(index);
    r.set_sim_instance(simInstance);
    issueRequest();
    return true;
}

// Sends the SUPL INIT payload, the certificate, the serving-cell flag, the context and the uuid as
// a single request. False means that nothing was sent. True says only that the request was issued;
// progress is reported through handleEmergencySuplStatusReport.
bool QJGnssDaemonDevice::setSuplInit(const std::vector<uint8_t>& payload,
                                     const ge::Supl::ConnectionContext& connection,
                                     const ge::Supl::Context& context, const std::string& uuid) {
    SATD_LOG("#nilr,#supl,setSuplInit");
    // Either field alone can make the request too large, since both are widened byte by byte, so
    // both are checked before the request is begun. A payload of exactly the limit is still
    // accepted.
    if (payload.size() > kMaximumSuplInitBytes ||
        connection.certificate.size() > kMaximumSuplCertificateBytes) {
        SATD_LOG_ERROR("#nilr,#supl,setSuplInit,payload %zu or certificate %zu bytes above the limit,refused",
                       payload.size(), connection.certificate.size());
        return false;
    }
    ps::Request& r = newRequest(ps::Request_Type_SET_SUPL_INIT);
    widen(payload, r.mutable_supl_init_vec());
    widen(connection.certificate, r.mutable_supl_cert());
    r.set_serving_cell_lte(connection.servingCellIsLte);
    ProtobufUtil::toProtobuf(context, r.mutable_supl_context());
    // The uuid is a separate argument but travels inside the same supl_context message as the
    // context. This second conversion adds to what the line above has written.
    ProtobufUtil::toProtobuf(uuid, r.mutable_supl_context());
    // The subscriber identity and the server name carry the private mark in this format string.
    // Keep the marks when fields are added or moved, and keep the arguments in the order of the
    // format.
    QJ_COMMON_LOG(
        emergencyLog(), kPVLogTypeDefault, 2,
        "#satd,#nilr,#supl,emergContext,vesperEnabled,%d,imsi,%{private}s,supl_enable_msa,%d,suplPort,%d,"
        "suplServer,%{private}s,cplane_early_return,%d,uuid,%s",
        int(context.config[0]), context.imsi.c_str(), int(context.enableMsa), int(context.port),
        context.server.c_str(), int(context.config[1]), uuid.c_str());
    issueRequest();
    return true;
}

// This request is how a location id reaches the daemon. The value returned by
// fSuplLocationIdNeededCallback is discarded in handleEmergencySuplLocationIdNeededReport, so
// whoever answers that callback has to come through here.
void QJGnssDaemonDevice::setSuplLocationId(const ge::Supl::LocationId& id) {
    ProtobufUtil::toProtobuf(id, newRequest(ps::Request_Type_SET_SUPL_LOCATIONID).mutable_location_id());
    issueRequest();
}

void QJGnssDaemonDevice::abortSuplSession() {
    // The type says everything: no session id goes with the abort, unlike the stop of a
    // control-plane position request.
    newRequest(ps::Request_Type_ABORT_SUPL_SESSION);
    issueRequest();
}

// Replaces any earlier callback. An empty function unregisters, because the handlers test the
// callback before calling it and log the report as dropped. The two setters below behave alike.
void QJGnssDaemonDevice::setDecodedSuplInitCallback(DecodedSuplInitCallback callback) {
    fDecodedSuplInitCallback = std::move(callback);
}
void QJGnssDaemonDevice::setSuplLocationIdNeededCallback(SuplLocationIdNeededCallback callback) {
    fSuplLocationIdNeededCallback = std::move(callback);
}
void QJGnssDaemonDevice::setSuplSessionStatusCallback(SuplSessionStatusCallback callback) {
    fSuplSessionStatusCallback = std::move(callback);
}

// ---- emergency reports ----

void QJGnssDaemonDevice::handleEmergencySummaryReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencySummaryReport");
    if (!indication || !indication->has_summary_report()) {
        SATD_LOG_ERROR("#satd,handleEmergencySummaryReport,indication missing summary_report");
        return;
    }
    // What the GNSS daemon leaves out stays "not known": no position, no uncertainty, no time to first
    // fix, no requested values and no session, rather than zeros that read as real ones.
    ge::SummaryReport report;
    // The largest double marks a missing coordinate because small values, -1 included, are real
    // latitudes, longitudes and altitudes. Uncertainties, accuracies and times cannot be negative,
    // so -1 is enough for those.
    constexpr double kNoPosition = std::numeric_limits<double>::max();
    report.latitude = report.longitude = report.altitude = kNoPosition;
    report.achievedHorizontalUncertainty = report.achievedVerticalUncertainty = -1.0;
    report.ttffSeconds = -1.0;
    report.requestedResponseTimeout = report.requestedHorizontalAccuracy = report.requestedVerticalAccuracy =
        -1.0;
    report.sessionId = 0xFFFFFFFFu;
    // The conversion has to come after the defaults are set. In the other order the defaults would
    // overwrite the values the daemon did send.
    ProtobufUtil::fromProtobuf(indication->summary_report(), report);
    if (!fSummaryReportCallback) {
        SATD_LOG("#satd,handleEmergencySummaryReport,no callback,dropped");
        return;
    }
    // The file info is a pointer that may be null by its type, so the destination falls back to an
    // empty string. The path is worked out anew for each report and follows the current settings.
    auto info = getAssistanceFileInfo();
    fSummaryReportCallback(report, info ? info->fDestUrl : std::string(), true);
}

// A report passes three gates: the indication exists, it carries the expected part, and a callback
// is registered. Failing one of the first two is logged as an error, while a missing callback is
// an ordinary condition and just drops the report. The measurement and assistance handlers below
// have the same shape.
void QJGnssDaemonDevice::handleEmergencyPositionReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencyPositionReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleEmergencyPositionReport,nullptr");
        return;
    }
    if (!indication->has_position_report()) {
        SATD_LOG_ERROR("#satd,handleEmergencyPositionReport,missing position_report");
        return;
    }
    ge::Cplane::PositionReport report;
    ProtobufUtil::fromProtobuf(indication->position_report(), report);
    if (!fPositionReportCallback) {
        SATD_LOG("#satd,handleEmergencyPositionReport,no callback,dropped");
        return;
    }
    // The callback receives the address of a local, valid only until it returns, so a receiver
    // that needs the report later must copy it. The fix passed next to it is default-constructed
    // and carries nothing from the indication.
    fPositionReportCallback(&report, gnss::Fix());
}

void QJGnssDaemonDevice::handleEmergencyMeasurementReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencyMeasurementReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleEmergencyMeasurementReport,nullptr");
        return;
    }
    if (!indication->has_cplane_measurement_report()) {
        SATD_LOG_ERROR("#satd,handleEmergencyMeasurementReport,missing cplane meas rpt");
        return;
    }
    ge::Cplane::MeasurementReport report;
    ProtobufUtil::fromProtobuf(indication->cplane_measurement_report(), report);
    if (!fMeasurementReportCallback) {
        SATD_LOG("#satd,handleEmergencyMeasurementReport,no callback,dropped");
        return;
    }
    // As with the position report, the pointer refers to a local that ends with this method.
    fMeasurementReportCallback(&report);
}

void QJGnssDaemonDevice::handleEmergencyAssNeededReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencyAssNeededReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleEmergencyAssNeededReport,nullptr");
        return;
    }
    if (!indication->has_assistance_needed_report()) {
        SATD_LOG_ERROR("#satd,handleEmergencyAssNeededReport,missing asst needed rpt");
        return;
    }
    ge::Cplane::AssistanceNeededReport report;
    ProtobufUtil::fromProtobuf(indication->assistance_needed_report(), report);
    if (!fAssistanceNeededReportCallback) {
        SATD_LOG("#satd,handleEmergencyAssNeededReport,no callback,dropped");
        return;
    }
    fAssistanceNeededReportCallback(&report);
}

void QJGnssDaemonDevice::handleFT1xAssNeededReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleFT1xAssNeededReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleFT1xAssNeededReport,nullptr");
        return;
    }
    // The presence of this part is all that is checked. Nothing is read from it, because the
    // outgoing request is filled with a fixed network type.
    if (!indication->has_cell_ft_assistance_request()) {
        SATD_LOG_ERROR("#satd,handleFT1xAssNeededReport,missing FT asst needed rpt");
        return;
    }
    ge::Cplane::CellFTAssistanceRequest request;
    request.networkType = ge::Cplane::ClsNetworkType(4); // CDMA
    if (!fCellFtAssistanceRequestCallback) {
        SATD_LOG("#satd,handleFT1xAssNeededReport,no callback,dropped");
        return;
    }
    fCellFtAssistanceRequestCallback(&request);
}

void QJGnssDaemonDevice::handleEmergencySuplStatusReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencySuplStatusReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleEmergencySuplStatusReport,nullptr");
        return;
    }
    if (!indication->has_supl_session_status()) {
        SATD_LOG_ERROR("#satd,Missing expected members in EMERG_SUPL_SESSION_STATUS_REPORT");
        return;
    }
    // As for the summary: what the daemon leaves out is "not known" (no session, position, requested
    // accuracy or uncertainty), so a success without a position never reads as one at 0, 0.
    ge::Supl::SessionStatus status;
    status.sessionId = 0xFFFFFFFFu;
    status.horizontalAccuracyRequested = -1.0;
    status.lat = status.lon = status.alt = std::numeric_limits<double>::max();
    status.uncSemiMajor = status.uncSemiMinor = status.uncAlt = -1.0;
    // Fills in what the daemon sent over the defaults above, so the order matters. If a status
    // comes without a position, lat and lon still hold the largest double when the callback sees
    // them.
    ProtobufUtil::fromProtobuf(indication->supl_session_status(), status);
    if (!fSuplSessionStatusCallback) {
        SATD_LOG("#satd,handleEmergencySuplStatusReport,no callback,dropped");
        return;
    }
    fSuplSessionStatusCallback(status);
}

void QJGnssDaemonDevice::handleEmergencySuplLocationIdNeededReport(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencySuplLocationIdNeededReport");
    if (!indication) {
        SATD_LOG_ERROR("#satd,handleEmergencySuplLocationIdNeededReport,nullptr");
        return;
    }
    // There is no check for a payload here because none is read. The arrival of the indication is
    // itself the request for a location id.
    if (!fSuplLocationIdNeededCallback) {
        SATD_LOG("#satd,handleEmergencySuplLocationIdNeededReport,no callback,dropped");
        return;
    }
    (void)fSuplLocationIdNeededCallback();
}

// Once the SIM instance is known, each path through this method calls deliver exactly once, so a
// requester hears about a failure as well as a success. Incomplete answers are turned into the
// local failure result.
void QJGnssDaemonDevice::handleEmergencyDecodedSuplInit(const ps::Indication* indication) {
    SATD_LOG_DEBUG("#satd,handleEmergencyDecodedSuplInit");
    if (!indication) {
        SATD_LOG_ERROR("#satd,#nilr,#supl,handleEmergencyDecodedSuplInit,null");
        return;
    }
    // This check comes first because the callback needs the SIM instance to tell which request is
    // being answered. Without it the indication ends here and no failure is delivered.
    if (!indication->has_sim_instance()) {
        SATD_LOG_FAULT("#satd,#nilr,#supl,handleEmergencyDecodedSuplInit g_instance is missing");
        return;
    }
    const uint32_t sim = indication->sim_instance();
    SATD_LOG(
        "#satd,#nilr,#supl,DecodedSuplInit,has_supl_init_index,%{public}d,has_decoded_supl_init,%{public}d,"
        "has_supl_init_decode_result,inst,%{public}d,%{public}d",
        int(indication->has_supl_init_index()), int(indication->has_decoded_supl_init()),
        int(indication->has_supl_init_decode_result()), int(sim));
    // Captures by reference, including sim, which works because the lambda is called only inside
    // this method. It must not be stored or handed on.
    auto deliver = [&](ge::Supl::DecodeResult result, unsigned int index, const ge::Supl::Init& init) {
        if (fDecodedSuplInitCallback)
            fDecodedSuplInitCallback(result, sim, index, init);
        else
            SATD_LOG("#satd,#nilr,#supl,handleEmergencyDecodedSuplInit,no callback,dropped");
    };
    // Used where the daemon's answer is incomplete and gives no usable result of its own. It
    // differs from 1, the value treated as success below.
    const ge::Supl::DecodeResult failure = ge::Supl::DecodeResult(2);
    if (!indication->has_supl_init_decode_result()) {
        SATD_LOG_ERROR("#satd,#nilr,#supl,Incomplete decoded SUPL payload");
        deliver(failure, 0, ge::Supl::Init());
        return;
    }
    const ge::Supl::DecodeResult result = ProtobufUtil::fromProtobuf(indication->supl_init_decode_result());
    if (int(result) == 1) {
        // A success without the decoded message or without its index cannot be used, so it is
        // delivered as a failure. Passing the result 1 on with an empty Init would look like a
        // decoded message.
        if (!indication->has_decoded_supl_init() || !indication->has_supl_init_index()) {
            SATD_LOG_ERROR("#satd,#nilr,#supl,Incomplete decoded SUPL payload");
            deliver(failure, 0, ge::Supl::Init());
            return;
        }
        ge::Supl::Init init;
        ProtobufUtil::fromProtobuf(indication->decoded_supl_init(), init);
        deliver(result, indication->supl_init_index(), init);
        return;
    }
    SATD_LOG_ERROR("#satd,#nilr,#supl,SUPL decode failed");
    // The daemon's own result is passed on here rather than the local failure value, so the
    // receiver can tell the reasons apart. The index 0 and the empty Init are fillers and mean
    // nothing on this path.
    deliver(result, 0, ge::Supl::Init());
}

// ---- emergency state and constellations ----

void QJGnssDaemonDevice::setNilrInterfaceController(
    std::unique_ptr<QJNilrInterfaceControllerProtocol> controller) {
    // Takes ownership and destroys a previous controller. Null is accepted: the code here tests
    // the pointer before each use and then skips the forwarding.
    fNilrInterfaceController = std::move(controller);
}

// Returns a function through which other components can run work on this device without owning it.
// It returns false, without running the work, once the device is gone, and true after the work has
// run.
QJGnssDaemonDevice::ExecuteWrapper QJGnssDaemonDevice::executeWrapper() {
    // The wrapper holds a weak reference on purpose. A strong one would keep the token alive by
    // itself, and the test below would then succeed even after the device had been destroyed.
    std::weak_ptr<int> alive = fAlive;
    return [this, alive](std::function<void(QJGnssDaemonDevice&)> fn) {
        // Checked ahead of the liveness test, so an empty function shows up as a caller's mistake
        // whether or not the device still exists.
        PV_ASSERT(fn != nullptr);
        if (!alive.lock())
            return false;
        SATD_LOG_DEBUG("NilrDbg,ExecWrapper");
        fn(*this);
        return true;
    };
}

void QJGnssDaemonDevice::handleEmergencyStateChange(QJEmergencyController::EmergencyState state) {
    // The old value is saved before it is overwritten, since the steps below act on the change and
    // not on the state itself.
    const bool was = fInCellularEmergency;
    fInCellularEmergency = QJEmergencyController::isCellularEmergency(state);
    SATD_LOG_DEBUG("#satd,EMERGENCY: state,%d,fInCellularEmergency,%d", int(state),
                   int(fInCellularEmergency));
    // The controller hears about each state, even when the cellular flag stays the same. It is
    // told before the constellations are touched because disableConstellationUsage asks it for the
    // mask, which should reflect the new state.
    if (fNilrInterfaceController)
        fNilrInterfaceController->handleEmergencyStateChange(state);
    // Moving between two states that both count as cellular emergencies leaves the flag true, and
    // the method stops here. The restriction is thus applied once on entry and lifted once on
    // exit.
    if (was == fInCellularEmergency)
        return;
    if (fInCellularEmergency)
        enterCellularEmergency();
    else
        exitCellularEmergency();
}

void QJGnssDaemonDevice::enterCellularEmergency() {
    SATD_LOG("#satd,enterCellularEmergency");
    // In normal mode the restriction spans the whole emergency. In conformance mode it spans just
    // the network-initiated request, and onNilrBegin and onNilrEnd apply and lift it instead.
    if (!fIsConformanceMode)
        disableConstellationUsage();
}

void QJGnssDaemonDevice::exitCellularEmergency() {
    SATD_LOG("#satd,exitCellularEmergency");
    // Mirrors the condition in enterCellularEmergency. The two must stay in step, or a restriction
    // set on entry would outlast the emergency.
    if (!fIsConformanceMode) {
        enableConstellationUsage();
        reportNoNILRtoMTX();
    }
}

void QJGnssDaemonDevice::disableConstellationUsage() {
    // No controller counts as an empty mask. With a mask of 0 there is nothing to exclude, so no
    // constellation request is made at all.
    const uint32_t mask =
        fNilrInterfaceController ? fNilrInterfaceController->getConstellationBlacklistMask() : 0;
    SATD_LOG("#nilr,#satd,dis,blacklistFlags,%x", mask);
    if (mask != 0)
        setGnssConstellations(0, mask);
}

void QJGnssDaemonDevice::enableConstellationUsage() {
    SATD_LOG("#nilr,#satd,en,blacklistFlags");
    // An empty mask lifts the exclusion. It is sent without checking whether one was in force, so
    // calling this without an earlier disableConstellationUsage is allowed.
    setGnssConstellations(0, 0);
}

void QJGnssDaemonDevice::onNilrBegin() {
    SATD_LOG("#satd,onNilrBegin");
    // In conformance mode the restriction is in place before the client learns that the request
    // has begun. onNilrEnd runs the other way round: the client is told first and the restriction
    // is lifted afterwards.
    if (fIsConformanceMode)
        disableConstellationUsage();
    notifyClient(NilrBegin);
    // Remembered until the emergency ends, where reportNoNILRtoMTX uses it to decide whether a
    // report is due.
    fWasNilrRequestReceived = true;
}

void QJGnssDaemonDevice::onNilrEnd() {
    SATD_LOG("#satd,onNilrEnd");
    notifyClient(NilrEnd);
    if (fIsConformanceMode)
        enableConstellationUsage();
}

// Reports an emergency that ended without any network-initiated request. If one did arrive, this
// method just clears the flag.
void QJGnssDaemonDevice::reportNoNILRtoMTX() {
    SATD_LOG("#nilr,#mtx,fWasNilrRequestReceived,%d", int(fWasNilrRequestReceived));
    if (!fWasNilrRequestReceived) {
        // The report is sent as constructed, with no field filled in, since there was no request
        // to describe. It is logged even when no callback is registered.
        Emergency::QJEmergencySessionReport report;
        report.logReport();
        if (fEmergencyMTXCallback)
            fEmergencyMTXCallback(report);
    }
    // Cleared after the test and on both paths, so that the next emergency starts without the mark
    // of this one.
    fWasNilrRequestReceived = false;
}

// ---- emergency preemptive session ----

void QJGnssDaemonDevice::startEmergencyPreemptiveSession(const DeviceOperatingContext_t& context) {
    SATD_LOG("#satd,startEmergencyPreemptiveSession");
    // A running client session is logged but does not stop the start. The emergency session goes
    // ahead in either case.
    if (fSessionStarted)
        SATD_LOG_ERROR("#satd,emergency preemptive session requested during a local client session");
    ps::Request& request = newRequest(ps::Request_Type_START_EMERGENCY_PREEMPTIVE_SESSION);
    // The band 13 filter flag is sent for this hardware group alone. For other hardware the start
    // context is not touched, so the request goes out without that choice.
    if (QJPlatformInfo::isHardwareGnssGroupA2()) {
        bool b13 = context.fB13;
        bool setting = false;
        // A stored setting wins over the caller's context in both directions. With context.fB13
        // true and the setting stored as false, false is sent; without a stored setting the
        // context's true is kept.
        if (QJDaemonSettings::instance()->getExact("b13Enable", setting))
            b13 = setting;
        SATD_LOG("#satd,b13Enable,%d,context.fB13,%d", int(b13), int(context.fB13));
        request.mutable_start_context()->set_enablelteband13filter(b13);
    }
    // Set before the start request goes out, while stopEmergencyPreemptiveSession clears it after
    // the stop request. The flag therefore reads true while either request is being issued.
    fEmergencyPreemptiveSessionActive = true;
    issueRequest();
    // Assistance follows the start request. Simulator mode uses its own file in place of the
    // stored copies, so the two sources are not mixed in one session.
    if (fIsSimulatorMode) {
        SATD_LOG("#satd,#simu,startEmergencyPreemptiveSession,injectSimulatorExtendedEphemerisAndRti");
        injectSimulatorExtendedEphemerisAndRti();
    } else {
        injectStoredAssistanceFiles();
    }
}

void QJGnssDaemonDevice::stopEmergencyPreemptiveSession() {
    SATD_LOG("#satd,stopEmergencyPreemptiveSession");
    newRequest(ps::Request_Type_STOP_EMERGENCY_PREEMPTIVE_SESSION);
    issueRequest();
    fEmergencyPreemptiveSessionActive = false;
}

// ---- location services and privacy ----

void QJGnssDaemonDevice::enableLocationServices() {
    SATD_LOG_DEBUG("#satd, enableLocationServices");
    // Just the flag changes here. No request is sent, although disabling does send several.
    fLocationServicesEnabled = true;
}

void QJGnssDaemonDevice::disableLocationServices() {
    SATD_LOG_DEBUG("#satd, disableLocationServices");
    // The reset comes first, so its requests are issued while fLocationServicesEnabled still reads
    // true.
    resetPrivacyInfo();
    fLocationServicesEnabled = false;
}

// Sends a clear, then a full clear of the non-volatile data if resets have been repeated quickly
// enough, and last the exit. The exit has to stay last, because the clears need a daemon that is
// still running.
void QJGnssDaemonDevice::resetPrivacyInfo() {
    SATD_LOG("#satd,resetInfo,first_stage");
    newRequest(ps::Request_Type_CLEAR);
    issueRequest();
    const double now = satd::util::machContinuousTimeSeconds();
    // Before any reset the stored time is 0, so the difference is the clock reading itself. The
    // time is updated on each reset, so the window runs from the previous reset and not from the
    // first of a run.
    const double delta = now - sLastPrivacyResetTime;
    sLastPrivacyResetTime = now;
    SATD_LOG("#satd,resetInfo,second_stage,deltaSeconds,%{public}.1f", delta);
    // A reset less than 16 seconds after the previous one continues the run, and a gap of 16
    // seconds or more starts a new one. A run can therefore last much longer than 16 seconds in
    // total.
    if (delta < 16) {
        const int previous = sPrivacyResetRepeatCount;
        sPrivacyResetRepeatCount = previous + 1;
        SATD_LOG("#satd,resetInfo,repeated,%{public}d,forceClearAllNv,%{public}d", sPrivacyResetRepeatCount,
                 int(previous > 4));
        // The test uses the count before the increment. After a first reset the count is 1, and
        // quick repeats raise it to 2, 3, 4 and 5. The sixth reset finds 5, which is above 4, and
        // forces the full clear.
        if (previous > 4) {
            // Back to the starting value, so a run that goes on needs five more quick resets
            // before the next full clear.
            sPrivacyResetRepeatCount = 1;
            newRequest(ps::Request_Type_FORCE_CLEAR_ALL_NV);
            issueRequest();
        }
    } else {
        sPrivacyResetRepeatCount = 1;
    }
    newRequest(ps::Request_Type_EXIT).mutable_exit_message()->set_reason("LS off");
    issueRequest();
    ++fPersistentDiagnostics.numLsOff;
}

// ---- sleep, wake and the forwarded operations ----

void QJGnssDaemonDevice::onStatusNotification(int32_t notification) {
    // Only 2 and 3 have a meaning here, sleep and wake. Any other code is logged and otherwise
    // ignored.
    switch (notification) {
    case 2:
        onSleep();
        return;
    case 3:
        onWake();
        return;
    default:
        SATD_LOG("#satd,#Warning,Unhandled notification %{public}d", notification);
        return;
    }
}

void QJGnssDaemonDevice::onSleep() {
    SATD_LOG_INFO("#satd,onSleep");
    notifyClient(ApSleep);
}

void QJGnssDaemonDevice::onWake() {
    SATD_LOG_INFO("#satd,onWake");
    notifyClient(ApWake);
}

void QJGnssDaemonDevice::onTelephonyNotification(const QJTelephonyService_Type::Notification& notification,
                                                 const QJTelephonyService_Type::NotificationData& data) {
    if (fNilrInterfaceController)
        fNilrInterfaceController->onTelephonyNotification(notification, data);
}

void QJGnssDaemonDevice::handleEmergencySettingsChange(
    const QJEmergencyController::LocationSettings& settings,
    QJEmergencyController::SettingsChangedReason reason) {
    if (fNilrInterfaceController)
        fNilrInterfaceController->handleEmergencySettingsChange(settings, reason);
}

void QJGnssDaemonDevice::handleNilrLockoutStatus(const bool locked) {
    if (fNilrInterfaceController)
        fNilrInterfaceController->handleNilrLockoutStatus(locked);
}

void QJGnssDaemonDevice::allowLocalClientsInEmergency(const bool) {}

void QJGnssDaemonDevice::resetControlPlaneStatus() {
    if (fNilrInterfaceController)
        fNilrInterfaceController->resetControlPlaneStatus();
}

bool QJGnssDaemonDevice::getControlPlaneStatusReport(QJGnssControlPlaneStatusReport& report) {
    // Without a controller the report is left as the caller passed it, so its contents count only
    // after a true result.
    if (!fNilrInterfaceController)
        return false;
    fNilrInterfaceController->getControlPlaneStatusReport(report);
    return true;
}
