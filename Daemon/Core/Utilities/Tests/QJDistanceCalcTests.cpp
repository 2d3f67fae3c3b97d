#include "Daemon/Core/Utilities/QJDistanceCalc.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dms(double degrees, double minutes, double seconds) {
    const double sign = degrees < 0 ? -1 : 1;
    return sign * (std::fabs(degrees) + minutes / 60 + seconds / 3600);
}

QJDaemonLocation locationAt(double latitude, double longitude, double altitude = 0,
                            double verticalAccuracy = -1) {
    QJDaemonLocation l;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = 5;
    l.altitude = altitude;
    l.verticalAccuracy = verticalAccuracy;
    return l;
}

TEST(QJDistanceCalcTest, VincentyFlindersPeakToBuninyong) {
    const double d = QJDistanceCalc::calculateVincentyDistance(
        dms(-37, 57, 3.72030), dms(144, 25, 29.52440), dms(-37, 39, 10.15610), dms(143, 55, 35.38390));
    EXPECT_NEAR(d, 54972.271, 0.001);
}

// Reference distances of an independent geodesic solver (GeographicLib's GeodSolve -i).
TEST(QJDistanceCalcTest, VincentyAgreesWithIndependentGeodesics) {
    struct Case {
        double latitude1, longitude1, latitude2, longitude2, metres;
    } cases[] = {
        {0, 0, 10, 10, 1565109.099217890},
        {40.6413, -73.7781, 51.4700, -0.4543, 5554908.790547500},
        {-33.9425, 151.1750, 33.9416, -118.4085, 12050593.568501266},
        {10, 179.5, -10, -179.5, 2214481.072107122},
        {60, 20, 62, 25, 350343.556092876},
        {-45, -60, -50, 100, 9302210.917605858},
        {1, 2, 3, 4, 313705.445469303},
        {0, 0, 0, 90, 10018754.171394622},
        {-89, 0, 89, 179, 20001992.447510976},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(
            QJDistanceCalc::calculateVincentyDistance(c.latitude1, c.longitude1, c.latitude2, c.longitude2),
            c.metres, 0.01)
            << c.latitude1 << "," << c.longitude1 << " -> " << c.latitude2 << "," << c.longitude2;
}

TEST(QJDistanceCalcTest, SpecialGeodesics) {
    // Either side of the antimeridian: 0.2 degrees apart, not 359.8.
    QJDistanceCalc calc;
    EXPECT_NEAR(calc.calculateDistanceBetweenCoordinates(0, 179.9, 0, -179.9, 0), 22263.9, 1.0);
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(0, 179.9, 0, -179.9), 22263.9, 1.0);
    // Antipodes on the equator.
    EXPECT_DOUBLE_EQ(QJDistanceCalc::calculateVincentyDistance(0, 0, 0, 180), 20037508.342789244);
    // Opposite poles: finite, close to the meridian's half-length.
    const double poles = QJDistanceCalc::calculateVincentyDistance(90, 0, -90, 0);
    EXPECT_TRUE(std::isfinite(poles));
    EXPECT_NEAR(poles, 20003931.4586, 20);
    // Invalid latitudes give 0; coincident points fall back to the spherical 0.
    EXPECT_EQ(QJDistanceCalc::calculateVincentyDistance(91, 0, 0, 0), 0);
    EXPECT_EQ(QJDistanceCalc::calculateVincentyDistance(12, 34, 12, 34), 0);
}

TEST(QJDistanceCalcTest, LocalApproximationMatchesVincentyNearby) {
    QJDistanceCalc calc;
    const double local = calc.calculateDistanceBetweenCoordinates(47.0, 8.0, 47.01, 8.02, 0);
    EXPECT_NEAR(local, QJDistanceCalc::calculateVincentyDistance(47.0, 8.0, 47.01, 8.02), 1.0);
}

TEST(QJDistanceCalcTest, ReferenceAltitudeRules) {
    QJDistanceCalc calc;
    pvtest::LogCapture log;
    const double atZero = QJDistanceCalc().calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, 0);
    EXPECT_DOUBLE_EQ(calc.calculateDistance(locationAt(10, 10, 500), locationAt(10.1, 10.1, 900)), atZero);

    const double atMinimum = QJDistanceCalc().calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, -450);
    EXPECT_DOUBLE_EQ(calc.calculateDistance(locationAt(10, 10, -1000, 5), locationAt(10.1, 10.1, -1000, 5)),
                     atMinimum);
    EXPECT_TRUE(log.contains("#Warning refAlt < -450.0,refAlt,-1000.0,using the min"));

    const double atMean = QJDistanceCalc().calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, 300);
    EXPECT_DOUBLE_EQ(calc.calculateDistance(locationAt(10, 10, 200, 5), locationAt(10.1, 10.1, 400, 5)),
                     atMean);
    const double atSecond = QJDistanceCalc().calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, 400);
    EXPECT_DOUBLE_EQ(calc.calculateDistance(locationAt(10, 10, 200), locationAt(10.1, 10.1, 400, 5)),
                     atSecond);
}

TEST(QJDistanceCalcTest, DeltaNEUAndRefusal) {
    QJDistanceCalc calc;
    double n = 1, e = 2, u = 3;
    EXPECT_FALSE(calc.calcDeltaNEU(n, e, u, 10, 0, 0, 12.5, 0, 0));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(e, 2);
    ASSERT_TRUE(calc.calcDeltaNEU(n, e, u, 45, 7, 100, 45.001, 7.001, 150));
    EXPECT_GT(n, 100);
    EXPECT_GT(e, 70);
    EXPECT_EQ(u, 50);
    double nu, eu, uu;
    QJDistanceCalc::calcDeltaNEUUncached(nu, eu, uu, 45, 7, 100, 45.001, 7.001, 150);
    EXPECT_NEAR(nu, n, 0.01);
    EXPECT_NEAR(eu, e, 0.01);
}

TEST(QJDistanceCalcTest, CourseFrame) {
    QJDistanceCalc calc;
    double cross = 7, along = 7;
    // A point due east, seen on a northbound course, is to the right.
    calc.calcDeltaInCourseFrame(cross, along, 30, 30, 0, 0, 30, 30.001);
    EXPECT_GT(cross, 90);
    EXPECT_NEAR(along, 0, 1e-6);
    calc.calcDeltaInCourseFrame(cross, along, 10, 10, 0, 0, 13, 10);
    EXPECT_EQ(cross, 0);
    EXPECT_EQ(along, 0);
}

TEST(QJDistanceCalcTest, OffsetToCoordinate) {
    QJDistanceCalc calc;
    double lat = 1, lon = 2, alt = 3;
    EXPECT_FALSE(calc.offsetToCoordinate(lat, lon, alt, 10, 10, 0, 70001, 0, 0));
    EXPECT_FALSE(calc.offsetToCoordinate(lat, lon, alt, 10, 10, 0, kNaN, 0, 0));
    EXPECT_EQ(lat, 1);
    EXPECT_EQ(lon, 2);
    // Over the north pole: the latitude folds back and the longitude turns by 180.
    ASSERT_TRUE(calc.offsetToCoordinate(lat, lon, alt, 89.95, 10, 0, 10000, 0, 5));
    EXPECT_LT(lat, 90);
    EXPECT_GT(lat, 89.9);
    EXPECT_NEAR(lon, -170, 1e-9);
    EXPECT_EQ(alt, 5);
    // And back: 1 km north then the distance is 1 km.
    ASSERT_TRUE(calc.offsetToCoordinate(lat, lon, alt, 20, 30, 0, 1000, 0, 0));
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(20, 30, lat, lon), 1000, 0.5);
}

TEST(QJDistanceCalcTest, ProjectPointSideways) {
    QJDistanceCalc calc;
    double lat = 0, lon = 0;
    ASSERT_TRUE(calc.projectPoint(lat, lon, 40, 20, 0, 0, 100));
    EXPECT_NEAR(lat, 40, 1e-9);
    EXPECT_GT(lon, 20);
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(40, 20, lat, lon), 100, 0.1);
    ASSERT_TRUE(calc.projectPoint(lat, lon, 40, 20, 0, 0, -100));
    EXPECT_LT(lon, 20);
    EXPECT_FALSE(calc.projectPoint(lat, lon, 40, 20, 0, -1, 100));
    EXPECT_FALSE(calc.projectPoint(lat, lon, 40, 20, 0, 0, 50001));
    EXPECT_FALSE(calc.projectPoint(lat, lon, 40, 20, 0, kNaN, 100));
}

// Projecting along several bearings at once answers bit for bit as one call per bearing on a calculator
// in the same state, stops where the single calls would, and leaves the cache as they would (checked by
// a later projection elsewhere).
TEST(QJDistanceCalcTest, ProjectPointsAnswerAsSingleProjections) {
    struct Case {
        double latitude, longitude, altitude, distance;
        double bearings[3];
        int succeeded;
    };
    const Case cases[] = {
        {47.01, 8.01, 500, 5, {315, 45, 135}, 3},
        {0, 179.9999, 0, 65, {0, 90, 270}, 3},    // cache at latitude 0, the date line
        {89.99995, 10, 0, 20, {90, 180, 270}, 3}, // over the pole
        {-33, 151, -450, 50000, {10, 200, 359.9}, 3},
        {47, 8, 0, 5, {45, kNaN, 135}, 1}, // stops at the bad bearing
        {47, 8, 0, 5, {-1, 45, 135}, 0},
        {47, 8, 0, 50001, {45, 135, 225}, 0},
        {47, 8, 0, kNaN, {45, 135, 225}, 0},
        {kNaN, 8, 0, 5, {45, 135, 225}, 0},
        {47, std::numeric_limits<double>::infinity(), 0, 5, {45, 135, 225}, 0},
        {47, 8, kNaN, 5, {45, 135, 225}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << " " << c.longitude << " " << c.distance);
        QJDistanceCalc::Bearing bearings[3];
        for (int k = 0; k < 3; ++k)
            bearings[k] = QJDistanceCalc::bearingOf(c.bearings[k]);
        for (const bool warm : {false, true}) {
            QJDistanceCalc batch, single;
            if (warm) { // a cache left at another latitude
                double lat = 0, lon = 0;
                batch.projectPoint(lat, lon, 12, 3, 0, 0, 10);
                single.projectPoint(lat, lon, 12, 3, 0, 0, 10);
            }
            double batchLat[3] = {1, 1, 1}, batchLon[3] = {2, 2, 2};
            const int n = batch.projectPoints(batchLat, batchLon, c.latitude, c.longitude, c.altitude,
                                              bearings, 3, c.distance);
            EXPECT_EQ(n, c.succeeded);
            for (int k = 0; k < 3; ++k) {
                double lat = 1, lon = 2;
                const bool ok = single.projectPoint(lat, lon, c.latitude, c.longitude, c.altitude,
                                                    bearings[k], c.distance);
                EXPECT_EQ(ok, k < n) << k;
                if (!ok)
                    break;
                EXPECT_EQ(std::memcmp(&lat, &batchLat[k], sizeof lat), 0) << k;
                EXPECT_EQ(std::memcmp(&lon, &batchLon[k], sizeof lon), 0) << k;
            }
            if (n < 3) {
                EXPECT_EQ(batchLat[n], 1); // the failing one's outputs untouched
                EXPECT_EQ(batchLon[n], 2);
            }
            double a = 0, b = 0, x = 0, y = 0;
            ASSERT_TRUE(batch.projectPoint(a, b, 12.001, 3, 0, 0, 10));
            ASSERT_TRUE(single.projectPoint(x, y, 12.001, 3, 0, 0, 10));
            EXPECT_EQ(std::memcmp(&a, &x, sizeof a), 0);
            EXPECT_EQ(std::memcmp(&b, &y, sizeof b), 0);
        }
    }
}

TEST(QJDistanceCalcTest, OffsetLocationDeadReckoning) {
    QJDistanceCalc calc;
    double lat = 0, lon = 0;
    calc.offsetLocation(lat, lon, 10, 20, 0, 10, 10, 90);
    EXPECT_NEAR(QJDistanceCalc::distanceBetween(10, 20, lat, lon), 100, 0.1);
    EXPECT_GT(lon, 20);
    struct Case {
        double latitude, speed, course;
    } unchanged[] = {{10, 0, 90}, {10, 5, -1}, {10, 5, kNaN}, {kNaN, 5, 90}, {90, 5, 0}};
    for (const Case& c : unchanged) {
        calc.offsetLocation(lat, lon, c.latitude, 20, 0, 10, c.speed, c.course);
        EXPECT_TRUE(lat == c.latitude || (std::isnan(lat) && std::isnan(c.latitude)));
        EXPECT_EQ(lon, 20);
    }
}

TEST(QJDistanceCalcTest, NaNLatitudeDoesNotPoisonTheCache) {
    QJDistanceCalc calc;
    double lat = 0, lon = 0;
    calc.offsetLocation(lat, lon, kNaN, 20, 0, 10, 10, 90);
    EXPECT_NEAR(calc.calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, 0),
                QJDistanceCalc().calculateDistanceBetweenCoordinates(10, 10, 10.1, 10.1, 0), 1e-6);
}

TEST(QJDistanceCalcTest, MetresPerRadian) {
    QJDistanceCalc calc;
    double dN = 0, dE = 0;
    ASSERT_TRUE(calc.calc_dNdE(0, 0, dN, dE));
    EXPECT_DOUBLE_EQ(dN, QJDistanceCalc::kMeridianRadiusAtEquator);
    EXPECT_DOUBLE_EQ(dE, QJDistanceCalc::kSemiMajorAxis);
    ASSERT_TRUE(calc.calc_dNdE(90, 0, dN, dE));
    EXPECT_EQ(dE, 10); // the floor at the pole
    pvtest::LogCapture log;
    dN = 1;
    EXPECT_FALSE(calc.calc_dNdE(91, 0, dN, dE));
    EXPECT_EQ(dN, 1);
    EXPECT_TRUE(log.contains("latitude,91.0000000,is out of bounds"));
    EXPECT_FALSE(calc.calc_dNdE(kNaN, 0, dN, dE));
}

// Reference radii of GeographicLib: M from the meridian arc of GeodSolve -i over ±0.0005 degrees, and
// (N + h)·cos(latitude) as the X of CartConvert at longitude 0. Altitudes beyond the limits are clamped.
TEST(QJDistanceCalcTest, MetresPerRadianAgreeWithGeographicLib) {
    struct Case {
        double latitude, altitude, dN, dE;
    } cases[] = {
        {0, 0, 6335439.3273, 6378137.000000000},
        {30, 0, 6351377.1037, 5528256.639292835},
        {45, 0, 6367381.8157, 4517590.878848932},
        {45, 1500, 6367381.8157 + 1500, 4518651.539020712},
        {60, 0, 6383453.8572, 3197104.586923947},
        {-45.5, 0, 6367941.6708, 4478127.185163375},
        {89.9, 0, 6399593.4286, 11169.392170606},
        {30, -1000, 6351377.1037 - 450, 5527866.927861133},       // clamped to -450
        {60, 2000000, 6383453.8572 + 1000000, 3697104.586923947}, // clamped to 1000000
    };
    for (const Case& c : cases) {
        QJDistanceCalc calc;
        double dN = 0, dE = 0;
        ASSERT_TRUE(calc.calc_dNdE(c.latitude, c.altitude, dN, dE)) << c.latitude;
        EXPECT_NEAR(dN, c.dN, 2e-3) << c.latitude << "," << c.altitude;
        EXPECT_NEAR(dE, c.dE, 1e-6) << c.latitude << "," << c.altitude;
    }
}

// Dead reckoning steps on the tangent plane; GeodSolve's direct geodesics (-p 12) are the reference. A
// plane step departs from the geodesic by about d²/R, so each row is held to that.
TEST(QJDistanceCalcTest, OffsetLocationAgreesWithGeographicLibGeodesics) {
    struct Case {
        double latitude, longitude, course, distance, latitude2, longitude2;
    } cases[] = {
        {37.3318, -122.0312, 0, 100, 37.332701031756, -122.031200000000},
        {37.3318, -122.0312, 90, 100, 37.331799994620, -122.030071629933},
        {37.3318, -122.0312, 45, 250, 37.333392797254, -122.029205262572},
        {-33.8688, 151.2093, 200, 50, -33.869223590031, 151.209115176438},
        {51.5, -0.1, 315, 400, 51.502542156116, -0.104073392064},
        {0, 179.9999, 90, 30, 0.000000000000, -179.999830505415}, // wraps over the antimeridian
        {60, 10, 180, 10, 59.999910243293, 10.000000000000},
        {-10, -60, 123.4, 1000, -10.004976784610, -59.992385393912},
    };
    for (const Case& c : cases) {
        QJDistanceCalc calc;
        double latitude = 0, longitude = 0;
        // 10 s at distance / 10 m/s.
        calc.offsetLocation(latitude, longitude, c.latitude, c.longitude, 0, 10, c.distance / 10, c.course);
        const double miss =
            QJDistanceCalc::calculateVincentyDistance(latitude, longitude, c.latitude2, c.longitude2);
        EXPECT_LE(miss, c.distance * c.distance / 6.3e6 + 1e-6)
            << c.latitude << "," << c.longitude << " course " << c.course << " for " << c.distance;
    }
}

TEST(QJDistanceCalcTest, ResetBehavesLikeConstruction) {
    QJDistanceCalc constructed;
    QJDistanceCalc reset;
    reset.reset();
    double n1, e1, u1, n2, e2, u2;
    ASSERT_TRUE(constructed.calcDeltaNEU(n1, e1, u1, 51, 0, 0, 51.01, 0.01, 0));
    ASSERT_TRUE(reset.calcDeltaNEU(n2, e2, u2, 51, 0, 0, 51.01, 0.01, 0));
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(e1, e2);
}

TEST(QJDistanceCalcTest, Ecef) {
    double x, y, z;
    QJDistanceCalc::geodeticToEcef(x, y, z, 0, 90, 10);
    EXPECT_NEAR(x, 0, 1e-6);
    EXPECT_NEAR(y, QJDistanceCalc::kSemiMajorAxis + 10, 1e-6);
    EXPECT_NEAR(z, 0, 1e-6);
    QJDistanceCalc::geodeticToEcef(x, y, z, 90, 0, 0);
    EXPECT_NEAR(z, QJDistanceCalc::kSemiMinorAxis, 1e-6);
}

} // namespace
