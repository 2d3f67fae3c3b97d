/*
 * Translates between the satd protobuf messages and the daemon's own GNSS, SUPL and control-plane
 * records. The fromProtobuf functions copy a single field only when the message carries it, so a
 * record's earlier value or default stands for whatever is absent, while the toProtobuf functions
 * set their fields without asking. Enum conversions rest on two mappers, convert and shifted,
 * which answer a number they do not know with a fallback. Repeated fields bound for fixed arrays
 * are cut to the array's capacity, and the counts sent beside them are clamped to match. No state
 * is kept between calls; everything passes through the two arguments.
 */
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"

#include "Daemon/Positioning/GPS/satd/GnssConvert.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <utility>

namespace ProtobufUtil {

namespace {

// One row of a conversion table: the number that comes in and the number that goes out. Plain ints
// let one table type serve both directions and every enum.
struct Pair {
    int from;
    int to;
};

// The one shape of every enum conversion: a table of known values, else the fallback, with the error
// line when the conversion names one.
int convert(int value, std::initializer_list<Pair> table, int fallback, const char* typeName) {
    // The first matching row wins, so a second row with the same incoming number would have no
    // effect.
    for (const Pair& p : table)
        if (p.from == value)
            return p.to;
    // A null typeName makes the fallback silent. Most conversions towards protobuf pass null,
    // those from protobuf pass a name.
    if (typeName)
        SATD_LOG_ERROR("Invalid value %d for %{public}s", value, typeName);
    return fallback;
}

// p in [lo, hi] becomes p + delta.
int shifted(int value, int lo, int hi, int delta, int fallback, const char* typeName) {
    // Both ends of the range are included, and the fallback is returned as it is, without the
    // delta. With the range 1 to 6, delta -1 and fallback 0, a 3 becomes 2, while a 7 becomes 0
    // and not 6.
    if (value >= lo && value <= hi)
        return value + delta;
    if (typeName)
        SATD_LOG_ERROR("Invalid value %d for %{public}s", value, typeName);
    return fallback;
}

// An unchecked cast, so it comes last: the number has to be mapped by convert or shifted, or
// checked by hand, before it is given the enum type.
template <class E> E as(int value) {
    return static_cast<E>(value);
}

// Narrow members of the SUPL records take the value saturated, never wrapped.
template <class T> T saturated(uint32_t value) {
    // For uint8_t a 300 is stored as 255. A plain cast would keep the low eight bits and store 44,
    // turning a large value into a small one.
    return value > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : T(value);
}

// Copies at most the record's capacity of a repeated field, element by element; returns how many it kept.
template <class Repeated, class Array, class Fill>
size_t copyRepeated(const Repeated& in, Array& out, Fill fill) {
    // The smaller of the two sizes bounds the loop, so neither the message nor the array is read
    // or written past its end. Array elements after the kept ones are not cleared and hold what
    // they held before.
    const size_t kept = std::min(size_t(in.size()), out.size());
    for (size_t i = 0; i < kept; ++i)
        fill(in.Get(int(i)), out[i]);
    return kept;
}

// A count copied from a message says how many array elements a reader may walk, so it never exceeds
// what the array kept.
uint32_t clampedCount(uint32_t sent, size_t kept) {
    // With 16 elements kept, a sent count of 20 becomes 16, but a sent count of 3 stays 3: the
    // clamp only lowers. Call it with the result of the copy that filled the same array.
    return std::min<uint32_t>(sent, uint32_t(kept));
}

// Expands to an if without braces, with the caller's semicolon ending it, so it must not stand
// directly before an else. The src expression is evaluated twice when the field is set, so it
// should be a plain accessor without side effects.
#define QJ_IF_SET(src, field, dst)                                                                           \
    if ((src).has_##field())                                                                                 \
    (dst) = (src).field()
// The same test as above, but the value goes through the fromProtobuf overload chosen by the
// field's type. A field that is present with an unknown number therefore stores the fallback,
// while an absent one stores nothing.
#define QJ_IF_SET_CONVERTED(src, field, dst)                                                                 \
    if ((src).has_##field())                                                                                 \
    (dst) = fromProtobuf((src).field())

// Serves single points inside shapes and is also handed to copyRepeated as the per-element step
// for polygons, so its parameter order of message first and record second must stay.
void point(const pe::EllipsoidPoint& m, ge::Cplane::EllipsoidPoint& r) {
    QJ_IF_SET(m, latitude, r.latitude);
    QJ_IF_SET(m, longitude, r.longitude);
}

} // namespace

// Wire numbers 1 to 6 become 0 to 5. The fallback 0 is also what a 1 gives, so only the log line
// tells an invalid quality from the lowest one.
gnss::TimeQuality fromProtobuf(pg::TimeQuality v) {
    return as<gnss::TimeQuality>(shifted(v, 1, 6, -1, 0, "proto::gnss::TimeQuality"));
}
// The known values map to 0 to 4, so the fallback 5 stands apart from all of them and a caller can
// recognise an unknown content.
int32_t fromProtobuf(pg::GnssContent v) {
    return shifted(v, 1, 5, -1, 5, "proto::gnss::GnssContent");
}
int32_t fromProtobuf(pg::EstimationTechnology v) {
    return shifted(v, 1, 4, -1, 0, "proto::gnss::EstimationTechnology");
}
// The wire numbers are spread out, so a table is needed and no shift would do. Only exact matches
// count: 50 gives 3, while 60 is not rounded to a neighbour but logged and returned as 0.
GNSS::ReliabilityIndication fromProtobuf(pg::Reliability v) {
    return as<GNSS::ReliabilityIndication>(
        convert(v, {{1, 0}, {10, 1}, {25, 2}, {50, 3}, {75, 4}}, 0, "proto::gnss::Reliability"));
}
// The one known value and the fallback both give 0, so the log line is the only thing that differs
// between a known and an unknown status.
GNSS::WattloggingStatus fromProtobuf(pg::PwrMeasurement_WattloggingStatus v) {
    return as<GNSS::WattloggingStatus>(convert(v, {{1, 0}}, 0, "proto::gnss::WattloggingStatus"));
}
// A 4 on the wire becomes 3, which closes the gap in the wire numbering. A 3 on the wire has no
// row, so it is logged and becomes 0, a result that none of the known values gives.
ge::Supl::DecodeResult fromProtobuf(proto::satd::SuplInitDecodeResult v) {
    return as<ge::Supl::DecodeResult>(
        convert(v, {{1, 1}, {2, 2}, {4, 3}}, 0, "proto::satd::SuplInitDecodeResult"));
}
// The internal numbering starts at -1, hence the delta of -2: 1 becomes -1 and 4 becomes 2. The
// fallback is -1 too, the same as for a wire 1. The toProtobuf overload for this type undoes the
// shift with +2.
GnssHal::ExtensionsAlder::LtlInfoType fromProtobuf(proto::satd::LtlInfoType v) {
    return as<GnssHal::ExtensionsAlder::LtlInfoType>(shifted(v, 1, 4, -2, -1, "proto::satd::LtlInfoType"));
}
// The usual pattern for the session enums: the wire starts at 1 and the record at 0, so 17 becomes
// 16. An unknown number falls back to 0, which is also the result for a wire 1.
ge::PositionMethod fromProtobuf(pe::PositionMethod v) {
    return as<ge::PositionMethod>(shifted(v, 1, 17, -1, 0, "proto::gnss::Emergency::PositionMethod"));
}
ge::PositionReqType fromProtobuf(pe::PositionReqType v) {
    return as<ge::PositionReqType>(shifted(v, 1, 7, -1, 0, "proto::gnss::Emergency::PositionReqType"));
}
ge::PositionSession fromProtobuf(pe::PositionSession v) {
    return as<ge::PositionSession>(shifted(v, 1, 3, -1, 0, "proto::gnss::Emergency::PositionSession"));
}
ge::PositionProtocol fromProtobuf(pe::PositionProtocol v) {
    return as<ge::PositionProtocol>(shifted(v, 1, 5, -1, 0, "proto::gnss::Emergency::PositionProtocol"));
}
// Two ranges with different shifts: 1 to 4 drop by one, 5 to 16 pass with delta 0. So 4 becomes 3
// and 5 stays 5. Numbers outside both ranges, including 0, reach the second call, which logs them
// and returns 0.
ge::SessionErrorCode fromProtobuf(pe::SessionErrorCode v) {
    // Internal 4 is never produced: protocol 5 and above keep their number.
    if (v >= 1 && v <= 4)
        return as<ge::SessionErrorCode>(v - 1);
    return as<ge::SessionErrorCode>(shifted(v, 5, 16, 0, 0, "proto::gnss::Emergency::SessionErrorCode"));
}
ge::Supl::TriggerType fromProtobuf(pe::TriggerType v) {
    return as<ge::Supl::TriggerType>(shifted(v, 1, 3, -1, 0, "proto::gnss::Emergency::TriggerType"));
}
// The upper bound 31 is part of the mapping: a value added to the wire enum is logged and stored
// as 0 until the range is widened here.
ge::Supl::Status fromProtobuf(pe::Status v) {
    return as<ge::Supl::Status>(shifted(v, 1, 31, -1, 0, "proto::gnss::Emergency::Status"));
}
ge::Supl::EndCause fromProtobuf(pe::EndCause v) {
    return as<ge::Supl::EndCause>(shifted(v, 1, 23, -1, 0, "proto::gnss::Emergency::EndCause"));
}
ge::Supl::SLPAddressType fromProtobuf(pe::SLPAddressType v) {
    return as<ge::Supl::SLPAddressType>(shifted(v, 1, 4, -1, 0, "proto::gnss::Emergency::SLPAddressType"));
}
// The internal codes are uneven negatives, so they need a table: 5 becomes -9, for example. The
// fallback is -2, the code of wire value 2, so an unknown error is not mistaken for the 0 that
// wire value 1 gives.
ge::Cplane::ErrorCodes fromProtobuf(pe::ErrorCodes v) {
    return as<ge::Cplane::ErrorCodes>(
        convert(v, {{1, 0}, {2, -2}, {3, -4}, {4, -8}, {5, -9}, {6, -10}, {7, -13}, {8, -14}}, -2,
                "proto::gnss::Emergency::ErrorCodes"));
}
// Internal numbers run from -1 to 2, and an unknown state gives -1, the same as a wire 1.
ge::Cplane::ClsModemState fromProtobuf(pe::ClsModemState v) {
    return as<ge::Cplane::ClsModemState>(shifted(v, 1, 4, -2, -1, "proto::gnss::Emergency::ClsModemState"));
}
// Wire 1 to 5 become -1 to 3. The toProtobuf overload takes the same five values back with +2, so
// the two ranges have to be changed together; the PosProtocol pair follows the same scheme.
ge::Cplane::SessionProtocol fromProtobuf(pe::SessionProtocol v) {
    return as<ge::Cplane::SessionProtocol>(
        shifted(v, 1, 5, -2, -1, "proto::gnss::Emergency::SessionProtocol"));
}
ge::Cplane::PosProtocol fromProtobuf(pe::PosProtocol v) {
    return as<ge::Cplane::PosProtocol>(shifted(v, 1, 5, -2, -1, "proto::gnss::Emergency::PosProtocol"));
}
ge::Cplane::FixType fromProtobuf(pe::FixType v) {
    return as<ge::Cplane::FixType>(shifted(v, 1, 3, -2, -1, "proto::gnss::Emergency::FixType"));
}
// Not a shift: 1 to 3 keep their number, 4 becomes 0 and 5 becomes 4. The reverse table further
// down mirrors these five rows, so a network type that is known survives the round trip from
// request to answer.
ge::Cplane::ClsNetworkType fromProtobuf(pe::ClsNetworkType v) {
    return as<ge::Cplane::ClsNetworkType>(
        convert(v, {{1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 4}}, 0, "proto::gnss::Emergency::ClsNetworkType"));
}
// The fallback is the top of the range rather than 0: an unknown time id gives 4, just as a wire 5
// does.
ge::Cplane::GnssTimeId fromProtobuf(pe::GnssTimeId v) {
    return as<ge::Cplane::GnssTimeId>(shifted(v, 1, 5, -1, 4, "proto::gnss::Emergency::GnssTimeId"));
}
// The internal numbers have gaps and end in 255, so each shape has its own row. 255 is reached by
// a wire 8 without a log line and by an unknown number with one.
ge::Cplane::ShapeType fromProtobuf(pe::ShapeType v) {
    return as<ge::Cplane::ShapeType>(
        convert(v, {{1, 0}, {2, 1}, {3, 3}, {4, 5}, {5, 8}, {6, 9}, {7, 10}, {8, 255}}, 255,
                "proto::gnss::Emergency::ShapeType"));
}
// As with the shapes, 255 is both a listed result, for wire 5, and the fallback, so an unknown
// type is not taken for one of the four real velocity forms.
ge::Cplane::VelocityType fromProtobuf(pe::VelocityType v) {
    return as<ge::Cplane::VelocityType>(
        convert(v, {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 255}}, 255, "proto::gnss::Emergency::VelocityType"));
}
// An unknown indicator gives 4, the value of wire 5, and not the 0 that wire 1 stands for.
ge::Cplane::MultipathIndicator fromProtobuf(pe::MultipathIndicator v) {
    return as<ge::Cplane::MultipathIndicator>(
        shifted(v, 1, 5, -1, 4, "proto::gnss::Emergency::MultipathIndicator"));
}
ge::Cplane::GanssId fromProtobuf(pe::GanssId v) {
    return as<ge::Cplane::GanssId>(shifted(v, 1, 6, -1, 5, "proto::gnss::Emergency::GanssId"));
}
// Unknown ids give 5, the same as a wire 6. The assistance report runs each entry of its
// preference array through this overload, so one bad entry is replaced and the others keep their
// places.
ge::Cplane::LcsGanssId fromProtobuf(pe::LcsGanssId v) {
    return as<ge::Cplane::LcsGanssId>(shifted(v, 1, 6, -1, 5, "proto::gnss::Emergency::LcsGanssId"));
}

// The exact reverse of the table for the incoming direction. Unlike the other conversions to
// protobuf it logs an unknown value, and its fallback is 1, the wire number of internal 0, so the
// result is one of the five listed numbers.
pg::Reliability toProtobuf(GNSS::ReliabilityIndication v) {
    return as<pg::Reliability>(
        convert(v, {{0, 1}, {1, 10}, {2, 25}, {3, 50}, {4, 75}}, 1, "GNSS::ReliabilityIndication"));
}
// The warning does not end the call; the value still goes through the mapper. Internal 0 to 2
// become 1 to 3, and anything else becomes 0 without a second log line.
pg::PositionAssistType toProtobuf(gnss::PositionAssistType v) {
    if (v == gnss::kUnknown)
        SATD_LOG("#Warning,Invalid value gnss::PositionAssistType::kUnknown");
    return as<pg::PositionAssistType>(shifted(v, 0, 2, 1, 0, nullptr));
}
// Internal -1 to 2 become 1 to 4. The fallback 0 lies outside that range, so it cannot be confused
// with a converted value, and as the type name is null nothing is logged.
proto::satd::LtlInfoType toProtobuf(GnssHal::ExtensionsAlder::LtlInfoType v) {
    return as<proto::satd::LtlInfoType>(shifted(v, -1, 2, 2, 0, nullptr));
}
pe::MethodType toProtobuf(ge::Cplane::MethodType v) {
    return as<pe::MethodType>(shifted(v, -1, 2, 2, 0, nullptr));
}
pe::SessionProtocol toProtobuf(ge::Cplane::SessionProtocol v) {
    return as<pe::SessionProtocol>(shifted(v, -1, 3, 2, 0, nullptr));
}
pe::PosProtocol toProtobuf(ge::Cplane::PosProtocol v) {
    return as<pe::PosProtocol>(shifted(v, -1, 3, 2, 0, nullptr));
}
// 255 is a valid internal number here and becomes 5, which is why this is a table and not a shift
// by one. A value such as 4 has no row and gives 0.
pe::GpsDopplerUncMpsExt toProtobuf(ge::Cplane::GpsDopplerUncMpsExt v) {
    return as<pe::GpsDopplerUncMpsExt>(convert(v, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {255, 5}}, 0, nullptr));
}
// Mirrors the incoming table row by row: 0 goes out as 4 and 4 as 5. A row changed in one table
// has to change in the other.
pe::ClsNetworkType toProtobuf(ge::Cplane::ClsNetworkType v) {
    return as<pe::ClsNetworkType>(convert(v, {{0, 4}, {1, 1}, {2, 2}, {3, 3}, {4, 5}}, 0, nullptr));
}
// Takes a plain integer, since the record holds the cell type as a number. The separate name is
// needed because an overload on int32_t could not be told apart from the one for the frequency
// mode.
pe::CellType cellTypeToProtobuf(int32_t v) {
    return as<pe::CellType>(shifted(v, 0, 5, 1, 0, nullptr));
}
pe::FreqMode freqModeToProtobuf(int32_t v) {
    return as<pe::FreqMode>(shifted(v, 0, 2, 1, 0, nullptr));
}

// Merges into a record that the caller may have partly filled. Leap seconds and their valid flag
// are copied independently, so a message with only one of them leaves the other as it was.
void fromProtobuf(const pg::Time& m, gnss::TimeTransferData& r) {
    if (m.has_gps_nano_seconds())
        r.gpsTimeNs = m.gps_nano_seconds();
    if (m.has_gps_time_uncertainty_nano_seconds())
        r.gpsTimeUncertaintyNs = m.gps_time_uncertainty_nano_seconds();
    if (m.has_leap_seconds_from_gps_start_valid())
        r.leapSecondsValid = m.leap_seconds_from_gps_start_valid();
    if (m.has_leap_seconds_from_gps_start())
        r.leapSeconds = m.leap_seconds_from_gps_start();
    if (m.has_clock_nano_seconds())
        r.receiverClockNs = m.clock_nano_seconds();
}

void fromProtobuf(const pg::TimeTransferData& m, gnss::TimeTransferData& r) {
    if (m.has_is_gps_week_valid())
        r.isGpsWeekValid = m.is_gps_week_valid();
    // No presence test is needed for the nested message: protobuf returns an empty default
    // instance when it is absent, all its has_ tests are false, and nothing is copied. The same
    // holds for the other nested messages read this way below.
    fromProtobuf(m.time(), r);
    if (m.has_quality())
        r.quality = fromProtobuf(m.quality());
    if (m.has_constellations_used())
        r.constellationsUsed = m.constellations_used();
}

// Splits one message over two records: the time data goes through the overload above, while the
// two ticks that bracket the time mark go into mark. Either tick may be missing, in which case
// that side of mark keeps its value.
void fromProtobuf(const pg::TimeTransferDataExtend& m, gnss::TimeTransferData& r, GNSS::TimeMark& mark) {
    fromProtobuf(m.data(), r);
    if (m.has_time_mark_before_mach_tick())
        mark.beforeMachTick = m.time_mark_before_mach_tick();
    if (m.has_time_mark_after_mach_tick())
        mark.afterMachTick = m.time_mark_after_mach_tick();
}

void fromProtobuf(const pg::PwrMeasurement& m, GNSS::PwrMeasurement& r) {
    if (m.has_local_time())
        r.localTime = m.local_time();
    if (m.has_meas_interval_sec())
        r.measIntervalSec = m.meas_interval_sec();
    if (m.has_active_interval_sec())
        r.activeIntervalSec = m.active_interval_sec();
    if (m.has_avg_pwr_mw())
        r.avgPowerMw = m.avg_pwr_mw();
    if (m.has_status()) {
        // Called for its log line alone; the result is dropped. Whatever number arrives, a present
        // status is stored as kPowerNormal, and an absent one leaves the field alone.
        fromProtobuf(m.status()); // logs anything but normal
        r.status = GNSS::kPowerNormal;
    }
}

void fromProtobuf(const proto::satd::RecoveryStatistics& m, QJDaemonStats_Type::LocationGnssSWRecoveryStatistics& r) {
    // The vector gets the message's length before the loop, so the indexing below stays in range
    // and an empty list empties it. Elements that already existed are not reset by resize, so pass
    // a fresh record if absent fields must come out as defaults.
    r.recoveryPoints.resize(size_t(m.recovery_point_vector_size()));
    for (int i = 0; i < m.recovery_point_vector_size(); ++i) {
        // The tests are made per point: a point without a file, line or function still takes its
        // slot, so positions in the vector match positions in the message.
        const auto& p = m.recovery_point_vector(i);
        if (p.has_file())
            r.recoveryPoints[size_t(i)].file = p.file();
        if (p.has_line_number())
            r.recoveryPoints[size_t(i)].lineNumber = p.line_number();
        if (p.has_function())
            r.recoveryPoints[size_t(i)].function = p.function();
    }
    const auto& s = m.recovery_status();
    if (s.has_recovery_attempted())
        r.recoveryAttempted = s.recovery_attempted();
    if (s.has_num_recovery_attempts())
        r.numRecoveryAttempts = s.num_recovery_attempts();
    if (s.has_recovered())
        r.recovered = s.recovered();
    if (s.has_in_out_recovery())
        r.inOutRecovery = s.in_out_recovery();
}

// If the request names no type, r keeps the value the caller gave it, so the caller should set it
// beforehand. A type that is present but unknown becomes -1.
void fromProtobuf(const proto::satd::LtlInfoRequest& m, GnssHal::ExtensionsAlder::LtlInfoType& r) {
    if (m.has_info_type())
        r = fromProtobuf(m.info_type());
}

void fromProtobuf(const pe::SummaryReport& m, ge::SummaryReport& r) {
// These two macros have the names m and r built in, so they work only in functions whose
// parameters are called that. They serve this function and the next two, and are undefined inside
// the SLPAddress conversion after their last use.
#define QJ_COPY(field, member)                                                                               \
    if (m.has_##field())                                                                                     \
    r.member = m.field()
// Used for the enum fields. With QJ_COPY the raw wire number would be stored, which for most of
// these enums is one too high.
#define QJ_CONVERT(field, member)                                                                            \
    if (m.has_##field())                                                                                     \
    r.member = fromProtobuf(m.field())
    QJ_COPY(latitude_degrees, latitude);
    QJ_COPY(longitude_degrees, longitude);
    QJ_COPY(altitude_meters, altitude);
    QJ_COPY(achieved_horizontal_uncertainty_meters, achievedHorizontalUncertainty);
    QJ_COPY(achieved_vertical_uncertainty_meters, achievedVerticalUncertainty);
    QJ_COPY(ttff_seconds, ttffSeconds);
    // Copied as a plain value, unlike the method, session and protocol types that follow, which
    // have to be renumbered.
    QJ_COPY(technology_source, technologySource);
    QJ_CONVERT(method_type, methodType);
    QJ_CONVERT(session_type, sessionType);
    QJ_CONVERT(protocol_type, protocolType);
    QJ_COPY(requested_response_timeout_seconds, requestedResponseTimeout);
    QJ_COPY(requested_horizontal_accuracy_meters, requestedHorizontalAccuracy);
    QJ_COPY(requested_vertical_accuracy_meters, requestedVerticalAccuracy);
    QJ_CONVERT(pos_req_type, posReqType);
    // Uses the two-range conversion, so a protocol error of 5 or above arrives in the record with
    // its wire number.
    QJ_CONVERT(error_code, errorCode);
    QJ_COPY(vesper_enabled, vesperEnabled);
    QJ_COPY(vesper_injected, vesperInjected);
    QJ_COPY(assistance_used, assistanceUsed);
    QJ_COPY(session_id, sessionId);
}

// Position, uncertainties and requested accuracy are copied one by one, so a status sent without a
// fix changes only the session and cause fields and leaves the coordinates as they stood.
void fromProtobuf(const pe::SessionStatus& m, ge::Supl::SessionStatus& r) {
    QJ_COPY(session_id, sessionId);
    QJ_CONVERT(pos_method, posMethod);
    QJ_CONVERT(status, status);
    QJ_CONVERT(end_cause, endCause);
    QJ_COPY(horz_accuracy_requested, horizontalAccuracyRequested);
    QJ_COPY(lat, lat);
    QJ_COPY(lon, lon);
    QJ_COPY(alt, alt);
    QJ_COPY(unc_semi_major, uncSemiMajor);
    QJ_COPY(unc_semi_minor, uncSemiMinor);
    QJ_COPY(unc_alt, uncAlt);
    QJ_COPY(eph_provided, ephProvided);
    QJ_COPY(reference_time_provided, referenceTimeProvided);
    QJ_COPY(reference_location_provided, referenceLocationProvided);
}

void fromProtobuf(const pe::SLPAddress& m, ge::Supl::SLPAddress& r) {
    // Has to come before the address bytes are checked: the check may overrule the sender's flag,
    // and copying the flag afterwards would bring it back.
    QJ_COPY(is_valid, isValid);
    QJ_CONVERT(slp_address_type, type);
    QJ_COPY(f_qdn, fqdn);
#undef QJ_COPY
#undef QJ_CONVERT
    // The length follows the message, so IPv4 and IPv6 addresses both fit, and a message without
    // address bytes leaves an empty vector.
    r.ipAddress.resize(size_t(m._ipaddress_size()));
    bool fits = true;
    for (int i = 0; i < m._ipaddress_size(); ++i) {
        uint32_t element = m._ipaddress(i);
        // Once false it stays false: a later good element does not make up for an earlier bad one.
        fits = fits && element <= 255;
        // The clamp keeps the stored bytes within range and the length intact. For 10, 300, 0, 1
        // the vector holds 10, 255, 0, 1, and the address is then marked invalid because of the
        // 300.
        r.ipAddress[size_t(i)] = uint8_t(std::min<uint32_t>(element, 255));
    }
    // An element that is no byte makes no address (wrapping 300 would give another host).
    if (!fits) {
        SATD_LOG_ERROR("#satd,SLPAddress,ip address element above 255,address invalid");
        r.isValid = false;
    }
}

// The optional parts are tested before their fields are read, and the fields are tested again
// inside, so a part that is present but incomplete changes only what it carries.
void fromProtobuf(const pe::Init& m, ge::Supl::Init& r) {
    if (m.has_pos_method())
        r.posMethod = fromProtobuf(m.pos_method());
    if (m.has_qop()) {
        const auto& q = m.qop();
        if (q.has_is_valid())
            r.qopValid = q.is_valid();
        // The record keeps these figures in one byte, the wire in 32 bits. A requested accuracy of
        // 1000 is stored as 255, the largest the record can say, where a cast would have stored
        // 232.
        if (q.has_horizontal_accuracy())
            r.qopHorizontalAccuracy = saturated<uint8_t>(q.horizontal_accuracy());
        if (q.has_vertical_accuracy())
            r.qopVerticalAccuracy = saturated<uint8_t>(q.vertical_accuracy());
        // The one 16-bit member of this group: 70000 is stored as 65535.
        if (q.has_max_location_age())
            r.qopMaxLocationAge = saturated<uint16_t>(q.max_location_age());
        if (q.has_delay())
            r.qopDelay = saturated<uint8_t>(q.delay());
    }
    // The nested conversion may set the address invalid even though the sender marked it valid, so
    // read slpAddress.isValid and not the message's flag.
    if (m.has_slp_address())
        fromProtobuf(m.slp_address(), r.slpAddress);
    if (m.has_notification()) {
        if (m.notification().has_is_valid())
            r.notificationValid = m.notification().is_valid();
        if (m.notification().has_emergency_call_location_present())
            r.emergencyCallLocationPresent = m.notification().emergency_call_location_present();
    }
    // The version 2 extension has its own address and trigger type. They go into separate members,
    // so the address copied above is not overwritten and a reader can still choose between the
    // two.
    if (m.has_supl_initv2_extension()) {
        const auto& e = m.supl_initv2_extension();
        if (e.has_e_slpaddress())
            fromProtobuf(e.e_slpaddress(), r.v2SlpAddress);
        if (e.has_trigger_type())
            r.v2TriggerType = fromProtobuf(e.trigger_type());
    }
}

void fromProtobuf(const pe::Polygon& m, ge::Cplane::Polygon& r) {
    // The points are copied before the count is looked at, as the count can only be limited once
    // it is known how many points fitted. If the message sends no count, noOfPoints is not derived
    // from kept but stays as it was.
    const size_t kept = copyRepeated(m.points(), r.points, point);
    // The count never claims more points than the record holds.
    if (m.has_no_of_points())
        r.noOfPoints = clampedCount(m.no_of_points(), kept);
}

void fromProtobuf(const pe::CellFTAssistanceRequest& m, ge::Cplane::CellFTAssistanceRequest& r) {
    if (m.has_network_type())
        r.networkType = fromProtobuf(m.network_type());
}

namespace {

// Shared by the control-plane reports through reportHeader. An unknown protocol is stored as -1,
// whereas a missing one leaves the record's value.
void sessionInfo(const pe::SessionInfo& m, ge::Cplane::SessionInfo& r) {
    QJ_IF_SET_CONVERTED(m, session_protocol, r.sessionProtocol);
    QJ_IF_SET_CONVERTED(m, pos_protocol, r.posProtocol);
    QJ_IF_SET(m, session_id, r.sessionId);
}

// What every control-plane report starts with.
template <class Message, class Record> void reportHeader(const Message& m, Record& r) {
    // Works for any report that has these three fields under these names; the record side must
    // offer result, responseType and sessionInfo in turn. The result is renumbered by its enum's
    // conversion, the response type is copied as it is.
    QJ_IF_SET_CONVERTED(m, result, r.result);
    QJ_IF_SET(m, response_type, r.responseType);
    sessionInfo(m.session_info(), r.sessionInfo);
}

// The three parts stay separate and keep their wire units; nothing is added up or scaled. Both the
// position and the measurement report use it.
void gpsTod(const pe::GpsTOD& m, ge::Cplane::GpsTOD& r) {
    QJ_IF_SET(m, gps_todmsec, r.gpsTodMsec);
    QJ_IF_SET(m, gps_todfrac, r.gpsTodFrac);
    QJ_IF_SET(m, gps_todunc, r.gpsTodUnc);
}

void velocity(const pe::VelocityEstimate& m, ge::Cplane::VelocityEstimate& r) {
    QJ_IF_SET_CONVERTED(m, velocity_type, r.velocityType);
    // All four velocity forms are visited, whichever type was announced. Forms the message lacks
    // read as empty and change nothing, so velocityType tells a reader which of the four members
    // to use.
    const auto& v = m.velocity();
    QJ_IF_SET(v._horizontal(), bearing, r.horizontal.bearing);
    QJ_IF_SET(v._horizontal(), horizontal_speed, r.horizontal.horizontalSpeed);
    const auto& hv = v._horiz_with_vert();
    QJ_IF_SET(hv, bearing, r.horizWithVert.bearing);
    QJ_IF_SET(hv, horizontal_speed, r.horizWithVert.horizontalSpeed);
    QJ_IF_SET(hv, vertical_speed, r.horizWithVert.verticalSpeed);
    QJ_IF_SET(hv, vertical_speed_direction, r.horizWithVert.verticalSpeedDirection);
    const auto& hu = v._horiz_with_uncertainty();
    QJ_IF_SET(hu, bearing, r.horizWithUncertainty.bearing);
    QJ_IF_SET(hu, horizontal_speed, r.horizWithUncertainty.horizontalSpeed);
    QJ_IF_SET(hu, uncertainty_speed, r.horizWithUncertainty.uncertaintySpeed);
    const auto& hvu = v._horiz_with_vert_uncertainty();
    // The fullest form has separate horizontal and vertical uncertainties, while the form before
    // it has a single uncertainty for its horizontal speed.
    auto& rv = r.horizWithVertUncertainty;
    QJ_IF_SET(hvu, bearing, rv.bearing);
    QJ_IF_SET(hvu, horizontal_speed, rv.horizontalSpeed);
    QJ_IF_SET(hvu, vertical_speed, rv.verticalSpeed);
    QJ_IF_SET(hvu, vertical_speed_direction, rv.verticalSpeedDirection);
    QJ_IF_SET(hvu, horiz_uncertainty_speed, rv.horizUncertaintySpeed);
    QJ_IF_SET(hvu, vert_uncertainty_speed, rv.vertUncertaintySpeed);
}

void plmn(const pe::Plmn& m, ge::Cplane::Plmn& r) {
    QJ_IF_SET(m, mcc, r.mcc);
    QJ_IF_SET(m, mnc, r.mnc);
    // The flag matters because the code itself is a number: 012 and 12 are the same integer, and
    // only this flag tells whether the network code has three digits.
    QJ_IF_SET(m, three_digit_mnc, r.threeDigitMnc);
}

// The high and low parts are copied side by side and not joined into one number; a reader has to
// combine them.
void gpsCellTime(const pe::ClsGpsCellTime& m, ge::Cplane::ClsGpsCellTime& r) {
    QJ_IF_SET(m, ms_part, r.msPart);
    QJ_IF_SET(m, ls_part, r.lsPart);
}

// The network identity is copied even when cell_info_present is false or missing, so readers
// should look at cellInfoPresent first.
void cellInfo(const pe::CellInfo& m, ge::Cplane::CellInfo& r) {
    QJ_IF_SET(m, cell_info_present, r.cellInfoPresent);
    QJ_IF_SET(m, lac, r.lac);
    QJ_IF_SET(m, cell_id, r.cellId);
    plmn(m.plmn(), r.plmn);
}

void gpsTimeMeasured(const pe::GpsTimeMeasuredParams& m, ge::Cplane::GpsTimeMeasuredParams& r) {
    QJ_IF_SET_CONVERTED(m, gps_time_measured_type, r.gpsTimeMeasuredType);
    const auto& t = m.gps_time_measured();
    // The chain goes through several nested messages. If one of them is absent, the accessors
    // below it return empty defaults and every test on cell is false, so no check is needed at
    // each level.
    const auto& cell = t.utran_time().ue_utran_cell_time();
    gpsCellTime(cell.utran_gps_timing_cell_frames(), r.utranCellTime.utranGpsTimingCellFrames);
    QJ_IF_SET(cell, ref_cell_sfn, r.utranCellTime.refCellSfn);
    QJ_IF_SET(cell, ref_cell_psc, r.utranCellTime.refCellPsc);
    QJ_IF_SET(cell, round_trip_time, r.utranCellTime.roundTripTime);
    QJ_IF_SET_CONVERTED(cell, modem_state, r.utranCellTime.modemState);
    gpsCellTime(t.utran_time().gps_umts_time_difference(), r.gpsUmtsTimeDifference);
    // The time-based and time-assisted variants both carry a ref_frame_msb. They land in different
    // members, so one cannot overwrite the other, and gpsTimeMeasuredType tells which applies.
    QJ_IF_SET(t.geran_time_based(), ref_frame_msb, r.geranBasedRefFrameMsb);
    QJ_IF_SET(t.geran_time_based(), gps_tow_subms, r.geranBasedGpsTowSubms);
    QJ_IF_SET(t.geran_time_assisted(), ref_frame_msb, r.geranAssistedRefFrameMsb);
    QJ_IF_SET(t.geran_time_assisted(), delta_tow, r.geranAssistedDeltaTow);
}

// Like the GPS variant, this copies the UTRAN, GERAN and E-UTRAN branches alike and leaves the
// choice to ganssTimeMeasuredType. The nested branches are flattened into prefixed members of one
// record, apart from the E-UTRAN part, which keeps its own.
void ganssTimeMeasured(const pe::GanssTimeMeasuredParams& m, ge::Cplane::GanssTimeMeasuredParams& r) {
    QJ_IF_SET_CONVERTED(m, ganss_time_measured_type, r.ganssTimeMeasuredType);
    const auto& t = m.ganss_time_measured();
    QJ_IF_SET(t.utran_time(), utran_timing_of_cell_frames, r.utranTimingOfCellFrames);
    QJ_IF_SET(t.utran_time(), ref_sfn, r.utranRefSfn);
    QJ_IF_SET(t.utran_time(), ref_psc, r.utranRefPsc);
    cellInfo(t.utran_time().cell_info(), r.utranCellInfo);
    QJ_IF_SET(t.geran_time(), ref_frame_msb, r.geranRefFrameMsb);
    QJ_IF_SET(t.geran_time(), ref_frame_number, r.geranRefFrameNumber);
    cellInfo(t.geran_time().cell_info(), r.geranCellInfo);
    const auto& e = t.eutran_time();
    auto& re = r.eutranTime;
    QJ_IF_SET(e, physical_cell_id, re.physicalCellId);
    QJ_IF_SET(e, earfcn, re.earfcn);
    QJ_IF_SET(e, sfn, re.sfn);
    QJ_IF_SET(e, cgi_info_present, re.cgiInfoPresent);
    plmn(e.plmn(), re.plmn);
    QJ_IF_SET(e, eutran_cell_id, re.eutranCellId);
    QJ_IF_SET(e, sec_from_frame_start, re.secFromFrameStart);
    // Whole and fractional seconds from the frame start are kept as two values, so no precision is
    // lost in a sum.
    QJ_IF_SET(e, frac_sec_from_frame_start, re.fracSecFromFrameStart);
    QJ_IF_SET(e, frame_drift, re.frameDrift);
    QJ_IF_SET(e, ref_time_uncertainty, re.refTimeUncertainty);
    QJ_IF_SET(e, bs_align, re.bsAlign);
}

// Runs once for each kept satellite, as the per-element step of copyRepeated. Code phase and
// integer code phase, and whole and fractional chips, are stored unjoined.
void gpsMeasurement(const pe::GpsMeasurementElement& m, ge::Cplane::GpsMeasurementElement& r) {
    QJ_IF_SET(m, doppler, r.doppler);
    QJ_IF_SET(m, whole_chips, r.wholeChips);
    QJ_IF_SET(m, frac_chips, r.fracChips);
    QJ_IF_SET(m, satellite_id, r.satelliteId);
    QJ_IF_SET(m, cn_ratio, r.cnRatio);
    QJ_IF_SET(m, pseudo_range_rms_error, r.pseudoRangeRmsError);
    QJ_IF_SET_CONVERTED(m, multi_path, r.multiPath);
    QJ_IF_SET(m, code_phase, r.codePhase);
    QJ_IF_SET(m, integer_code_phase, r.integerCodePhase);
}

// The GANSS counterpart adds the carrier quality and adr and has no chip fields, so the two
// element types cannot share one function.
void ganssMeasurement(const pe::GanssMeasurementElement& m, ge::Cplane::GanssMeasurementElement& r) {
    QJ_IF_SET(m, doppler, r.doppler);
    QJ_IF_SET(m, satellite_id, r.satelliteId);
    QJ_IF_SET(m, cn_ratio, r.cnRatio);
    QJ_IF_SET(m, pseudo_range_rms_error, r.pseudoRangeRmsError);
    QJ_IF_SET_CONVERTED(m, multi_path, r.multiPath);
    QJ_IF_SET(m, code_phase, r.codePhase);
    QJ_IF_SET(m, integer_code_phase, r.integerCodePhase);
    QJ_IF_SET(m, carrier_quality_ind, r.carrierQualityInd);
    QJ_IF_SET(m, adr, r.adr);
}

// Itself a per-element step: copyRepeated calls it for each entry of the assistance request's data
// array, and it makes three bounded copies of its own inside that entry.
void aidRequest(const pe::GanssAidRequestPerGanss& m, ge::Cplane::GanssAidRequestPerGanss& r) {
    QJ_IF_SET_CONVERTED(m, ganss_id, r.ganssId);
    QJ_IF_SET(m, ganss_generic_aid_mask, r.ganssGenericAidMask);
    // The variable is reused for three arrays in this function, so each clamp has to follow its
    // own copy directly. Moving a clamp below the next copy would limit it by the wrong array.
    size_t kept = copyRepeated(m.ganss_time_model_info_array(), r.ganssTimeModelInfoArray,
                               [](const pe::GanssTimeModelElem& e, ge::Cplane::GanssTimeModelElem& o) {
                                   QJ_IF_SET(e, ganss_to_ids, o.ganssToIds);
                                   QJ_IF_SET(e, delta_t, o.deltaT);
                               });
    if (m.has_ganss_time_model_info_array_count())
        r.ganssTimeModelInfoArrayCount = clampedCount(m.ganss_time_model_info_array_count(), kept);
    const auto& bits = m.ganss_data_bit_assist();
    auto& rb = r.ganssDataBitAssist;
    QJ_IF_SET(bits, ganss_tod, rb.ganssTod);
    QJ_IF_SET(bits, ganss_tod_frac, rb.ganssTodFrac);
    QJ_IF_SET(bits, ganss_signal_id, rb.ganssSignalId);
    QJ_IF_SET(bits, ganss_data_bit_interval_k, rb.ganssDataBitIntervalK);
    // The ids are plain numbers and not messages, so the step assigns the value and there is no
    // presence to test.
    kept =
        copyRepeated(bits.ganss_sat_id_info(), rb.ganssSatIdInfo, [](uint32_t id, uint32_t& o) { o = id; });
    // If the message claims 12 satellites but brings only 4 ids, the count becomes 4 and a reader
    // does not walk into entries that were not filled.
    if (bits.has_ganss_data_bit_no_of_sats())
        rb.ganssDataBitNoOfSats = clampedCount(bits.ganss_data_bit_no_of_sats(), kept);
    const auto& nav = m.ganss_nav_model_add_data();
    auto& rn = r.ganssNavModelAddData;
    QJ_IF_SET(nav, ganss_week_day, rn.ganssWeekDay);
    QJ_IF_SET(nav, ganss_toe, rn.ganssToe);
    QJ_IF_SET(nav, ganss_ttoe_limit, rn.ganssTtoeLimit);
    // Copies pairs of satellite id and data issue. The two values of a pair are tested separately,
    // so an entry with only an id still takes its place.
    kept = copyRepeated(nav.ganss_sat_related_data_info_array(), rn.ganssSatRelatedDataInfoArray,
                        [](const pe::GanssStoredSatDataElem& e, ge::Cplane::GanssStoredSatDataElem& o) {
                            QJ_IF_SET(e, ganss_sat_id, o.ganssSatId);
                            QJ_IF_SET(e, ganss_sat_iod, o.ganssSatIod);
                        });
    if (nav.has_ganss_sat_related_data_info_array_count())
        rn.ganssSatRelatedDataInfoArrayCount =
            clampedCount(nav.ganss_sat_related_data_info_array_count(), kept);
    // Model ids are chosen per kind of model, and each is copied only when sent, so a record
    // default can stand for a model that was not asked for.
    const auto& choices = m.ganss_add_assist_data_choices();
    auto& rc = r.ganssAddAssistDataChoices;
    QJ_IF_SET(choices, ganss_orbit_model_id, rc.ganssOrbitModelId);
    QJ_IF_SET(choices, ganss_clock_model_id, rc.ganssClockModelId);
    QJ_IF_SET(choices, ganss_utc_model_id, rc.ganssUtcModelId);
    QJ_IF_SET(choices, ganss_almanac_model_id, rc.ganssAlmanacModelId);
}

} // namespace

// Fills every shape form the message carries and does not look at the shape type, which lies
// outside this message. The caller stores that type, and it tells a reader which member is
// meaningful.
void fromProtobuf(const pe::ShapeInfo& m, ge::Cplane::ShapeInfo& r) {
    const auto& circle = m.point_uncertain_circle();
    point(circle.point(), r.pointUncertainCircle.point);
    QJ_IF_SET(circle, uncertain_radius, r.pointUncertainCircle.uncertainRadius);
    const auto& ellipse = m.point_uncertain_ellipse();
    auto& re = r.pointUncertainEllipse;
    point(ellipse.point(), re.point);
    QJ_IF_SET(ellipse, semi_major_axis, re.semiMajorAxis);
    QJ_IF_SET(ellipse, semi_minor_axis, re.semiMinorAxis);
    QJ_IF_SET(ellipse, orientation_angle, re.orientationAngle);
    QJ_IF_SET(ellipse, confidence, re.confidence);
    // This form has an altitude and its uncertainty on top of the ellipse's fields. Each form has
    // its own member in the record, so equal field names do not collide.
    const auto& ellipsoid = m.point_altitude_uncertain_ellipsoid();
    auto& ra = r.pointAltitudeUncertainEllipsoid;
    point(ellipsoid.point(), ra.point);
    QJ_IF_SET(ellipsoid, altitude, ra.altitude);
    QJ_IF_SET(ellipsoid, semi_major_axis, ra.semiMajorAxis);
    QJ_IF_SET(ellipsoid, semi_minor_axis, ra.semiMinorAxis);
    QJ_IF_SET(ellipsoid, orientation_angle, ra.orientationAngle);
    QJ_IF_SET(ellipsoid, uncertain_altitude, ra.uncertainAltitude);
    QJ_IF_SET(ellipsoid, confidence, ra.confidence);
    const auto& arc = m.ellipsoid_arc();
    auto& rc = r.ellipsoidArc;
    point(arc.point(), rc.point);
    QJ_IF_SET(arc, inner_radius, rc.innerRadius);
    QJ_IF_SET(arc, uncertain_radius, rc.uncertainRadius);
    QJ_IF_SET(arc, offset_angle, rc.offsetAngle);
    QJ_IF_SET(arc, included_angle, rc.includedAngle);
    QJ_IF_SET(arc, confidence, rc.confidence);
    // The plain point has no fields of its own beyond latitude and longitude, so point does the
    // whole job; the next form adds just the altitude.
    point(m.ellipsoid_point(), r.ellipsoidPoint);
    point(m.point_altitude().point(), r.pointAltitude.point);
    QJ_IF_SET(m.point_altitude(), altitude, r.pointAltitude.altitude);
    // Goes through the polygon overload, so the point count is limited to what the record holds
    // here too.
    fromProtobuf(m.polygon(), r.polygon);
    QJ_IF_SET(m, no_location, r.noLocation);
}

void fromProtobuf(const pe::PositionReport& m, ge::Cplane::PositionReport& r) {
    // Fills result, response type and session, the part a reader needs even when the report brings
    // no position.
    reportHeader(m, r);
    const auto& li = m.location_info();
    QJ_IF_SET(li, gps_tow, r.locationInfo.gpsTow);
    if (li.has_gps_week())
        r.locationInfo.gpsWeek = uint16_t(li.gps_week());
    QJ_IF_SET(li, gps_time_uncertainty, r.locationInfo.gpsTimeUncertainty);
    QJ_IF_SET_CONVERTED(li, fix_type, r.locationInfo.fixType);
    QJ_IF_SET(li, gps_todpresent, r.locationInfo.gpsTodPresent);
    gpsTod(li.gps_tod(), r.locationInfo.gpsTod);
    // The GANSS time block has its own fix type and uncertainty, kept apart from the GPS block
    // above, so a report can carry either or both.
    const auto& gi = m.ganss_location_info();
    auto& rg = r.ganssLocationInfo;
    QJ_IF_SET_CONVERTED(gi, time_id, rg.timeId);
    QJ_IF_SET(gi, ganss_tod, rg.ganssTod);
    QJ_IF_SET(gi, ganss_tod_frac, rg.ganssTodFrac);
    QJ_IF_SET(gi, ganss_tod_uncertainty, rg.ganssTodUncertainty);
    QJ_IF_SET_CONVERTED(gi, fix_type, rg.fixType);
    QJ_IF_SET(gi, reference_gnss, rg.referenceGnss);
    // The type and the shape data are stored by two separate steps. An unknown type becomes 255
    // while the shape's numbers are still copied.
    QJ_IF_SET_CONVERTED(m.loc_estimate(), shape_type, r.locEstimate.shapeType);
    fromProtobuf(m.loc_estimate().shape(), r.locEstimate.shape);
    velocity(m.velocity_estimate(), r.velocityEstimate);
    QJ_IF_SET(m, technology_source, r.technologySource);
}

void fromProtobuf(const pe::MeasurementReport& m, ge::Cplane::MeasurementReport& r) {
    reportHeader(m, r);
    const auto& gps = m.gps_measurements();
    auto& rg = r.gpsMeasurements;
    QJ_IF_SET(gps, gps_tow, rg.gpsTow);
    if (gps.has_gps_week())
        rg.gpsWeek = uint16_t(gps.gps_week());
    QJ_IF_SET(gps, gps_time_uncertainty, rg.gpsTimeUncertainty);
    // The copy comes before nr_of_sats is read, since its result is the limit for that count.
    // gpsMeasurement is passed by name and called once for each kept satellite.
    size_t kept = copyRepeated(gps.measurements(), rg.measurements, gpsMeasurement);
    if (gps.has_nr_of_sats())
        rg.nrOfSats = clampedCount(gps.nr_of_sats(), kept);
    gpsTimeMeasured(gps.measured_time_params(), rg.measuredTimeParams);
    QJ_IF_SET(gps, code_phase_ambiguity, rg.codePhaseAmbiguity);
    QJ_IF_SET(gps, gps_todpresent, rg.gpsTodPresent);
    gpsTod(gps.gps_tod(), rg.gpsTod);

    const auto& ganss = m.ganss_measurements();
    auto& rn = r.ganssMeasurements;
    QJ_IF_SET_CONVERTED(ganss, time_id, rn.timeId);
    QJ_IF_SET(ganss, ganss_tod, rn.ganssTod);
    QJ_IF_SET(ganss, ganss_tod_frac, rn.ganssTodFrac);
    QJ_IF_SET(ganss, tod_delta, rn.todDelta);
    QJ_IF_SET(ganss, ganss_tod_uncertainity, rn.ganssTodUncertainty);
    ganssTimeMeasured(ganss.measured_time_params(), rn.measuredTimeParams);
    // The message brings a single GANSS measurement block and the record holds a single one, so
    // the limit is the constant 1: a sent count of 3 becomes 1, and a 0 stays 0.
    if (ganss.has_ganss_measurements_count())
        rn.ganssMeasurementsCount = clampedCount(ganss.ganss_measurements_count(), 1);
    // The nested block and its signal information are flattened into the GANSS record, so ganssId,
    // signalId and the measurements all describe that same block.
    const auto& single = ganss.ganss_measurement();
    QJ_IF_SET_CONVERTED(single, ganss_id, rn.ganssId);
    const auto& signal = single.signal_measurement_info();
    QJ_IF_SET(signal, signal_id, rn.signalId);
    QJ_IF_SET(signal, code_phase_ambiguity, rn.codePhaseAmbiguity);
    // Here kept is reused for the GANSS array; the GPS count has already been clamped with its
    // earlier value.
    kept = copyRepeated(signal.measurement(), rn.measurements, ganssMeasurement);
    if (signal.has_measurement_count())
        rn.measurementCount = clampedCount(signal.measurement_count(), kept);
    QJ_IF_SET(m, more_ganss_measurements, r.moreGanssMeasurements);
}

void fromProtobuf(const pe::AssistanceNeededReport& m, ge::Cplane::AssistanceNeededReport& r) {
    reportHeader(m, r);
    const auto& gps = m.assistance_request();
    auto& rg = r.assistanceRequest;
    QJ_IF_SET(gps, aid_mask, rg.aidMask);
    QJ_IF_SET(gps, g_week, rg.gWeek);
    QJ_IF_SET(gps, g_toe, rg.gToe);
    // The ids and issue numbers are 32-bit on the wire and one byte in the record, so each is
    // limited to 255 and not wrapped into another satellite's number.
    const auto toByte = [](uint32_t v, uint8_t& o) { o = saturated<uint8_t>(v); };
    // These two counts come from the copies and not from the message, so they are written on every
    // call: a message without satellites sets them to 0. The two lists are counted separately and
    // may differ in length.
    rg.satIdCount = uint8_t(copyRepeated(gps.sat_id(), rg.satId, toByte));
    rg.iodeCount = uint8_t(copyRepeated(gps.iode(), rg.iode, toByte));
    // Uses satIdCount as its limit and so has to follow the satellite copy. With 5 ids kept, a
    // sent 8 becomes 5.
    if (gps.has_num_of_sats())
        rg.numOfSats = clampedCount(gps.num_of_sats(), rg.satIdCount);
    QJ_IF_SET(gps, toe_limit, rg.toeLimit);

    const auto& ganss = m.ganss_assistance_request();
    auto& rn = r.ganssAssistanceRequest;
    QJ_IF_SET(ganss, ganss_common_aid_mask, rn.ganssCommonAidMask);
    // Protobuf hands out repeated enum entries as ints here, so each is cast back to the wire enum
    // to reach the right overload and then renumbered: a 1 becomes 0, an unknown number becomes 5.
    size_t kept =
        copyRepeated(ganss.ganss_time_req_pref_info_array(), rn.ganssTimeReqPrefInfoArray,
                     [](int id, ge::Cplane::LcsGanssId& o) { o = fromProtobuf(pe::LcsGanssId(id)); });
    if (ganss.has_ganss_time_req_pref_info_array_count())
        rn.ganssTimeReqPrefInfoArrayCount = clampedCount(ganss.ganss_time_req_pref_info_array_count(), kept);
    QJ_IF_SET(ganss, glonass_not_of_leap_sec_requested, rn.glonassNotOfLeapSecRequested);
    QJ_IF_SET(ganss, ganss_add_ionos_model, rn.ganssAddIonosModel);
    // The outer copy limits the number of GANSS entries, and aidRequest limits the arrays within
    // each one, so both levels stay inside the record.
    kept = copyRepeated(ganss.ganss_aid_data_req_array(), rn.ganssAidDataReqArray, aidRequest);
    if (ganss.has_ganss_aid_data_req_array_count())
        rn.ganssAidDataReqArrayCount = clampedCount(ganss.ganss_aid_data_req_array_count(), kept);
}

// Sets every field listed, defaults included, so the receiver finds them present. The mutable_
// calls create the two nested messages on first use and return the same ones afterwards, and the
// message keeps ownership of them.
void toProtobuf(const ge::Config& r, pe::EmergConfig* m) {
    m->set_vesper_enabled(r.vesperEnabled);
    m->set_imsi(r.imsi);
    m->mutable_cplane_config()->set_early_return_enabled(r.cplaneEarlyReturnEnabled);
    m->mutable_supl_config()->set_supl_port(r.suplPort);
    m->mutable_supl_config()->set_supl_server(r.suplServer);
    m->mutable_supl_config()->set_enable_msa(r.suplEnableMsa);
}

namespace {
// The position in the array carries the meaning: element 0 is vesper, element 1 the early return.
// The parameter is a reference to an array of exactly two, so a record with another number of
// flags does not compile.
void configurationToProtobuf(const bool (&flags)[2], pe::Configuration* c) {
    c->set_vesper_enabled(flags[0]);
    c->set_early_return_enabled(flags[1]);
}
} // namespace

void toProtobuf(const ge::Cplane::Context& r, pe::CplaneContext* m) {
    configurationToProtobuf(r.config, m->mutable_config());
}

// Fills everything but the nsuuid, which comes from its own overload because the record does not
// hold it. The two calls touch different fields and can be made in either order.
void toProtobuf(const ge::Supl::Context& r, pe::SuplContext* m) {
    m->set_supl_port(r.port);
    m->set_supl_server(r.server);
    m->set_enable_msa(r.enableMsa);
    m->set_imsi(r.imsi);
    configurationToProtobuf(r.config, m->mutable_config());
}

// Changes one field and leaves the rest of the context as it is, so it can complete a message that
// the overload above has filled.
void toProtobuf(const std::string& nsuuid, pe::SuplContext* m) {
    m->set_nsuuid(nsuuid);
}

void toProtobuf(const ge::Cplane::GpsReferenceTime& r, pe::GpsReferenceTime* m) {
    m->set_gps_tow(r.gpsTow);
    m->set_gps_week(r.gpsWeek);
    m->set_gps_time_uncertainty(r.gpsTimeUncertainty);
    // Sent as the record states it, not counted from towAssist. Whoever fills the record has to
    // keep the number and the list in step.
    m->set_nr_of_sats(r.nrOfSats);
    // Reserve only makes room and adds no entries; the loop appends them. Entries already in the
    // message stay in front, so pass a fresh or cleared message.
    m->mutable_tow_assist()->Reserve(int(r.towAssist.size()));
    for (const auto& t : r.towAssist) {
        auto* out = m->add_tow_assist();
        out->set_tlm_msg(t.tlmMsg);
        out->set_sat_id(t.satId);
        out->set_anti_spoof(t.antiSpoof);
        out->set_alert(t.alert);
        out->set_tlm_reserved(t.tlmReserved);
    }
    m->set_gps_week_cycle_number(r.gpsWeekCycleNumber);
    m->set_session_protocol(toProtobuf(r.sessionProtocol));
    m->set_pos_protocol(toProtobuf(r.posProtocol));
    m->set_session_id(r.sessionId);
}

// The ephemeris values go out exactly as the record holds them, without scaling or range checks.
// Both protocols are renumbered at the end; a value outside -1 to 3 is sent as 0 and not logged.
void toProtobuf(const ge::Cplane::GpsNavigationModel& r, pe::GpsNavigationModel* m) {
    m->set_nr_of_sats(r.nrOfSats);
    m->mutable_ephemeris()->Reserve(int(r.ephemeris.size()));
    // One output entry for each record entry, in the same order. As with the reference time,
    // nr_of_sats comes from the record and is not compared with the length of this list.
    for (const auto& e : r.ephemeris) {
        auto* o = m->add_ephemeris();
        o->set_ephem_af0(e.af0);
        o->set_ephem_m0(e.m0);
        o->set_ephem_e(e.e);
        o->set_ephem_apower_half(e.aPowerHalf);
        o->set_ephem_omega_a0(e.omegaA0);
        o->set_ephem_i0(e.i0);
        o->set_ephem_w(e.w);
        o->set_ephem_omega_dot(e.omegaDot);
        o->set_ephem_iodc(e.iodc);
        o->set_ephem_toc(e.toc);
        o->set_ephem_af1(e.af1);
        o->set_ephem_crs(e.crs);
        o->set_ephem_delta_n(e.deltaN);
        o->set_ephem_cuc(e.cuc);
        o->set_ephem_cus(e.cus);
        o->set_toe(e.toe);
        o->set_ephem_cic(e.cic);
        o->set_ephem_cis(e.cis);
        o->set_ephem_crc(e.crc);
        o->set_ephem_idot(e.idot);
        o->set_sat_id(e.satId);
        o->set_ephem_ura(e.ura);
        o->set_ephem_sv_health(e.svHealth);
        o->set_ephem_af2(e.af2);
        o->set_sat_status(e.satStatus);
        o->set_ephem_code_on_l2(e.codeOnL2);
        o->set_ephem_l2_pflag(e.l2PFlag);
        o->set_ephem_tgd(e.tgd);
        o->set_ephem_fit_flag(e.fitFlag);
        o->set_ephem_aodo(e.aodo);
        // The reserved words are passed on like the other fields, so the receiver gets the
        // ephemeris entry complete.
        o->set_reserved1(e.reserved1);
        o->set_reserved2(e.reserved2);
        o->set_reserved3(e.reserved3);
        o->set_reserved4(e.reserved4);
    }
    m->set_session_protocol(toProtobuf(r.sessionProtocol));
    m->set_pos_protocol(toProtobuf(r.posProtocol));
    m->set_session_id(r.sessionId);
}

namespace {
// Fills the LTE and the CDMA part on every call, so their presence in the message does not show
// which network is meant. For the cell assistance answer, network_type, set beside it, tells that.
void cellTimeToProtobuf(const ge::Cplane::CellTimeData& r, pe::CellTimeData* m) {
    auto* lte = m->mutable_eutran_time();
    lte->set_physical_cell_id(r.physicalCellId);
    lte->set_earfcn(r.earfcn);
    lte->set_sfnk(r.sfnk);
    auto* cdma = m->mutable_cdma_time();
    // The time of week travels as an integer and a fraction in a small nested message, taken from
    // two separate members of the record.
    cdma->mutable_cdma_tow()->set_int_part(r.cdmaTowInt);
    cdma->mutable_cdma_tow()->set_frac_part(r.cdmaTowFrac);
    cdma->set_week_num(r.weekNum);
    cdma->set_absolute_rms_acc(r.absoluteRmsAcc);
}
} // namespace

void toProtobuf(const ge::Cplane::CellFTAssistance& r, pe::CellFTAssistance* m) {
    // The record's result is first given the type gnss::Result, and the conversion is then left to
    // gnss::Convert rather than to a table in this namespace.
    m->set_result(gnss::Convert::toProtobuf(gnss::Result(r.result)));
    m->set_network_type(toProtobuf(r.networkType));
    cellTimeToProtobuf(r.cellTime, m->mutable_cell_time());
}

// Sends the complete set of parameters even when success is false, so a receiver has to look at
// success and error_code before using the rest.
void toProtobuf(const GnssHal::ExtensionsAlder::LtlInfo& r, proto::satd::LtlInfo* m) {
    m->set_success(r.success);
    m->set_error_code(r.errorCode);
    // An info type outside -1 to 2 goes out as 0, silently.
    m->set_info_type(toProtobuf(r.infoType));
    auto* p = m->mutable_initial_params();
    p->set_c5(r.c5);
    p->set_c4(r.c4);
    p->set_c3(r.c3);
    p->set_c2(r.c2);
    p->set_c1(r.c1);
    p->set_c0(r.c0);
    p->set_coeff_calibrated(r.coeffCalibrated);
    p->set_ref_temp(r.refTemp);
    p->set_ltl_cleanup_factor(r.ltlCleanupFactor);
    p->set_hw_id(r.hwId);
    p->set_clock_id(r.clockId);
    auto* lut = m->mutable_lut_params();
    lut->set_ltl_update_count(r.ltlUpdateCount);
    lut->set_ltl_cleanup_count(r.ltlCleanupCount);
    lut->mutable_s_curve_val()->Reserve(int(r.sCurveVal.size()));
    // The two curves are separate lists with their own element widths and may differ in length;
    // each is appended in order, and an empty one adds nothing.
    for (int32_t v : r.sCurveVal)
        lut->add_s_curve_val(v);
    lut->mutable_s_curve_history()->Reserve(int(r.sCurveHistory.size()));
    for (uint16_t v : r.sCurveHistory)
        lut->add_s_curve_history(v);
    auto* calib = m->mutable_current_src_calib();
    // The correction factors are signed 16-bit values and are widened with their sign, so -5 is
    // still -5 in the message.
    for (int16_t v : r.correctionFactor)
        calib->add_correction_factor(v);
    calib->set_prod_version(r.prodVersion);
    calib->set_post_cal_version(r.postCalVersion);
    m->mutable_rac_pmic_adcr_pre_cal()->set_adc_gain(r.adcGain);
    m->mutable_rac_pmic_adcr_pre_cal()->set_adc_offset(r.adcOffset);
}

// The codes, the physical cell and the scrambling code are 16-bit values and the signal figures 8-bit ones
// in the location identity the GNSS daemon reads, whatever the record is widened to: a telephony cell that
// does not know its code (-1) goes out as the 16-bit "not known" (0xFFFF) a fresh entry holds, not as a
// 32-bit all-ones no real cell has.
void toProtobuf(const ge::Supl::LocationId& r, pe::LocationId* m) {
    // Set once for the whole identity, while the three cell lists below are each sent as they are.
    // A cell type outside 0 to 5 goes out as 0.
    m->set_cell_type(cellTypeToProtobuf(r.cellType));
    m->mutable_lte_cell_info_vect()->Reserve(int(r.lteCells.size()));
    for (const auto& c : r.lteCells) {
        auto* o = m->add_lte_cell_info_vect();
        o->set_is_serving_cell(c.isServingCell);
        // The cast cuts to 16 bits before the setter widens again: -1 becomes 65535, where passing
        // it directly to a 32-bit unsigned field would give 4294967295.
        o->set_mcc(uint16_t(c.mcc));
        o->set_mnc(uint16_t(c.mnc));
        // The area code and the cell id keep the full width of the record, as LTE cell identities
        // need more than 16 bits.
        o->set_tac(c.tac);
        o->set_cellid(c.cellId);
        o->set_pci(uint16_t(c.pci));
        // The signal figures keep only their low eight bits, so a negative one goes out in two's
        // complement: -90 is sent as 166, and -1 as 255.
        o->set_rsrp(uint8_t(c.rsrp));
        o->set_rsrq(uint8_t(c.rsrq));
        o->set_ta(c.ta);
        o->set_dlearfcn(c.dlEarfcn);
    }
    m->mutable_gsm_cell_info_vect()->Reserve(int(r.gsmCells.size()));
    // The GSM entries have no signal figures or physical cell, so only the two network codes need
    // cutting to 16 bits.
    for (const auto& c : r.gsmCells) {
        auto* o = m->add_gsm_cell_info_vect();
        o->set_is_serving_cell(c.isServingCell);
        o->set_mcc(uint16_t(c.mcc));
        o->set_mnc(uint16_t(c.mnc));
        o->set_lac(c.lac);
        o->set_cellid(c.cellId);
    }
    m->mutable_wcdma_cell_info_vect()->Reserve(int(r.wcdmaCells.size()));
    for (const auto& c : r.wcdmaCells) {
        auto* o = m->add_wcdma_cell_info_vect();
        o->set_is_serving_cell(c.isServingCell);
        o->set_mcc(uint16_t(c.mcc));
        o->set_mnc(uint16_t(c.mnc));
        o->set_lac(c.lac);
        o->set_cellid(c.cellId);
        // The scrambling code follows the same 16-bit rule as the network codes, so an unknown -1
        // arrives as 65535.
        o->set_psc(uint16_t(c.psc));
        // The modes 0 to 2 go out as 1 to 3; any other number, such as -1 for a mode that is not
        // known, becomes 0 without a log line.
        o->set_freq_mode(freqModeToProtobuf(c.freqMode));
        o->set_dluarfcn(c.dlUarfcn);
    }
}

void toProtobuf(const ge::Cplane::PositionRequest& r, pe::PositionRequest* m) {
    m->set_interval(r.interval);
    // Methods -1 to 2 go out as 1 to 4, and anything else as 0. The accuracies, confidences and
    // times around it are passed on unchanged.
    m->set_method(toProtobuf(r.method));
    m->set_response_time(r.responseTime);
    m->set_horizontal_accuracy(r.horizontalAccuracy);
    m->set_velocity_requested(r.velocityRequested);
    m->set_horizontal_confidence(r.horizontalConfidence);
    m->set_vertical_accuracy(r.verticalAccuracy);
    m->set_vertical_confidence(r.verticalConfidence);
    m->set_vertical_requested(r.verticalRequested);
    m->set_assistance_availability(r.assistanceAvailability);
    m->set_requested_gnss(r.requestedGnss);
    m->set_loc_cordinate_type_allowed(r.locCoordinateTypeAllowed);
    m->set_velocity_types(r.velocityTypes);
    m->set_report_amount(r.reportAmount);
    m->set_pos_protocol(toProtobuf(r.posProtocol));
    m->set_session_id(r.sessionId);
}

void toProtobuf(const ge::Cplane::ReferenceLocation& r, pe::ReferenceLocation* m) {
    // Goes out with the record's own number; no table or shift is applied here, unlike the shape
    // type of an incoming position report.
    m->set_shape_type(r.shapeType);
    m->set_hemisphere(r.hemisphere);
    m->set_altitude(r.altitude);
    m->set_latitude(r.latitude);
    m->set_longitude(r.longitude);
    m->set_direction_of_alt(r.directionOfAlt);
    m->set_semi_major_uncert(r.semiMajorUncert);
    m->set_semi_minor_uncert(r.semiMinorUncert);
    m->set_major_axis(r.majorAxis);
    m->set_alt_uncert(r.altUncert);
    m->set_confidence(r.confidence);
    m->set_session_protocol(toProtobuf(r.sessionProtocol));
    m->set_pos_protocol(toProtobuf(r.posProtocol));
    m->set_session_id(r.sessionId);
}

void toProtobuf(const ge::Cplane::GpsAcqAssistance& r, pe::GpsAcqAssistance* m) {
    m->set_gps_tow(r.gpsTow);
    m->set_nr_of_sats(r.nrOfSats);
    // Only the type is converted here; the cell time itself is filled by the next step into the
    // same nested message, which mutable_cell_time_assistance returns both times.
    m->mutable_cell_time_assistance()->set_cell_time_assistance_type(toProtobuf(r.cellTimeAssistanceType));
    cellTimeToProtobuf(r.cellTimeData, m->mutable_cell_time_assistance()->mutable_cell_time_data());
    m->mutable_acquisition()->Reserve(int(r.acquisition.size()));
    // Each satellite gives one entry, in the record's order. The azimuth and elevation low bits
    // are sent in fields of their own and not merged into the main values.
    for (const auto& a : r.acquisition) {
        auto* o = m->add_acquisition();
        o->set_code_phase(a.codePhase);
        o->set_doppler0(a.doppler0);
        o->set_doppler1(a.doppler1);
        o->set_doppler_uncer(a.dopplerUncer);
        o->set_int_code_phase(a.intCodePhase);
        o->set_gps_bit_number(a.gpsBitNumber);
        o->set_code_phase_search_window(a.codePhaseSearchWindow);
        o->set_azimuth(a.azimuth);
        o->set_elevation(a.elevation);
        o->set_sat_id(a.satId);
        o->set_azimuth_lsb(a.azimuthLsb);
        o->set_elevation_lsb(a.elevationLsb);
        // Goes through the table that knows 255, so that value arrives as 5, and an unlisted one
        // as 0.
        o->set_doppler_uncer_ext(toProtobuf(a.dopplerUncerExt));
    }
    m->set_confidence(r.confidence);
    m->set_session_protocol(toProtobuf(r.sessionProtocol));
    m->set_pos_protocol(toProtobuf(r.posProtocol));
    m->set_session_id(r.sessionId);
}

#undef QJ_IF_SET
#undef QJ_IF_SET_CONVERTED

} // namespace ProtobufUtil
