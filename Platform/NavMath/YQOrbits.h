#pragma once
// The navigation math library's orbit helpers (namespace yqnavigation): satellite positions from GPS and
// GLONASS almanacs, the GPS, Julian and GLONASS time scales, the PZ-90.02 to WGS-84 transformation, and a
// satellite's elevation and azimuth seen from a receiver. Each operation returns 0 on success and -1 for
// input it cannot use (a non-finite number, an almanac not marked valid, a receiver at the earth's
// centre). Pure functions, any thread.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace yqnavigation {

// GPS time: weeks since 1980-01-06 00:00:00 and seconds into the week.
struct GPSTime {
    int32_t week = 0;
    double seconds = 0.0;
};

// A Julian date in UTC: whole days and the fraction of the day, kept apart for precision.
struct JulianTime {
    double day = 0.0;      // the Julian day number at the preceding midnight (ends in .5)
    double fraction = 0.0; // 0 <= fraction < 1
};

// GLONASS time (Moscow time, UTC + 3 h): days counted from 1996-01-01, which is day 1 (the almanac's day
// numbering: four-year interval n4 and day na give n4 × 1461 + na − 1461), and seconds into the day.
struct GLONASSTime {
    int32_t day = 0;
    double seconds = 0.0;
};

struct GNSSSatelliteID {
    static constexpr uint8_t kGPS = 1;
    static constexpr uint8_t kGLONASS = 2;
    uint8_t constellation = 0;
    int32_t number = -1;

    // One byte of constellation code, then the number (4 bytes, little-endian).
    bool serialize(std::vector<uint8_t>& out) const;
    // Reads what serialize wrote from data at offset; a constellation code above 4 fails.
    bool deserialize(const uint8_t* data, size_t size, size_t& offset);
};

// A GPS almanac in engineering units (IS-GPS-200): angles in radians, times in seconds.
struct GPSAlmanac {
    GNSSSatelliteID id;
    bool valid = false;
    int32_t week = 0;
    double toa = 0.0;
    double meanAnomaly = 0.0;
    double eccentricity = 0.0;
    double sqrtA = 0.0;
    double longitudeOfAscendingNode = 0.0;
    double inclinationOffset = 0.0; // from 0.3 semicircles
    double argumentOfPerigee = 0.0;
    double rateOfRightAscension = 0.0;
    double clockBias = 0.0;
    double clockDrift = 0.0;
    int32_t health = 0;            // 3-bit navigation data health
    int32_t signalHealthCode = 63; // 5-bit signal health, 63 when unknown

    // The number, the valid flag, the week, the ten values, health and signal health code. A health above
    // 7 is not written; a signal health code other than 0 to 31 or 63 neither: both make the result false.
    bool serialize(std::vector<uint8_t>& out) const;
    bool deserialize(const uint8_t* data, size_t size, size_t& offset);
};

// A GLONASS almanac (GLONASS ICD): angles in radians, times in seconds.
struct GLONASSAlmanac {
    int32_t slot = 0;
    uint8_t frequencyNumber = 0;
    bool valid = false;
    int32_t day = 0;                  // day of the almanac, numbered as GLONASSTime::day
    double timeOfAscendingNode = 0.0; // seconds into that day of the first ascending node
    double fitIntervalDays = 0.0;     // how long the prediction is meant to hold
    double ageDays = -1.0;            // -1 when unknown
    double utcCorrection = 0.0;       // seconds, kept for the record
    double clockBias = 0.0;           // tau_n, seconds
    double longitudeOfAscendingNode = 0.0;
    double inclinationCorrection = 0.0; // from 63 degrees
    double draconicPeriodCorrection = 0.0;
    double draconicPeriodRate = 0.0; // seconds per orbit squared
    double eccentricity = 0.0;
    double argumentOfPerigee = 0.0;
    int32_t svType = 0;
    int32_t health = 0;
};

int GPSTimeToJulianTime(const GPSTime& gps, int leapSeconds, JulianTime* julian);
// fractionDigits rounds the time to that many decimal digits of a day (10 digits: about 9 µs), so that a
// time lying on a midnight up to rounding error falls on it.
int JulianTimeToGLONASSTime(const JulianTime& julian, double fractionDigits, GLONASSTime* glonass);

// The earth-fixed (WGS-84) position in metres at GPS time {week, seconds}; velocity (m/s) and clock
// correction (s) are filled when given.
int GPSFindSat(uint16_t week, double seconds, const GPSAlmanac& almanac, double position[3],
               double velocity[3], double* clock);
// The PZ-90.02 position in metres at GLONASS time {day, seconds}; iterations bounds the eccentric anomaly
// solution (at least 1). Velocity (m/s) and clock correction (s) are filled when given.
int GLONASSFindSat(int32_t day, double seconds, double iterations, const GLONASSAlmanac& almanac,
                   double position[3], double velocity[3], double* clock);
int PZ9002ToECEF(const double pz90[3], double ecef[3]);

// Coordinate type of SatElAz's positions: earth-centred, earth-fixed metres.
constexpr int kCoordinatesECEF = 1;
// elAz[0] elevation, elAz[1] azimuth (from north, 0 to 2π), radians.
int SatElAz(const double receiver[3], const double satellite[3], int coordinateType, double elAz[2]);

} // namespace yqnavigation
