/*
 * Turns the GNSS daemon's protobuf fix into a PerEpochData, grades a time pulse against such an
 * epoch, and logs or clears the diagnostic and session records. A fix is converted block by block
 * into one epoch: receive stamps first, then time, position and velocity where present. An absent
 * block leaves the epoch's earlier values standing, so the result also depends on what the caller
 * passes in. Validity is kept in flags beside the values, and some values are stored even when
 * their flag is false.
 */
#include "Daemon/Positioning/GPS/satd/GnssEpochRecords.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Positioning/GPS/satd/ProtobufUtil.h"
#include "Daemon/Positioning/GPS/satd/SatdLog.h"
#include "Daemon/Positioning/GPS/satd/proto/SatdProtocolMessages.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Time/PVTime.h"

#include <cmath>

namespace GNSS {

namespace {
// One week as integer nanoseconds, 604800 s times 1e9, so that splitting a GPS time into week and
// remainder stays exact. A double holds every whole nanosecond only up to 2^53, about 104 days.
constexpr uint64_t kGpsWeekNs = 604800000000000ull;
constexpr double kEllipseScale = 2.45;
} // namespace

// Grades the pulse by its distance from the epoch and by its uncertainty. With a valid position
// and a pulse 1 s after the epoch, 1.5 ms of uncertainty and source 3 give TimeSourceGnssValidPos,
// the same with source 1 gives TimeSourceGnss, and 12 ms gives TimeSourceUnknown.
TimeTransferSource gnssTimeSource(const PerEpochData& epoch, const TimeTransferPulseTime& pulse) {
    const uint64_t diff = pulse.gpsTimeNs - epoch.time.gpsNs;
    SATD_LOG_DEBUG(
        "#tt,posvalid,%d,ttTimeNs,%{public}llu,epochTimeNs,%{public}llu,diffMs,%{public}.2f,ttUncNs,"
        "%{public}.2f",
        int(epoch.posValid), (unsigned long long)pulse.gpsTimeNs, (unsigned long long)epoch.time.gpsNs,
        (double(pulse.gpsTimeNs) - double(epoch.time.gpsNs)) * 1e-6, double(pulse.uncertaintyNs));
    // The pulse must be later than the epoch by less than 3 s. The unsigned diff wraps to a huge
    // number for an earlier pulse, so the order is tested on the two times themselves.
    if (!epoch.posValid || pulse.gpsTimeNs <= epoch.time.gpsNs || diff > 2999999999ull)
        return TimeSourceUnknown;
    // Both low bits of source must be set: 3 and 7 pass, 1 and 2 do not.
    if (pulse.uncertaintyNs < 2000000 && (epoch.source & 3u) == 3u)
        return TimeSourceGnssValidPos;
    if (pulse.uncertaintyNs < 10000000)
        return TimeSourceGnss;
    return TimeSourceUnknown;
}

void PersistentDiagnostics::log() const {
    QJ_COMMON_LOG(
        satd::log(), kPVLogTypeInfo, 2,
        "#gnssmtx,PersistentDiagnostics,#satd,numSessions,%d,numCrash,%d,numLsOff,%d,numAbnormalExit,%d,"
        "exitCat,%d,exitPayload,%d,startDelayMs,%lld,maxDelayMs,%lld,maxDelayType,%d",
        numSessions, numCrash, numLsOff, numAbnormalExit, exitCat, exitPayload, (long long)startDelayMs,
        (long long)maxDelayMs, maxDelayType);
}

// Assigns a default-constructed record, so a field added later is covered by its own initialiser,
// and start values other than zero, such as -1 in fStartTime, come back too.
void GnssSessionData::reset() {
    SATD_LOG_DEBUG("{\"msg%{public}.0s\":\"#gnssmtx,GnssSessionData::reset\"}", "");
    *this = GnssSessionData();
}

void GnssSessionData::log() const {
    if (!PVLogTypeEnabled(satd::log(), kPVLogTypeDebug))
        return;
    PVLogWithFormat(
        satd::log(), kPVLogTypeDebug,
        "{\"msg%{public}.0s\":\"#gnssmtx GnssSessionData log\", \"sessionDuration\":%{private}lld, "
        "\"fEpochCount\":%{private}lld, \"yieldCount\":%{private}lld, \"lat\":%{private}f, "
        "\"lon\":%{private}f, \"alt\":%{private}f, \"accuracy\":%{private}f, \"ttff\":%{private}d, "
        "\"mcc\":%{private}d, \"mnc\":%{private}d, \"sid\":%{private}d, \"nid\":%{private}d, "
        "\"transFreq\":%{private}f, \"transBW\":%{private}f, \"transBand\":%{private}d, "
        "\"isEmergency\":%{private}d}",
        "", PVSaturateToInteger<long long>(fSessionDuration), (long long)fEpochCount, (long long)fYieldCount, fLatitude,
        fLongitude, fAltitude, fAccuracy, fTtff, fMcc, fMnc, fSid, fNid, double(fTransFreq), double(fTransBW),
        fTransBand, int(fIsEmergency));
}

void Convert::fromProtobuf(const proto::gnss::Time& t, TimeInfo& info) {
    info.gpsNs = t.has_gps_nano_seconds() ? t.gps_nano_seconds() : 0;
    // The count is taken only when it is present and its valid flag is both present and true;
    // otherwise 0 replaces whatever info held.
    if (t.has_leap_seconds_from_gps_start_valid() && t.has_leap_seconds_from_gps_start() &&
        t.leap_seconds_from_gps_start_valid()) {
        info.leapSeconds = t.leap_seconds_from_gps_start();
    } else {
        info.leapSeconds = 0;
        SATD_LOG_INFO("#satd,Time.leapSeconds invalid");
    }
    info.receptionTime = PVAbsoluteTimeGetCurrent();
    // Integer division drops the part below a millisecond: 1999999 ns counts as 1 ms.
    info.pvTime = QJCommonGpsMillisecondsToPVTime(info.gpsNs / 1000000);
    info.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    info.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    info.machContinuousTimeCopy = info.machContinuousTime;
}

bool Convert::fromProtobuf(const proto::gnss::Position& p, PerEpochData& e) {
    if (!p.has_latitude() || !p.has_longitude() || !p.has_alt_wgs84() || !p.has_undulation() ||
        !p.has_vertical_uncertainty() || !p.has_semi_major_horizontal_uncertainty() ||
        !p.has_semi_major_azimuth_horizontal_uncertainty() || !p.has_source() || !p.has_reliability())
        return false;
    const double major = p.semi_major_horizontal_uncertainty();
    const double minor =
        p.has_semi_minor_horizontal_uncertainty() ? p.semi_minor_horizontal_uncertainty() : 0;
    // Axes of 3 and 4 give an accuracy of 5, while semiMaj and semiMin are stored scaled, as 7.35
    // and 9.8. A missing minor axis counts as 0, leaving the major axis alone.
    const double hacc = std::sqrt(major * major + minor * minor);
    // A coordinate that is no place on Earth, or an accuracy that is no number, is no valid position.
    const bool placed = std::isfinite(p.latitude()) && std::isfinite(p.longitude()) &&
                        std::fabs(p.latitude()) <= 90 && std::fabs(p.longitude()) <= 180;
    // A position that fails here still fills the fields below and returns true, so only posValid
    // tells it apart. An accuracy of exactly 0 fails, as does 100000 or more.
    e.posValid = placed && std::isfinite(hacc) && hacc > 0 && hacc < 100000;
    e.lat = p.latitude();
    e.lon = p.longitude();
    e.altitude = p.alt_wgs84();
    e.undulation = p.undulation();
    e.positionMarker = 1;
    e.hunc = hacc;
    e.vunc = p.vertical_uncertainty();
    e.semiMaj = major * kEllipseScale;
    e.semiMin = minor * kEllipseScale;
    e.semiMajAz = p.semi_major_azimuth_horizontal_uncertainty();
    e.source = p.source();
    e.reliability = ProtobufUtil::fromProtobuf(p.reliability());
    return true;
}

void Convert::fromProtobuf(const proto::gnss::Velocity& v, PerEpochData& e) {
    // A negative speed or uncertainty marks the speed as not valid, and NaN fails the comparisons
    // too. The speed then becomes -1, but its uncertainty is stored as received.
    e.speedValid = v.horiz_speed() >= 0 && v.horiz_speed_unc() >= 0;
    e.speed = e.speedValid ? v.horiz_speed() : -1.0;
    e.speedUnc = v.horiz_speed_unc();
    e.courseValid = v.course() >= 0 && v.course() <= 360 && v.course_unc() >= 0;
    e.course = e.courseValid ? v.course() : -1.0;
    e.courseUnc = v.course_unc();
    // Vertical speed is signed, so its sign says nothing about validity and the uncertainty alone
    // decides.
    e.verticalSpeedValid = v.vert_velocity_unc() >= 0;
    e.verticalSpeed = v.vert_velocity();
    e.verticalSpeedUnc = v.vert_velocity_unc();
}

void Convert::fromProtobuf(const proto::gnss::Fix& fix, PerEpochData& e) {
    // Stamped first so that a fix without a time block still has its receive times; the time
    // conversion overwrites them with later readings.
    e.time.receptionTime = PVAbsoluteTimeGetCurrent();
    e.time.machTime = QJCommonGetMachAbsoluteTimeSeconds();
    e.time.machContinuousTime = QJCommonGetMachContinuousTimeSeconds();
    if (fix.has_time()) {
        const proto::gnss::Time& t = fix.time();
        fromProtobuf(t, e.time);
        const double unc = t.gps_time_uncertainty_nano_seconds();
        // Only an uncertainty above 0 and below 1 s sets pvTimeGps. Otherwise it keeps its value,
        // while time.pvTime already holds the time block's conversion.
        if (t.has_gps_nano_seconds() && unc > 0 && unc < 1e9) {
            const uint64_t ns = t.gps_nano_seconds();
            // For example, 1209600005000000 ns is week 2 and 5 ms into it.
            const int week = int(ns / kGpsWeekNs);
            const int msOfWeek = int((ns % kGpsWeekNs) / 1000000);
            e.time.pvTime = QJCommonGpsTimeToPVTime(week, msOfWeek);
            e.pvTimeGps = e.time.pvTime;
            SATD_LOG_DEBUG("#satd,pedApparentPvTimeErr,%.3f", e.time.receptionTime - e.time.pvTime);
        } else {
            SATD_LOG_DEBUG("#satd,pedPvTimeGps,failed,hasNs,%d,uncNs,%f", int(t.has_gps_nano_seconds()), unc);
        }
    }
    // The result is ignored: a position lacking a needed field leaves the epoch's position as it
    // was, and the velocity is still converted.
    if (fix.has_position())
        fromProtobuf(fix.position(), e);
    if (fix.has_velocity())
        fromProtobuf(fix.velocity(), e);
}

} // namespace GNSS
