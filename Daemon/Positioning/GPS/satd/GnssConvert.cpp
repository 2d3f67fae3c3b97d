/*
 * Turns a protobuf measurement report into plain records by walking down the message: the public
 * conversion fills the batch-wide fields, and helpers convert each measurement, satellite and time
 * system. A helper's false travels straight up and ends the walk, and a record joins the batch
 * only once its own conversion has succeeded. Many optional fields are copied only when present,
 * so the record's initial value stands for an absent one. Converted measurements can then be
 * judged by the usability test and grouped by satellite system. The remaining functions map codes
 * through tables or classify single integers, and nothing is remembered between calls.
 */
#include "Daemon/Positioning/GPS/satd/GnssConvert.h"

#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"

#include <cfloat>
#include <cmath>
#include <utility>

namespace gnss {

namespace pm = proto::gnss::Measurements;

const char* resultName(int32_t result) {
    static constexpr const char* kNames[] = {"kDropped", "kSuccess",         "kAborted",
                                             "kInUse",   "kInvalidArgument", "kPermissionDenied",
                                             "kTimeout", "kUnavailable",     "kCompletedWithFailure"};
    // The bound is the last index of the nine names, so a new result code needs both a name at its
    // own position and a larger bound here.
    return result >= 0 && result <= 8 ? kNames[result] : "unknown";
}

// Protocol value p (1..9) is internal kFromProtocol[p].
static constexpr Result kFromProtocol[] = {
    kUnavailable,     kSuccess,          kAborted, kDropped,     kInUse,
    kInvalidArgument, kPermissionDenied, kTimeout, kUnavailable, kCompletedWithFailure};

// The two numberings are not a fixed offset apart, hence the table: protocol 3 is kDropped,
// internal 0, while protocol 4 is kInUse, internal 3. The range check runs before the lookup, so
// the table's entry 0 only pads the index and is never read.
Result Convert::fromProtobuf(proto::gnss::Result result) {
    int value = static_cast<int>(result);
    if (value < 1 || value > 9) {
        SATD_LOG_ERROR("#satdUtil,Unhandled proto::gnss::Result enum,%{public}d", value);
        return kUnavailable;
    }
    return kFromProtocol[value];
}

proto::gnss::Result Convert::toProtobuf(Result result) {
    // Indexed by the internal number, so the order has to match the name list in resultName: 0 is
    // kDropped, 1 is kSuccess, up to 8 for kCompletedWithFailure.
    static constexpr proto::gnss::Result kToProtocol[] = {
        proto::gnss::kDropped, proto::gnss::kSuccess,         proto::gnss::kAborted,
        proto::gnss::kInUse,   proto::gnss::kInvalidArgument, proto::gnss::kPermissionDenied,
        proto::gnss::kTimeout, proto::gnss::kUnavailable,     proto::gnss::kCompletedWithFailure};
    int value = static_cast<int>(result);
    return value >= 0 && value <= 8 ? kToProtocol[value] : proto::gnss::kUnavailable;
}

int32_t Convert::motionActivityToProtobuf(int32_t activity) {
    return activity >= 0 && activity <= 7 ? activity : 0;
}

namespace {

// Shifts the protocol's 2..10 down to 1..9, so 2 becomes 1 and 10 becomes 9. Anything else becomes
// 0 and is not an error: a measurement on an unrecognised band is kept.
uint8_t bandFromProtobuf(int band) {
    return band >= 2 && band <= 10 ? uint8_t(band - 1) : 0;
}

// Fills the system and the number independently. An unrecognised system merely becomes 0, while a
// number that cannot be stored fails the conversion. On false, out may already hold the system or
// the GLONASS fields, so callers discard it.
bool svIdFromProtobuf(const pm::SvId& in, SvId& out) {
    // The accepted systems are single bits, 1 to 32. A combination such as 3 falls to the default
    // and is stored as 0.
    switch (in.system()) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
    case 32:
        out.system = in.system();
        break;
    default:
        out.system = 0;
    }
    // An identity that names only its system keeps the number 0; only a constellation id that is
    // there and says nothing, or says too much, makes the identity unreadable.
    if (!in.has_constel_id())
        return true;
    const pm::ConstellationId& c = in.constel_id();
    // Wide enough to take any of the identifiers below unshortened, so the single check against
    // 255 sees the real value. Narrowing first would turn 257 into a plausible satellite 1.
    uint64_t number;
    if (c.has_gps_prn())
        number = c.gps_prn();
    else if (c.has_qzss_prn())
        number = c.qzss_prn();
    else if (c.has_sbas_prn())
        number = c.sbas_prn();
    else if (c.has_glonass_id()) {
        const pm::GlonassId& g = c.glonass_id();
        // The frequency number may be negative, so it is checked against the signed 8-bit range
        // and not with the shared limit of 255 further down.
        if (g.freq_num() < -128 || g.freq_num() > 127)
            return false;
        out.glonassFrequencyNumber = int8_t(g.freq_num());
        number = g.slot_info().slot_num();
        int source = g.slot_info().slot_source();
        // Protocol 2..4 is stored as 1..3. An unexpected source becomes 0 and does not reject the
        // satellite, unlike an unexpected number.
        out.glonassSlotSource = source >= 2 && source <= 4 ? uint8_t(source - 1) : 0;
    } else if (c.has_beidou_ranging_code())
        number = c.beidou_ranging_code();
    else if (c.has_galileo_spreading_code())
        number = c.galileo_spreading_code();
    else
        return false;
    if (number > 255)
        return false;
    out.number = uint8_t(number);
    return true;
}

// Copies a sync message's booleans by position through protobuf reflection, so one template serves
// all signal types. Flag i is the i-th field in the .proto's declaration order, not field number
// i, so reordering those fields changes what each flag means. The first ten fields must all be
// singular bools, because GetBool aborts on another type. An unset field is written as its
// default.
template <class Sync> void setFlags(const Sync& sync, bool* flags) {
    const auto* descriptor = Sync::descriptor();
    const auto* reflection = Sync::GetReflection();
    // Stops at ten so that a message that gains fields cannot write past the flags. Entries beyond
    // a shorter message's field count keep their earlier value.
    for (int i = 0; i < descriptor->field_count() && i < 10; ++i)
        flags[i] = reflection->GetBool(sync, descriptor->field(i));
}

bool syncFromProtobuf(const pm::SyncState& in, Measurement& out) {
    if (in.has_band())
        out.band = bandFromProtobuf(in.band());
    // The first signal found decides the flags, and later ones are not looked at. A sync state
    // that carries a band but none of these signals reaches the final else and returns false,
    // which fails the whole report.
    if (in.has_gps_l1())
        setFlags(in.gps_l1(), out.syncFlags);
    else if (in.has_gps_l2c())
        setFlags(in.gps_l2c(), out.syncFlags);
    else if (in.has_gps_l5())
        setFlags(in.gps_l5(), out.syncFlags);
    else if (in.has_glonass_l1f())
        setFlags(in.glonass_l1f(), out.syncFlags);
    else if (in.has_beidou_b1())
        setFlags(in.beidou_b1(), out.syncFlags);
    else if (in.has_beidou_b2())
        setFlags(in.beidou_b2(), out.syncFlags);
    else if (in.has_galileo_e1())
        setFlags(in.galileo_e1(), out.syncFlags);
    else if (in.has_galileo_e5())
        setFlags(in.galileo_e5(), out.syncFlags);
    else if (in.has_sbas_l1())
        setFlags(in.sbas_l1(), out.syncFlags);
    else
        return false;
    return true;
}

// Copies only what is present, so passing the default instance of an absent message changes
// nothing. The extension conversion relies on this and calls it without a presence check.
void usageFromProtobuf(const pm::SvMeasurementUsage& in, SvMeasurementUsage& out) {
    if (in.has_innovation())
        out.innovation = in.innovation();
    if (in.has_residual())
        out.residual = in.residual();
    if (in.has_final_uncertainty())
        out.finalUncertainty = in.final_uncertainty();
}

bool detectionMethod(bool set, int value, uint8_t& out) {
    if (!set)
        return true;
    if (value < 2 || value > 6)
        return false;
    out = uint8_t(value - 2);
    return true;
}

// Converts the optional extension into a record the caller has just created. A false leaves that
// record half filled, which does no harm because the caller attaches it only on success.
bool extensionFromProtobuf(const pm::MeasurementExtension& in, MeasurementExtension& out) {
    if (in.has_jammer_cn0_dbhz())
        out.jammerCn0DbHz = in.jammer_cn0_dbhz();
    if (in.has_snr_at_correlator_output())
        out.snrAtCorrelatorOutput = in.snr_at_correlator_output();
    if (in.has_full_sv_time()) {
        const pm::FullSvTime& f = in.full_sv_time();
        if (f.has_derived_full_sv_time_nanoseconds())
            out.derivedFullSvTimeNs = f.derived_full_sv_time_nanoseconds();
        if (f.has_derived_full_sv_time_unc_nanoseconds())
            out.derivedFullSvTimeUncNs = f.derived_full_sv_time_unc_nanoseconds();
        int source = f.full_sv_time_source();
        // Stores 2..5 as 1..4 and anything else as 0, so an unknown time source is tolerated where
        // an unknown detection method is not.
        out.fullSvTimeSource = source >= 2 && source <= 5 ? uint8_t(source - 1) : 0;
    }
    usageFromProtobuf(in.sv_time_usage_nanoseconds(), out.svTimeUsage);
    usageFromProtobuf(in.frequency_offset_usage_ppb(), out.frequencyOffsetUsage);
    usageFromProtobuf(in.carrier_phase_usage_nanoseconds(), out.carrierPhaseUsage);
    if (in.has_noncoherent_interval_count()) {
        // Checked before the cast, which would otherwise wrap: 65536 would be stored as 0
        // intervals.
        if (in.noncoherent_interval_count() > 65535)
            return false;
        out.noncoherentIntervalCount = uint16_t(in.noncoherent_interval_count());
    }
    if (in.has_coherent_integration_ms()) {
        if (in.coherent_integration_ms() > 255)
            return false;
        out.coherentIntegrationMs = uint8_t(in.coherent_integration_ms());
    }
    return detectionMethod(in.has_sv_time_detection_method(), in.sv_time_detection_method(),
                           out.svTimeDetectionMethod) &&
           detectionMethod(in.has_frequency_detection_method(), in.frequency_detection_method(),
                           out.frequencyDetectionMethod);
}

// Converts one measurement into a fresh record. Fields absent from the message keep the record's
// initial values, and any false makes the caller abandon the entire report, not just this
// measurement.
bool measurementFromProtobuf(const pm::Measurement& in, Measurement& out) {
    if (in.has_id() && !svIdFromProtobuf(in.id(), out.id))
        return false;
    if (in.has_sync_state() && !syncFromProtobuf(in.sync_state(), out))
        return false;
    if (in.has_start_time_nanoseconds())
        out.startTimeNs = in.start_time_nanoseconds();
    if (in.has_end_time_nanoseconds())
        out.endTimeNs = in.end_time_nanoseconds();
    if (in.has_applicability_time_nanoseconds())
        out.applicabilityTimeNs = in.applicability_time_nanoseconds();
    if (in.has_sv_time()) {
        const pm::SvTime& t = in.sv_time();
        if (t.has_time_nanoseconds())
            out.svTimeNs = t.time_nanoseconds();
        if (t.has_time_unc_nanoseconds()) {
            // Tested while still a double, because converting a value beyond float's range is
            // undefined behaviour. Zero fails, and so does a tiny positive value such as 1e-40,
            // which a float could hold only as a subnormal.
            double unc = t.time_unc_nanoseconds();
            // Kept as a float: it must be a positive normal float (NaN fails too).
            if (!(unc >= double(FLT_MIN) && unc <= double(FLT_MAX)))
                return false;
            out.svTimeUncNs = float(unc);
        }
    }
    if (in.has_frequency_offset()) {
        const pm::FrequencyOffset& f = in.frequency_offset();
        if (f.has_frequency_offset_ppb())
            out.frequencyOffsetPpb = f.frequency_offset_ppb();
        if (f.has_frequency_offset_unc_ppb())
            out.frequencyOffsetUncPpb = f.frequency_offset_unc_ppb();
    }
    if (in.has_phase_tracking()) {
        const pm::PhaseTracking& p = in.phase_tracking();
        if (p.has_phase_start_time_nanoseconds())
            out.phaseStartTimeNs = p.phase_start_time_nanoseconds();
        if (p.has_phase_end_time_nanoseconds())
            out.phaseEndTimeNs = p.phase_end_time_nanoseconds();
        if (p.has_accumulated_phase_nanoseconds())
            out.accumulatedPhaseNs = p.accumulated_phase_nanoseconds();
        if (p.has_accumulated_phase_unc_nanoseconds())
            out.accumulatedPhaseUncNs = p.accumulated_phase_unc_nanoseconds();
        if (p.has_cycle_slips_detected())
            out.cycleSlipsDetected = p.cycle_slips_detected();
    }
    if (in.has_extension()) {
        // Built separately and attached only after it has converted completely, so a record never
        // points to a half-filled extension. Copies of the record share this one object.
        auto extension = std::make_shared<MeasurementExtension>();
        if (!extensionFromProtobuf(in.extension(), *extension))
            return false;
        out.extension = std::move(extension);
    }
    if (in.has_cn0_dbhz())
        out.cn0DbHz = in.cn0_dbhz();
    // Read without a presence check, since an unset indicator simply takes the default branch or
    // its own declared default. No value here can fail the measurement.
    switch (in.multipath_indicator()) {
    case pm::MULTIPATH_INDICATOR_PRESENT:
        out.multipath = 1;
        break;
    case pm::MULTIPATH_INDICATOR_NOT_PRESENT:
        out.multipath = 2;
        break;
    default:
        out.multipath = 0;
    }
    return true;
}

// Health indications and the leap-second change knowledge: 1, 2 are 0; 3 is 1; 4 is 2.
bool healthFromProtobuf(int value, uint8_t& out) {
    // Zero is out of range too, so callers test presence first and never pass an absent field. On
    // failure out is left untouched.
    if (value < 1 || value > 4)
        return false;
    out = value <= 2 ? 0 : uint8_t(value - 2);
    return true;
}

// Converts one satellite's record. Only the identity, the position source and the health values
// can reject it; the corrections are copied as they come.
bool svInfoFromProtobuf(const pm::SvInfo& in, SvInfo& out) {
    if (in.has_id() && !svIdFromProtobuf(in.id(), out.id))
        return false;
    if (in.has_position_source()) {
        int source = in.position_source();
        if (source < 1 || source > 5)
            return false;
        // Stores 1..5 as 0..4, so 0 is a real source here and an out-of-range value has to fail.
        out.positionSource = uint8_t(source - 1);
    }
    out.anchorPositions.reserve(size_t(in.anchor_positions_size()));
    for (const pm::SvPositionAtTime& anchor : in.anchor_positions()) {
        SvPositionAtTime a;
        a.applicableTimeNs = anchor.applicable_time_nanoseconds();
        // An anchor without a position is still appended, with its time and the initial
        // coordinates, so the list has as many entries as the message.
        if (anchor.has_position()) {
            a.x = anchor.position().x();
            a.y = anchor.position().y();
            a.z = anchor.position().z();
        }
        out.anchorPositions.push_back(a);
    }
    // These are copied without presence checks, so an absent correction overwrites the record with
    // protobuf's default for that field.
    out.clockBiasCorrectionNs = in.clock_bias_correction_nanoseconds();
    out.clockFrequencyCorrectionPpb = in.clock_frequency_correction_ppb();
    out.clockFrequencyChangeCorrectionPpbPerSec = in.clock_frequency_change_correction_ppb_per_sec();
    out.rangeAccuracyPositionM = in.range_accuracy_position_m();
    out.rangeAccuracyClockNs = in.range_accuracy_clock_nanoseconds();
    // The two arrays run in parallel and their order fixes the index in out.health: 0 is
    // over-the-air from the satellite itself, 4 is integrity. A new source must take the same
    // place in both.
    const bool set[5] = {in.has_over_the_air_from_sv_health(), in.has_over_the_air_from_other_sv_health(),
                         in.has_assistance_file_health(), in.has_ms_based_health(),
                         in.has_integrity_health()};
    const int values[5] = {in.over_the_air_from_sv_health(), in.over_the_air_from_other_sv_health(),
                           in.assistance_file_health(), in.ms_based_health(), in.integrity_health()};
    for (int i = 0; i < 5; ++i)
        if (set[i] && !healthFromProtobuf(values[i], out.health[i]))
            return false;
    out.bandCorrections.reserve(size_t(in.band_corrections_size()));
    for (const pm::BandCorrections& b : in.band_corrections())
        out.bandCorrections.push_back({bandFromProtobuf(b.band()), b.tropospheric_nanoseconds(),
                                       b.ionospheric_nanoseconds(), b.tx_group_delay_nanoseconds()});
    return true;
}

// Like the usage copy, this leaves out unchanged for an absent message, so the callers pass nested
// conversions without asking whether they exist.
void subSecond(const pm::SubSecondConversion& in, SubSecondConversion& out) {
    if (in.has_applicable_time_nanoseconds())
        out.applicableTimeNs = in.applicable_time_nanoseconds();
    if (in.has_offset_nanoseconds())
        out.offsetNs = in.offset_nanoseconds();
    if (in.has_drift_ppb())
        out.driftPpb = in.drift_ppb();
}

// Narrow fields of the time records: a value that does not fit fails like any other bad element.
template <class T, class V> bool narrow(V value, T& out) {
    // std::in_range compares mathematically, with no sign conversion: for a uint8_t target 255
    // passes, while 256 and -1 both fail. A plain cast would turn them into 0 and 255.
    if (!std::in_range<T>(value))
        return false;
    out = T(value);
    return true;
}

// Handles each time system alone: a local record is filled, then moved into data once its narrow
// fields have passed. A failure in a later system leaves the earlier ones already in data, and a
// system absent from the message leaves its pointer as it was.
bool timeConversionFromProtobuf(const pm::TimeConversionInfo& in, MeasurementData& data) {
    if (in.has_gps()) {
        auto gps = std::make_unique<GpsTimeInfo>();
        const pm::GpsTimeInfo& g = in.gps();
        if (g.has_week() && !narrow(g.week(), gps->week))
            return false;
        if (g.has_leap_second()) {
            const pm::LeapSecondInfo& l = g.leap_second();
            if (l.has_current_leap_second() && !narrow(l.current_leap_second(), gps->currentLeapSecond))
                return false;
            // Change knowledge shares the health mapping, so a present value outside 1..4 fails
            // the conversion.
            if (l.has_change_knowledge() && !healthFromProtobuf(l.change_knowledge(), gps->changeKnowledge))
                return false;
            if (l.has_new_leap_second()) {
                if (l.new_leap_second().has_time_of_change())
                    gps->timeOfChange = l.new_leap_second().time_of_change();
                if (l.new_leap_second().has_new_leap_second() &&
                    !narrow(l.new_leap_second().new_leap_second(), gps->newLeapSecond))
                    return false;
            }
        }
        if (g.has_conversion()) {
            const pm::GpsToUtcConversion& c = g.conversion();
            if (c.has_applicable_time_nanoseconds())
                gps->utcApplicableTimeNs = c.applicable_time_nanoseconds();
            if (c.has_offset_nanoseconds())
                gps->utcOffsetNs = c.offset_nanoseconds();
            if (c.has_drift_ppb())
                gps->utcDriftPpb = c.drift_ppb();
            if (c.has_accel_ppb_per_second())
                gps->utcAccelPpbPerSec = c.accel_ppb_per_second();
        }
        data.gpsTime = std::move(gps);
    }
    if (in.has_beidou()) {
        auto b = std::make_unique<BeidouTimeInfo>();
        if (in.beidou().has_week() && !narrow(in.beidou().week(), b->week))
            return false;
        subSecond(in.beidou().gps_time_conversion(), b->gps);
        subSecond(in.beidou().glonass_time_conversion(), b->glonass);
        subSecond(in.beidou().galileo_time_conversion(), b->galileo);
        data.beidouTime = std::move(b);
    }
    if (in.has_galileo()) {
        auto g = std::make_unique<GalileoTimeInfo>();
        if (in.galileo().has_week() && !narrow(in.galileo().week(), g->week))
            return false;
        subSecond(in.galileo().gpstimeconversion(), g->gps);
        data.galileoTime = std::move(g);
    }
    if (in.has_glonass()) {
        auto g = std::make_unique<GlonassTimeInfo>();
        const pm::GlonassTimeInfo& t = in.glonass();
        if ((t.has_four_week_period() && !narrow(t.four_week_period(), g->fourYearPeriod)) ||
            (t.has_day() && !narrow(t.day(), g->day)))
            return false;
        // The nested conversion may be absent; protobuf then returns a default instance whose
        // presence checks are false, and both fields keep their initial values.
        if (t.gps_time_conversion().has_collection_time_nanoseconds())
            g->gpsCollectionTimeNs = t.gps_time_conversion().collection_time_nanoseconds();
        if (t.gps_time_conversion().has_offset_time_nanoseconds())
            g->gpsOffsetNs = t.gps_time_conversion().offset_time_nanoseconds();
        data.glonassTime = std::move(g);
    }
    return true;
}

} // namespace

// Expects a fresh data object: measurements, satellites and band corrections are appended to what
// is there, and absent parts leave old values standing.
bool Convert::fromProtobuf(const pm::MeasurementReportCallbackContents& report, MeasurementData& data) {
    const pm::ReceivedTimeStamp& received = report.received_timestamp();
    data.receivedAbsoluteTime = received.kelo_absolute_sec();
    data.receivedMachTime = received.mach_absolute_sec();
    data.receivedMachContinuousTime = received.mach_continuous_sec();

    if (report.has_meas_report()) {
        const pm::MeasurementReport& r = report.meas_report();
        if (r.has_clock()) {
            const pm::Clock& clock = r.clock();
            if (clock.has_clock_nanoseconds())
                data.clockNs = clock.clock_nanoseconds();
            if (clock.has_model()) {
                const pm::ReceiverClockModel& m = clock.model();
                // Once the model is present its four values are copied without individual checks,
                // so a missing one becomes protobuf's default. The corrections and the GPS time
                // conversion below work the same way.
                data.clockFrequencyNoise = m.frequency_noise_ppb_per_second_per_rthz();
                data.clockPhaseNoise = m.phase_noise_ppb_per_rthz();
                data.clockFrequencyVariance = m.frequency_variance_ppb2();
                data.clockPhaseVariance = m.phase_variance_nanoseconds2();
            }
            if (clock.has_corrections()) {
                data.frequencyCorrectionPpb = clock.corrections().frequency_correction_ppb();
                data.cumulativePhaseCorrectionNs =
                    clock.corrections().cummulative_phase_correction_nanoseconds();
            }
            if (clock.has_receiver_to_gps_time()) {
                const pm::ReceiverToGpsTimeConversion& t = clock.receiver_to_gps_time();
                data.receiverToGpsOffsetNs = t.offset_nanoseconds();
                data.receiverToGpsSubNsOffset = t.sub_nanosecond_offset_nanoseconds();
                data.receiverToGpsOffsetUncNs = t.offset_uncertainty_nanoseconds();
                data.receiverToGpsDriftPpb = t.drift_ppb();
                data.receiverToGpsDriftUncPpb = t.drift_uncertainty_ppb();
            }
        }
        data.measurements.reserve(data.measurements.size() + size_t(r.measurements_size()));
        for (const pm::Measurement& m : r.measurements()) {
            // A new record per element keeps values of the previous measurement from showing
            // through where this one leaves fields unset.
            Measurement record;
            if (!measurementFromProtobuf(m, record))
                return false;
            data.measurements.push_back(std::move(record));
        }
    }
    for (const pm::SvInfo& sv : report.sv_info()) {
        SvInfo record;
        if (!svInfoFromProtobuf(sv, record))
            return false;
        data.svInfo.push_back(std::move(record));
    }
    for (const pm::ReceiverBandCorrections& b : report.band_corrections())
        data.bandCorrections.push_back({bandFromProtobuf(b.band()), b.rf_time_bias_nanoseconds(),
                                        b.rf_time_bias_uncertainty_nanoseconds()});
    if (report.has_time_conversion() && !timeConversionFromProtobuf(report.time_conversion(), data))
        return false;
    return true;
}

// The upper limits are exclusive: 4999 ns passes and 5000 does not. A NaN uncertainty fails
// because every comparison with it is false. The frequency offset has no range to catch NaN or
// infinity, so it needs the explicit isfinite.
bool Convert::isUsable(const Measurement& m) {
    return m.svTimeNs >= 0 && m.svTimeUncNs > 0 && m.svTimeUncNs < 5000 &&
           std::isfinite(m.frequencyOffsetPpb) && m.frequencyOffsetUncPpb > 0 && m.frequencyOffsetUncPpb < 50;
}

void Convert::satelliteSummary(const std::vector<Measurement>& measurements,
                               GNSS::SatelliteSummary& summary) {
    // Cleared first, so the result describes this batch alone even when the caller reuses the
    // object.
    summary.clear();
    for (const Measurement& m : measurements) {
        GNSS::SatelliteInfoIndividual entry;
        GNSS::SatSystem::sys key = GNSS::SatSystem::kUnknown;
        switch (m.id.system) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 16:
            // The cast relies on SatSystem numbering these systems with the same bits as the
            // records. Any other system, 0 and 32 included, is grouped under kUnknown, and its
            // entry keeps the initial svNumber.
            key = GNSS::SatSystem::sys(m.id.system);
            entry.svNumber = m.id.number;
            break;
        default:
            break;
        }
        entry.cn0 = m.cn0DbHz;
        // Unusable measurements are listed as well and only marked, so the length of a list counts
        // satellites' measurements received, not those fit for use.
        entry.usable = isUsable(m);
        summary[key].push_back(entry);
    }
}

// Matches exact values and does not round down to a grade: 60 gives 0, not 50. Applying it to its
// own result changes nothing, so the tests below accept either a raw value or a grade.
int32_t reliabilityGrade(int32_t reliability) {
    switch (reliability) {
    case 10:
    case 25:
    case 50:
    case 75:
        return reliability;
    default:
        return 0;
    }
}
bool isReliabilitySet(int32_t grade) {
    return reliabilityGrade(grade) != 0;
}
bool isReliabilityAtLeastLow(int32_t grade) {
    // 10 is the lowest set grade and is excluded, which leaves 25, 50 and 75. The first test is
    // needed because an unset 0 also differs from 10.
    return isReliabilitySet(grade) && grade != 10;
}
bool isUnfilteredEstimate(int32_t technology) {
    // Defined by exclusion, so kEstimationNotInitialized and values outside the enum count as
    // unfiltered too.
    return technology != kEstimationFiltered && technology != kEstimationFilteredIns;
}
bool isContentSufficientForFix(int32_t content) {
    // Compares for equality because the enum is not ordered by quality to its end: a test for 3 or
    // more would also accept kContentUnknown, which is 5.
    return content == kContentSufficientFor2DFix || content == kContentSufficientFor3DFix;
}
bool hasSignificantContent(int32_t content) {
    // True for 2, 3 and 4; a content sufficient for a fix counts as significant, while
    // kContentUnknown does not.
    return content == kContentSomeSignificant || isContentSufficientForFix(content);
}

} // namespace gnss
