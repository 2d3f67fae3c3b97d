#include "Tools/fake-satd/FakeSatd.h"

#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVJSON.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Dispatch/PVDispatch.h"
#include "Platform/IPC/PVIPCConnection.h"
#include "Platform/Time/PVTime.h"

#include <google/protobuf/text_format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>

namespace pvsim {

namespace {

double number(const PVDictionaryRef& d, const char* key, double fallback) {
    double value = fallback;
    if (auto n = d->valueForKeyAs<PVNumber>(key))
        n->getDouble(value);
    return value;
}

// A whole number of the trace; a value that is no such number of T keeps the fallback.
template <class T> T integer(const PVDictionaryRef& d, const char* key, T fallback) {
    double value = number(d, key, double(fallback));
    if (!std::isfinite(value) || value < double(std::numeric_limits<T>::min()) ||
        value >= double(std::numeric_limits<T>::max()) + 1.0)
        return fallback;
    return T(value);
}

PVIPCMessageRef bodyWith(const std::string& key, const std::string& bytes) {
    return PVIPCMessage::create(PVDictionary::create({{key, PVData::create(bytes.data(), bytes.size())}}));
}

// Calls take(line) for every line that is not empty or a "#" comment; false, with the file and line in
// error, when the file cannot be read or take refuses a line (naming what the line is not).
bool forEachLine(const std::string& path, const std::function<bool(const std::string&)>& take,
                 const char* what, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        if (error)
            *error = "cannot open " + path;
        return false;
    }
    std::string line;
    int lineNumber = 0;
    while (std::getline(in, line)) {
        ++lineNumber;
        if (line.empty() || line[0] == '#')
            continue;
        if (!take(line)) {
            if (error)
                *error = path + ":" + std::to_string(lineNumber) + ": not " + what;
            return false;
        }
    }
    return true;
}

} // namespace

bool readFakeSatdTrace(const std::string& path, std::vector<FakeSatdEpoch>& epochs, std::string* error) {
    return forEachLine(
        path,
        [&epochs](const std::string& line) {
            auto d = PVCast<PVDictionary>(PVJSONCreateWithText(line));
            if (!d)
                return false;
            FakeSatdEpoch e;
            e.time = number(d, "t", 0);
            e.latitude = number(d, "lat", 0);
            e.longitude = number(d, "lon", 0);
            e.altitude = number(d, "alt", 0);
            e.undulation = number(d, "und", 0);
            e.semiMajor = number(d, "smaj", e.semiMajor);
            e.semiMinor = number(d, "smin", e.semiMinor);
            e.azimuth = number(d, "az", 0);
            e.verticalUncertainty = number(d, "vunc", e.verticalUncertainty);
            e.speed = number(d, "speed", 0);
            e.speedUncertainty = number(d, "speedUnc", e.speedUncertainty);
            e.course = number(d, "course", 0);
            e.courseUncertainty = number(d, "courseUnc", e.courseUncertainty);
            e.verticalVelocity = number(d, "vvel", 0);
            e.verticalVelocityUncertainty = number(d, "vvelUnc", e.verticalVelocityUncertainty);
            e.content = integer<int32_t>(d, "content", e.content);
            e.reliability = integer<int32_t>(d, "rel", e.reliability);
            e.technique = integer<int32_t>(d, "tech", e.technique);
            e.source = integer<uint32_t>(d, "source", e.source);
            e.spoofingFlags = integer<uint64_t>(d, "spoof", 0);
            epochs.push_back(e);
            return true;
        },
        "a JSON object", error);
}

bool readFakeSatdMeasurements(const std::string& path, std::vector<std::string>& reports,
                              std::string* error) {
    return forEachLine(
        path,
        [&reports](const std::string& line) {
            proto::gnss::Measurements::MeasurementReportCallbackContents report;
            if (!google::protobuf::TextFormat::ParseFromString(line, &report))
                return false;
            reports.push_back(report.SerializeAsString());
            return true;
        },
        "a measurement report", error);
}

struct FakeSatd::Impl : std::enable_shared_from_this<FakeSatd::Impl> {
    std::string serviceName;
    PVDispatchQueueRef queue = PVDispatchQueue::createSerial("pvsim.fake-satd");
    mutable std::mutex mutex;
    PVIPCConnectionRef listener;
    std::vector<PVIPCConnectionRef> peers;
    std::map<int32_t, Script> scripts;
    bool sendsStatus = true;
    std::vector<FakeSatdEpoch> trace;
    std::vector<std::string> measurements;
    EmergencyReports emergencyReports;
    // The network position request waiting for its assistance (assistanceNeeded only).
    std::optional<proto::satd::Request> awaitingAssistance;
    double epochInterval = 1.0;
    std::function<uint64_t()>
        worldClock;          // machine time of the trace's first epoch (0 or none: each start's own)
    uint64_t epochsBase = 0; // machine time of epoch 0's deadline in the current session
    std::function<void()> onExit;
    bool restartsOnExit = false;
    std::function<void()> restart; // set by FakeSatd: crash()
    std::vector<FakeSatdRequest> journal;
    size_t connectionMessages = 0;
    size_t epochsSent = 0;
    size_t nextEpoch = 0;
    bool started = false;
    uint64_t session = 0; // a stop or going away ends the epochs of the session before
    uint64_t uptimeStartNs = PVMachContinuousTime();

    void broadcast(const PVIPCMessageRef& message) {
        std::vector<PVIPCConnectionRef> targets;
        {
            std::lock_guard<std::mutex> lock(mutex);
            targets = peers;
        }
        for (auto& p : targets)
            p->send(message);
    }

    void indicate(const proto::satd::Indication& indication) {
        indication.CheckInitialized();
        broadcast(bodyWith("satdIndication", indication.SerializeAsString()));
    }

    void respond(int32_t type, int32_t result) {
        proto::satd::Response response;
        if (proto::satd::Request_Type_IsValid(type))
            response.set_request_type(proto::satd::Request_Type(type));
        if (proto::gnss::Result_IsValid(result))
            response.set_result_code(proto::gnss::Result(result));
        response.set_mach_continuous_time_ns(PVMachContinuousTime());
        broadcast(bodyWith("satdResponse", response.SerializeAsString()));
    }

    void sendStatus() {
        proto::satd::Indication indication;
        indication.set_type(proto::satd::Indication_Type_STATUS);
        indication.set_mach_continuous_time_ns(PVMachContinuousTime());
        uint64_t startNs;
        {
            std::lock_guard<std::mutex> lock(mutex);
            startNs = uptimeStartNs;
        }
        // Both uptimes are nanoseconds, as the daemon's clocks are.
        const uint64_t nowNs = PVMachContinuousTime();
        auto* status = indication.mutable_status();
        status->set_satd_uptime(nowNs - startNs);
        status->set_device_uptime(nowNs);
        status->set_is_device_initialized(true);
        indicate(indication);
    }

    void handlePeerMessage(const PVIPCMessageRef& message) {
        const PVDictionaryRef& body = message ? message->body() : nullptr;
        if (!body)
            return;
        if (body->containsKey("connection_ns")) {
            bool status;
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++connectionMessages;
                status = sendsStatus;
            }
            if (status)
                sendStatus();
            return;
        }
        auto data = body->valueForKeyAs<PVData>("satdRequest");
        proto::satd::Request request;
        if (!data || !request.ParseFromArray(data->bytes(), int(data->length())))
            return; // a real daemon drops what it cannot read
        FakeSatdRequest entry;
        entry.type = request.type();
        if (auto n = body->valueForKeyAs<PVNumber>("requestNumber"))
            n->getUInt64(entry.requestNumber);
        if (auto n = body->valueForKeyAs<PVNumber>("timeNs"))
            n->getUInt64(entry.timeNs);
        entry.bytes.assign(reinterpret_cast<const char*>(data->bytes()), data->length());
        Script script;
        {
            std::lock_guard<std::mutex> lock(mutex);
            journal.push_back(entry);
            if (auto it = scripts.find(entry.type); it != scripts.end())
                script = it->second;
        }
        answer(request, script);
    }

    void answer(const proto::satd::Request& request, const Script& script) {
        const int32_t type = request.type();
        switch (script.answer) {
        case Answer::None:
            return;
        case Answer::BadBytes:
            broadcast(bodyWith("satdResponse", std::string("\x08\xff\xff", 3)));
            return;
        case Answer::Mismatched:
            respond(script.otherType, script.result);
            return;
        case Answer::Late: {
            std::weak_ptr<Impl> weak = weak_from_this();
            queue->after(PVDispatchTimeAfter(PVSecondsToNanoseconds(script.delaySeconds)),
                         [weak, type, result = script.result] {
                             if (auto self = weak.lock())
                                 self->respond(type, result);
                         });
            return;
        }
        case Answer::Result:
            break;
        }
        respond(type, script.result);
        const bool success = script.result == proto::gnss::kSuccess;
        switch (type) {
        case proto::satd::Request_Type_START: {
            proto::satd::Indication done;
            done.set_type(proto::satd::Indication_Type_START_COMPLETED);
            done.set_start_status(proto::gnss::Result(script.result));
            indicate(done);
            if (success)
                startEpochs();
            break;
        }
        case proto::satd::Request_Type_STOP: {
            stopEpochs();
            proto::satd::Indication done;
            done.set_type(proto::satd::Indication_Type_STOP_COMPLETED);
            done.set_stop_status(proto::gnss::Result(script.result));
            indicate(done);
            break;
        }
        case proto::satd::Request_Type_SET_TIME_TRANSFER_PULSE:
            sendTimeTransfer();
            break;
        case proto::satd::Request_Type_INJECT_ASSISTANCE_FILE:
        case proto::satd::Request_Type_INJECT_RTI_FILE:
            if (success)
                sendDecodedFile(request);
            break;
        case proto::satd::Request_Type_DECODE_SUPL_INIT:
            sendDecodedSuplInit(request);
            break;
        case proto::satd::Request_Type_SET_SUPL_INIT:
            sendSuplSession();
            break;
        case proto::satd::Request_Type_START_EMERGENCY_POSITION:
            answerPositionRequest(request);
            break;
        case proto::satd::Request_Type_SET_NW_ASSISTANCE_GPS_REF_TIME:
        case proto::satd::Request_Type_SET_NW_ASSISTANCE_REF_POSITION:
        case proto::satd::Request_Type_SET_NW_ASSISTANCE_GPS_EPHEMERIS:
        case proto::satd::Request_Type_SET_NW_ASSISTANCE_GPS_ACQUISITION:
        case proto::satd::Request_Type_INJECT_FT_ASSISTANCE: {
            std::optional<proto::satd::Request> waiting;
            {
                std::lock_guard<std::mutex> lock(mutex);
                waiting.swap(awaitingAssistance);
            }
            if (waiting)
                sendPositionReports(*waiting);
            break;
        }
        case proto::satd::Request_Type_STOP_EMERGENCY_POSITION: {
            {
                std::lock_guard<std::mutex> lock(mutex);
                awaitingAssistance.reset();
            }
            proto::satd::Indication summary;
            summary.set_type(proto::satd::Indication_Type_EMERG_SUMMARY_REPORT);
            summary.mutable_summary_report();
            indicate(summary);
            break;
        }
        case proto::satd::Request_Type_EXIT: {
            stopEpochs();
            std::function<void()> exit, again;
            {
                std::lock_guard<std::mutex> lock(mutex);
                exit = onExit;
                if (restartsOnExit)
                    again = restart;
            }
            if (exit)
                exit();
            if (again)
                again();
            break;
        }
        default:
            break;
        }
    }

    void answerPositionRequest(const proto::satd::Request& request) {
        bool assistanceFirst;
        {
            std::lock_guard<std::mutex> lock(mutex);
            assistanceFirst = emergencyReports.assistanceNeeded;
            if (assistanceFirst)
                awaitingAssistance = request;
        }
        if (!assistanceFirst) {
            sendPositionReports(request);
            return;
        }
        proto::satd::Indication needed;
        needed.set_type(proto::satd::Indication_Type_EMERG_ASSISTANCE_NEEDED_REPORT);
        auto* report = needed.mutable_assistance_needed_report();
        report->set_result(proto::gnss::Emergency::ErrorCodes_kSuccess);
        report->mutable_session_info()->set_session_id(request.position_request().session_id());
        indicate(needed);
    }

    // The 3GPP latitude code: the magnitude in 23 bits (2^23 / 90 a degree, at most 2^23 - 1) and the
    // south in bit 23; unlike the longitude it is no two's complement.
    static int32_t latitudeCode(double latitude) {
        const long magnitude = std::min(std::lround(std::fabs(latitude) * 8388608.0 / 90.0), 8388607L);
        return int32_t(magnitude | (latitude < 0 ? 0x800000L : 0L));
    }

    // The position report of the trace's epoch due next: 3GPP codes of its latitude (above) and
    // longitude (2^24 / 360 a degree, two's complement), then the measurement report when asked for.
    void sendPositionReports(const proto::satd::Request& request) {
        FakeSatdEpoch e;
        bool withMeasurements;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!trace.empty())
                e = trace[nextEpoch % trace.size()];
            withMeasurements = emergencyReports.measurements;
        }
        const uint32_t sessionId = request.position_request().session_id();
        proto::satd::Indication indication;
        indication.set_type(proto::satd::Indication_Type_EMERG_POSITION_REPORT);
        auto* report = indication.mutable_position_report();
        report->set_result(proto::gnss::Emergency::ErrorCodes_kSuccess);
        report->set_response_type(1);
        report->mutable_session_info()->set_session_id(sessionId);
        auto* estimate = report->mutable_loc_estimate();
        estimate->set_shape_type(proto::gnss::Emergency::ShapeType_kShapeTypePointAltitudeUncertainEllipsoid);
        auto* ellipsoid = estimate->mutable_shape()->mutable_point_altitude_uncertain_ellipsoid();
        ellipsoid->mutable_point()->set_latitude(latitudeCode(e.latitude));
        ellipsoid->mutable_point()->set_longitude(int32_t(std::lround(e.longitude * 16777216.0 / 360.0)));
        ellipsoid->set_altitude(uint32_t(std::clamp(std::lround(e.altitude), 0L, 32767L)));
        ellipsoid->set_semi_major_axis(uncertaintyCode(e.semiMajor));
        ellipsoid->set_semi_minor_axis(uncertaintyCode(e.semiMinor));
        ellipsoid->set_confidence(68);
        indicate(indication);
        if (!withMeasurements)
            return;
        proto::satd::Indication measured;
        measured.set_type(proto::satd::Indication_Type_EMERG_MEASUREMENT_REPORT);
        auto* m = measured.mutable_cplane_measurement_report();
        m->set_result(proto::gnss::Emergency::ErrorCodes_kSuccess);
        m->mutable_session_info()->set_session_id(sessionId);
        m->mutable_gps_measurements()->set_nr_of_sats(0);
        indicate(measured);
    }

    // A whole SUPL session with the server, as its statuses: the SUPL INIT accepted, connected, the
    // position of the trace's epoch due next sent, the connection closed.
    void sendSuplSession() {
        FakeSatdEpoch e;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!trace.empty())
                e = trace[nextEpoch % trace.size()];
        }
        namespace em = proto::gnss::Emergency;
        for (em::Status step : {em::Status_kSuplInitAccepted, em::Status_kConnSuccess,
                                em::Status_kPositionResponseSuccess, em::Status_kConnClose}) {
            proto::satd::Indication indication;
            indication.set_type(proto::satd::Indication_Type_EMERG_SUPL_SESSION_STATUS_REPORT);
            auto* status = indication.mutable_supl_session_status();
            status->set_session_id(1);
            status->set_status(step);
            if (step == em::Status_kPositionResponseSuccess) {
                status->set_lat(e.latitude);
                status->set_lon(e.longitude);
                status->set_alt(e.altitude);
                status->set_unc_semi_major(e.semiMajor);
                status->set_unc_semi_minor(e.semiMinor);
                status->set_unc_alt(e.verticalUncertainty);
                status->set_horz_accuracy_requested(50);
            }
            indicate(indication);
        }
    }

    // The 3GPP uncertainty code k of r metres: r = 10 (1.1^k - 1), k of 0 to 127.
    static uint32_t uncertaintyCode(double metres) {
        if (!(metres > 0))
            return 0;
        const double k = std::log(metres / 10.0 + 1.0) / std::log(1.1);
        return uint32_t(std::clamp(std::lround(k), 0L, 127L));
    }

    // What the engine reports after taking a file: a decoded summary, whole when the file was not empty.
    void sendDecodedFile(const proto::satd::Request& request) {
        proto::satd::Indication decoded;
        const uint64_t gpsSeconds = uint64_t(PVAbsoluteTimeGetCurrent() + 662342400.0);
        if (request.type() == proto::satd::Request_Type_INJECT_ASSISTANCE_FILE) {
            decoded.set_type(proto::satd::Indication_Type_DECODED_EXTENDED_EPHEMERIS);
            auto* ee = decoded.mutable_decoded_extended_ephemeris();
            ee->set_m_time_of_gps_data_start_in_seconds_since_gps_epoch(gpsSeconds);
            ee->set_m_is_data_integrity_valid(!request.inject_assistance_file().predictions_file().empty());
        } else {
            decoded.set_type(proto::satd::Indication_Type_DECODED_RTI);
            auto* rti = decoded.mutable_decoded_rti();
            rti->set_m_time_of_file_generation_in_seconds_since_gps_epoch(gpsSeconds);
            rti->set_m_is_data_integrity_valid(!request.inject_rti_file().rti_file().empty());
        }
        indicate(decoded);
    }

    // An empty SUPL INIT does not decode; any other decodes as a standalone request of the index asked.
    void sendDecodedSuplInit(const proto::satd::Request& request) {
        proto::satd::Indication decoded;
        decoded.set_type(proto::satd::Indication_Type_EMERG_DECODED_SUPL_INIT);
        decoded.set_sim_instance(request.sim_instance());
        if (request.supl_init_vec_size() == 0) {
            decoded.set_supl_init_decode_result(proto::satd::SuplInit_DecodeFailure);
        } else {
            decoded.set_supl_init_decode_result(proto::satd::SuplInit_DecodeSuccess);
            decoded.set_supl_init_index(request.supl_init_index());
            decoded.mutable_decoded_supl_init();
        }
        indicate(decoded);
    }

    void sendTimeTransfer() {
        proto::satd::Indication indication;
        indication.set_type(proto::satd::Indication_Type_TIME_TRANSFER_DATA);
        auto* extend = indication.mutable_time_transfer_data_extend();
        uint64_t before = PVMachAbsoluteTime();
        extend->set_time_mark_before_mach_tick(before);
        extend->set_time_mark_after_mach_tick(before + 1000);
        auto* data = extend->mutable_data();
        data->set_is_gps_week_valid(true);
        data->set_quality(proto::gnss::TimeQuality_kTimeFromTOW);
        data->set_constellations_used(1);
        auto* time = data->mutable_time();
        // GPS time of the absolute time now (GPS epoch 662342400 s before 2001, 18 leap seconds).
        time->set_gps_nano_seconds(uint64_t((PVAbsoluteTimeGetCurrent() + 662342400.0 + 18.0) * 1e9));
        time->set_gps_time_uncertainty_nano_seconds(50);
        time->set_leap_seconds_from_gps_start_valid(true);
        time->set_leap_seconds_from_gps_start(18);
        time->set_clock_nano_seconds(PVMachContinuousTime());
        indicate(indication);
    }

    void startEpochs() {
        uint64_t id;
        std::function<uint64_t()> clock;
        {
            std::lock_guard<std::mutex> lock(mutex);
            clock = worldClock;
        }
        // Read at every start: the world's first feed may have started only just now.
        const uint64_t worldStart = clock ? clock() : 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = true;
            id = ++session;
            const uint64_t now = PVMachAbsoluteTime();
            const auto interval = uint64_t(PVSecondsToNanoseconds(epochInterval));
            if (worldStart) {
                // The world's epoch due next: the trace goes on with the world's time, not the receiver's.
                epochsBase = worldStart;
                nextEpoch = now >= worldStart ? size_t((now - worldStart) / interval + 1) : 0;
            } else {
                // The first epoch an interval after the start.
                epochsBase = now + interval;
                nextEpoch = 0;
            }
            if (trace.empty())
                return;
        }
        scheduleEpoch(id);
    }

    void stopEpochs() {
        std::lock_guard<std::mutex> lock(mutex);
        started = false;
        ++session;
    }

    // The next epoch at its own deadline, counted from the session's base rather than from the send
    // before, so the fixes keep their interval over any run (a wait after each send added its own time).
    void scheduleEpoch(uint64_t id) {
        PVDispatchTime deadline;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto interval = uint64_t(PVSecondsToNanoseconds(epochInterval));
            const uint64_t now = PVMachAbsoluteTime();
            // An epoch whose time went by while the sender was held up is skipped, not sent late.
            if (epochsBase + nextEpoch * interval + interval <= now)
                nextEpoch = size_t((now - epochsBase) / interval);
            deadline = epochsBase + nextEpoch * interval;
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        queue->after(deadline, [weak, id] {
            if (auto self = weak.lock())
                self->sendEpoch(id);
        });
    }

    void sendEpoch(uint64_t id) {
        FakeSatdEpoch e;
        std::string meas;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (id != session || !started || trace.empty())
                return;
            e = trace[nextEpoch % trace.size()];
            if (!measurements.empty())
                meas = measurements[nextEpoch % measurements.size()];
            ++nextEpoch;
            ++epochsSent;
        }
        proto::satd::Indication indication;
        indication.set_type(proto::satd::Indication_Type_PVTM);
        indication.set_mach_continuous_time_ns(PVMachContinuousTime());
        auto* fix = indication.mutable_fix();
        auto* time = fix->mutable_time();
        time->set_gps_nano_seconds(uint64_t((PVAbsoluteTimeGetCurrent() + 662342400.0 + 18.0) * 1e9));
        time->set_gps_time_uncertainty_nano_seconds(20);
        time->set_leap_seconds_from_gps_start_valid(true);
        time->set_leap_seconds_from_gps_start(18);
        time->set_clock_nano_seconds(PVMachContinuousTime());
        auto* p = fix->mutable_position();
        p->set_latitude(e.latitude);
        p->set_longitude(e.longitude);
        p->set_alt_wgs84(e.altitude);
        p->set_undulation(e.undulation);
        p->set_vertical_uncertainty(e.verticalUncertainty);
        p->set_semi_major_horizontal_uncertainty(e.semiMajor);
        p->set_semi_minor_horizontal_uncertainty(e.semiMinor);
        p->set_semi_major_azimuth_horizontal_uncertainty(e.azimuth);
        p->set_source(e.source);
        if (proto::gnss::Reliability_IsValid(e.reliability))
            p->set_reliability(proto::gnss::Reliability(e.reliability));
        if (proto::gnss::GnssContent_IsValid(e.content))
            p->set_gnss_content_in_fix(proto::gnss::GnssContent(e.content));
        auto* v = fix->mutable_velocity();
        v->set_horiz_speed(e.speed);
        v->set_horiz_speed_unc(e.speedUncertainty);
        v->set_vert_velocity(e.verticalVelocity);
        v->set_vert_velocity_unc(e.verticalVelocityUncertainty);
        v->set_course(e.course);
        v->set_course_unc(e.courseUncertainty);
        fix->set_spoofing_flags(e.spoofingFlags);
        if (proto::gnss::EstimationTechnology_IsValid(e.technique))
            fix->set_estimation_technology(proto::gnss::EstimationTechnology(e.technique));
        if (!meas.empty())
            indication.mutable_meas()->ParseFromString(meas);
        indicate(indication);
        scheduleEpoch(id);
    }

    void accept(const PVIPCConnectionRef& peer) {
        peer->setTargetQueue(queue);
        std::weak_ptr<Impl> weak = weak_from_this();
        std::weak_ptr<PVIPCConnection> weakPeer = peer;
        peer->setEventHandler([weak, weakPeer](const PVIPCEvent& event) {
            auto self = weak.lock();
            if (!self)
                return;
            if (event.type == PVIPCEventType::Message) {
                self->handlePeerMessage(event.message);
            } else if (event.type == PVIPCEventType::Error) {
                std::lock_guard<std::mutex> lock(self->mutex);
                auto p = weakPeer.lock();
                std::erase(self->peers, p);
            }
        });
        {
            std::lock_guard<std::mutex> lock(mutex);
            peers.push_back(peer);
        }
        peer->resume();
    }
};

FakeSatd::FakeSatd(std::string serviceName) : fImpl(std::make_shared<Impl>()) {
    fImpl->serviceName = std::move(serviceName);
    fImpl->restart = [this] { crash(); };
}

FakeSatd::~FakeSatd() {
    {
        std::lock_guard<std::mutex> lock(fImpl->mutex);
        fImpl->restart = nullptr;
    }
    goAway();
    fImpl->queue->sync([] {});
}

bool FakeSatd::start(std::string* error) {
    std::string reason;
    PVIPCConnectionRef listener = PVIPCConnection::createListener(fImpl->serviceName, &reason);
    if (!listener) {
        if (error)
            *error = reason;
        return false;
    }
    listener->setTargetQueue(fImpl->queue);
    std::weak_ptr<Impl> weak = fImpl;
    listener->setEventHandler([weak](const PVIPCEvent& event) {
        if (auto self = weak.lock(); self && event.type == PVIPCEventType::NewConnection)
            self->accept(event.connection);
    });
    {
        std::lock_guard<std::mutex> lock(fImpl->mutex);
        fImpl->listener = listener;
        fImpl->uptimeStartNs = PVMachContinuousTime();
    }
    listener->resume();
    return true;
}

void FakeSatd::goAway() {
    PVIPCConnectionRef listener;
    std::vector<PVIPCConnectionRef> peers;
    {
        std::lock_guard<std::mutex> lock(fImpl->mutex);
        listener = std::move(fImpl->listener);
        peers.swap(fImpl->peers);
        fImpl->started = false;
        ++fImpl->session;
    }
    if (listener)
        listener->cancel();
    for (auto& p : peers)
        p->cancel();
}

void FakeSatd::crash() {
    std::vector<PVIPCConnectionRef> peers;
    {
        std::lock_guard<std::mutex> lock(fImpl->mutex);
        peers.swap(fImpl->peers);
        fImpl->started = false;
        ++fImpl->session;
        fImpl->uptimeStartNs = PVMachContinuousTime();
    }
    for (auto& p : peers)
        p->cancel();
}

bool FakeSatd::isListening() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->listener != nullptr;
}

void FakeSatd::script(int32_t requestType, Script script) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->scripts[requestType] = script;
}

void FakeSatd::setSendsStatus(bool sends) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->sendsStatus = sends;
}

void FakeSatd::setWorldClock(std::function<uint64_t()> start) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->worldClock = std::move(start);
}

void FakeSatd::setTrace(std::vector<FakeSatdEpoch> epochs, double epochIntervalSeconds) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->trace = std::move(epochs);
    fImpl->epochInterval = epochIntervalSeconds > 0 ? epochIntervalSeconds : 1.0;
}

void FakeSatd::setRestartsOnExit(bool restarts) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->restartsOnExit = restarts;
}

void FakeSatd::setMeasurements(std::vector<std::string> reports) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->measurements = std::move(reports);
}

void FakeSatd::setEmergencyReports(EmergencyReports reports) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->emergencyReports = reports;
}

void FakeSatd::setOnExit(std::function<void()> onExit) {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->onExit = std::move(onExit);
}

void FakeSatd::sendIndication(const std::string& bytes) {
    fImpl->broadcast(bodyWith("satdIndication", bytes));
}

void FakeSatd::sendBody(const std::map<std::string, std::string>& entries) {
    PVDictionary::Map map;
    for (const auto& [key, bytes] : entries)
        map[key] = PVData::create(bytes.data(), bytes.size());
    fImpl->broadcast(PVIPCMessage::create(PVDictionary::create(std::move(map))));
}

std::vector<FakeSatdRequest> FakeSatd::journal() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->journal;
}

void FakeSatd::clearJournal() {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    fImpl->journal.clear();
}

size_t FakeSatd::connectionMessages() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->connectionMessages;
}

size_t FakeSatd::connectedClients() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->peers.size();
}

size_t FakeSatd::epochsSent() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->epochsSent;
}

bool FakeSatd::started() const {
    std::lock_guard<std::mutex> lock(fImpl->mutex);
    return fImpl->started;
}

void FakeSatd::sendLtlInfoRequest(int32_t infoType) {
    proto::satd::Indication indication;
    indication.set_type(proto::satd::Indication_Type_LTL_INFO_REQUEST);
    indication.mutable_ltl_info_request()->set_info_type(proto::satd::LtlInfoType(infoType));
    sendIndication(indication.SerializeAsString());
}

void FakeSatd::sendCntinClockControl(bool enable) {
    proto::satd::Indication indication;
    indication.set_type(proto::satd::Indication_Type_CNTIN_CLOCK_CONTROL);
    indication.mutable_cntin_clock_control()->set_enable_cntin_clock(enable);
    sendIndication(indication.SerializeAsString());
}

} // namespace pvsim
