/*
 * Measures and moves positions on the earth's ellipsoid, with angles in degrees and lengths in
 * metres. Pairs whose whole degrees differ by at most 2 are treated as a flat plane scaled by the
 * local radii of curvature; wider pairs go through an iterative ellipsoid solution that can fall
 * back to a sphere. The radii and cosine of one latitude are cached in the object, and the methods
 * that use them run the refresh test first, so a result can depend slightly on earlier calls. The
 * cache has no lock: threads must not share an object without one.
 */
#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

// Below this, sinSigma and cosSqAlpha count as zero in calculateVincentyDistance, which divides by
// both.
constexpr double kEpsilon = 2.220446049250313e-15;
// In degrees, roughly 550 m north to south. A move within it reuses the cached radii and cosine.
constexpr double kCacheLatitudeTolerance = 0.005;
// Applied to whole degrees in useLocalApproximation but to the exact latitude difference in
// calcDeltaNEU.
constexpr double kLocalApproximationDegrees = 2;

PVLogRef geodesyLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Utility", "Utility");
    return log;
}

// The limits themselves are accepted silently; a value beyond them logs a warning on every call.
double clampReferenceAltitude(double altitude) {
    if (altitude < QJDistanceCalc::kMinimumReferenceAltitude) {
        PVLOG_DEFAULT(geodesyLog(), "#Warning refAlt < %.1lf,refAlt,%.1lf,using the min",
                      QJDistanceCalc::kMinimumReferenceAltitude, altitude);
        return QJDistanceCalc::kMinimumReferenceAltitude;
    }
    if (altitude > QJDistanceCalc::kMaximumReferenceAltitude) {
        PVLOG_DEFAULT(geodesyLog(), "#Warning refAlt > %.1lf,refAlt,%.1lf,using the max",
                      QJDistanceCalc::kMaximumReferenceAltitude, altitude);
        return QJDistanceCalc::kMaximumReferenceAltitude;
    }
    return altitude;
}

// Folds a latitude over the pole it passed, then brings the longitude back into (−180, 180].
void foldAndWrap(double& latitude, double& longitude) {
    // Latitude 91, longitude 10 becomes latitude 89, longitude 190: past the pole the point lies
    // on the opposite meridian. The wrap below then turns 190 into -170, so the fold has to come
    // first.
    if (latitude > 90) {
        latitude = 180 - latitude;
        longitude += 180;
    } else if (latitude < -90) {
        latitude = -180 - latitude;
        longitude += 180;
    }
    // -180 itself becomes 180, which gives the date line a single spelling. Only one turn is added
    // or removed.
    if (longitude <= -180)
        longitude += 360;
    else if (longitude > 180)
        longitude -= 360;
}

// Takes the short way round: 350 becomes -10. Exactly 180 or -180 stays as it is.
double wrapDifference(double difference) {
    if (difference > 180)
        return difference - 360;
    if (difference < -180)
        return difference + 360;
    return difference;
}

// Moves [-180, 0) to [180, 360), so that two longitudes in range differ by less than 360 and one
// step of wrapDifference is enough.
double toPositiveLongitude(double longitude) {
    return longitude < 0 ? longitude + 360 : longitude;
}

} // namespace

// The equator's values, but a reference latitude of 0 also marks the cache as unfilled, so the
// first use computes it anyway.
QJDistanceCalc::QJDistanceCalc()
    : fMeridianRadius(kMeridianRadiusAtEquator), fPrimeVerticalRadius(kSemiMajorAxis),
      fReferenceLatitudeRadians(0), fReferenceLatitudeDegrees(0), fCosReferenceLatitude(1.0) {}

// The zero radii are never used in a result, because the zero reference latitude makes
// needsRefresh answer true.
void QJDistanceCalc::reset() {
    fMeridianRadius = 0;
    fPrimeVerticalRadius = 0;
    fReferenceLatitudeRadians = 0;
    fReferenceLatitudeDegrees = 0;
    fCosReferenceLatitude = 0;
}

// With 45 cached, 45.004 keeps the cache and 45.006 replaces it. A cache made at exactly 0 is
// recomputed on every use.
bool QJDistanceCalc::needsRefresh(double latitude) const {
    // Written so that a cache holding NaN (from a NaN latitude) is refreshed by the next real latitude
    // instead of poisoning the object for good.
    return fReferenceLatitudeDegrees == 0 ||
           !(std::fabs(fReferenceLatitudeDegrees - latitude) <= kCacheLatitudeTolerance);
}

// Sets all five fields from one latitude; they must change together, since callers combine the
// radii with the cosine.
void QJDistanceCalc::refresh(double latitude) {
    const double radians = latitude * kDegreesToRadians;
    const double s = std::sin(radians);
    // At the equator w is 1 and both radii equal their constants. Towards the poles w shrinks and
    // both radii grow.
    const double w = 1 - kEccentricitySquared * s * s;
    fMeridianRadius = kMeridianRadiusAtEquator / (w * std::sqrt(w));
    fPrimeVerticalRadius = kSemiMajorAxis / std::sqrt(w);
    fReferenceLatitudeRadians = radians;
    fReferenceLatitudeDegrees = latitude;
    fCosReferenceLatitude = std::cos(radians);
}

// The latitudes may differ: calcDeltaNEU tests its start point but fills the cache for the
// midpoint. The other callers pass the same value twice.
void QJDistanceCalc::refreshIfNeeded(double compareLatitude, double refreshLatitude) {
    if (needsRefresh(compareLatitude))
        refresh(refreshLatitude);
}

// Second minus first, positive eastwards. From 179 to -179 it is 181 - 179 = 2, not -358.
double QJDistanceCalc::deltaLongitude(double longitude1, double longitude2) {
    return wrapDifference(toPositiveLongitude(longitude2) - toPositiveLongitude(longitude1));
}

// Each latitude is truncated before subtracting, while the longitudes are subtracted first.
// Latitudes 10.0 and 12.9 therefore count as 2 apart and pass, and 10.9 and 13.0 count as 3 and do
// not. A NaN fails the comparisons and selects the long-distance path.
bool QJDistanceCalc::useLocalApproximation(double latitude1, double longitude1, double latitude2,
                                           double longitude2) {
    // Truncated in doubles: an integer conversion of an out-of-range value would be undefined.
    const double dLatitude = std::trunc(latitude2) - std::trunc(latitude1);
    const double dLongitude = std::trunc(deltaLongitude(longitude1, longitude2));
    return std::fabs(dLatitude) <= kLocalApproximationDegrees &&
           std::fabs(dLongitude) <= kLocalApproximationDegrees;
}

double QJDistanceCalc::calculateDistance(const QJDaemonLocation& location1,
                                         const QJDaemonLocation& location2) {
    // A vertical accuracy of zero or less marks the altitude as unusable. With two usable
    // altitudes their mean is the reference, with one that one, with none 0.
    const bool has1 = location1.verticalAccuracy > 0;
    const bool has2 = location2.verticalAccuracy > 0;
    double referenceAltitude = 0;
    if (has1 && has2)
        referenceAltitude = clampReferenceAltitude((location1.altitude + location2.altitude) / 2);
    else if (has1)
        referenceAltitude = clampReferenceAltitude(location1.altitude);
    else if (has2)
        referenceAltitude = clampReferenceAltitude(location2.altitude);
    return calculateDistanceBetweenCoordinates(location1.coordinate.latitude, location1.coordinate.longitude,
                                               location2.coordinate.latitude, location2.coordinate.longitude,
                                               referenceAltitude);
}

// The altitude scales only the plane result; the Vincenty path measures on the ellipsoid itself.
double QJDistanceCalc::calculateDistanceBetweenCoordinates(double latitude1, double longitude1,
                                                           double latitude2, double longitude2,
                                                           double referenceAltitude) {
    if (useLocalApproximation(latitude1, longitude1, latitude2, longitude2)) {
        double north = 0, east = 0, up = 0;
        // Refuses when the exact latitudes are more than 2 degrees apart, as with 10.0 and 12.9,
        // which passed the truncated test. Such pairs go on to Vincenty.
        if (calcDeltaNEU(north, east, up, latitude1, longitude1, referenceAltitude, latitude2, longitude2,
                         referenceAltitude))
            return std::sqrt(north * north + east * east);
    }
    return calculateVincentyDistance(latitude1, longitude1, latitude2, longitude2);
}

double QJDistanceCalc::distanceFromLocation(const QJDaemonLocation& location, double latitude,
                                            double longitude) {
    // The altitude is used as it stands here, without the limits that calculateDistance applies.
    const double referenceAltitude = location.verticalAccuracy > 0 ? location.altitude : 0;
    return calculateDistanceBetweenCoordinates(location.coordinate.latitude, location.coordinate.longitude,
                                               latitude, longitude, referenceAltitude);
}

// Reads and writes no field, so equal arguments give equal answers whatever was computed before.
// The plane is taken at altitude 0.
double QJDistanceCalc::distanceBetween(double latitude1, double longitude1, double latitude2,
                                       double longitude2) {
    if (useLocalApproximation(latitude1, longitude1, latitude2, longitude2)) {
        double north = 0, east = 0, up = 0;
        calcDeltaNEUUncached(north, east, up, latitude1, longitude1, 0, latitude2, longitude2, 0);
        return std::sqrt(north * north + east * east);
    }
    return calculateVincentyDistance(latitude1, longitude1, latitude2, longitude2);
}

double QJDistanceCalc::distanceBetween(const QJClientLocationCoordinate& from,
                                       const QJClientLocationCoordinate& to) {
    return distanceBetween(from.latitude, from.longitude, to.latitude, to.longitude);
}

double QJDistanceCalc::calculateVincentyDistance(double latitude1, double longitude1, double latitude2,
                                                 double longitude2) {
    // 0 is also the distance between equal points, so a caller that must tell a bad latitude apart
    // has to check it beforehand.
    if (latitude1 > 90 || latitude1 < -90 || latitude2 > 90 || latitude2 < -90)
        return 0;
    // First minus second here; the sign changes no distance.
    double dLongitude = wrapDifference(toPositiveLongitude(longitude1) - toPositiveLongitude(longitude2));

    if (std::fabs(latitude1 + latitude2) < 1e-4) {
        // Mirrored about the equator: the antipodal and opposite-pole cases, where the iteration does not
        // converge, are nudged or answered directly.
        if (std::fabs(latitude1) < 1e-4 && 180 - std::fabs(dLongitude) < 1e-4)
            return kHalfEquatorialCircumference;
        // Refers to this method's own copy of the argument, so the nudges below reach the formulas
        // and the spherical fallback but not the caller.
        double& larger = latitude1 > latitude2 ? latitude1 : latitude2;
        // At opposite poles longitude has no meaning, so the difference is dropped. Latitudes 90
        // and -90 become 89.9999 and -90, which moves the point about 11 m.
        if (std::fabs(std::fabs(latitude1) - 90) < 1e-4) {
            dLongitude = 0;
            larger -= 1e-4;
        }
        // Antipodal points away from the poles and the equator. The pole case has just set
        // dLongitude to 0, so no pair is nudged twice.
        if (180 - std::fabs(dLongitude) < 1e-4)
            larger -= 1e-4;
    }

    const double L = dLongitude * kDegreesToRadians;
    // Reduced latitudes: they carry both points onto a sphere, where the angles are solved before
    // being stretched back to the ellipsoid.
    const double U1 = std::atan(kOneMinusFlattening * std::tan(latitude1 * kDegreesToRadians));
    const double U2 = std::atan(kOneMinusFlattening * std::tan(latitude2 * kDegreesToRadians));
    const double sinU1 = std::sin(U1), cosU1 = std::cos(U1);
    const double sinU2 = std::sin(U2), cosU2 = std::cos(U2);

    // The longitude difference on that sphere starts at the real one and is corrected on each
    // pass.
    double lambda = L;
    double sinSigma = 0, cosSigma = 0, sigma = 0, cosSqAlpha = 0, cos2SigmaM = 0;
    for (int pass = 0; pass < 50; ++pass) {
        const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
        const double t1 = cosU2 * sinLambda;
        const double t2 = cosU1 * sinU2 - sinU1 * cosU2 * cosLambda;
        sinSigma = std::sqrt(t1 * t1 + t2 * t2);
        // The points coincide on the sphere, and sinAlpha below would divide by zero.
        if (sinSigma < kEpsilon)
            return calculateSphericalDistance(latitude1, longitude1, latitude2, longitude2);
        cosSigma = sinU1 * sinU2 + cosU1 * cosU2 * cosLambda;
        sigma = std::atan2(sinSigma, cosSigma);
        const double sinAlpha = cosU1 * cosU2 * sinLambda / sinSigma;
        // Rounding can push these slightly past 1, where they are no longer a sine or cosine.
        if (std::fabs(cosSigma) > 1 || std::fabs(sinSigma) > 1 || sinAlpha > 1)
            return calculateSphericalDistance(latitude1, longitude1, latitude2, longitude2);
        cosSqAlpha = 1 - sinAlpha * sinAlpha;
        double C = 0;
        if (cosSqAlpha < kEpsilon) {
            // Along the equator: cos 2σm would be 0/0.
            cos2SigmaM = 0;
        } else {
            cos2SigmaM = cosSigma - 2 * sinU1 * sinU2 / cosSqAlpha;
            C = kFlattening / 16 * cosSqAlpha * (4 + kFlattening * (4 - 3 * cosSqAlpha));
        }
        const double previous = lambda;
        // The correction depends on sigma, which depends on lambda, hence the loop. On the equator
        // C is 0 and the step reduces to L + kFlattening * sinAlpha * sigma.
        lambda =
            L + (1 - C) * kFlattening * sinAlpha *
                    (sigma + C * sinSigma * (cos2SigmaM + C * cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM)));
        // In radians, about 6 mm on the ground. If 50 passes do not reach it, the last values are
        // used.
        if (std::fabs(lambda - previous) <= 1e-9)
            break;
    }

    // On the equator uSq is 0, so A is 1 and B is 0 and the result is kSemiMinorAxis * sigma.
    // Elsewhere the two series account for the path's changing curvature.
    const double uSq = cosSqAlpha * kAxesSquaredDifference / kSemiMinorAxisSquared;
    const double A = 1 + uSq / 16384 * (4096 + uSq * (-768 + uSq * (320 - 175 * uSq)));
    const double B = uSq / 1024 * (256 + uSq * (-128 + uSq * (74 - 47 * uSq)));
    const double deltaSigma = B * sinSigma *
                              (cos2SigmaM + B / 4 *
                                                (cosSigma * (-1 + 2 * cos2SigmaM * cos2SigmaM) -
                                                 B / 6 * cos2SigmaM * (-3 + 4 * sinSigma * sinSigma) *
                                                     (-3 + 4 * cos2SigmaM * cos2SigmaM)));
    return kSemiMinorAxis * A * (sigma - deltaSigma);
}

// Haversine distance, the fallback when the iteration cannot continue. Coincident points give 0.
double QJDistanceCalc::calculateSphericalDistance(double latitude1, double longitude1, double latitude2,
                                                  double longitude2) {
    const double phi1 = latitude1 * kDegreesToRadians;
    const double phi2 = latitude2 * kDegreesToRadians;
    const double dPhi = phi2 - phi1;
    const double dLambda = deltaLongitude(longitude1, longitude2) * kDegreesToRadians;
    const double sinHalfPhi = std::sin(dPhi / 2);
    const double sinHalfLambda = std::sin(dLambda / 2);
    const double h =
        sinHalfPhi * sinHalfPhi + std::cos(phi1) * std::cos(phi2) * sinHalfLambda * sinHalfLambda;
    // Rounding may take h just below 0 or above 1; clamping keeps both square roots real.
    const double c = 2 * std::atan2(std::sqrt(std::fmax(h, 0.0)), std::sqrt(std::fmax(1 - h, 0.0)));
    // The radius shrinks with the first point's latitude: 6378160 at the equator, about 6363311 at
    // 45 degrees, 6357160 at a pole. Swapping the points can therefore change the result slightly.
    return (6378160 - 21000 * std::fabs(std::sin(phi1))) * c;
}

// Differences from the first point to the second on a plane touching near them. On false the
// outputs are untouched and the cache is not refreshed.
bool QJDistanceCalc::calcDeltaNEU(double& north, double& east, double& up, double latitude1,
                                  double longitude1, double altitude1, double latitude2, double longitude2,
                                  double altitude2) {
    if (std::fabs(latitude1 - latitude2) > kLocalApproximationDegrees)
        return false;
    // Compared with the first latitude, refreshed at the midpoint.
    refreshIfNeeded(latitude1, (latitude1 + latitude2) / 2);
    // An angle in radians times a radius gives metres. Both horizontal parts are scaled at
    // altitude1; altitude2 enters only up.
    north = (latitude2 - latitude1) * kDegreesToRadians * (fMeridianRadius + altitude1);
    east = deltaLongitude(longitude1, longitude2) * kDegreesToRadians * (fPrimeVerticalRadius + altitude1) *
           fCosReferenceLatitude;
    up = altitude2 - altitude1;
    return true;
}

// The same plane without the cache and without the latitude limit: the radii are taken at the
// exact midpoint and at the mean altitude.
void QJDistanceCalc::calcDeltaNEUUncached(double& north, double& east, double& up, double latitude1,
                                          double longitude1, double altitude1, double latitude2,
                                          double longitude2, double altitude2) {
    const double midpoint = (latitude1 + latitude2) / 2 * kDegreesToRadians;
    const double h = (altitude1 + altitude2) / 2;
    const double s = std::sin(midpoint);
    const double w = 1 - kEccentricitySquared * s * s;
    const double M = kMeridianRadiusAtEquator / (w * std::sqrt(w));
    const double N = kSemiMajorAxis / std::sqrt(w);
    north = (latitude2 - latitude1) * kDegreesToRadians * (h + M);
    east = std::cos(midpoint) * (h + N) * deltaLongitude(longitude1, longitude2) * kDegreesToRadians;
    up = altitude2 - altitude1;
}

// Turns the north/east difference into the frame of a course counted clockwise from north. With
// course 90, a point 100 m east gives along 100 and cross 0; one 100 m north gives along 0 and
// cross -100, so positive cross is to the right.
void QJDistanceCalc::calcDeltaInCourseFrame(double& crossTrack, double& alongTrack, double latitude1,
                                            double longitude1, double altitude, double course,
                                            double latitude2, double longitude2) {
    double north = 0, east = 0, up = 0;
    // Latitudes more than 2 degrees apart leave north and east at 0, and both outputs are then 0.
    calcDeltaNEU(north, east, up, latitude1, longitude1, altitude, latitude2, longitude2, altitude);
    const double angle = std::atan2(east, north) - course * kDegreesToRadians;
    const double d = std::sqrt(north * north + east * east);
    alongTrack = d * std::cos(angle);
    crossTrack = d * std::sin(angle);
}

// The reverse of calcDeltaNEU, with the radii taken at the start latitude. The outputs are written
// only on success.
bool QJDistanceCalc::offsetToCoordinate(double& outLatitude, double& outLongitude, double& outAltitude,
                                        double latitude, double longitude, double altitude, double north,
                                        double east, double up) {
    // A NaN or infinite input would otherwise come back as a "successful" NaN position.
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(altitude) ||
        !std::isfinite(north) || !std::isfinite(east) || !std::isfinite(up))
        return false;
    // Beyond 70 km the plane is not used. The test is on the horizontal length; up has no limit.
    if (std::sqrt(north * north + east * east) > 70000)
        return false;
    refreshIfNeeded(latitude, latitude);
    double newLatitude = latitude + north / (fMeridianRadius + altitude) * kRadiansToDegrees;
    double newLongitude = longitude;
    // Within about 0.006 degrees of a pole the division by the cosine would blow up, so the east
    // part is dropped and the longitude kept.
    if (std::fabs(fCosReferenceLatitude) >= 1e-4)
        newLongitude +=
            east / (fCosReferenceLatitude * (fPrimeVerticalRadius + altitude)) * kRadiansToDegrees;
    // A step over a pole or across the date line is brought back into range before it is stored.
    foldAndWrap(newLatitude, newLongitude);
    outLatitude = newLatitude;
    outLongitude = newLongitude;
    outAltitude = altitude + up;
    return true;
}

bool QJDistanceCalc::projectPoint(double& outLatitude, double& outLongitude, double latitude,
                                  double longitude, double altitude, double bearing, double distance) {
    // Written as negated comparisons so that NaN is refused along with negative bearings and
    // distances over 50 km.
    if (!(bearing >= 0) || !std::isfinite(bearing) || !(distance <= 50000))
        return false;
    return projectPoint(outLatitude, outLongitude, latitude, longitude, altitude, bearingOf(bearing),
                        distance);
}

// Does the trigonometry once, so that a bearing can be reused for many points or distances.
QJDistanceCalc::Bearing QJDistanceCalc::bearingOf(double degrees) {
    const double radians = degrees * kDegreesToRadians;
    return {degrees, std::sin(radians), std::cos(radians)};
}

bool QJDistanceCalc::projectPoint(double& outLatitude, double& outLongitude, double latitude,
                                  double longitude, double altitude, const Bearing& bearing,
                                  double distance) {
    if (!(bearing.degrees >= 0) || !std::isfinite(bearing.degrees) || !(distance <= 50000))
        return false;
    double newAltitude = 0;
    // Bearings here run clockwise from east: 0 goes east and 90 goes south. offsetLocation and
    // calcDeltaInCourseFrame count from north instead.
    return offsetToCoordinate(outLatitude, outLongitude, newAltitude, latitude, longitude, altitude,
                              -distance * bearing.sine, distance * bearing.cosine, 0);
}

// Gives the same positions as calling projectPoint for each bearing, but shares the refresh and
// the radii. Returns how many leading bearings were projected: if the third is refused the result
// is 2, the first two outputs are filled and the rest untouched. Both output arrays need room for
// count values.
int QJDistanceCalc::projectPoints(double* outLatitudes, double* outLongitudes, double latitude,
                                  double longitude, double altitude, const Bearing* bearings, int count,
                                  double distance) {
    // Every test projectPoint and offsetToCoordinate make of the point and distance alone fails the
    // first bearing already, before the cache is touched.
    if (!(distance <= 50000) || !std::isfinite(latitude) || !std::isfinite(longitude) ||
        !std::isfinite(altitude))
        return 0;
    double meridian = 0, primeVertical = 0;
    bool eastUsable = false, ready = false;
    for (int k = 0; k < count; ++k) {
        const Bearing& bearing = bearings[k];
        if (!(bearing.degrees >= 0) || !std::isfinite(bearing.degrees))
            return k;
        // The same east-based direction as projectPoint.
        const double north = -distance * bearing.sine, east = distance * bearing.cosine;
        if (!std::isfinite(north) || !std::isfinite(east) || std::sqrt(north * north + east * east) > 70000)
            return k;
        // Put off until a bearing has passed its tests, so a call that projects nothing leaves the
        // cache alone.
        if (!ready) {
            ready = true;
            // The same latitude for every bearing: one refresh answers for all of them.
            refreshIfNeeded(latitude, latitude);
            meridian = fMeridianRadius + altitude;
            // Near a pole this is close to 0; eastUsable keeps it from being used as a divisor
            // there.
            primeVertical = fCosReferenceLatitude * (fPrimeVerticalRadius + altitude);
            eastUsable = std::fabs(fCosReferenceLatitude) >= 1e-4;
        }
        double newLatitude = latitude + north / meridian * kRadiansToDegrees;
        double newLongitude = longitude;
        if (eastUsable)
            newLongitude += east / primeVertical * kRadiansToDegrees;
        foldAndWrap(newLatitude, newLongitude);
        outLatitudes[k] = newLatitude;
        outLongitudes[k] = newLongitude;
    }
    return count;
}

// Dead reckoning: moves a position along a course, clockwise from north, at a constant speed. 10 s
// at 20 m/s on course 90 is 200 m due east.
void QJDistanceCalc::offsetLocation(double& outLatitude, double& outLongitude, double latitude,
                                    double longitude, double altitude, double interval, double speed,
                                    double course) {
    refreshIfNeeded(latitude, latitude);
    // Written first, so that every early return hands back the starting position.
    outLatitude = latitude;
    outLongitude = longitude;
    // A pole, a zero or negative interval or speed, a negative course, or NaN in one of these
    // means no movement.
    if (!(latitude > -90 && latitude < 90 && interval > 0 && speed > 0 && course >= 0))
        return;
    const double distance = interval * speed;
    const double radians = course * kDegreesToRadians;
    double newLatitude =
        (latitude * kDegreesToRadians + distance * std::cos(radians) / (fMeridianRadius + altitude)) *
        kRadiansToDegrees;
    double newLongitude =
        (longitude * kDegreesToRadians +
         distance * std::sin(radians) / ((fPrimeVerticalRadius + altitude) * fCosReferenceLatitude)) *
        kRadiansToDegrees;
    foldAndWrap(newLatitude, newLongitude);
    outLatitude = newLatitude;
    outLongitude = newLongitude;
}

// The metres covered by one radian of latitude (dN) and of longitude (dE) at this place. On false
// neither is written.
bool QJDistanceCalc::calc_dNdE(double latitude, double altitude, double& dN, double& dE) {
    altitude = clampReferenceAltitude(altitude);
    // The range is checked only when the cache must be filled. NaN always gets that far and is
    // refused, so it never enters the cache from here.
    if (needsRefresh(latitude)) {
        if (!(latitude >= -90 && latitude <= 90)) {
            PVLOG_FAULT(geodesyLog(), "latitude,%.7lf,is out of bounds", latitude);
            return false;
        }
        refresh(latitude);
    }
    dN = altitude + fMeridianRadius;
    // The cosine shrinks dE towards 0 at the poles; the floor of 10 keeps it usable as a divisor.
    dE = std::fmax((altitude + fPrimeVerticalRadius) * fCosReferenceLatitude, 10.0);
    return true;
}

// Earth-centred axes: x leaves through latitude 0, longitude 0, y through longitude 90 and z
// through the north pole. At 0, 0 and altitude 0 the result is (kSemiMajorAxis, 0, 0). The cache
// is not used.
void QJDistanceCalc::geodeticToEcef(double& x, double& y, double& z, double latitude, double longitude,
                                    double altitude) {
    const double phi = latitude * kDegreesToRadians;
    const double lambda = longitude * kDegreesToRadians;
    const double s = std::sin(phi);
    const double N = kSemiMajorAxis / std::sqrt(1 - kEccentricitySquared * s * s);
    x = (N + altitude) * std::cos(phi) * std::cos(lambda);
    y = (N + altitude) * std::cos(phi) * std::sin(lambda);
    // The ellipsoid is flattened along this axis, so N is reduced here but not in x and y. The
    // altitude is added unreduced, as it is measured along the surface normal.
    z = (N * kOneMinusEccentricitySquared + altitude) * s;
}
