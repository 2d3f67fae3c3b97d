// The predicted-orbit file's almanac path: field decoding in both byte orders, the record walk, the
// all-or-nothing parse, and the satellites predicted in view against an independent reference.
#include "Daemon/Positioning/GPS/Baseband/QJParseXtra.h"
#include "Daemon/Positioning/GPS/Baseband/Tests/XtraFileRules.h"
#include "Platform/NavMath/YQOrbits.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using xtrarules::glonassEntry;
using xtrarules::glonassRaw;
using xtrarules::gpsEntry;
using xtrarules::gpsRaw;
using xtrarules::header;
using xtrarules::record;

namespace {

constexpr double kPi = 3.1415926535898;

// The shared temporary folder is every test process's: each process names its files by its own id and
// removes them when it ends.
std::string tempPath(const std::string& name) {
    static struct Removal {
        std::vector<std::string> paths;
        ~Removal() {
            for (const auto& path : paths)
                std::remove(path.c_str());
        }
    } made;
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-" + name;
    if (std::find(made.paths.begin(), made.paths.end(), path) == made.paths.end())
        made.paths.push_back(path);
    return path;
}

std::string writeFile(const std::string& name, const std::string& bytes) {
    const std::string path = tempPath(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

bool readAll(const std::string& bytes, QJParseXtra::GpsAlmanacXtraVector& gps,
             QJParseXtra::GlonassAlmanacXtraVector& glonass, QJParseXtra::XtraHeader& h) {
    std::istringstream in(bytes);
    in >> std::noskipws;
    return QJParseXtra::readXtraData(in, gps, glonass, h);
}

} // namespace

TEST(QJParseXtra, HeaderAndEntriesInBothByteOrders) {
    // Any non-zero first byte means big-endian.
    for (uint8_t endian : {0, 1, 7}) {
        const bool big = endian != 0;
        std::string bytes = header(endian) +
                            record(3, 0, std::string(1, '\1') + gpsEntry(gpsRaw(3), big), big) +
                            record(12, 0, std::string(1, '\1') + glonassEntry(glonassRaw(5), big), big);
        QJParseXtra::GpsAlmanacXtraVector gps;
        QJParseXtra::GlonassAlmanacXtraVector glonass;
        QJParseXtra::XtraHeader h;
        ASSERT_TRUE(readAll(bytes, gps, glonass, h)) << int(endian);
        EXPECT_EQ(h.headerLen, 54);
        EXPECT_EQ(h.warnVersion, 0x200A0920u);
        EXPECT_EQ(h.cksum, 0x11223344u);
        EXPECT_EQ(h.fileSize, 0x00012345u);
        EXPECT_EQ(h.fileGpsWeek, 2295);
        EXPECT_EQ(h.fileMsec, 123456789u);
        EXPECT_EQ(h.dataGpsWeek, 2296);
        EXPECT_EQ(h.dataGpsMsec, 0x0920200Au);
        EXPECT_EQ(h.contentMask, 0x0A);
        EXPECT_EQ(h.glonassGpsWeek, 0x2009);
        EXPECT_EQ(h.glonassGpsMsec, 604799999u);
        EXPECT_EQ(h.numGloFits, 5);
        EXPECT_EQ(h.sp3fileglonass[7], 0x2F);
        ASSERT_EQ(gps.size(), 1u);
        const auto g = gps[0];
        EXPECT_EQ(g.prn, 3);
        EXPECT_EQ(g.health, 0x09);
        EXPECT_DOUBLE_EQ(g.eccentircity, 0x200A / 2097152.0);
        EXPECT_DOUBLE_EQ(g.toa, 319488.0);
        EXPECT_DOUBLE_EQ(g.deltai, 0x0920 * kPi / 524288.0);
        EXPECT_DOUBLE_EQ(g.omegadot, -2600 * kPi * std::ldexp(1.0, -38));
        EXPECT_DOUBLE_EQ(g.sqrtA, 10554432 / 2048.0);
        EXPECT_DOUBLE_EQ(g.omega0, (-5100000 + 3 * 700000) * kPi * std::ldexp(1.0, -23));
        EXPECT_DOUBLE_EQ(g.M0, (3 * 1100000 - 4000000) * kPi * std::ldexp(1.0, -23));
        EXPECT_DOUBLE_EQ(g.Af0, -0x200 * std::ldexp(1.0, -20));
        EXPECT_DOUBLE_EQ(g.Af1, 0x20 * std::ldexp(1.0, -38));
        EXPECT_EQ(g.weekNumber, 2295);
        ASSERT_EQ(glonass.size(), 1u);
        const auto r = glonass[0];
        EXPECT_EQ(r.svSlotNumber, 5);
        EXPECT_DOUBLE_EQ(r.tau_na, -std::ldexp(1.0, -18));
        EXPECT_DOUBLE_EQ(r.longAsending, -double(199216 + 5 * 40000) * kPi * std::ldexp(1.0, -20));
        EXPECT_DOUBLE_EQ(r.dracCorrect, -2655.76171875);
        EXPECT_DOUBLE_EQ(r.dracRate, 9 * std::ldexp(1.0, -14));
        EXPECT_DOUBLE_EQ(r.firstAscend, 27122.09375 + 5000.0);
        EXPECT_EQ(r.freqNum, -3);
        EXPECT_EQ(r.na, 1);
        EXPECT_EQ(r.n4, 8);
        EXPECT_EQ(QJParseXtra::toAlmanac(r).day, 10228);
    }
}

TEST(QJParseXtra, SignedAndSignMagnitudeFields) {
    QJParseXtra::GpsAlmanacInt g;
    g.deltai = int16_t(0x8000);
    EXPECT_DOUBLE_EQ(QJParseXtra::decode(g).deltai, -kPi / 16.0);
    struct {
        uint16_t tau;
        double seconds;
    } cases[] = {{0x201, -std::ldexp(1.0, -18)},
                 {0x001, std::ldexp(1.0, -18)},
                 {0x200, -0.0},
                 {0x1FF, 511 * std::ldexp(1.0, -18)}};
    for (const auto& c : cases) {
        QJParseXtra::GlonassAlmanacInt r;
        r.tau_na = c.tau;
        EXPECT_DOUBLE_EQ(QJParseXtra::decode(r).tau_na, c.seconds) << c.tau;
    }
    QJParseXtra::GlonassAlmanacInt r;
    r.perigee = 0x8001;
    r.dracRate = 0x41;
    r.inclCorrect = 0x20003;
    EXPECT_DOUBLE_EQ(QJParseXtra::decode(r).perigee, -kPi * std::ldexp(1.0, -15));
    EXPECT_DOUBLE_EQ(QJParseXtra::decode(r).dracRate, -std::ldexp(1.0, -14));
    EXPECT_DOUBLE_EQ(QJParseXtra::decode(r).inclCorrect, -3 * kPi * std::ldexp(1.0, -20));
}

TEST(QJParseXtra, TheRecordWalk) {
    const bool big = false;
    const std::string entry = gpsEntry(gpsRaw(1), big);
    struct Case {
        const char* what;
        std::string records;
        bool ok;
        size_t gps;
    } cases[] = {
        {"no records", "", true, 0},
        {"the count decides, not the size field",
         record(3, 7, std::string(1, '\2') + entry + gpsEntry(gpsRaw(2), big), big), true, 2},
        {"an unknown record is skipped by its size",
         record(9, 4, std::string("\x20\x0A\x09\x00", 4), big) +
             record(3, 0, std::string(1, '\1') + entry, big),
         true, 1},
        {"a count of 0", record(3, 1, std::string(1, '\0'), big) + record(12, 0, std::string(1, '\0'), big),
         true, 0},
        {"an unknown record cut short", record(9, 5, "abcd", big), false, 0},
        {"an almanac block cut short", record(3, 32, std::string(1, '\1') + entry.substr(0, 30), big), false,
         0},
        {"a size field cut short", std::string("\x09\x01", 2), false, 0},
    };
    for (const auto& c : cases) {
        QJParseXtra::GpsAlmanacXtraVector gps;
        QJParseXtra::GlonassAlmanacXtraVector glonass;
        QJParseXtra::XtraHeader h;
        EXPECT_EQ(readAll(header(0) + c.records, gps, glonass, h), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(gps.size(), c.gps) << c.what;
        }
    }
}

TEST(QJParseXtra, AFileEndingInsideARecordKeepsNoAlmanac) {
    const std::string whole =
        header(1) +
        record(3, 63, std::string(1, '\2') + gpsEntry(gpsRaw(1), true) + gpsEntry(gpsRaw(2), true), true) +
        record(12, 30, std::string(1, '\1') + glonassEntry(glonassRaw(5), true), true);
    {
        QJParseXtra parser(writeFile("xtra-whole.bin", whole));
        parser.parse();
        EXPECT_TRUE(parser.populated());
        EXPECT_EQ(parser.gpsAlmanacs().size(), 2u);
        EXPECT_EQ(parser.glonassAlmanacs().size(), 1u);
    }
    // Every cut inside the header or a record fails, and nothing decoded before the cut is kept.
    for (size_t cut = 1; cut < whole.size(); ++cut) {
        const bool boundary =
            cut == QJParseXtra::kFullHeaderBytes || cut == QJParseXtra::kFullHeaderBytes + 66;
        QJParseXtra parser(writeFile("xtra-cut.bin", whole.substr(0, cut)));
        parser.parse();
        if (boundary) {
            EXPECT_TRUE(parser.populated()) << cut;
            continue;
        }
        EXPECT_TRUE(parser.parseError()) << cut;
        EXPECT_TRUE(parser.gpsAlmanacs().empty()) << cut;
        EXPECT_TRUE(parser.glonassAlmanacs().empty()) << cut;
        const double position[3] = {6378137.0, 0.0, 0.0};
        EXPECT_TRUE(parser.getVisibleSvs(725889600.0, position, -90.0f).empty()) << cut;
    }
}

TEST(QJParseXtra, ParsesOnceAndAMissingFileStaysFailed) {
    pvtest::LogCapture capture({.category = "MapMatcher"}, kPVLogTypeDebug);
    QJParseXtra parsed(writeFile("xtra-once.bin", header(0)));
    parsed.parse();
    ASSERT_TRUE(parsed.populated());
    // The file changes under the object: a second parse does not read it again.
    writeFile("xtra-once.bin", "broken");
    parsed.parse();
    EXPECT_TRUE(parsed.populated());
    EXPECT_TRUE(capture.contains("PLOS: XTRA: fPopulated,1,fParseError,0. nothing to do"));
    QJParseXtra missing(tempPath("no-such-xtra.bin"));
    missing.parse();
    EXPECT_TRUE(missing.parseError());
    EXPECT_TRUE(capture.contains("#Warning XTRA: can't open ["));
    missing.parse();
    EXPECT_TRUE(capture.contains("PLOS: XTRA: fPopulated,0,fParseError,1. nothing to do"));
}

TEST(QJParseXtra, MoreAlmanacsThanTheCapFailTheParse) {
    std::string blocks;
    std::string entries;
    for (int i = 0; i < 255; ++i)
        entries += gpsEntry(gpsRaw(uint8_t(i % 32 + 1)), false);
    blocks = record(3, 0, std::string(1, char(255)) + entries, false);
    QJParseXtra::GpsAlmanacXtraVector gps;
    QJParseXtra::GlonassAlmanacXtraVector glonass;
    QJParseXtra::XtraHeader h;
    ASSERT_TRUE(readAll(header(0) + blocks, gps, glonass, h));
    EXPECT_EQ(gps.size(), 255u);
    gps.clear();
    EXPECT_FALSE(readAll(header(0) + blocks + blocks, gps, glonass, h));
}

namespace {

std::vector<std::vector<double>> runReference(const std::string& queries) {
    const std::string input = tempPath("xtra_reference_queries.txt");
    std::ofstream(input) << queries;
    // The reference lives with the navigation math library's tests (its path comes from the build).
    const std::string command = std::string("python3 ") + VD_ORBIT_REFERENCE_SCRIPT + " < " + input;
    std::vector<std::vector<double>> out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        std::istringstream in(line);
        std::vector<double> values;
        for (double v; in >> v;)
            values.push_back(v);
        out.push_back(values);
    }
    ::pclose(pipe);
    return out;
}

std::string n(double v) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", v);
    return buffer;
}

} // namespace

TEST(QJParseXtra, VisibleSatellitesMatchTheReference) {
    std::string gpsEntries, gloEntries;
    for (uint8_t prn : {1, 4, 9, 13, 22, 30})
        gpsEntries += gpsEntry(gpsRaw(prn), false);
    for (uint8_t slot : {2, 5, 11, 20})
        gloEntries += glonassEntry(glonassRaw(slot), false);
    QJParseXtra parser(
        writeFile("xtra-visible.bin", header(0) + record(3, 0, std::string(1, '\6') + gpsEntries, false) +
                                          record(12, 0, std::string(1, '\4') + gloEntries, false)));
    // 2024-01-02 12:00:00 UTC: GPS week 2295, 216018 s; GLONASS day 10229, 54000 s (15:00 Moscow time).
    const double time = 725889600.0;
    const double receiver[3] = {2843000.0, 2200000.0, 5250000.0};
    const auto all = parser.getVisibleSvs(time, receiver, -90.0f);
    ASSERT_EQ(all.size(), 10u);
    std::string queries;
    for (const auto& a : parser.gpsAlmanacs())
        queries += "gps 2295 216018 " + n(a.week) + " " + n(a.toa) + " " + n(a.meanAnomaly) + " " +
                   n(a.eccentricity) + " " + n(a.sqrtA) + " " + n(a.longitudeOfAscendingNode) + " " +
                   n(a.inclinationOffset) + " " + n(a.argumentOfPerigee) + " " + n(a.rateOfRightAscension) +
                   "\n";
    for (const auto& a : parser.glonassAlmanacs())
        queries += "glo 10229 54000 " + n(a.day) + " " + n(a.timeOfAscendingNode) + " " +
                   n(a.longitudeOfAscendingNode) + " " + n(a.inclinationCorrection) + " " +
                   n(a.draconicPeriodCorrection) + " " + n(a.draconicPeriodRate) + " " + n(a.eccentricity) +
                   " " + n(a.argumentOfPerigee) + "\n";
    const auto positions = runReference(queries);
    ASSERT_EQ(positions.size(), 10u) << "the reference script did not run";
    std::string angleQueries;
    for (size_t i = 0; i < positions.size(); ++i) {
        ASSERT_EQ(positions[i].size(), 3u);
        // GLONASS positions and the receiver move from PZ-90.02 to WGS-84 alike.
        const bool glo = i >= 6;
        const double shift[3] = {glo ? -0.36 : 0.0, glo ? 0.08 : 0.0, glo ? 0.18 : 0.0};
        angleQueries += "elaz " + n(receiver[0] + shift[0]) + " " + n(receiver[1] + shift[1]) + " " +
                        n(receiver[2] + shift[2]) + " " + n(positions[i][0] + shift[0]) + " " +
                        n(positions[i][1] + shift[1]) + " " + n(positions[i][2] + shift[2]) + "\n";
    }
    const auto angles = runReference(angleQueries);
    ASSERT_EQ(angles.size(), 10u);
    const uint8_t ids[] = {1, 4, 9, 13, 22, 30, 66, 69, 75, 84};
    size_t visible = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        const auto sv = all[i];
        EXPECT_EQ(sv.svId, ids[i]);
        EXPECT_NEAR(sv.elevation, angles[i][0], 0.01) << int(sv.svId);
        EXPECT_NEAR(sv.azimuth, angles[i][1], 0.01) << int(sv.svId);
        EXPECT_EQ(sv.reserved, -1.0f);
        visible += angles[i][0] > 15.0;
    }
    // Above 15 degrees: the same satellites, in the same order.
    const auto above = parser.getVisibleSvs(time, receiver, 15.0f);
    EXPECT_EQ(above.size(), visible);
    ASSERT_GT(visible, 0u);
    ASSERT_LT(visible, 10u);
    // Strictly above the mask: a mask a hair under a satellite's elevation keeps it, a hair over drops it.
    const auto first = above.front();
    auto has = [&](const std::vector<QJParseXtra::SvInfo>& list) {
        for (const auto& sv : list)
            if (sv.svId == first.svId)
                return true;
        return false;
    };
    EXPECT_TRUE(has(parser.getVisibleSvs(time, receiver, first.elevation - 0.001f)));
    EXPECT_FALSE(has(parser.getVisibleSvs(time, receiver, first.elevation + 0.001f)));
}

TEST(QJParseXtra, RandomAndMutatedFilesKeepTheRules) {
    std::mt19937 random(124);
    const std::string seed =
        header(0) +
        record(3, 0, std::string(1, '\2') + gpsEntry(gpsRaw(1), false) + gpsEntry(gpsRaw(2), false), false) +
        record(7, 3, "abc", false) +
        record(12, 0, std::string(1, '\1') + glonassEntry(glonassRaw(5), false), false);
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        if (round % 2 == 0) {
            input = seed;
            const int flips = int(random() % 8) + 1;
            for (int i = 0; i < flips; ++i)
                input[random() % input.size()] = char(random());
            if (random() % 3 == 0)
                input.resize(random() % input.size());
        } else {
            input.resize(random() % 400);
            for (char& c : input)
                c = char(random());
        }
        const char* broken = xtrarules::check(reinterpret_cast<const uint8_t*>(input.data()), input.size());
        ASSERT_EQ(broken, nullptr) << broken << " at round " << round;
    }
}

TEST(QJParseXtra, TheHeaderTimeIsTheStartOfTheGpsPredictionData) {
    // A version-2 header: file size, the file's week and millisecond (creation), then the data's.
    auto header27 = [](uint8_t version, uint16_t week, uint32_t ms) {
        std::string bytes(27, '\0');
        bytes[6] = char(version);
        bytes[15] = char(1999 & 0xFF); // the file's own week, not the answer
        bytes[16] = char(1999 >> 8);
        bytes[21] = char(week & 0xFF);
        bytes[22] = char(week >> 8);
        for (int i = 0; i < 4; ++i)
            bytes[size_t(23 + i)] = char(ms >> (8 * i));
        return bytes;
    };
    struct Case {
        uint8_t version;
        uint16_t week;
        uint32_t ms;
        uint64_t ns;
    } cases[] = {{2, 2000, 1000, 1209600001000000000ULL}, {2, 2000, 604800000, 0}, {1, 2000, 1000, 0},
                 {4, 2000, 1000, 0}};
    for (const auto& c : cases) {
        std::istringstream in(header27(c.version, c.week, c.ms));
        EXPECT_EQ(QJParseXtra::getXtraHeaderGpsNs(in), c.ns) << int(c.version) << "," << c.ms;
    }
}
