/*
 * Converts between geodetic and earth-fixed coordinates in closed form one way and by iteration
 * the other, and builds on the second to rotate points into a local frame. ECEFToENU calls
 * ECEFToLLA for the origin's latitude and longitude, so it also fails for an origin at the earth's
 * centre. Inputs are read before the outputs that could overwrite them, so each conversion also
 * works in place.
 */
#include "Platform/NavMath/YQGeodesy.h"

#include <cmath>

namespace yqnavigation {
namespace {

constexpr double kA = 6378137.0;
constexpr double kF = 1.0 / 298.257223563;
// Squared first eccentricity, about 0.00669438; kEp2 below is the second one, taken relative to
// the minor axis kB.
constexpr double kE2 = kF * (2.0 - kF);
constexpr double kB = kA * (1.0 - kF);
constexpr double kEp2 = (kA * kA - kB * kB) / (kB * kB);

bool finite3(const double v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

} // namespace

int LLAToECEF(const double lla[3], double ecef[3]) {
    if (!finite3(lla))
        return -1;
    const double sinLat = std::sin(lla[0]), cosLat = std::cos(lla[0]);
    // Radius of curvature in the prime vertical: kA at the equator, growing towards the poles.
    // There n * (1 - kE2) equals kB, about 6356752.3 m.
    const double n = kA / std::sqrt(1.0 - kE2 * sinLat * sinLat);
    ecef[0] = (n + lla[2]) * cosLat * std::cos(lla[1]);
    ecef[1] = (n + lla[2]) * cosLat * std::sin(lla[1]);
    ecef[2] = (n * (1.0 - kE2) + lla[2]) * sinLat;
    return 0;
}

int ECEFToLLA(const double ecef[3], double lla[3]) {
    if (!finite3(ecef))
        return -1;
    const double x = ecef[0], y = ecef[1], z = ecef[2];
    const double p = std::hypot(x, y);
    if (p == 0.0 && z == 0.0)
        return -1;
    // Bowring's start, then a few fixed-point steps: millimetre-exact at the surface.
    const double theta = std::atan2(z * kA, p * kB);
    double lat =
        std::atan2(z + kEp2 * kB * std::pow(std::sin(theta), 3), p - kE2 * kA * std::pow(std::cos(theta), 3));
    double alt = 0.0;
    // Height and latitude depend on each other, so each pass takes the height from the current
    // latitude and then corrects the latitude with it.
    for (int i = 0; i < 3; ++i) {
        const double s = std::sin(lat);
        const double n = kA / std::sqrt(1.0 - kE2 * s * s);
        // Near the poles p / cos(lat) divides two vanishing numbers, so the height is measured
        // along the axis: z = 6356852.3 with p = 0 gives 100 m.
        alt = std::fabs(std::cos(lat)) > 1e-9 ? p / std::cos(lat) - n : std::fabs(z) - kB;
        lat = std::atan2(z, p * (1.0 - kE2 * n / (n + alt)));
    }
    lla[0] = lat;
    lla[1] = std::atan2(y, x);
    lla[2] = alt;
    return 0;
}

int ECEFToENU(const double point[3], const double origin[3], double enu[3], ECEFToENUJacobian* jacobian) {
    if (!finite3(point) || !finite3(origin))
        return -1;
    double lla[3];
    if (ECEFToLLA(origin, lla) != 0)
        return -1;
    const double sLat = std::sin(lla[0]), cLat = std::cos(lla[0]);
    const double sLon = std::sin(lla[1]), cLon = std::cos(lla[1]);
    // For an origin at latitude and longitude 0 the rows are (0, 1, 0), (0, 0, 1) and (1, 0, 0),
    // so a point 100 m further out along x becomes (0, 0, 100).
    const double r[3][3] = {
        {-sLon, cLon, 0.0}, {-sLat * cLon, -sLat * sLon, cLat}, {cLat * cLon, cLat * sLon, sLat}};
    const double d[3] = {point[0] - origin[0], point[1] - origin[1], point[2] - origin[2]};
    for (int i = 0; i < 3; ++i)
        enu[i] = r[i][0] * d[0] + r[i][1] * d[1] + r[i][2] * d[2];
    if (jacobian) {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                jacobian->rotation[i][j] = r[i][j];
        jacobian->filled = true;
    }
    return 0;
}

} // namespace yqnavigation
