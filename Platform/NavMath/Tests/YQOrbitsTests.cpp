// The orbit helpers against an independent reference: the Python script beside this file computes the
// same almanac models with the standard library alone, from the same fixture almanacs.
#include "Platform/NavMath/YQGeodesy.h"
#include "Platform/NavMath/YQOrbits.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

using namespace yqnavigation;

namespace {

// Runs the reference on the queries and returns one line of numbers per query.
std::vector<std::vector<double>> reference(const std::string& queries) {
    const std::string input = ::testing::TempDir() + "orbit_queries.txt";
    FILE* f = std::fopen(input.c_str(), "w");
    if (!f)
        return {};
    std::fputs(queries.c_str(), f);
    std::fclose(f);
    const std::string command = std::string("python3 ") + VD_ORBIT_REFERENCE_SCRIPT + " < " + input;
    // The pipe opens even when Python is missing, because it is the shell that gets started. The
    // result is then empty, and the caller's check on the number of lines reports it.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::vector<std::vector<double>> out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::vector<double> values;
        // Reading stops at the first token that is not a number, so an error message yields a
        // short row, which the caller's size checks catch.
        for (double v; in >> v;)
            values.push_back(v);
        out.push_back(values);
    }
    ::pclose(pipe);
    return out;
}

// Seventeen significant digits bring a double back exactly, so the script computes from the same
// inputs as the code under test.
std::string number(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

// Pi to 13 decimals. The fixtures write angles as multiples of it, in semicircles, and store them
// in radians: 0.25 is 45 degrees.
constexpr double kSemi = 3.1415926535898;

// The four orbits range from nearly circular to an eccentricity of 0.0191. The last one's
// reference time lies near the end of week 2294, so its queries cross a week boundary: to second
// 320000 of week 2295 is 604800 - 589824 + 320000 = 334976 s.
std::vector<GPSAlmanac> gpsFixtures() {
    std::vector<GPSAlmanac> out;
    struct Raw {
        int prn, week;
        double toa, m0, e, sqrtA, omega0, deltai, omega, omegaDot;
    } raws[] = {
        {1, 2295, 319488, 0.25 * kSemi, 0.0102, 5153.61, -0.61 * kSemi, 0.0123 * kSemi, 0.27 * kSemi,
         -2.6e-9 * kSemi},
        {7, 2295, 319488, -0.81 * kSemi, 0.0050, 5153.70, 0.43 * kSemi, -0.0061 * kSemi, -0.92 * kSemi,
         -2.5e-9 * kSemi},
        {19, 2295, 405504, 0.97 * kSemi, 0.0003, 5153.55, 0.99 * kSemi, 0.0200 * kSemi, 0.05 * kSemi,
         -2.7e-9 * kSemi},
        {30, 2294, 589824, -0.12 * kSemi, 0.0191, 5153.66, -0.05 * kSemi, -0.0150 * kSemi, 0.63 * kSemi,
         -2.4e-9 * kSemi},
    };
    for (const Raw& r : raws) {
        GPSAlmanac a;
        a.id.constellation = GNSSSatelliteID::kGPS;
        a.id.number = r.prn;
        a.valid = true;
        a.week = r.week;
        a.toa = r.toa;
        a.meanAnomaly = r.m0;
        a.eccentricity = r.e;
        a.sqrtA = r.sqrtA;
        a.longitudeOfAscendingNode = r.omega0;
        a.inclinationOffset = r.deltai;
        a.argumentOfPerigee = r.omega;
        a.rateOfRightAscension = r.omegaDot;
        out.push_back(a);
    }
    return out;
}

// Reference days 10227 and 10228 are queried on days 10228 to 10230, so the propagation has to
// carry whole days as well as seconds within the day.
std::vector<GLONASSAlmanac> glonassFixtures() {
    std::vector<GLONASSAlmanac> out;
    struct Raw {
        int slot, day;
        double tLambda, lambda, deltaI, deltaT, deltaTdot, ecc, omega;
    } raws[] = {
        {1, 10228, 27122.09375, -0.189986229 * kSemi, 0.011929512 * kSemi, -2655.76171875, 0.000549316,
         0.001482010, 0.440277100 * kSemi},
        {5, 10228, 3600.5, 0.712 * kSemi, -0.0031 * kSemi, -2656.1, -0.00021, 0.000912, -0.71 * kSemi},
        {17, 10227, 80100.25, -0.95 * kSemi, 0.0055 * kSemi, -2655.2, 0.00031, 0.002100, 0.02 * kSemi},
    };
    for (const Raw& r : raws) {
        GLONASSAlmanac a;
        a.slot = r.slot;
        a.valid = true;
        a.day = r.day;
        a.timeOfAscendingNode = r.tLambda;
        a.longitudeOfAscendingNode = r.lambda;
        a.inclinationCorrection = r.deltaI;
        a.draconicPeriodCorrection = r.deltaT;
        a.draconicPeriodRate = r.deltaTdot;
        a.eccentricity = r.ecc;
        a.argumentOfPerigee = r.omega;
        out.push_back(a);
    }
    return out;
}

} // namespace

TEST(YQOrbits, TimeScales) {
    // 2024-01-01 00:00:00 UTC with 18 leap seconds: GPS week 2295, 86418 s; 03:00 in Moscow on day 10228.
    JulianTime julian;
    ASSERT_EQ(GPSTimeToJulianTime({2295, 86418.0}, 18, &julian), 0);
    // The sum is compared, so the test does not depend on how the time is split. Near 2.4 million
    // days a double resolves only about 40 microseconds, which is why later steps take the two
    // parts separately.
    EXPECT_DOUBLE_EQ(julian.day + julian.fraction, 2460310.5);
    GLONASSTime glonass;
    ASSERT_EQ(JulianTimeToGLONASSTime(julian, 10.0, &glonass), 0);
    EXPECT_EQ(glonass.day, 10228);
    EXPECT_NEAR(glonass.seconds, 10800.0, 1e-3);
    // The GPS epoch itself, and 1996-01-01 00:00 Moscow time (1995-12-31 21:00 UTC) is day 1, second 0.
    ASSERT_EQ(GPSTimeToJulianTime({0, 0.0}, 0, &julian), 0);
    EXPECT_DOUBLE_EQ(julian.day + julian.fraction, 2444244.5);
    // Three hours of Moscow offset on top of 21:00 carry into the next day, so this catches an
    // offset added without moving the day number.
    ASSERT_EQ(JulianTimeToGLONASSTime({2450082.5, 21.0 / 24.0}, 10.0, &glonass), 0);
    EXPECT_EQ(glonass.day, 1);
    EXPECT_NEAR(glonass.seconds, 0.0, 1e-3);
    EXPECT_EQ(GPSTimeToJulianTime({0, NAN}, 0, &julian), -1);
}

// The calls and the script's queries are built side by side from the same values, and the script
// runs once for the whole batch. Four GPS and three GLONASS orbits at three times each make 21
// positions, and three receivers make 63 look angles, so 84 lines must return. Answers are matched
// to queries purely by order.
TEST(YQOrbits, SatellitePositionsAndLookAnglesMatchTheReference) {
    const auto gps = gpsFixtures();
    const auto glonass = glonassFixtures();
    const double times[][2] = {{2295, 320000.0}, {2295, 400000.5}, {2296, 1000.0}};
    const double gloTimes[][2] = {{10228, 51300.0}, {10229, 3600.0}, {10230, 80000.0}};
    const double receivers[][3] = {{-2694045.0, -4293642.0, 3857878.0},
                                   {4027894.0, 307045.0, 4919475.0},
                                   {-4052052.0, 4212836.0, -2545105.0}};
    std::string queries;
    std::vector<std::array<double, 3>> positions;
    for (const auto& t : times)
        for (const auto& a : gps) {
            std::array<double, 3> p{};
            // Velocity and clock are optional outputs; null leaves them out.
            ASSERT_EQ(GPSFindSat(uint16_t(t[0]), t[1], a, p.data(), nullptr, nullptr), 0);
            positions.push_back(p);
            queries += "gps " + number(t[0]) + " " + number(t[1]) + " " + number(a.week) + " " +
                       number(a.toa) + " " + number(a.meanAnomaly) + " " + number(a.eccentricity) + " " +
                       number(a.sqrtA) + " " + number(a.longitudeOfAscendingNode) + " " +
                       number(a.inclinationOffset) + " " + number(a.argumentOfPerigee) + " " +
                       number(a.rateOfRightAscension) + "\n";
        }
    for (const auto& t : gloTimes)
        for (const auto& a : glonass) {
            std::array<double, 3> p{};
            ASSERT_EQ(GLONASSFindSat(int32_t(t[0]), t[1], 6.0, a, p.data(), nullptr, nullptr), 0);
            positions.push_back(p);
            queries += "glo " + number(t[0]) + " " + number(t[1]) + " " + number(a.day) + " " +
                       number(a.timeOfAscendingNode) + " " + number(a.longitudeOfAscendingNode) + " " +
                       number(a.inclinationCorrection) + " " + number(a.draconicPeriodCorrection) + " " +
                       number(a.draconicPeriodRate) + " " + number(a.eccentricity) + " " +
                       number(a.argumentOfPerigee) + "\n";
        }
    // Marks where the position answers end and the angle answers begin, so it has to be taken
    // before the look-angle queries are added.
    const size_t orbitQueries = positions.size();
    std::vector<std::array<double, 2>> angles;
    for (const auto& r : receivers)
        for (size_t i = 0; i < orbitQueries; ++i) {
            double elAz[2];
            // The script receives the positions computed here, not its own, so an orbit error
            // cannot also show up as an angle error.
            ASSERT_EQ(SatElAz(r, positions[i].data(), kCoordinatesECEF, elAz), 0);
            angles.push_back({elAz[0] * 180.0 / M_PI, elAz[1] * 180.0 / M_PI});
            queries += "elaz " + number(r[0]) + " " + number(r[1]) + " " + number(r[2]) + " " +
                       number(positions[i][0]) + " " + number(positions[i][1]) + " " +
                       number(positions[i][2]) + "\n";
        }
    const auto expected = reference(queries);
    // Stops the test before the loops below index rows that are not there.
    ASSERT_EQ(expected.size(), orbitQueries + angles.size()) << "the reference script did not run";
    for (size_t i = 0; i < orbitQueries; ++i) {
        ASSERT_EQ(expected[i].size(), 3u);
        const double r = std::sqrt(positions[i][0] * positions[i][0] + positions[i][1] * positions[i][1] +
                                   positions[i][2] * positions[i][2]);
        // These bounds do not rely on the script: a square root of the semi-major axis of 5153.6
        // gives 26.56e6 m for GPS, well inside them.
        EXPECT_GT(r, 24.0e6) << i; // on an orbit, not near the earth
        EXPECT_LT(r, 28.0e6) << i;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(positions[i][size_t(k)], expected[i][size_t(k)], 1.0) << i << "," << k;
    }
    for (size_t i = 0; i < angles.size(); ++i) {
        const auto& e = expected[orbitQueries + i];
        ASSERT_EQ(e.size(), 2u);
        EXPECT_NEAR(angles[i][0], e[0], 0.01) << i;
        // Azimuth wraps around, so the shorter way is taken: 359.999 and 0.001 differ by 359.998
        // directly but by 0.002 across north.
        double dAz = std::fabs(angles[i][1] - e[1]);
        EXPECT_LT(std::fmin(dAz, 360.0 - dAz), 0.01) << i;
    }
}

TEST(YQOrbits, RefusesWhatItCannotUse) {
    auto gps = gpsFixtures()[0];
    double p[3], v[3], clock = 0.0;
    ASSERT_EQ(GPSFindSat(2295, 320000.0, gps, p, v, &clock), 0);
    // The velocity of a GPS satellite is about 3.9 km/s in inertial space, 1.5 to 4 km/s earth-fixed.
    const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    EXPECT_GT(speed, 1000.0);
    EXPECT_LT(speed, 4500.0);
    gps.valid = false;
    EXPECT_EQ(GPSFindSat(2295, 320000.0, gps, p, nullptr, nullptr), -1);
    // The flag is restored first, so that the next refusal is due to the eccentricity: at 1.5 the
    // orbit is no longer a closed ellipse.
    gps.valid = true;
    gps.eccentricity = 1.5;
    EXPECT_EQ(GPSFindSat(2295, 320000.0, gps, p, nullptr, nullptr), -1);
    auto glo = glonassFixtures()[0];
    // The correction is longer than a GLONASS satellite's roughly half-day revolution, so the
    // corrected period would be negative.
    glo.draconicPeriodCorrection = -50000.0;
    EXPECT_EQ(GLONASSFindSat(10228, 100.0, 6.0, glo, p, nullptr, nullptr), -1);
    const double centre[3] = {0, 0, 0}, sat[3] = {2e7, 0, 0};
    double elAz[2];
    // A receiver at the earth's centre has no horizon to measure elevation from.
    EXPECT_EQ(SatElAz(centre, sat, kCoordinatesECEF, elAz), -1);
    EXPECT_EQ(SatElAz(sat, sat, 2, elAz), -1);
    const double pz[3] = {1.0, 2.0, 3.0};
    double wgs[3];
    // The conversion is a pure shift of -0.36, 0.08 and 0.18 m, which turns (1, 2, 3) into (0.64,
    // 2.08, 3.18).
    ASSERT_EQ(PZ9002ToECEF(pz, wgs), 0);
    EXPECT_NEAR(wgs[0], 0.64, 1e-12);
    EXPECT_NEAR(wgs[1], 2.08, 1e-12);
    EXPECT_NEAR(wgs[2], 3.18, 1e-12);
}

TEST(YQOrbits, AlmanacSerializationKeepsItsRules) {
    GPSAlmanac a = gpsFixtures()[1];
    a.health = 5;
    a.signalHealthCode = 31;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(a.serialize(bytes));
    GPSAlmanac back;
    size_t offset = 0;
    ASSERT_TRUE(back.deserialize(bytes.data(), bytes.size(), offset));
    // The offset is advanced past what was read, so records can be read one after another from a
    // single buffer.
    EXPECT_EQ(offset, bytes.size());
    EXPECT_EQ(back.id.number, 7);
    EXPECT_TRUE(back.valid);
    EXPECT_EQ(back.sqrtA, a.sqrtA);
    EXPECT_EQ(back.health, 5);
    EXPECT_EQ(back.signalHealthCode, 31);
    // The valid flag reads back true only for the byte 1; a health above 7 or a code of 40 fails.
    bytes[4] = 2;
    offset = 0;
    ASSERT_TRUE(back.deserialize(bytes.data(), bytes.size(), offset));
    EXPECT_FALSE(back.valid);
    // In the first pair the health of 8 is just past the limit; in the second the health is fine
    // and the code alone is wrong.
    for (auto broken : {std::pair{8, 63}, std::pair{0, 40}}) {
        a.health = broken.first;
        a.signalHealthCode = broken.second;
        bytes.clear();
        EXPECT_FALSE(a.serialize(bytes));
    }
    offset = 0;
    EXPECT_FALSE(back.deserialize(bytes.data(), bytes.size() - 1, offset));
    GNSSSatelliteID id{1, 12};
    bytes.clear();
    ASSERT_TRUE(id.serialize(bytes));
    // Reading checks the id as well: a 5 in its first byte is refused.
    bytes[0] = 5;
    offset = 0;
    EXPECT_FALSE(id.deserialize(bytes.data(), bytes.size(), offset));
}
