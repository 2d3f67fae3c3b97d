#pragma once
// GNSS::PerEpochData: one fix as the GNSS device hands it to the GNSS controller and its users (the
// odometry among them). Plain data, header only (library qj_gnss_records); the conversion from the GNSS
// daemon's fix is GNSS::Convert in GnssEpochRecords.h.
#include "Daemon/Positioning/GPS/satd/GnssMeasurementData.h"

#include <cmath>
#include <cstdint>

namespace GNSS {

struct TimeInfo {
    uint64_t gpsNs = 0;            // since the GPS epoch
    double receptionTime = 0;      // absolute time when converted
    double pvTime = 0;             // absolute time of the fix
    double machTime = 0;           // seconds, stops in sleep
    double machContinuousTime = 0; // seconds, counts sleep
    int32_t leapSeconds = 0;
    double machContinuousTimeCopy = 0;
};

struct PerEpochData {
    TimeInfo time;
    // The receiver's time of the fix as absolute time.
    double pvTimeGps = 0;
    bool posValid = false;
    double lat = 0, lon = 0;
    double altitude = 0; // above the WGS-84 ellipsoid
    double undulation = 0;
    int32_t undulationModel = 1;
    int32_t positionMarker = 0;
    double hunc = -1, vunc = -1;
    double semiMaj = -1, semiMin = -1, semiMajAz = -1;
    uint32_t source = 0;
    int32_t reliability = 0; // GNSS::ReliabilityIndication
    bool speedValid = false;
    double speed = -1, speedUnc = -1;
    bool courseValid = false;
    double course = -1, courseUnc = -1;
    bool verticalSpeedValid = false;
    double verticalSpeed = 0, verticalSpeedUnc = -1;
    // The receiver's power mode, logged as LP; 1 (low power) also marks weak signal for the terrain feeder.
    int32_t powerMode = 3;
    SatelliteSummary satellites;
    int32_t gnssContent = 5; // gnss::GnssContent, unknown until classified
    int32_t imag = 1;        // the simulation and spoofing verdict
    uint64_t spoofingFlags = 0;
    // Written by the GPS odometry (metres; -1 when not computed).
    bool odometryValid = false;
    double odometer = -1, deltaDistance = -1, deltaDistanceAccuracy = -1;

    // The GPS week of time.gpsNs and the seconds into that week.
    static constexpr double kSecondsPerWeek = 604800.0;
    int32_t gpsWeek() const { return int32_t(std::floor(double(time.gpsNs) / 1e9 / kSecondsPerWeek)); }
    double gpsTimeOfWeek() const { return std::fmod(double(time.gpsNs) / 1e9, kSecondsPerWeek); }
};

} // namespace GNSS
