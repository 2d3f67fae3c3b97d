/*
 * Decides which parts of a measurement batch carry usable data, by testing for unset markers,
 * non-finite numbers and values outside their ranges. Small predicates on one record are combined
 * into larger ones: a measurement check takes in its id, band, times and extension, and the batch
 * checks take in the time records of the four systems. A time record passes when any one of its
 * alternatives holds, so the narrower predicates test again for the particular part a caller
 * wants. Nothing is changed or stored, so calls may come in any order.
 */
#include "Daemon/Positioning/GPS/satd/GnssMeasurementValidity.h"

#include <cmath>

namespace gnss {
namespace {
// Equals the initial value of both leap second fields in GpsTimeInfo, so an unfilled record reads
// as unknown.
constexpr int16_t kUnknownLeapSecond = -32768;
constexpr uint8_t kChanging = 2;

// Both ends are included. The int parameters let the unsigned satellite numbers and the signed
// GLONASS frequency numbers share one test without losing the sign.
bool between(int value, int low, int high) {
    return value >= low && value <= high;
}

// Without a time of change the leap second is not changing; with one, it changes exactly when the new
// leap second is known.
bool changeIsConsistent(const GpsTimeInfo& info) {
    if (info.timeOfChange == 0)
        return info.changeKnowledge != kChanging;
    // Compares two yes/no answers: changeKnowledge 2 with a new leap second of 18 agrees, 1 with
    // 18 does not, and 1 with an unknown one agrees.
    return (info.changeKnowledge == kChanging) == (info.newLeapSecond != kUnknownLeapSecond);
}

bool bandBelongsToSystem(const Measurement& m) {
    switch (m.id.system) {
    case 1:  // GPS
    case 16: // QZSS
        return between(m.band, 1, 3);
    case 2: { // GLONASS: a slot number 1..24 only with a slot source
        const bool slot = between(m.id.number, 1, 24);
        // Number 5 passes with slot source 2 but fails with source 0, where the number must lie
        // outside 1..24, such as 0.
        return m.band == 4 && (m.id.glonassSlotSource != 0 ? slot : !slot);
    }
    case 4: // BeiDou
        return m.band == 5 || m.band == 6;
    case 8: // Galileo
        return m.band == 7 || m.band == 8;
    case 32: // SBAS
        return m.band == 9;
    default:
        return false;
    }
}
} // namespace

bool isValidSvId(const SvId& id) {
    switch (id.system) {
    case 1:
        return between(id.number, 1, 32);
    case 2:
        // GLONASS is judged by frequency number, not by number; the initial 127 lies outside the
        // range and fails.
        return between(id.glonassFrequencyNumber, -7, 6);
    case 4:
        return between(id.number, 1, 37);
    case 8:
        return between(id.number, 1, 30);
    case 16:
        return between(id.number, 193, 202);
    case 32:
        return between(id.number, 120, 192);
    default:
        return false;
    }
}

// An innovation of 0.5 passes with both other values NaN, but fails when the residual is 1.2 and
// the final uncertainty is NaN.
bool isValidVector3(const SvMeasurementUsage& usage) {
    return std::isfinite(usage.innovation) &&
           std::isfinite(usage.residual) == std::isfinite(usage.finalUncertainty);
}

// Any one of three is enough: a week, a known leap second with consistent change data, or a UTC
// conversion. A week other than 0 passes without a look at the leap second, which is why
// isValidLeapSecondInfo tests that again.
bool isValidGpsTimeInfo(const GpsTimeInfo& info) {
    if (info.week != 0)
        return true;
    if (info.currentLeapSecond != kUnknownLeapSecond && changeIsConsistent(info))
        return true;
    return isValidGpsToUtcConversion(info);
}

// The offset and drift start at 0, which is finite, so the reference time is what separates a
// filled record from an empty one.
bool isValidSubSecondConversion(const SubSecondConversion& c) {
    return c.applicableTimeNs != 0 && std::isfinite(c.offsetNs) && std::isfinite(c.driftPpb);
}

bool isValidGpsToUtcConversion(const GpsTimeInfo& info) {
    return info.utcApplicableTimeNs != 0 && std::isfinite(info.utcOffsetNs) &&
           std::isfinite(info.utcDriftPpb) && std::isfinite(info.utcAccelPpbPerSec);
}

bool isValidGlonassGpsTimeConversion(const GlonassTimeInfo& info) {
    return info.gpsCollectionTimeNs != 0 && std::isfinite(info.gpsOffsetNs);
}

bool isValidReceiverClockModel(const MeasurementData& d) {
    return std::isfinite(d.clockFrequencyNoise) && std::isfinite(d.clockPhaseNoise) &&
           std::isfinite(d.clockFrequencyVariance) && std::isfinite(d.clockPhaseVariance);
}

// Here the unset marker is kUnsetTimeNs, so a clock time of 0 counts as set, unlike the reference
// times of the conversion records.
bool isValidReceiverClock(const MeasurementData& d) {
    return d.clockNs != kUnsetTimeNs && std::isfinite(d.frequencyCorrectionPpb) &&
           std::isfinite(d.cumulativePhaseCorrectionNs) && isValidReceiverClockModel(d);
}

bool isValidBeidouTimeInfo(const BeidouTimeInfo& info) {
    return info.week != 0 || isValidSubSecondConversion(info.gps) ||
           isValidSubSecondConversion(info.glonass) || isValidSubSecondConversion(info.galileo);
}

bool isValidGalileoTimeInfo(const GalileoTimeInfo& info) {
    return info.week != 0 || isValidSubSecondConversion(info.gps);
}

// Takes a measurement's extension, despite the name. Both detection methods must be other than 0
// (not detected); the full satellite time is left to hasValidFullSvTime.
bool isValidSvPositionAtTime(const MeasurementExtension& e) {
    return std::isfinite(e.snrAtCorrelatorOutput) && isValidVector3(e.svTimeUsage) &&
           isValidVector3(e.frequencyOffsetUsage) && isValidVector3(e.carrierPhaseUsage) &&
           e.svTimeDetectionMethod != 0 && e.frequencyDetectionMethod != 0;
}

bool isValidSvMeasurement(const Measurement& m) {
    if (!isValidSvId(m.id) || !between(m.band, 1, 9))
        return false;
    // Must come before the order test: the unset marker is the largest uint64_t, so an unset end
    // would pass as later than any start.
    if (m.startTimeNs == kUnsetTimeNs || m.endTimeNs == kUnsetTimeNs || m.applicabilityTimeNs == kUnsetTimeNs)
        return false;
    // Equal times pass, and applicability may lie after the end: start 100, end 100 and
    // applicability 150 are accepted, applicability 99 is not.
    if (m.endTimeNs < m.startTimeNs || m.applicabilityTimeNs < m.startTimeNs)
        return false;
    if (!(m.cn0DbHz >= 0)) // NaN fails too
        return false;
    if (!bandBelongsToSystem(m))
        return false;
    return !m.extension || isValidSvPositionAtTime(*m.extension);
}

bool hasValidMeasurementExtension(const Measurement& m) {
    return isValidSvMeasurement(m) && m.extension != nullptr;
}

bool hasValidFullSvTime(const MeasurementExtension& e) {
    return isValidSvPositionAtTime(e) && std::isfinite(e.derivedFullSvTimeNs) &&
           std::isfinite(e.derivedFullSvTimeUncNs) && e.fullSvTimeSource != 0;
}

namespace {
// The day counts within four years, 4 * 365 + 1 = 1461 days. Day 1462 fails unless the relation to
// GPS time holds.
bool isValidGlonassTimeInfo(const GlonassTimeInfo& g) {
    return (g.fourYearPeriod != 0 && between(g.day, 1, 1461)) || isValidGlonassGpsTimeConversion(g);
}
} // namespace

bool isValidTimeConversionInfo(const GpsTimeInfo* gps, const GlonassTimeInfo* glonass,
                               const BeidouTimeInfo* beidou, const GalileoTimeInfo* galileo) {
    // Each pointer is tested before it is dereferenced, so null records are skipped and four nulls
    // give false.
    return (gps && isValidGpsTimeInfo(*gps)) || (glonass && isValidGlonassTimeInfo(*glonass)) ||
           (beidou && isValidBeidouTimeInfo(*beidou)) || (galileo && isValidGalileoTimeInfo(*galileo));
}

namespace {
bool hasTimeConversion(const MeasurementData& d) {
    return isValidTimeConversionInfo(d.gpsTime.get(), d.glonassTime.get(), d.beidouTime.get(),
                                     d.galileoTime.get());
}
} // namespace

// A valid GLONASS record already satisfies hasTimeConversion, so the result rests on this record;
// another system's valid record cannot stand in for it.
bool hasValidGlonassTimeInfo(const MeasurementData& d) {
    return hasTimeConversion(d) && d.glonassTime && isValidGlonassTimeInfo(*d.glonassTime);
}

bool hasValidBeidouTimeInfo(const MeasurementData& d) {
    return hasTimeConversion(d) && d.beidouTime && isValidBeidouTimeInfo(*d.beidouTime);
}

bool hasValidGalileoTimeInfo(const MeasurementData& d) {
    return hasTimeConversion(d) && d.galileoTime && isValidGalileoTimeInfo(*d.galileoTime);
}

// A week alone makes the record valid but not this relation, so the conversion itself is tested as
// well.
bool isValidBeidouGpsTimeConversion(const BeidouTimeInfo& b) {
    return isValidBeidouTimeInfo(b) && isValidSubSecondConversion(b.gps);
}

bool isValidBeidouGlonassTimeConversion(const BeidouTimeInfo& b) {
    return isValidBeidouTimeInfo(b) && isValidSubSecondConversion(b.glonass);
}

bool isValidBeidouGalileoTimeConversion(const BeidouTimeInfo& b) {
    return isValidBeidouTimeInfo(b) && isValidSubSecondConversion(b.galileo);
}

bool isValidGalileoGpsTimeConversion(const GalileoTimeInfo& g) {
    return isValidGalileoTimeInfo(g) && isValidSubSecondConversion(g.gps);
}

bool hasValidGpsTimeInfo(const MeasurementData& d) {
    return hasTimeConversion(d) && d.gpsTime && isValidGpsTimeInfo(*d.gpsTime);
}

// A record with week 2300 and an unknown leap second passes isValidGpsTimeInfo but fails here.
bool isValidLeapSecondInfo(const GpsTimeInfo& info) {
    return isValidGpsTimeInfo(info) && info.currentLeapSecond != kUnknownLeapSecond &&
           changeIsConsistent(info);
}

} // namespace gnss
