#pragma once
// Which parts of a measurement batch (gnss::MeasurementData) are meaningful, asked before a batch is
// written to the GNSS diagnostic log. Pure predicates: no side effects, no logging, any thread.
//   - A satellite id is valid for its system: GPS 1..32, GLONASS frequency number -7..6, BeiDou 1..37,
//     Galileo 1..30, QZSS 193..202, SBAS 120..192; any other system is not.
//   - A measurement is valid when its id is, its band (1..9) belongs to its system, its start, end and
//     applicability times are set with end and applicability not before start, its C/N0 is 0 or more,
//     and its extension, when it has one, is valid.
//   - A usage triple holds when the innovation is finite and the residual and the final uncertainty are
//     both finite or both not.
#include "Daemon/Positioning/GPS/satd/GnssMeasurementData.h"

namespace gnss {

bool isValidSvId(const SvId& id);
bool isValidVector3(const SvMeasurementUsage& usage);
bool isValidGpsTimeInfo(const GpsTimeInfo& info);
bool isValidBeidouTimeInfo(const BeidouTimeInfo& info);
bool isValidGalileoTimeInfo(const GalileoTimeInfo& info);

bool isValidSvMeasurement(const Measurement& measurement);
bool isValidSvPositionAtTime(const MeasurementExtension& extension);
// The measurement is valid and has an extension (valid too, then).
bool hasValidMeasurementExtension(const Measurement& measurement);
// The extension is valid and gives a finite full satellite time and uncertainty from a known source.
bool hasValidFullSvTime(const MeasurementExtension& extension);
// At least one of the four time-conversion records is present (not null) and valid.
bool isValidTimeConversionInfo(const GpsTimeInfo* gps, const GlonassTimeInfo* glonass,
                               const BeidouTimeInfo* beidou, const GalileoTimeInfo* galileo);
// A time conversion is present and the GPS record exists and is valid.
bool hasValidGpsTimeInfo(const MeasurementData& data);
// The GPS record is valid, its current leap second is known, and its change information is consistent.
bool isValidLeapSecondInfo(const GpsTimeInfo& info);
// A relation of two time scales with a reference time and finite offset and drift.
bool isValidSubSecondConversion(const SubSecondConversion& conversion);
// The GPS record's conversion to UTC: a reference time, finite offset, drift and acceleration.
bool isValidGpsToUtcConversion(const GpsTimeInfo& info);
// The GLONASS record's relation to GPS time: a collection time and a finite offset.
bool isValidGlonassGpsTimeConversion(const GlonassTimeInfo& info);
// The receiver clock: its time is set, its corrections are finite and its noise model is valid.
bool isValidReceiverClock(const MeasurementData& data);
// The receiver clock's noise model: its four values are finite.
bool isValidReceiverClockModel(const MeasurementData& data);

// Each system's time record of a batch with a time conversion: present and valid for its system (the
// GLONASS one: a four-year period with a day of 1..1461, or its relation to GPS time).
bool hasValidGlonassTimeInfo(const MeasurementData& data);
bool hasValidBeidouTimeInfo(const MeasurementData& data);
bool hasValidGalileoTimeInfo(const MeasurementData& data);
// One relation of a valid BeiDou or Galileo record to another time scale.
bool isValidBeidouGpsTimeConversion(const BeidouTimeInfo& info);
bool isValidBeidouGlonassTimeConversion(const BeidouTimeInfo& info);
bool isValidBeidouGalileoTimeConversion(const BeidouTimeInfo& info);
bool isValidGalileoGpsTimeConversion(const GalileoTimeInfo& info);

} // namespace gnss
