// The World Magnetic Model over the shipped coefficients against NOAA's published test point and against
// GeographicLib's double-precision harmonic sum over the same file; the loader's and the evaluation's
// edge cases over small files written by Tools/wmm-fixture.
#include "Daemon/Motion/Compass/QJWorldMagneticModel.h"

#include "Platform/Root/PVResources.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVRunProgram.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <GeographicLib/Geocentric.hpp>
#include <GeographicLib/SphericalHarmonic1.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string& shippedModel() {
    static const std::string path = PVResources::path("Motion/WMM.dat");
    return path;
}

// North, east, down, total and horizontal strength in nanotesla, then declination and inclination
// in degrees. Both the daemon's result and the reference are brought into this form for
// comparison.
struct Field {
    double x, y, z, f, h, d, i;
};

Field fieldOf(const GeomagneticData& g) {
    // GeomagneticData holds microtesla while the coefficient file and the published values use
    // nanotesla, hence the factor of 1000; the angles need no scaling.
    return {g.north * 1000.0,      g.east * 1000.0,       g.down * 1000.0,      g.total * 1000.0,
            g.horizontal * 1000.0, double(g.declination), double(g.inclination)};
}

// The same file summed by GeographicLib: Schmidt semi-normalised coefficients, reference radius 6371.2
// km, the WGS 84 ellipsoid, secular variation linear in the years since the epoch.
class Reference {
public:
    // Reads the epoch from the start of the header line, then fills triangular arrays of 13 * 14 /
    // 2 = 91 cosine terms. The sine arrays leave out the 13 terms of order zero, which are always
    // zero, and hold 78.
    explicit Reference(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        fEpoch = std::stod(line);
        const int count = (kN + 1) * (kN + 2) / 2;
        // GeographicLib keeps pointers to the coefficient vectors: they live as long as the sum.
        std::vector<double>&c = fC, &s = fS, &c1 = fC1, &s1 = fS1;
        c.assign(count, 0);
        c1.assign(count, 0);
        s.assign(count - (kN + 1), 0);
        s1.assign(count - (kN + 1), 0);
        // The list ends at the line of nines or at the end of the file, whichever comes first.
        while (std::getline(in, line) && line.compare(0, 4, "9999") != 0) {
            std::istringstream record(line);
            int n, m;
            double g, h, dg, dh;
            record >> n >> m >> g >> h >> dg >> dh;
            // GeographicLib stores the triangle column by column, one column for each order.
            // Degree 2, order 1 gives 1 * 12 - 0 + 2 = 14, just after the 13 terms of order 0 and
            // the first of order 1. In the sine arrays the same term sits at 14 - 13 = 1.
            const int k = m * kN - m * (m - 1) / 2 + n;
            c[k] = g;
            c1[k] = dg;
            if (m > 0) {
                s[k - (kN + 1)] = h;
                s1[k - (kN + 1)] = dh;
            }
        }
        fHarmonic = std::make_unique<GeographicLib::SphericalHarmonic1>(
            c, s, kN, c1, s1, kN, 6371200.0, GeographicLib::SphericalHarmonic1::SCHMIDT);
    }

    // Converts the geodetic position to earth-centred coordinates, takes the gradient of the sum
    // there and turns it into local axes. The coefficients are advanced by their yearly change
    // times the years since the epoch.
    Field at(double lat, double lon, double heightMetres, double year) const {
        double X, Y, Z;
        std::vector<double> M(9);
        GeographicLib::Geocentric::WGS84().Forward(lat, lon, heightMetres, X, Y, Z, M);
        double gx, gy, gz;
        (*fHarmonic)(year - fEpoch, X, Y, Z, gx, gy, gz);
        const double a = 6371200.0;
        // The field is the negative gradient of the potential, and the potential carries a factor
        // of the reference radius that the library's sum leaves out.
        gx *= -a;
        gy *= -a;
        gz *= -a;
        // M rotates local east, north and up into earth-centred axes and is stored by rows. Going
        // the other way uses its transpose, so each local component takes one column: 0, 3 and 6
        // for east.
        const double east = M[0] * gx + M[3] * gy + M[6] * gz;
        const double north = M[1] * gx + M[4] * gy + M[7] * gz;
        const double up = M[2] * gx + M[5] * gy + M[8] * gz;
        // The model's vertical component points down, so up changes sign.
        Field f{north, east, -up, 0, 0, 0, 0};
        f.h = std::hypot(f.x, f.y);
        f.f = std::hypot(f.h, f.z);
        f.d = std::atan2(f.y, f.x) * 180 / M_PI;
        f.i = std::atan2(f.z, f.h) * 180 / M_PI;
        return f;
    }

private:
    static constexpr int kN = 12;
    double fEpoch = 0;
    std::vector<double> fC, fS, fC1, fS1;
    // Declared after the vectors it points into, so it is destroyed before them.
    std::unique_ptr<GeographicLib::SphericalHarmonic1> fHarmonic;
};

// Tests set a coefficient file, either the shipped one or one written by fixture(), then call
// load() to see only whether it parses, or calc() for a field. The path and the file error belong
// to the process, not to this object, so TearDown() resets the path.
class QJWorldMagneticModelTests : public ::testing::Test {
protected:
    void TearDown() override { QJGeomagneticModelSetDataFilePath(""); }

    // Writes a fixture through the tool and points the model at it.
    std::string fixture(const std::string& name, const std::vector<std::string>& items) {
        // The first item is the epoch and the later ones are records as degree, order, two
        // coefficients and their yearly changes. "raw:" passes a line through unchanged, "end"
        // places the terminator early and "--no-end" omits it. Items are quoted for the shell, so
        // they must not contain a single quote.
        const std::string path = root.path(name);
        std::string command = std::string(QJ_PYTHON) + " " + QJ_WMM_FIXTURE_TOOL + " '" + path + "'";
        for (const auto& item : items)
            command += " '" + item + "'";
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        QJGeomagneticModelSetDataFilePath(path.c_str());
        return path;
    }
    // A first argument of 0 makes E0000 load the file without evaluating, so the outputs may be
    // null. It returns 0 on success and 1 when the file is refused.
    int load() {
        int degree = 12;
        return E0000(0, &degree, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    // Returns 0 with the field in out, or -1 when loading or evaluation fails.
    int calc(float lat, float lon, float altitudeMetres, float year, GeomagneticData& out) {
        return declinationCalc(lat, lon, altitudeMetres, year, &out);
    }

    pvtest::TemporaryRoot root;
};

TEST_F(QJWorldMagneticModelTests, ShippedCoefficientsGiveThePublishedTestPoint) {
    QJGeomagneticModelSetDataFilePath(shippedModel().c_str());
    GeomagneticData data;
    // The altitude is 65 km given in metres. The expected declination follows from the components:
    // atan2(210.5, 24299.9) is about 0.496 degrees, within 0.005 of the published 0.50.
    ASSERT_EQ(calc(43, 93, 65000, 2025.0f, data), 0);
    const Field f = fieldOf(data);
    EXPECT_NEAR(f.x, 24299.852822, 2.0);
    EXPECT_NEAR(f.y, 210.517066, 2.0);
    EXPECT_NEAR(f.z, 50037.923998, 2.0);
    EXPECT_NEAR(f.f, 55626.621348, 2.0);
    EXPECT_NEAR(f.d, 0.50, 0.005);
    EXPECT_NEAR(f.i, 64.10, 0.005);
    EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);
}

TEST_F(QJWorldMagneticModelTests, AgreesWithADoublePrecisionHarmonicSumOverAGrid) {
    QJGeomagneticModelSetDataFilePath(shippedModel().c_str());
    const Reference reference(shippedModel());
    for (double year : {2025.0, 2026.3, 2028.75, 2030.0})
        for (double altitude : {-500.0, 0.0, 12000.0, 400000.0})
            for (double lat = -89.0; lat <= 89.0; lat += 11.125)
                for (double lon = -180.0; lon < 180.0; lon += 22.5) {
                    GeomagneticData data;
                    ASSERT_EQ(calc(float(lat), float(lon), float(altitude), float(year), data), 0);
                    const Field got = fieldOf(data);
                    // The reference gets the inputs rounded to float as well. Otherwise a year
                    // such as 2026.3 would differ slightly between the two sides and add an error
                    // that is not the model's.
                    const Field want = reference.at(float(lat), float(lon), float(altitude), float(year));
                    SCOPED_TRACE(testing::Message() << year << " " << lat << " " << lon << " " << altitude);
                    EXPECT_NEAR(got.x, want.x, 10.0);
                    EXPECT_NEAR(got.y, want.y, 10.0);
                    EXPECT_NEAR(got.z, want.z, 10.0);
                    EXPECT_NEAR(got.f, want.f, 10.0);
                    EXPECT_NEAR(got.h, want.h, 10.0);
                    EXPECT_NEAR(got.i, want.i, 0.01);
                    // Declinations on either side of south differ by nearly a full turn: 179.999
                    // and -179.999 are 359.998 apart, which the remainder turns into -0.002.
                    EXPECT_NEAR(std::remainder(got.d - want.d, 360.0), 0.0, 0.01);
                }
}

// The world generator computes its magnetometer's field and its declination with an evaluator of its own
// (Tools/world-scenario/wmm.py): over places with small and large declinations, both hemispheres and the
// dates of the model, it gives the daemon's field, so that the daemon's true heading undoes the
// generator's magnetic one.
TEST_F(QJWorldMagneticModelTests, TheWorldGeneratorsEvaluatorGivesTheDaemonsField) {
    QJGeomagneticModelSetDataFilePath(shippedModel().c_str());
    struct Place {
        double lat, lon, altitude, year;
    };
    std::vector<Place> places = {{-41.3, 174.8, 10, 2026.5},
                                 {46.5197, 6.6323, 380, 2026.9},
                                 {64.1, -21.9, 0, 2025.2},
                                 {-33.9, 18.4, 50, 2029.9},
                                 {37.8, -122.4, 5, 2027.0}};
    for (double lat = -80; lat <= 80; lat += 20)
        for (double lon = -170; lon < 180; lon += 40)
            places.push_back({lat, lon, 1000, 2028.0});
    std::string input;
    // All 86 points, 5 named places and a 9 by 9 grid, go to the tool in one run. Its answers are
    // matched to the points by order alone.
    for (const auto& p : places)
        input += std::to_string(p.lat) + " " + std::to_string(p.lon) + " " + std::to_string(p.altitude) +
                 " " + std::to_string(p.year) + "\n";
    std::string output;
    ASSERT_TRUE(pvtest::runProgram({QJ_PYTHON, QJ_WORLD_WMM_TOOL, "--points", "--model", shippedModel()},
                                   output, input))
        << output;
    std::istringstream lines(output);
    for (const auto& p : places) {
        double north, east, down, declination, inclination;
        ASSERT_TRUE(lines >> north >> east >> down >> declination >> inclination) << output;
        GeomagneticData data;
        ASSERT_EQ(calc(float(p.lat), float(p.lon), float(p.altitude), float(p.year), data), 0);
        const Field got = fieldOf(data);
        SCOPED_TRACE(testing::Message() << p.lat << " " << p.lon << " " << p.year);
        EXPECT_NEAR(got.x, north, 10.0);
        EXPECT_NEAR(got.y, east, 10.0);
        EXPECT_NEAR(got.z, down, 10.0);
        EXPECT_NEAR(std::remainder(got.d - declination, 360.0), 0.0, 0.01);
        EXPECT_NEAR(got.i, inclination, 0.01);
    }
}

TEST_F(QJWorldMagneticModelTests, DatesFromTheEpochToFiveYearsLaterEvaluate) {
    fixture("WMM.dat", {"2025.0", "1,0,-29351.8,0,12,0", "1,1,-1410.8,4545.4,9.7,-21.5"});
    GeomagneticData data;
    EXPECT_EQ(calc(10, 20, 0, 2025.0f, data), 0);
    EXPECT_EQ(calc(10, 20, 0, 2030.0f, data), 0);
    EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);

    pvtest::LogCapture log;
    // Both ends of the range are inclusive, so these dates lie just outside it. A failed call must
    // leave the caller's structure as it was.
    for (float year : {2030.01f, 2024.99f}) {
        GeomagneticData untouched;
        untouched.declination = 42;
        EXPECT_EQ(calc(10, 20, 0, year, untouched), -1);
        EXPECT_EQ(untouched.declination, 42);
        EXPECT_NE(QJGeomagneticModelGetFileError(), 0);
    }
    EXPECT_TRUE(log.contains("outside valid range (epoch=2025.000000)"));
    EXPECT_TRUE(log.contains("WMM evaluation encountered an error"));
    // Still set after a good date; only a new path clears it.
    EXPECT_EQ(calc(10, 20, 0, 2026.0f, data), 0);
    EXPECT_NE(QJGeomagneticModelGetFileError(), 0);
    // Naming the same file again is enough to clear the error.
    QJGeomagneticModelSetDataFilePath(root.path("WMM.dat").c_str());
    EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);
}

TEST_F(QJWorldMagneticModelTests, RecordListEdgeCases) {
    pvtest::LogCapture log;
    // A header without any record is a valid file.
    fixture("header.dat", {"2025.0", "--no-end"});
    EXPECT_EQ(load(), 0);

    fixture("degree13.dat", {"2025.0", "1,0,-29351.8,0,12,0", "13,0,1,0,0,0"});
    EXPECT_EQ(load(), 1);
    fixture("order-1.dat", {"2025.0", "1,-1,5,5,0,0"});
    EXPECT_EQ(load(), 1);
    EXPECT_EQ(log.count("geomagnetic data file appears to have invalid dimensions"), 2u);
    // Contents that fail to load do not set the file error, unlike a date outside the range or a
    // file that cannot be opened.
    EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);

    // A skipped record (order above degree) and a record after "9999" change nothing.
    GeomagneticData plain, skipped, ended;
    fixture("plain.dat", {"2025.0", "1,0,-29351.8,0,12,0", "2,1,2951.1,-3133.6,-5.2,-27.7"});
    ASSERT_EQ(calc(30, 40, 0, 2026, plain), 0);
    fixture("skipped.dat",
            {"2025.0", "1,0,-29351.8,0,12,0", "2,3,900,900,0,0", "2,1,2951.1,-3133.6,-5.2,-27.7"});
    ASSERT_EQ(calc(30, 40, 0, 2026, skipped), 0);
    // The record of degree 13 would fail the load if it were read, so the success below shows that
    // reading stops at the terminator.
    fixture("ended.dat", {"2025.0", "1,0,-29351.8,0,12,0", "2,1,2951.1,-3133.6,-5.2,-27.7", "end",
                          "3,0,5000,0,0,0", "13,13,1,1,1,1"});
    ASSERT_EQ(calc(30, 40, 0, 2026, ended), 0);
    // Exact equality is meant here: the same coefficients pass through the same arithmetic.
    EXPECT_EQ(fieldOf(skipped).x, fieldOf(plain).x);
    EXPECT_EQ(fieldOf(ended).x, fieldOf(plain).x);
    EXPECT_EQ(fieldOf(ended).d, fieldOf(plain).d);
    // The end of the file ends the list too.
    fixture("noend.dat", {"2025.0", "1,0,-29351.8,0,12,0", "2,1,2951.1,-3133.6,-5.2,-27.7", "--no-end"});
    GeomagneticData unended;
    ASSERT_EQ(calc(30, 40, 0, 2026, unended), 0);
    EXPECT_EQ(fieldOf(unended).z, fieldOf(plain).z);
}

TEST_F(QJWorldMagneticModelTests, MalformedFilesFailTheLoad) {
    // This line is 89 characters long, and its first 48 already form a complete record. A loader
    // that cut it at the limit would accept it, so only a length check refuses it.
    const std::string longLine =
        "  1  0  -29351.8       0.0       12.0        0.0" + std::string(40, ' ') + "7";
    struct Case {
        const char* name;
        std::vector<std::string> items;
        const char* message;
    } cases[] = {
        {"empty", {"-"}, "geomagnetic data file appears to be empty"},
        {"long", {"2025.0", "raw:" + longLine}, "longer than 79 characters"},
        {"short", {"2025.0", "raw:  1  0  -29351.8       0.0"}, "unreadable record"},
        {"text", {"2025.0", "raw:  1  0  abc 0 0 0"}, "unreadable record"},
        {"blank", {"2025.0", "1,0,-29351.8,0,12,0", "raw:"}, "unreadable record"},
        {"nan", {"2025.0", "raw:  1  0  nan 0.0 12.0 0.0"}, "unreadable record"},
        {"inf", {"2025.0", "raw:  1  1  -1410.8 inf 9.7 -21.5"}, "unreadable record"},
        {"epoch", {"raw:WMM-2025"}, "no readable epoch"},
    };
    // Each case must log its own message as well as the general one from calc(). The nan and inf
    // cases matter because the C library's number parsing accepts those words as numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pvtest::LogCapture log;
        fixture(std::string(c.name) + ".dat", c.items);
        EXPECT_EQ(load(), 1);
        GeomagneticData data;
        EXPECT_EQ(calc(10, 10, 0, 2026, data), -1);
        EXPECT_TRUE(log.contains(c.message));
        EXPECT_TRUE(log.contains("WMM initialization encountered an error"));
        EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);
    }
    // Coefficients too large for single precision give no field rather than an infinite one.
    fixture("huge.dat", {"2025.0", "raw:  1  0  -3e38 0.0 3e38 0.0", "raw:  2  0  -3e38 0.0 3e38 0.0"});
    GeomagneticData huge;
    EXPECT_EQ(calc(10, 10, 0, 2026, huge), -1);
    // An 80-character line with a terminator of "\r\n" is still too long; 79 characters are fine.
    std::string exact = "  1  0  -29351.8       0.0       12.0        0.0";
    // The 48 characters are padded with 31 spaces to exactly 79. The carriage return added below
    // belongs to the line ending and does not count towards the limit.
    exact += std::string(79 - exact.size(), ' ');
    fixture("exact.dat", {"2025.0", "raw:" + exact + "\r"});
    EXPECT_EQ(load(), 0);
}

TEST_F(QJWorldMagneticModelTests, MissingFilesAndLongPathsSetTheFileError) {
    pvtest::LogCapture log;
    QJGeomagneticModelSetDataFilePath(root.path("absent.dat").c_str());
    GeomagneticData data;
    EXPECT_EQ(calc(10, 10, 0, 2026, data), -1);
    EXPECT_TRUE(log.contains("could not open geomagnetic data file"));
    EXPECT_NE(QJGeomagneticModelGetFileError(), 0);

    // A 300-character path whose first 255 characters name a real file is refused, not cut.
    const std::string real = root.path() + "/" + std::string(255 - root.path().size() - 1, 'w');
    ASSERT_EQ(real.size(), 255u);
    std::ofstream(real) << "2025.0\n  1  0  -29351.8       0.0       12.0        0.0\n";
    QJGeomagneticModelSetDataFilePath(real.c_str());
    EXPECT_EQ(calc(10, 10, 0, 2026, data), 0);
    const std::string longer = real + std::string(45, 'x');
    QJGeomagneticModelSetDataFilePath(longer.c_str());
    EXPECT_NE(QJGeomagneticModelGetFileError(), 0);
    // The file named by the first 255 characters was loaded successfully just above, so this
    // failure shows both that the path was not cut and that the earlier model is no longer used.
    EXPECT_EQ(calc(10, 10, 0, 2026, data), -1);
    EXPECT_TRUE(log.contains("geomagnetic data file path of 300 characters refused"));
}

TEST_F(QJWorldMagneticModelTests, PolesFailAndAltitudeIsInMetres) {
    QJGeomagneticModelSetDataFilePath(shippedModel().c_str());
    pvtest::LogCapture log;
    GeomagneticData data;
    // Close to a pole the directions of north and east lose their meaning, so the call fails,
    // without setting the file error.
    EXPECT_EQ(calc(89.9995f, 10, 0, 2026, data), -1);
    EXPECT_EQ(calc(-89.9995f, -100, 0, 2026, data), -1);
    EXPECT_EQ(log.count("geomagnetic model invalid near poles"), 2u);
    EXPECT_EQ(QJGeomagneticModelGetFileError(), 0);

    GeomagneticData metres, kilometres;
    ASSERT_EQ(calc(48, 11, 1000, 2026, metres), 0);
    int degree = 12;
    float dec, dip, ti, gv;
    // The coefficients are loaded with 0 before the call with 1 evaluates them. E0000 takes the
    // altitude in kilometres, so 1.0 must match the 1000 metres given to calc(), and its total is
    // in nanotesla, hence the division by 1000.
    ASSERT_EQ(E0000(0, &degree, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(E0000(1, &degree, 1.0f, 48, 11, 2026, &dec, &dip, &ti, &gv), 0);
    EXPECT_EQ(metres.declination, dec);
    EXPECT_EQ(metres.inclination, dip);
    EXPECT_FLOAT_EQ(metres.total, ti / 1000);
    EXPECT_EQ(gv, -999); // below 55 degrees
}

} // namespace

namespace {

// Bounded random input beside the fuzz target: mutated copies of the shipped file and random bytes load
// or fail cleanly, and an answered field is finite.
TEST_F(QJWorldMagneticModelTests, RandomFilesLoadOrFailCleanly) {
    std::ifstream in(shippedModel());
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string original = whole.str();
    // A fixed seed lets a failing round be repeated. The arithmetic wraps at 32 bits by design,
    // and the shift drops the low bits, which vary least in a generator of this kind.
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const std::string path = root.path("random.dat");
    for (int round = 0; round < 300; ++round) {
        std::string text = original;
        // One round in three uses up to 399 random bytes, possibly none at all. The others change
        // one to eight characters of the shipped file.
        if (round % 3 == 2) {
            text.assign(next() % 400, '\0');
            for (char& c : text)
                c = char(next());
        } else {
            for (int edits = 1 + int(next() % 8); edits > 0; --edits) {
                const size_t at = next() % text.size();
                // These characters keep the damage close to the format: digits, signs and
                // exponents, the letters of nan and inf, and line endings. The subtraction in the
                // next line leaves out the string's closing null.
                const char pool[] = "0123456789 .-+eEnaif\n\r9x";
                text[at] = pool[next() % (sizeof pool - 1)];
            }
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        QJGeomagneticModelSetDataFilePath(path.c_str());
        GeomagneticData data;
        // The remainders become int before the subtraction, as unsigned values would wrap instead
        // of going negative. Latitudes run from -85 to 84, clear of the poles. A refused file is a
        // good outcome, so only an answer of 0 is examined.
        if (calc(float(int(next() % 170) - 85), float(int(next() % 360) - 180), 100, 2026.5f, data) == 0) {
            EXPECT_TRUE(std::isfinite(data.total) && std::isfinite(data.declination) &&
                        std::isfinite(data.inclination) && std::isfinite(data.north) &&
                        std::isfinite(data.down))
                << round;
        }
    }
}

} // namespace
