/*
 * Checks the conversions between geodetic, earth-centred and local east-north-up coordinates, and
 * pins the GNSS sample's memory layout at compile time. Angles are in radians and lengths in
 * metres; the conversions return 0 on success and -1 on input they refuse. Round trips run from
 * near one pole to near the other, and the local frame is tested with small known displacements.
 */
#include "Platform/NavMath/EGGnssSample.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Inserting, reordering or resizing a field that shifts one of these offsets stops the build.
static_assert(offsetof(egret::stGPSsa, latitude) == 8 && offsetof(egret::stGPSsa, speed) == 48 &&
              offsetof(egret::stGPSsa, altitude) == 64 && offsetof(egret::stGPSsa, gpsWeek) == 92 &&
              offsetof(egret::stGPSsa, speedAccuracy) == 112 &&
              offsetof(egret::stGPSsa, reserved192) == 192 && offsetof(egret::stGPSsa, reserved232) == 232 &&
              offsetof(egret::stGPSsa, reserved240) == 240 && sizeof(egret::stGPSsa) == 248);

TEST(YQGeodesy, RoundTripsAndLocalFrame) {
    const double deg = M_PI / 180.0;
    for (double lat : {-89.0, -45.5, 0.0, 37.4, 60.0, 89.9}) {
        const double lla[3] = {lat * deg, -122.1 * deg, 312.5};
        double ecef[3], back[3];
        ASSERT_EQ(yqnavigation::LLAToECEF(lla, ecef), 0);
        ASSERT_EQ(yqnavigation::ECEFToLLA(ecef, back), 0);
        // 1e-10 radians is about 0.6 mm on the ground.
        EXPECT_NEAR(back[0], lla[0], 1e-10);
        EXPECT_NEAR(back[1], lla[1], 1e-10);
        EXPECT_NEAR(back[2], lla[2], 1e-4);
    }
    // 100 m up and a small step north land on the up and north axes.
    const double origin[3] = {37.0 * deg, 8.0 * deg, 0.0};
    const double up[3] = {37.0 * deg, 8.0 * deg, 100.0};
    const double north[3] = {37.0 * deg + 1e-5, 8.0 * deg, 0.0};
    double o[3], u[3], n[3], enu[3];
    yqnavigation::LLAToECEF(origin, o);
    yqnavigation::LLAToECEF(up, u);
    yqnavigation::LLAToECEF(north, n);
    yqnavigation::ECEFToENUJacobian jacobian;
    // The point comes first and the frame's origin second; the Jacobian is optional, as the later
    // call without it shows.
    ASSERT_EQ(yqnavigation::ECEFToENU(u, o, enu, &jacobian), 0);
    EXPECT_TRUE(jacobian.filled);
    EXPECT_NEAR(enu[0], 0.0, 1e-6);
    EXPECT_NEAR(enu[1], 0.0, 1e-6);
    EXPECT_NEAR(enu[2], 100.0, 1e-6);
    ASSERT_EQ(yqnavigation::ECEFToENU(n, o, enu), 0);
    EXPECT_NEAR(enu[0], 0.0, 1e-6);
    // The meridian's radius of curvature at 37° is about 6358.6 km, so 1e-5 radians is some 63.59
    // m, within the tolerance.
    EXPECT_NEAR(enu[1], 63.56, 0.1);
    const double bad[3] = {std::numeric_limits<double>::quiet_NaN(), 0, 0};
    EXPECT_EQ(yqnavigation::LLAToECEF(bad, o), -1);
    const double centre[3] = {0, 0, 0};
    // Latitude and longitude have no meaning at the earth's centre, so the conversion refuses it.
    EXPECT_EQ(yqnavigation::ECEFToLLA(centre, o), -1);
}
