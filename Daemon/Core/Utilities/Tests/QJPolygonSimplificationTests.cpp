#include "Daemon/Core/Utilities/QJPolygonSimplification.h"

#include "Daemon/Core/Utilities/Tests/QJLegacyLineCapture.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace {

PointList loadFixture(const std::string& name) {
    std::ifstream file(std::string(QJ_UTILITIES_FIXTURES) + "/" + name);
    PointList points;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        DPPoint p;
        char comma = 0;
        fields >> p.x >> comma >> p.y;
        p.convertLatLon();
        points.push_back(p);
    }
    return points;
}

bool same(const DPPoint& a, const DPPoint& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

double chord(const DPPoint& a, const DPPoint& b) {
    return std::sqrt((a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z));
}

TEST(QJPolygonSimplificationTest, BentRoadKeepsItsCorner) {
    const PointList road = loadFixture("bent-road.csv");
    ASSERT_EQ(road.size(), 9u);
    for (int32_t type : {kSimplifyTypeDouglasPeucker, kSimplifyTypeDynamicProgram}) {
        PointList out;
        double length = 0;
        DynamicProgramPolygonSimplify(out, length, road, type, 10);
        ASSERT_EQ(out.size(), 3u) << "type " << type;
        EXPECT_TRUE(same(out[0], road[0]));
        EXPECT_TRUE(same(out[1], road[4]));
        EXPECT_TRUE(same(out[2], road[8]));
        EXPECT_NEAR(length, chord(road[0], road[4]) + chord(road[4], road[8]), 1e-6);
        EXPECT_NEAR(length, 445 + 304, 5); // about 445 m north and 304 m east
    }
    // A tolerance below the wobbles keeps more of them.
    PointList fine;
    double length = 0;
    DynamicProgramPolygonSimplify(fine, length, road, kSimplifyTypeDouglasPeucker, 0.5);
    EXPECT_GT(fine.size(), 3u);
}

TEST(QJPolygonSimplificationTest, DouglasPeuckerOnAndNearTheChord) {
    const PointList line = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    PointList out;
    DouglasPeuckerPolygonSimplify(out, line, 0.5);
    EXPECT_EQ(out.size(), 4u); // every inner point exactly on the chord: nothing to choose

    PointList bumped = line;
    bumped[1].y = 0.5; // exactly the tolerance: no split
    DouglasPeuckerPolygonSimplify(out, bumped, 0.5);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(same(out[1], line[3]));
    bumped[1].y = 0.6;
    DouglasPeuckerPolygonSimplify(out, bumped, 0.5);
    EXPECT_EQ(out.size(), 3u);
}

TEST(QJPolygonSimplificationTest, DynamicProgramEdges) {
    PointList out;
    double length = 0;
    // Three points: a single chord is never chosen.
    const PointList three = {{0, 0, 0}, {1, 1e-9, 0}, {2, 0, 0}};
    DynamicProgramPolygonSimplify(out, length, three, kSimplifyTypeDynamicProgram, 1);
    EXPECT_EQ(out.size(), 3u);

    // An error equal to the tolerance does not satisfy it: on a straight line every error is 0.
    const PointList four = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    DynamicProgramPolygonSimplify(out, length, four, kSimplifyTypeDynamicProgram, 0);
    EXPECT_EQ(out.size(), 4u);
    DynamicProgramPolygonSimplify(out, length, four, kSimplifyTypeDynamicProgram, 1e-12);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(length, 3);
    // A bump of 1: two chords meeting at its top deviate by 1/sqrt(5) (0.447) at most.
    const PointList bump = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}};
    DynamicProgramPolygonSimplify(out, length, bump, kSimplifyTypeDynamicProgram, 0.5);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_TRUE(same(out[1], bump[2]));
    DynamicProgramPolygonSimplify(out, length, bump, kSimplifyTypeDynamicProgram, 0.4);
    EXPECT_EQ(out.size(), 5u);

    pvtest::LogCapture log;
    const PointList two = {{0, 0, 0}, {3, 4, 0}};
    DynamicProgramPolygonSimplify(out, length, two, kSimplifyTypeDynamicProgram, 1);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(length, 5);
    EXPECT_TRUE(
        log.contains("#Warning Never achieved the desired simplification. Using the original curve."));

    log.clear();
    DynamicProgramPolygonSimplify(out, length, four, DynamicProgramArea, 1);
    EXPECT_EQ(out.size(), 3u);
    EXPECT_TRUE(log.contains("DynamicProgramArea distance is not implemented"));
}

TEST(QJPolygonSimplificationTest, EmptyInputAndOutOfRangePoints) {
    pvtest::LogCapture log;
    PointList out = {{1, 2, 3}};
    double length = 7;
    // Douglas-Peucker mode says why nothing came out; both modes clear the out list.
    DynamicProgramPolygonSimplify(out, length, {}, kSimplifyTypeDouglasPeucker, 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(log.contains("Input to Douglas-Peucker algorithm must have at least one vertex."));
    out = {{1, 2, 3}};
    length = 7;
    DynamicProgramPolygonSimplify(out, length, {}, kSimplifyTypeDynamicProgram, 1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(length, 0);

    log.clear();
    DPPoint p{95, 10, 0};
    p.convertLatLon();
    EXPECT_EQ(p.x, 95);
    EXPECT_EQ(p.y, 10);
    EXPECT_TRUE(log.contains("Lat/lon is out of range for conversion."));
    DouglasPeuckerPolygonSimplify(out, {}, 1, 0, -1);
    EXPECT_TRUE(log.contains("Input to Douglas-Peucker algorithm must have at least one vertex."));
}

// The length of a simplified track: one point has none, the two-argument form is Douglas-Peucker, and
// a point out of range is left out instead of being read as metres.
TEST(QJPolygonSimplifier, SimplifiedLengthOfATrack) {
    std::vector<QJPolygonSimplifier::LLA> track;
    for (int i = 0; i <= 40; ++i) // 40 steps of 2.5 m northward with a 3 m kink in the middle
        track.push_back({46.5 + i * 2.5 / 111200.0, 6.6 + (i == 20 ? 3 / 76500.0 : 0), 400});
    EXPECT_EQ(QJPolygonSimplifier::simplifiedLength({track[0]}, 6.7), 0);
    EXPECT_EQ(QJPolygonSimplifier::simplifiedLength({}, 6.7), 0);
    const double twoArguments = QJPolygonSimplifier::simplifiedLength(track, 6.7);
    EXPECT_EQ(twoArguments, QJPolygonSimplifier::simplifiedLength(track, 6.7, kSimplifyTypeDouglasPeucker));
    EXPECT_NEAR(twoArguments, 100, 0.5); // the kink is within the tolerance
    EXPECT_GT(QJPolygonSimplifier::simplifiedLength(track, 1, kSimplifyTypeDynamicProgram), twoArguments);
    // A point that cannot be placed is left out, and its fault says so.
    for (const QJPolygonSimplifier::LLA bad :
         {QJPolygonSimplifier::LLA{95, 6.6, 0}, QJPolygonSimplifier::LLA{46.5, -181, 0},
          QJPolygonSimplifier::LLA{std::nan(""), 6.6, 0}}) {
        pvtest::LogCapture log;
        std::vector<QJPolygonSimplifier::LLA> withBad = track;
        withBad.insert(withBad.begin() + 10, bad);
        EXPECT_NEAR(QJPolygonSimplifier::simplifiedLength(withBad, 6.7), twoArguments, 1e-6);
        EXPECT_EQ(log.count("Lat/lon is out of range for conversion."), 1u)
            << bad.latitude << ", " << bad.longitude;
    }
}

} // namespace

namespace {

// The dynamic program keeps the fewest vertices (at least three) whose largest deviation is below the
// tolerance: checked against every choice of inner vertices on small random polylines.
TEST(QJPolygonSimplificationTest, DynamicProgramKeepsTheFewestVertices) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> offset(-3, 3);
    for (int round = 0; round < 200; ++round) {
        const int n = 3 + round % 7;
        PointList line;
        for (int i = 0; i < n; ++i)
            line.push_back({i * 4.0, offset(random), offset(random) * 0.3});
        const double tolerance = 0.3 + (round % 5) * 0.6;
        PointList out;
        double length = 0;
        DynamicProgramPolygonSimplify(out, length, line, kSimplifyTypeDynamicProgram, tolerance);

        // Fewest vertices over every subset that keeps both ends.
        int fewest = n;
        for (unsigned mask = 0; mask < (1u << (n - 2)); ++mask) {
            std::vector<int> kept{0};
            for (int i = 1; i < n - 1; ++i)
                if (mask & (1u << (i - 1)))
                    kept.push_back(i);
            kept.push_back(n - 1);
            if (int(kept.size()) < 3 || int(kept.size()) >= fewest)
                continue;
            double worst = 0;
            for (size_t c = 1; c < kept.size(); ++c) {
                int farthest = -1;
                worst = std::max(worst, curveSegmentCompare(line, kept[c - 1], kept[c], 1, farthest));
            }
            if (worst < tolerance)
                fewest = int(kept.size());
        }
        ASSERT_EQ(int(out.size()), fewest) << "round " << round;
        EXPECT_TRUE(same(out.front(), line.front()));
        EXPECT_TRUE(same(out.back(), line.back()));
        double chords = 0, worst = 0;
        size_t at = 0;
        for (size_t c = 1; c < out.size(); ++c) {
            chords += chord(out[c - 1], out[c]);
            size_t next = at + 1;
            while (!same(line[next], out[c]))
                ++next;
            int farthest = -1;
            worst = std::max(worst, curveSegmentCompare(line, int(at), int(next), 1, farthest));
            at = next;
        }
        EXPECT_EQ(length, chords);
        EXPECT_LT(worst, tolerance) << "round " << round;
    }
}

} // namespace

namespace {

// Each line of the simplification goes to the legacy log too, faults at its level 0 and the warning of
// an unreached tolerance at level 2.
TEST(QJPolygonSimplificationTest, EachLineAlsoReachesTheLegacyLog) {
    QJLegacyLineCapture legacy;
    PointList out;
    double length = 0;
    DPPoint far{95, 10, 0};
    far.convertLatLon();
    DynamicProgramPolygonSimplify(out, length, {}, kSimplifyTypeDouglasPeucker, 1);
    DouglasPeuckerPolygonSimplify(out, {{0, 0, 0}}, 1, 0, 3);
    const PointList two = {{0, 0, 0}, {3, 4, 0}};
    DynamicProgramPolygonSimplify(out, length, two, kSimplifyTypeDynamicProgram, 1);
    DynamicProgramPolygonSimplify(out, length, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, DynamicProgramArea, 1);
    const struct {
        const char* text;
        int level;
    } lines[] = {
        {"Lat/lon is out of range for conversion.\n", 0},
        {"Input to Douglas-Peucker algorithm must have at least one vertex.\n", 0},
        {"Douglas-Peucker range 0..3 is outside the 1 points\n", 0},
        {"#Warning Never achieved the desired simplification. Using the original curve.\n", 2},
        {"DynamicProgramArea distance is not implemented\n", 0},
    };
    for (const auto& line : lines)
        EXPECT_EQ(legacy.levelOf(line.text), line.level) << line.text;
}

} // namespace
