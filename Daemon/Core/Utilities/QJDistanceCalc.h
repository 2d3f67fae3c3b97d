#pragma once
// QJDistanceCalc: geodesy on the WGS-84 ellipsoid. Distances between latitude/longitude points, the
// north/east/up metres between nearby points, moving a point by such an offset, metres per radian and
// earth-centred earth-fixed coordinates. Nearby points use a local tangent plane with the ellipsoid's
// radii of curvature, cached per object for one reference latitude; points more than about two degrees
// apart use Vincenty's inverse formula.
//
// A plain value owned by its user on the user's silo. Every non-static operation writes the cache, so
// an object shared between threads must be guarded by its owner. Angles are degrees at every interface,
// distances and altitudes metres.
#include "Daemon/Shared/LocationProvider/QJDaemonLocation.h"

class QJDistanceCalc {
public:
    static constexpr double kSemiMajorAxis = 6378137.0;
    static constexpr double kSemiMinorAxis = 6356752.314245179;
    static constexpr double kEccentricitySquared = 0.00669437999014132;
    static constexpr double kOneMinusEccentricitySquared = 0.9933056200098587;
    static constexpr double kMeridianRadiusAtEquator = 6335439.3272928195;
    static constexpr double kOneMinusFlattening = 0.9966471893352525;
    static constexpr double kFlattening = 0.0033528106647474805;
    static constexpr double kAxesSquaredDifference = 272331606107.5547; // a² − b²
    static constexpr double kSemiMinorAxisSquared = 40408299984661.445;
    static constexpr double kHalfEquatorialCircumference = 20037508.342789244;
    static constexpr double kDegreesToRadians = 0.017453292519943295;
    static constexpr double kRadiansToDegrees = 57.29577951308232;
    // Reference altitudes are kept inside these (with a warning).
    static constexpr double kMinimumReferenceAltitude = -450;
    static constexpr double kMaximumReferenceAltitude = 1000000;

    // Cached for latitude 0.
    QJDistanceCalc();
    // Zeroes the cache; the next use refreshes it (owners that embed a calculator start it so).
    void reset();

    // longitude2 − longitude1, wrapped into [−180, 180].
    static double deltaLongitude(double longitude1, double longitude2);

    double calculateDistance(const QJDaemonLocation& location1, const QJDaemonLocation& location2);
    double calculateDistanceBetweenCoordinates(double latitude1, double longitude1, double latitude2,
                                               double longitude2, double referenceAltitude);
    // The location's altitude is the reference (0 when its vertical accuracy is not above 0).
    double distanceFromLocation(const QJDaemonLocation& location, double latitude, double longitude);
    // At altitude 0, without a cache.
    static double distanceBetween(double latitude1, double longitude1, double latitude2, double longitude2);
    static double distanceBetween(const QJClientLocationCoordinate& from,
                                  const QJClientLocationCoordinate& to);
    static double calculateVincentyDistance(double latitude1, double longitude1, double latitude2,
                                            double longitude2);
    // Haversine on a latitude-dependent radius: the fallback of Vincenty's formula.
    static double calculateSphericalDistance(double latitude1, double longitude1, double latitude2,
                                             double longitude2);

    // Point 1 to point 2 in metres. False (outputs untouched) when the latitudes are more than 2 degrees
    // apart.
    bool calcDeltaNEU(double& north, double& east, double& up, double latitude1, double longitude1,
                      double altitude1, double latitude2, double longitude2, double altitude2);
    static void calcDeltaNEUUncached(double& north, double& east, double& up, double latitude1,
                                     double longitude1, double altitude1, double latitude2, double longitude2,
                                     double altitude2);
    // Point 2 relative to point 1 and its course: cross-track positive to the right of the course.
    void calcDeltaInCourseFrame(double& crossTrack, double& alongTrack, double latitude1, double longitude1,
                                double altitude, double course, double latitude2, double longitude2);
    // Moves a point by north/east/up metres. False (outputs untouched) when the horizontal offset
    // exceeds 70000 m or an input is not a finite number.
    bool offsetToCoordinate(double& outLatitude, double& outLongitude, double& outAltitude, double latitude,
                            double longitude, double altitude, double north, double east, double up);
    // Moves a point sideways from a bearing: a positive distance to the right (bearing + 90), a negative
    // one to the left. False for a negative bearing, a distance above 50000 m or a non-finite input.
    bool projectPoint(double& outLatitude, double& outLongitude, double latitude, double longitude,
                      double altitude, double bearing, double distance);
    // A bearing (degrees) with its sine and cosine, for a caller that projects along the same bearings
    // again and again: the overload below answers as the one above without the two trigonometric calls.
    struct Bearing {
        double degrees = 0;
        double sine = 0;
        double cosine = 1;
    };
    static Bearing bearingOf(double degrees);
    bool projectPoint(double& outLatitude, double& outLongitude, double latitude, double longitude,
                      double altitude, const Bearing& bearing, double distance);
    // The same point projected along count bearings, as count calls of the overload above in turn
    // would: gives how many succeeded before the first that fails (whose outputs stay untouched). The
    // point's tests, the radii and the divisors are worked out once instead of for every bearing.
    int projectPoints(double* outLatitudes, double* outLongitudes, double latitude, double longitude,
                      double altitude, const Bearing* bearings, int count, double distance);
    // Dead reckoning: interval × speed metres along the course; the point is returned unchanged unless
    // the latitude is inside (−90, 90), interval and speed are positive and the course is not negative.
    void offsetLocation(double& outLatitude, double& outLongitude, double latitude, double longitude,
                        double altitude, double interval, double speed, double course);
    // Metres per radian of latitude (dN) and of longitude (dE, at least 10) at a point. False for a
    // latitude outside [−90, 90] when the cache must be refreshed.
    bool calc_dNdE(double latitude, double altitude, double& dN, double& dE);
    static void geodeticToEcef(double& x, double& y, double& z, double latitude, double longitude,
                               double altitude);

private:
    void refreshIfNeeded(double compareLatitude, double refreshLatitude);
    bool needsRefresh(double latitude) const;
    void refresh(double latitude);
    static bool useLocalApproximation(double latitude1, double longitude1, double latitude2,
                                      double longitude2);

    double fMeridianRadius;
    double fPrimeVerticalRadius;
    double fReferenceLatitudeRadians;
    double fReferenceLatitudeDegrees;
    double fCosReferenceLatitude;
};
