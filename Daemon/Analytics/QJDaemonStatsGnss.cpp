// The GNSS records of the hub: the session metric with the GNSS daemon's persistent statistics, and the
// daemon's software-recovery report. Both run on the GNSS control services' silo.
#include "Daemon/Analytics/QJDaemonStats.h"
#include "Daemon/Analytics/QJDaemonStatsSubmit.h"
#include "Daemon/Analytics/QJGnssSessionStatistics.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVLog.h"

#include <cmath>
#include <sstream>

namespace {
// Made on first use and shared by both overloads and the helpers. The initialization of a local
// static is thread-safe in C++.
PVLogRef gnssLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Gnss");
    return log;
}

using Session = mtx::metrics::LocationGPSSessionStatistics;
using QJDaemonStatsSubmit::setEnumerated;

// One message entry per bucket, in record order; a bucket value outside the list's enumeration leaves
// that entry's value unset (its amount is still sent).
template <class Entry, class Enum>
void addBuckets(const QJDaemonStats_Type::Histogram& buckets, Entry* (Session::*add)(),
                void (Entry::*setValue)(Enum), bool (*isValid)(int), const char* field, Session& message) {
    // The add, setValue and isValid arguments must belong to the same list and enumeration. A
    // wrong setter type fails to compile, but a wrong validity test does not, as each takes a
    // plain int.
    for (const auto& [value, amount] : buckets) {
        // The entry is added before its value is checked, and the message owns it. If a histogram
        // holds a known value with amount 40 and an unknown one with amount 2, two entries result,
        // the second with only its count of 2.
        Entry* entry = (message.*add)();
        setEnumerated(*entry, setValue, isValid, value, field, gnssLog());
        entry->set_count(amount);
    }
}

// Each digest becomes one checksum entry, in order. A record whose last byte is 20 yields a
// 20-byte string, one with 200 is cut to 32, and one with 0 still adds an entry, with an empty
// checksum.
void addChecksums(const std::vector<QJDaemonStats_Type::FileDigestRecord>& digests,
                  Session::ChecksumData* (Session::*add)(), Session& message) {
    for (const auto& digest : digests) {
        // The last byte says how many digest bytes are used; never more than the 32 there are.
        const size_t used = std::min<size_t>(digest[32], 32);
        (message.*add)()->set_checksum(std::string(reinterpret_cast<const char*>(digest.data()), used));
    }
}

// The signatures the legacy log's readers match these records' failure lines by (not the compiler's
// spelling of the functions).
constexpr const char* kSessionSignature =
    "void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGPSSessionStatistics &, "
    "const QJDaemonStats_Type::LocationGpsPersistentStatistics &)";
constexpr const char* kRecoverySignature =
    "void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGnssSWRecoveryStatistics &)";

// The two-hour-rounded whole seconds of a record time, as the session line shows it.
long long shownSessionTime(double timestamp) {
    // The cast gives the integer type that the %lld in the session line expects; a double passed
    // there would be undefined behaviour.
    return (long long)QJDaemonStatsSubmit::twoHourRounded(timestamp);
}
} // namespace

// Writes names and values alternately, separated by commas: a valid header with timestamp 12.5 and
// bundle identifier a.b gives valid,1,timestamp,12.5,bundleId,a.b.
std::string QJDaemonStats_Type::metricHeaderToString(const MetricHeader& metric) {
    std::ostringstream text;
    text << "valid," << (metric.valid ? 1 : 0) << ",timestamp," << metric.timestamp << ",bundleId,"
         << metric.bundleId;
    return text.str();
}

// Builds one message from two records: the session's figures fill the top level and the persistent
// statistics a nested message inside it. Scalars come first, then the histograms, then the parts
// sent only under a condition, and last the container is made and submitted. No result is
// returned, so a failure shows only in the log.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGPSSessionStatistics& s,
                                 const QJDaemonStats_Type::LocationGpsPersistentStatistics& p) {
    // The .0 precision prints nothing of its argument, so the key reads msg. The argument must
    // still be passed, or each later one would be matched with the wrong format.
    PVLOG_DEBUG(
        gnssLog(),
        "{\"msg%{public}.0s\":\"#gnssmtx LocationGPSSessionStatistics\", \"metric.valid\":%{public}d, "
        "\"metric.timestamp\":%{public}lld, \"metric.bundleId\":%{public, location:escape_only}s}",
        "", int(s.metric.valid), shownSessionTime(s.metric.timestamp), s.metric.bundleId.c_str());
    // The header line above is logged in either case; without a connection the whole conversion is
    // skipped.
    if (!fConnection)
        return;
    mtx::metrics::LocationGPSSessionStatistics message;
    message.set_bundleid(s.metric.bundleId);
    // The time stamp stays unset: the container stamps it with the service's time at placement.
    message.set_sessionduration(s.sessionDuration);
    message.set_pctyield(s.pctYield);
    message.set_yieldcount(s.yieldCount);
    message.set_epochcount(s.epochCount);
    message.set_lat(s.lat);
    message.set_lon(s.lon);
    message.set_alt(s.alt);
    message.set_ttff(s.ttff);
    message.set_referencepositioncount(s.fReferencePositionCount);
    message.set_tightcouplingpositioncount(s.fTightCouplingPositionCount);
    message.set_mapvectorrequestcount(s.fMapVectorRequestCount);
    message.set_mapmatchedpositioncount(s.fMapMatchedPositionCount);
    message.set_demrequestcount(s.fDemRequestCount);
    message.set_timeinjected(s.fTimeInjected);
    message.set_carriedflag(s.fCarriedFlag);
    message.set_accelassistedepochs(s.fAccelAssistedEpochs);
    message.set_gyroassistedepochs(s.fGyroAssistedEpochs);
    message.set_pressureassistedepochs(s.fPressureAssistedEpochs);
    message.set_alongtrackvelocityrequestcount(s.fAlongTrackVelocityRequestCount);
    message.set_speedconstraintrequestcount(s.fSpeedConstraintRequestCount);
    message.set_motioncontextrequestcounta(s.fMotionContextRequestCountA);
    message.set_timerequestcount(s.fTimeRequestCount);
    message.set_carriedcounter(s.fCarriedCounter);
    message.set_signalenvironmentrequestcount(s.fSignalEnvironmentRequestCount);
    message.set_rtifilerequestcount(s.fRtiFileRequestCount);
    message.set_assistancefilerequestcount(s.fAssistanceFileRequestCount);
    message.set_mountstaterequestcount(s.fMountStateRequestCount);
    message.set_motioncontextrequestcountb(s.fMotionContextRequestCountB);
    message.set_assistanceusedcounta(s.fAssistanceUsedCountA);
    message.set_assistanceusedcountb(s.fAssistanceUsedCountB);
    {
        // The bit counters are separate numbered fields, not a list, so they are reached by name
        // through protobuf reflection instead of a setter call for each.
        const auto* reflection = message.GetReflection();
        const auto* descriptor = message.GetDescriptor();
        // Index 3 is written to the field assistanceUsedBit3. The lookup returns null for an
        // unknown name and SetUInt64 needs a real unsigned 64-bit field, so enlarging the array
        // requires matching fields in the message first.
        for (size_t bit = 0; bit < s.fAssistanceUsedBitCounts.size(); ++bit)
            reflection->SetUInt64(&message,
                                  descriptor->FindFieldByName("assistanceUsedBit" + std::to_string(bit)),
                                  s.fAssistanceUsedBitCounts[bit]);
    }
    message.set_displayoncount(s.fDisplayOnCount);
    message.set_reachablecount(s.fReachableCount);
    message.set_batterysavercount(s.fBatterySaverCount);
    message.set_transmissionfrequency(s.transmissionFrequency);
    message.set_transmissionbandwidth(s.transmissionBandwidth);
    message.set_transmissionfrequencyband(s.transmissionFrequencyBand);
    // Presence is derived from whether the file's time is valid. The ages below are sent
    // regardless, so an age means something only when its presence flag is true.
    message.set_eefilepresent(s.ephemerisFileTimeValid);
    message.set_rtifilepresent(s.rtiFileTimeValid);
    message.set_eefileage(s.ephemerisFileAge);
    message.set_rtifileage(s.rtiFileAge);
    // The position in the array gives the meaning: 0 undetermined, 1 spoofed, 2 authentic. Whoever
    // fills the record must keep that order.
    message.set_simulationundeterminedepochs(s.simulationEpochCounts[0]);
    message.set_simulationspoofedepochs(s.simulationEpochCounts[1]);
    message.set_simulationauthenticepochs(s.simulationEpochCounts[2]);
    message.set_simulationflags(s.simulationFlags);
    message.set_isemergency(s.isEmergency);

    using Persistent = Session::LocationGpsPersistentStatistics;
    // The mutable accessor creates the nested message and marks it present. The reference points
    // into the outer message, so the setters below write in place and nothing needs copying back.
    Persistent& persistent = *message.mutable_persistentstatistics();
    // The exit category and the exception category further down belong to different enumerations,
    // each with its own validity test. The payloads and counts are sent even if a category is
    // refused.
    setEnumerated(persistent, &Persistent::set_last_satd_exit_category, &Persistent::SatdExitCategory_IsValid,
                  p.exitCat, "exitCat", gnssLog());
    persistent.set_last_satd_exit_payload(p.exitPayload);
    persistent.set_num_abnormal_exits(p.numAbnormalExit);
    persistent.set_num_crashes(p.numCrash);
    persistent.set_num_sessions(p.numSessions);
    persistent.set_num_location_services_off(p.numLsOff);
    persistent.set_start_delay_ms(p.startDelayMs);
    persistent.set_max_delay_ms(p.maxDelayMs);
    persistent.set_max_delay_type(p.maxDelayType);
    setEnumerated(persistent, &Persistent::set_last_satd_exception_category,
                  &Persistent::SatdExceptionCategory_IsValid, p.exceptionCategory, "exceptionCategory",
                  gnssLog());
    persistent.set_last_satd_exception_payload(p.exceptionPayload);
    persistent.set_num_exceptions(p.numExceptions);

    // Horizontal and vertical ranges share the entry type, setter and enumeration. Only the add
    // function separates them, so swapping the two would compile and exchange the histograms.
    addBuckets(s.horizontalUncertaintyRanges, &Session::add_horizontaluncertainty,
               &Session::UncertaintyRangeData::set_uncertaintyrange, &Session::UncertaintyRangeType_IsValid,
               "uncertaintyRange", message);
    addBuckets(s.verticalUncertaintyRanges, &Session::add_verticaluncertainty,
               &Session::UncertaintyRangeData::set_uncertaintyrange, &Session::UncertaintyRangeType_IsValid,
               "uncertaintyRange", message);
    addBuckets(s.signalEnvironments, &Session::add_signalenvironments,
               &Session::SignalEnvironmentData::set_signalenvironment,
               &Session::SignalEnvironmentType_IsValid, "signalEnvironment", message);
    addBuckets(s.deviceOrientations, &Session::add_deviceorientations,
               &Session::DeviceOrientationData::set_deviceorientation,
               &Session::DeviceOrientationType_IsValid, "deviceOrientation", message);
    using Cno = Session::SatelliteCNORangeData;
    // The array pairs each index of svCnoRanges with a constellation: 0 GPS, 1 GLONASS, 2 Galileo,
    // 3 QZSS. The lists have one type, so the compiler cannot notice a changed order.
    Cno* (Session::*cnoLists[4])() = {&Session::add_svcnogps, &Session::add_svcnoglonass,
                                      &Session::add_svcnogalileo, &Session::add_svcnoqzss};
    for (size_t i = 0; i < 4; ++i)
        addBuckets(s.svCnoRanges[i], cnoLists[i], &Cno::set_svcnorange,
                   &Session::SatelliteCNORangeType_IsValid, "svCnoRange", message);
    using Count = Session::SatelliteCountRangeData;
    // Same constellation order as the signal-strength lists above; the two arrays must be changed
    // together.
    Count* (Session::*countLists[4])() = {&Session::add_svcountgps, &Session::add_svcountglonass,
                                          &Session::add_svcountgalileo, &Session::add_svcountqzss};
    for (size_t i = 0; i < 4; ++i)
        addBuckets(s.svCountRanges[i], countLists[i], &Count::set_svcountrange,
                   &Session::SatelliteCountRangeType_IsValid, "svCountRange", message);
    addBuckets(s.activities, &Session::add_activities, &Session::MotionActivityData::set_activity,
               &Session::MotionActivityType_IsValid, "activity", message);
    addBuckets(s.movingStates, &Session::add_movingstates, &Session::MovingStateData::set_movingstate,
               &Session::MovingStateType_IsValid, "movingState", message);
    addBuckets(s.mountedStates, &Session::add_mountedstates, &Session::MountedStateData::set_mountedstate,
               &Session::MountedStateType_IsValid, "mountedState", message);
    addBuckets(s.powerStates, &Session::add_powerstates, &Session::PowerStateData::set_powerstate,
               &Session::PowerStateType_IsValid, "powerState", message);
    addBuckets(s.powerMeasurements, &Session::add_powermeasurements,
               &Session::PowerMeasurementData::set_powermeasurement, &Session::PowerMeasurementRange_IsValid,
               "powerMeasurement", message);

    // -1 stands for an unknown serving-cell identity and is not sent.
    if (s.mcc != -1)
        message.set_mcc(s.mcc);
    // Each identity is tested by itself, so a known mcc goes out even if mnc is -1. A value of 0
    // counts as known and is sent.
    if (s.mnc != -1)
        message.set_mnc(s.mnc);
    if (s.sid != -1)
        message.set_sid(s.sid);
    if (s.nid != -1)
        message.set_nid(s.nid);
    setEnumerated(message, &Session::set_ratoccupancy, &Session::RadioAccessTechnology_IsValid,
                  s.ratOccupancy, "ratOccupancy", gnssLog());
    // The two digest lists use the same entry type and differ only in the add function: ephemeris
    // digests go to eechecksums, the others to rtichecksums.
    addChecksums(s.ephemerisFileDigests, &Session::add_eechecksums, message);
    addChecksums(s.rtiFileDigests, &Session::add_rtichecksums, message);
    // Without this test a file that was never checked would be reported with whatever result the
    // record holds. An unset field tells the reader that no result was sent.
    if (s.ephemerisFileIntegrityChecked)
        setEnumerated(message, &Session::set_ephemerisfileintegritycheckresult,
                      &Session::EphemerisFileIntegrityCheckType_IsValid, s.ephemerisFileIntegrityCheckResult,
                      "ephemerisFileIntegrityCheckResult", gnssLog());

    // Preparing and submitting are separate steps here, unlike the single submit call of the
    // fitness records, so that each failure gets its own line in the GNSS log.
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa0029, message);
    // Without a container there is nothing to hand over, so the method logs and leaves before the
    // submission below could receive null.
    if (!container) {
        QJ_COMMON_LOG_SIGNED(kSessionSignature, gnssLog(), kPVLogTypeInfo, 2,
                             "#gnssmtx #Warning could not create container\n");
        return;
    }
    // The last step: a refused submission is logged as a fault, and the session metric is not
    // tried again here.
    if (!fConnection->SubmitMetric(container))
        QJ_COMMON_LOG_SIGNED(kSessionSignature, gnssLog(), kPVLogTypeFault, 0,
                             "#gnssmtx could not submit metric container\n");
}

// Logs the report in several lines, then copies it into a message with two nested parts, the
// recovery points and the recovery status. The valid flag is only logged and does not hold the
// report back.
void QJDaemonStats::submitMetric(const QJDaemonStats_Type::LocationGnssSWRecoveryStatistics& r) {
    PVLOG_DEBUG(gnssLog(),
                "{\"msg%{public}.0s\":\"#gnssmtx Submit LocationGnssSWRecoveryStatistics\", "
                "\"metric.valid\":%{public}d, \"metric.timestamp\":%{public}.3f, "
                "\"metric.bundleId\":%{public, location:escape_only}s}",
                "", int(r.valid), r.time, r.source.c_str());
    // Each recovery point gets its own line, in record order; a report without points logs none
    // and goes on to the status line.
    for (const auto& point : r.recoveryPoints)
        PVLOG_DEBUG(gnssLog(),
                    "{\"msg%{public}.0s\":\"#gnssmtx recoveryPoint\", \"File\":%{public, "
                    "location:escape_only}s, \"Line\":%{public}d, \"Function\":%{public, "
                    "location:escape_only}s}",
                    "", point.file.c_str(), point.lineNumber, point.function.c_str());
    // The two status values are cast to signed char to match the %hhd in the format.
    PVLOG_DEBUG(gnssLog(),
                "{\"msg%{public}.0s\":\"#gnssmtx recoveryStatus\", \"recoveryAttempted\":%{public}d, "
                "\"numRecoveryAttempts\":%{public}d, \"recovered\":%{public}hhd, "
                "\"inOutRecovery\":%{public}hhd}",
                "", int(r.recoveryAttempted), r.numRecoveryAttempts, (signed char)r.recovered,
                (signed char)r.inOutRecovery);
    // All the log lines come before this test, so a recovery can be followed in the log even when
    // nothing can be submitted.
    if (!fConnection)
        return;
    using Message = mtx::metrics::LocationGnssSWRecoveryStatistics;
    Message message;
    // This report carries its own time, whereas the session metric leaves its time stamp unset.
    message.set_timestamp(QJDaemonStatsSubmit::msTime(r.time));
    message.set_bundleid(r.source);
    Message::LocationGnssRecoveryInfo& info = *message.mutable_recoveryinfo();
    // Points are appended in record order. With an empty list the nested information is still
    // present and still gets its status below.
    for (const auto& point : r.recoveryPoints) {
        auto* added = info.add_recoverypoints();
        added->set_file(point.file);
        added->set_line(point.lineNumber);
        added->set_function(point.function);
    }
    // A reference into the nested information, which itself lies inside the message; all of it
    // must be filled before the container is prepared.
    auto& status = *info.mutable_recoverystatus();
    status.set_recoveryattempted(r.recoveryAttempted);
    status.set_numrecoveryattempts(r.numRecoveryAttempts);
    status.set_recovered(r.recovered);
    status.set_inoutrecovery(r.inOutRecovery);
    mtx::MetricContainer* container = QJDaemonStatsSubmit::prepare(0xa002b, message);
    // Leaves the report unsent after one default-level line, so that SubmitMetric is not called
    // with null.
    if (!container) {
        PVLOG_DEFAULT(gnssLog(), "{\"msg%{public}.0s\":\"#Warning #gnssmtx could not create container\"}",
                      "");
        return;
    }
    // A refusal is logged as a fault under the recovery overload's own signature, which keeps it
    // apart from a failed session metric in the same log.
    if (!fConnection->SubmitMetric(container))
        QJ_COMMON_LOG_SIGNED(kRecoverySignature, gnssLog(), kPVLogTypeFault, 0,
                             "#gnssmtx could not submit metric container");
}
