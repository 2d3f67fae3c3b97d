/*
 * Predicts satellite positions, velocities and clock offsets from GPS and GLONASS almanacs, and
 * reads and writes satellite ids and GPS almanacs as bytes. Each FindSat function turns the
 * requested time into seconds since the almanac's reference, then calls its orbit model once for
 * the position and twice more, half a second either side, when a velocity is wanted.
 * GLONASSFindSat leaves out the datum shift, which PZ9002ToECEF applies as a separate step.
 * SatElAz then needs satellite and receiver in the same earth-fixed frame. No state is kept
 * between calls.
 */
#include "Platform/NavMath/YQOrbits.h"

#include "Platform/NavMath/YQGeodesy.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

namespace yqnavigation {
namespace {

constexpr double kPi = 3.1415926535898; // the rounded value the GPS orbit equations are defined with (not M_PI)
// Differs slightly from kGloMu below: each system's almanac equations go with their own
// gravitational constant, so the two must not be merged. Units are m^3/s^2.
constexpr double kGpsMu = 3.986005e14;
constexpr double kEarthRate = 7.2921151467e-5;
// Julian days begin at noon, hence the .5 at midnight.
constexpr double kGpsEpochJulianDay = 2444244.5;     // 1980-01-06 00:00
constexpr double kGlonassEpochJulianDay = 2450083.5; // 1996-01-01 00:00, day 1

constexpr double kGloMu = 398600.4418e9;
constexpr double kGloEarthRadius = 6378136.0;
constexpr double kGloJ2 = 1082625.75e-9;
// GLONASS almanacs carry the draconic period and the inclination as corrections to these two
// means.
constexpr double kGloMeanPeriod = 43200.0;
constexpr double kGloMeanInclination = 63.0 * M_PI / 180.0;

bool finite(double v) {
    return std::isfinite(v);
}
bool orbitFinite3(const double v[3]) {
    return finite(v[0]) && finite(v[1]) && finite(v[2]);
}

void putBytes(std::vector<uint8_t>& out, const void* value, size_t size) {
    // Little-endian on the wire whatever the host.
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Eight bytes hold the widest field, a double; a larger size would overrun the buffer.
    uint8_t buffer[8];
    std::memcpy(buffer, bytes, size);
    if constexpr (std::endian::native == std::endian::big)
        for (size_t i = 0; i < size / 2; ++i)
            std::swap(buffer[i], buffer[size - 1 - i]);
    out.insert(out.end(), buffer, buffer + size);
}

bool getBytes(const uint8_t* data, size_t size, size_t& offset, void* value, size_t n) {
    // The offset is compared first because size - offset is unsigned and would wrap. With size 10
    // and offset 7, a 4-byte read finds 3 bytes left and fails, leaving offset where it was.
    if (!data || offset > size || size - offset < n)
        return false;
    uint8_t buffer[8];
    std::memcpy(buffer, data + offset, n);
    if constexpr (std::endian::native == std::endian::big)
        for (size_t i = 0; i < n / 2; ++i)
            std::swap(buffer[i], buffer[n - 1 - i]);
    std::memcpy(value, buffer, n);
    offset += n;
    return true;
}

bool signalHealthCodeValid(int32_t code) {
    return (code >= 0 && code <= 31) || code == 63;
}

// Fixed-point iteration of E = M + e sin E, which converges because e is below 1. With M = 1 and e
// = 0.01 it runs 1, 1.008415, 1.008460. The anomaly is not reduced to one turn, and for large
// angles the tolerance is finer than the spacing of doubles, so the loop then ends on two equal
// values or at the iteration cap.
double solveKepler(double meanAnomaly, double eccentricity, int iterations) {
    double e = meanAnomaly;
    for (int i = 0; i < iterations; ++i) {
        const double next = meanAnomaly + eccentricity * std::sin(e);
        const bool done = std::fabs(next - e) < 1e-15;
        e = next;
        if (done)
            break;
    }
    return e;
}

int gpsPosition(double tk, const GPSAlmanac& a, double out[3]) {
    const double semiMajor = a.sqrtA * a.sqrtA;
    // The comparisons are negated so that NaN fails them too.
    if (!(semiMajor > 0.0) || !(a.eccentricity >= 0.0 && a.eccentricity < 1.0))
        return -1;
    const double n0 = std::sqrt(kGpsMu / (semiMajor * semiMajor * semiMajor));
    const double e = a.eccentricity;
    const double anomaly = solveKepler(a.meanAnomaly + n0 * tk, e, 50);
    // atan2 keeps the quadrant of the true anomaly, which a plain arctangent would lose.
    const double trueAnomaly = std::atan2(std::sqrt(1.0 - e * e) * std::sin(anomaly), std::cos(anomaly) - e);
    const double u = trueAnomaly + a.argumentOfPerigee;
    const double r = semiMajor * (1.0 - e * std::cos(anomaly));
    // The almanac gives inclination as an offset from 0.3 semicircles, which is 54 degrees.
    const double inclination = 0.3 * kPi + a.inclinationOffset;
    // The almanac's node refers to the start of the week. Subtracting the earth's rotation over
    // both toa and tk puts the result in the rotating, earth-fixed frame.
    const double node =
        a.longitudeOfAscendingNode + (a.rateOfRightAscension - kEarthRate) * tk - kEarthRate * a.toa;
    const double xp = r * std::cos(u), yp = r * std::sin(u);
    out[0] = xp * std::cos(node) - yp * std::cos(inclination) * std::sin(node);
    out[1] = xp * std::sin(node) + yp * std::cos(inclination) * std::cos(node);
    out[2] = yp * std::sin(inclination);
    // The output has already been written when this check fails, so it holds no usable position
    // after -1.
    return orbitFinite3(out) ? 0 : -1;
}

// The J2 periodic terms of the GLONASS almanac algorithm at mean longitude lon:
// δa/a, δh, δl, δΩ, δi, δL.
void glonassPeriodic(double b, double inc, double l, double h, double lon, double d[6]) {
    // s2 and c2 are squares of the inclination's sine and cosine, while s2l and c2l belong to the
    // doubled longitude. For a circular orbit (h = l = 0), d[0] reduces to b * s2 * cos(2 lon) and
    // d[3] to 0.5 * b * cos(inc) * sin(2 lon).
    const double s2 = std::pow(std::sin(inc), 2), c2 = std::pow(std::cos(inc), 2);
    const double sl = std::sin(lon), cl = std::cos(lon);
    const double s2l = std::sin(2 * lon), c2l = std::cos(2 * lon);
    const double s3l = std::sin(3 * lon), c3l = std::cos(3 * lon);
    const double s4l = std::sin(4 * lon), c4l = std::cos(4 * lon);
    const double k = 1.0 - 1.5 * s2;
    const double nodeTerm =
        3.5 * l * sl - 2.5 * h * cl - 0.5 * s2l - 7.0 / 6.0 * l * s3l + 7.0 / 6.0 * h * c3l;
    d[0] = 2 * b * k * (l * cl + h * sl) +
           b * s2 * (0.5 * h * sl - 0.5 * l * cl + c2l + 3.5 * l * c3l + 3.5 * h * s3l);
    d[1] = b * k * (sl + 1.5 * l * s2l - 1.5 * h * c2l) -
           0.25 * b * s2 * (sl - 7.0 / 3.0 * s3l + 5 * l * s2l - 8.5 * l * s4l + 8.5 * h * c4l + h * c2l) -
           0.5 * b * c2 * l * s2l;
    d[2] = b * k * (cl + 1.5 * l * c2l + 1.5 * h * s2l) -
           0.25 * b * s2 * (-cl - 7.0 / 3.0 * c3l - 5 * h * s2l - 8.5 * l * c4l - 8.5 * h * s4l + l * c2l) +
           0.5 * b * c2 * h * s2l;
    d[3] = -b * std::cos(inc) * nodeTerm;
    d[4] = 0.5 * b * std::sin(inc) * std::cos(inc) *
           (-l * cl + h * sl + c2l + 7.0 / 3.0 * l * c3l + 7.0 / 3.0 * h * s3l);
    d[5] = 2 * b * k * (1.75 * l * sl - 1.75 * h * cl) +
           3 * b * s2 *
               (-7.0 / 24.0 * h * cl - 7.0 / 24.0 * l * sl - 49.0 / 72.0 * h * c3l + 49.0 / 72.0 * l * s3l +
                0.25 * s2l) +
           b * c2 * nodeTerm;
}

int glonassPosition(double dt, int iterations, const GLONASSAlmanac& a, double out[3]) {
    const double ecc = a.eccentricity;
    const double period = kGloMeanPeriod + a.draconicPeriodCorrection;
    if (!(ecc >= 0.0 && ecc < 1.0) || !(period > 0.0))
        return -1;
    // Whole revolutions since the reference node passage. With a period of 40500 s, dt = 100000
    // gives 2, and floor makes dt = -1 give -1 rather than 0.
    const double w = std::floor(dt / period);
    const double inc = kGloMeanInclination + a.inclinationCorrection;
    // The period drifts from one revolution to the next, so at w = 2 the rate counts five times.
    const double draconic = period + (2 * w + 1) * a.draconicPeriodRate;
    if (!(draconic > 0.0))
        return -1;
    const double n = 2 * M_PI / draconic;
    double osculating = draconic, semiMajor = 0.0;
    const double oneMinusE2 = 1.0 - ecc * ecc;
    // The osculating period gives the axis by Kepler's third law, and the axis gives the J2
    // correction to the period, so the two are iterated until the axis moves by less than a
    // millimetre. A period of 40500 s gives about 25490 km. Starting the axis at 0 forces at least
    // a second pass.
    for (int i = 0; i < 100; ++i) {
        const double next = std::cbrt(std::pow(osculating / (2 * M_PI), 2) * kGloMu);
        const double p = next * oneMinusE2;
        const double ecw = 1.0 + ecc * std::cos(a.argumentOfPerigee);
        osculating =
            draconic /
            (1.0 - 1.5 * kGloJ2 * std::pow(kGloEarthRadius / p, 2) *
                       ((2.0 - 2.5 * std::pow(std::sin(inc), 2)) * std::pow(oneMinusE2, 1.5) / (ecw * ecw) +
                        ecw * ecw * ecw / oneMinusE2));
        const bool done = std::fabs(next - semiMajor) < 1e-3;
        semiMajor = next;
        if (done)
            break;
    }
    const double p = semiMajor * oneMinusE2;
    const double j2n = kGloJ2 * n * std::pow(kGloEarthRadius / p, 2);
    const double node = a.longitudeOfAscendingNode - (kEarthRate + 1.5 * j2n * std::cos(inc)) * dt;
    // The factor 1 - 5 cos^2(inc) is about -0.03 at 63 degrees, so the perigee hardly drifts.
    const double perigee = a.argumentOfPerigee - 0.75 * j2n * (1.0 - 5.0 * std::pow(std::cos(inc), 2)) * dt;
    // At the ascending node the true anomaly is minus the argument of perigee. This is the
    // matching eccentric anomaly, from which l1 takes the mean longitude at the node.
    const double e0 = -2.0 * std::atan(std::sqrt((1.0 - ecc) / (1.0 + ecc)) * std::tan(perigee / 2.0));
    const double l1 = perigee + e0 - ecc * std::sin(e0);
    const double l2 = l1 + n * (dt - draconic * w - a.draconicPeriodRate * w * w);
    // Eccentricity and perigee are carried as the pair h, l, which stays well defined as the
    // eccentricity nears zero, where the perigee angle does not.
    const double h = ecc * std::sin(perigee), l = ecc * std::cos(perigee);
    const double b = 1.5 * kGloJ2 * std::pow(kGloEarthRadius / semiMajor, 2);
    double c1[6], c2[6];
    // The periodic terms are evaluated at both longitudes and only their difference is applied, so
    // the corrections vanish when l2 equals l1.
    glonassPeriodic(b, inc, l, h, l1, c1);
    glonassPeriodic(b, inc, l, h, l2, c2);
    // The axis term is relative and multiplies; the other five are absolute and add.
    const double a2 = semiMajor * (1.0 + c2[0] - c1[0]);
    const double h2 = h + c2[1] - c1[1], l2c = l + c2[2] - c1[2];
    const double node2 = node + c2[3] - c1[3];
    const double inc2 = inc + c2[4] - c1[4];
    const double lon = l2 + c2[5] - c1[5];
    const double ecc2 = std::hypot(h2, l2c);
    // Checked again because the corrections have changed the eccentricity; 1 or more would break
    // the square root below.
    if (!(ecc2 < 1.0))
        return -1;
    // A circular orbit has no perigee, so 0 is used and the anomaly counts from the node.
    const double perigee2 = ecc2 > 0.0 ? std::atan2(h2, l2c) : 0.0;
    double anomaly = lon - perigee2;
    for (int i = 0; i < iterations; ++i) {
        const double next = lon - perigee2 + ecc2 * std::sin(anomaly);
        const bool done = std::fabs(next - anomaly) < 1e-12;
        anomaly = next;
        if (done)
            break;
    }
    // The arctangent drops whole turns, which does no harm because nu is used only inside sines
    // and cosines.
    const double nu = 2.0 * std::atan(std::sqrt((1.0 + ecc2) / (1.0 - ecc2)) * std::tan(anomaly / 2.0));
    const double u = nu + perigee2;
    const double r = a2 * (1.0 - ecc2 * ecc2) / (1.0 + ecc2 * std::cos(nu));
    out[0] = r * (std::cos(node2) * std::cos(u) - std::sin(node2) * std::sin(u) * std::cos(inc2));
    out[1] = r * (std::sin(node2) * std::cos(u) + std::cos(node2) * std::sin(u) * std::cos(inc2));
    out[2] = r * std::sin(u) * std::sin(inc2);
    return orbitFinite3(out) ? 0 : -1;
}

} // namespace

bool GNSSSatelliteID::serialize(std::vector<uint8_t>& out) const {
    putBytes(out, &constellation, 1);
    putBytes(out, &number, 4);
    return true;
}

bool GNSSSatelliteID::deserialize(const uint8_t* data, size_t size, size_t& offset) {
    // Reading into locals leaves the id unchanged on failure, though offset may already have moved
    // past the constellation byte.
    uint8_t code = 0;
    int32_t value = 0;
    if (!getBytes(data, size, offset, &code, 1) || code > 4 || !getBytes(data, size, offset, &value, 4))
        return false;
    constellation = code;
    number = value;
    return true;
}

// A complete record is 97 bytes: 4 + 1 + 4, ten doubles, then 4 + 4. The constellation is not
// stored, and deserialize sets it to GPS. The two health fields are checked late, so on false 89
// or 93 bytes have already been appended and the caller must drop them.
bool GPSAlmanac::serialize(std::vector<uint8_t>& out) const {
    putBytes(out, &id.number, 4);
    const uint8_t flag = valid ? 1 : 0;
    putBytes(out, &flag, 1);
    putBytes(out, &week, 4);
    for (double v : {toa, meanAnomaly, eccentricity, sqrtA, longitudeOfAscendingNode, inclinationOffset,
                     argumentOfPerigee, rateOfRightAscension, clockBias, clockDrift})
        putBytes(out, &v, 8);
    if (health < 0 || health > 7)
        return false;
    putBytes(out, &health, 4);
    if (!signalHealthCodeValid(signalHealthCode))
        return false;
    putBytes(out, &signalHealthCode, 4);
    return true;
}

// Fields are stored as they are read, so on false the almanac may be partly overwritten and offset
// may have advanced.
bool GPSAlmanac::deserialize(const uint8_t* data, size_t size, size_t& offset) {
    int32_t number = 0;
    uint8_t flag = 0;
    if (!getBytes(data, size, offset, &number, 4) || !getBytes(data, size, offset, &flag, 1) ||
        !getBytes(data, size, offset, &week, 4))
        return false;
    id.constellation = GNSSSatelliteID::kGPS;
    id.number = number;
    valid = flag == 1;
    // This order must match the list in serialize: the doubles carry no tags, so a swap would go
    // unnoticed.
    for (double* v : {&toa, &meanAnomaly, &eccentricity, &sqrtA, &longitudeOfAscendingNode,
                      &inclinationOffset, &argumentOfPerigee, &rateOfRightAscension, &clockBias, &clockDrift})
        if (!getBytes(data, size, offset, v, 8))
            return false;
    int32_t value = 0;
    if (!getBytes(data, size, offset, &value, 4) || value < 0 || value > 7)
        return false;
    health = value;
    if (!getBytes(data, size, offset, &value, 4) || !signalHealthCodeValid(value))
        return false;
    signalHealthCode = value;
    return true;
}

int GPSTimeToJulianTime(const GPSTime& gps, int leapSeconds, JulianTime* julian) {
    if (!julian || !finite(gps.seconds))
        return -1;
    const double seconds = gps.seconds - double(leapSeconds);
    // floor borrows a day when the leap seconds cross midnight: week 0, second 10 with 18 leap
    // seconds gives -8 s, hence day 2444243.5 and fraction 86392 / 86400.
    const double days = std::floor(seconds / 86400.0);
    julian->day = kGpsEpochJulianDay + double(gps.week) * 7.0 + days;
    julian->fraction = (seconds - days * 86400.0) / 86400.0;
    return 0;
}

int JulianTimeToGLONASSTime(const JulianTime& julian, double fractionDigits, GLONASSTime* glonass) {
    if (!glonass || !finite(julian.day) || !finite(julian.fraction) || !finite(fractionDigits))
        return -1;
    // Moscow time is three hours ahead of UTC.
    double fraction = julian.fraction + 3.0 / 24.0;
    if (fractionDigits > 0.0) {
        // Rounding comes before the split into days, so a fraction that rounds up to 1 carries
        // into the next day instead of yielding 86400 seconds.
        const double scale = std::pow(10.0, std::fmin(fractionDigits, 12.0));
        fraction = std::round(fraction * scale) / scale;
    }
    const double whole = std::floor(fraction);
    fraction -= whole;
    // Days count from 1. At 21:00 UTC on 1996-01-01 the fraction is 0.875 + 0.125 = 1, which gives
    // day 2, second 0.
    const double day = julian.day - kGlonassEpochJulianDay + whole + 1.0;
    // The limit sits inside the int32_t range, so the conversion below is defined.
    if (std::fabs(day) > 2e9)
        return -1;
    glonass->day = int32_t(day);
    glonass->seconds = fraction * 86400.0;
    return 0;
}

int GPSFindSat(uint16_t week, double seconds, const GPSAlmanac& almanac, double position[3],
               double velocity[3], double* clock) {
    if (!position || !almanac.valid || !finite(seconds))
        return -1;
    int32_t weeks = int32_t(week) - almanac.week;
    // An almanac carrying a 10-bit week is placed in the 1024-week era nearest the time asked.
    if (almanac.week >= 0 && almanac.week < 1024) {
        // The second remainder makes a negative difference positive. Week 2047 with almanac week 1
        // gives 1022, which becomes -2: the almanac lies two weeks ahead. Almanac weeks from 1024
        // up are taken as full week numbers.
        weeks = ((int32_t(week) - almanac.week) % 1024 + 1024) % 1024;
        if (weeks >= 512)
            weeks -= 1024;
    }
    const double tk = double(weeks) * 604800.0 + seconds - almanac.toa;
    if (gpsPosition(tk, almanac, position) != 0)
        return -1;
    if (velocity) {
        double before[3], after[3];
        if (gpsPosition(tk - 0.5, almanac, before) != 0 || gpsPosition(tk + 0.5, almanac, after) != 0)
            return -1;
        // The two positions are one second apart, so their difference is already in metres per
        // second, relative to the rotating earth.
        for (int i = 0; i < 3; ++i)
            velocity[i] = after[i] - before[i];
    }
    if (clock)
        *clock = almanac.clockBias + almanac.clockDrift * tk;
    return 0;
}

int GLONASSFindSat(int32_t day, double seconds, double iterations, const GLONASSAlmanac& almanac,
                   double position[3], double velocity[3], double* clock) {
    if (!position || !almanac.valid || !finite(seconds) || !finite(iterations))
        return -1;
    // Clamped before the cast, since converting an out-of-range double to int is undefined.
    const int steps = iterations < 1.0 ? 1 : iterations > 100.0 ? 100 : int(iterations);
    // The days become doubles before subtracting, so distant day numbers cannot overflow. One day
    // on, at second 1000 with the node at 80000, dt is 7400.
    const double dt = (double(day) - double(almanac.day)) * 86400.0 + (seconds - almanac.timeOfAscendingNode);
    if (glonassPosition(dt, steps, almanac, position) != 0)
        return -1;
    if (velocity) {
        double before[3], after[3];
        if (glonassPosition(dt - 0.5, steps, almanac, before) != 0 ||
            glonassPosition(dt + 0.5, steps, almanac, after) != 0)
            return -1;
        for (int i = 0; i < 3; ++i)
            velocity[i] = after[i] - before[i];
    }
    if (clock)
        *clock = almanac.clockBias;
    return 0;
}

int PZ9002ToECEF(const double pz90[3], double ecef[3]) {
    if (!pz90 || !ecef || !orbitFinite3(pz90))
        return -1;
    // PZ-90.02 and WGS-84 (ITRF2000) differ by a shift alone.
    ecef[0] = pz90[0] - 0.36;
    ecef[1] = pz90[1] + 0.08;
    ecef[2] = pz90[2] + 0.18;
    return 0;
}

int SatElAz(const double receiver[3], const double satellite[3], int coordinateType, double elAz[2]) {
    if (!receiver || !satellite || !elAz || coordinateType != kCoordinatesECEF || !orbitFinite3(satellite))
        return -1;
    double enu[3];
    // The receiver is validated inside ECEFToENU; the second test catches differences that
    // overflowed.
    if (ECEFToENU(satellite, receiver, enu) != 0 || !orbitFinite3(enu))
        return -1;
    elAz[0] = std::atan2(enu[2], std::hypot(enu[0], enu[1]));
    // East comes first, so the angle runs clockwise from north: due east is pi/2, and due west
    // comes out as -pi/2 and is moved to 3 pi/2.
    double azimuth = std::atan2(enu[0], enu[1]);
    if (azimuth < 0.0)
        azimuth += 2.0 * M_PI;
    elAz[1] = azimuth;
    return 0;
}

} // namespace yqnavigation
