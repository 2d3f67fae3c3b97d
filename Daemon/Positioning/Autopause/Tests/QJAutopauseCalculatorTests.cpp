// The autopause calculator: the stationary shortcut, the speed veto, the accuracy radius, the motion vote
// and its thresholds, the driving veto, the reset after a gap, and the points that take no part.
#include "Daemon/Positioning/Autopause/QJAutopauseCalculator.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_autopause_calculator_tests {

namespace {

using Calc = QJAutopauseCalculator;
constexpr double kT0 = 700000000;
constexpr double kLatitude = 47.0, kLongitude = 8.0;
constexpr double kMetresPerDegree = 111200; // latitude, near 47 degrees
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QJDaemonLocation fix(double t, double latitude = kLatitude, double longitude = kLongitude,
                     double accuracy = 10, int32_t type = 1, double speed = -1) {
    QJDaemonLocation l;
    l.timestamp = t;
    l.coordinate = {latitude, longitude};
    l.horizontalAccuracy = accuracy;
    l.type = type;
    l.speed = speed;
    return l;
}

bool feed(Calc& c, const QJDaemonLocation& l) {
    bool changed = false;
    c.update(l, changed);
    return changed;
}

struct Flags {
    bool fitness, navigation, other;
    bool operator==(const Flags&) const = default;
};
Flags flags(const Calc& c) {
    return {c.fitnessPaused(), c.navigationPaused(), c.otherPaused()};
}
std::ostream& operator<<(std::ostream& os, const Flags& f) {
    return os << "fitness " << f.fitness << " navigation " << f.navigation << " other " << f.other;
}

// One location a second for seconds 0..last, alternating north and south of the centre by `metres`;
// motion(i) may report a motion type before location i.
void walkInPlace(Calc& c, int last, double metres, const std::function<void(int)>& motion = {}) {
    const double d = metres / kMetresPerDegree;
    for (int i = 0; i <= last; ++i) {
        if (motion)
            motion(i);
        feed(c, fix(kT0 + i, kLatitude + (i % 2 ? d : -d)));
    }
}

TEST(AutopauseCalculatorTest, StationaryBeyondTheDurationPausesEverythingAnywhere) {
    for (int32_t stationary : {1, 2, 10, 11}) {
        Calc c;
        ASSERT_EQ(c.requiredDuration(), 900.0f);
        c.updateMotionState(kT0, stationary, 2);
        bool changed = false;
        for (int i = 0; i <= 900; i += 10) {
            // Kilometres apart: only the motion speaks.
            changed = feed(c, fix(kT0 + i, kLatitude + (i % 20 ? 0.02 : 0), kLongitude, 10, 4));
            ASSERT_EQ(flags(c), (Flags{false, false, false})) << i;
        }
        EXPECT_FALSE(changed);
        EXPECT_TRUE(feed(c, fix(kT0 + 910, kLatitude + 0.05)));
        EXPECT_EQ(flags(c), (Flags{true, true, true})) << stationary;
        EXPECT_EQ(c.windowStart(), kT0 + 910 - 900 + 60);
    }
}

TEST(AutopauseCalculatorTest, StationaryKindsKeepTheOnsetAndMotionRestartsIt) {
    Calc c;
    c.updateMotionState(kT0, 1, 2);
    c.updateMotionState(kT0 + 300, 10, 1); // still the same stillness
    c.updateMotionState(kT0 + 600, 11, 1);
    for (int i = 0; i <= 910; i += 10)
        feed(c, fix(kT0 + i, kLatitude + (i % 20 ? 0.02 : 0)));
    EXPECT_EQ(flags(c), (Flags{true, true, true}));

    Calc moved;
    moved.updateMotionState(kT0, 2, 2);
    moved.updateMotionState(kT0 + 100, 4, 2);
    moved.updateMotionState(kT0 + 200, 2, 2); // a new onset
    for (int i = 0; i <= 910; i += 10)
        feed(moved, fix(kT0 + i, kLatitude + (i % 20 ? 0.02 : 0)));
    EXPECT_FALSE(moved.otherPaused());
}

TEST(AutopauseCalculatorTest, SustainedGnssSpeedResetsOnEveryLocationAndAGapEmptiesTheWindow) {
    Calc c;
    c.updateMotionState(kT0, 2, 2);
    for (int i = 0; i <= 910; i += 10)
        feed(c, fix(kT0 + i));
    ASSERT_EQ(flags(c), (Flags{true, true, true}));

    double t = kT0 + 911;
    for (int n = 1; n < 30; ++n, t += 2.9)
        feed(c, fix(t, kLatitude, kLongitude, 5, 1, 6.5));
    EXPECT_EQ(flags(c), (Flags{true, true, true})) << "29 speeds are not yet a window";
    EXPECT_TRUE(feed(c, fix(t, kLatitude, kLongitude, 5, 1, 6.5)));
    EXPECT_EQ(flags(c), (Flags{false, false, false}));
    EXPECT_EQ(c.windowStart(), -1);
    EXPECT_TRUE(c.recentPoints().empty());
    for (int n = 0; n < 3; ++n) {
        t += 1;
        EXPECT_TRUE(feed(c, fix(t, kLatitude, kLongitude, 5, 2, 6.5))) << "reset again";
        EXPECT_EQ(c.windowStart(), -1);
    }
    // Non-GNSS types and unknown speeds never enter the window.
    t += 1;
    EXPECT_FALSE(feed(c, fix(t, kLatitude, kLongitude, 5, 4, 50)));
    EXPECT_EQ(c.windowStart(), t);
    // A gap of 3 s empties the window: the next fast fix is alone in it.
    t += 3;
    EXPECT_FALSE(feed(c, fix(t, kLatitude, kLongitude, 5, 1, 6.5)));
    EXPECT_EQ(c.recentPoints().size(), 2u);
}

TEST(AutopauseCalculatorTest, SpeedsAtSixOrUnknownNeverReset) {
    for (double speed : {6.0, kNaN, -1.0}) {
        Calc c;
        for (int i = 0; i < 40; ++i)
            EXPECT_FALSE(feed(c, fix(kT0 + i, kLatitude, kLongitude, 5, 1, speed))) << speed << " " << i;
        EXPECT_EQ(c.recentPoints().size(), 40u);
    }
    // An unknown speed does not spoil the window for the fast ones after it.
    Calc c;
    feed(c, fix(kT0, kLatitude, kLongitude, 5, 1, kNaN));
    bool reset = false;
    for (int i = 1; i <= 30; ++i)
        reset = feed(c, fix(kT0 + i, kLatitude, kLongitude, 5, 1, 8));
    EXPECT_TRUE(reset);
}

TEST(AutopauseCalculatorTest, ClusterRadiusFromTheAccuracies) {
    struct Case {
        std::vector<double> accuracies;
        double radius;
        int32_t count;
    };
    std::vector<double> mostlyGood(25, 40.0), justTooFewGood(25, 40.0);
    for (int i = 0; i < 7; ++i)
        mostlyGood[size_t(i)] = 200; // 18 of 25 good: 0.72
    for (int i = 0; i < 8; ++i)
        justTooFewGood[size_t(i)] = 200; // 17 of 25: 0.68 is not more than 0.68
    const double m = (17 * 40.0 + 8 * 200.0) / 25;
    double squares = 0;
    for (double a : justTooFewGood)
        squares += (a - m) * (a - m);
    const double sd = std::sqrt(squares / 24);
    const Case cases[] = {
        {std::vector<double>(60, 10.0), 0, 60},
        {{90, 100, 110}, 165, 3},
        {{220, 250, 280}, 300, 3}, // 1.5 x (250 + 30) is capped
        {{150}, 225, 1},           // one point: deviation 0
        {mostlyGood, 0, 18},
        {justTooFewGood, 1.5 * (m + sd), 25},
        {{10, 10, 10, 10, 10, 10, 10, 10, 10, 10, 5000}, 0, 10}, // 10 of 11 good
        {{100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 3000}, 300, 14},
    };
    Calc c;
    for (const Case& k : cases) {
        std::deque<Calc::CoordAndMotion> points;
        for (double a : k.accuracies)
            points.push_front({kT0, kLatitude, kLongitude, a, 0});
        const Calc::AggregateCoord a = c.aggregation(points);
        EXPECT_NEAR(a.radius, k.radius, 1e-9) << ::testing::PrintToString(k.accuracies);
        EXPECT_EQ(a.count, k.count) << ::testing::PrintToString(k.accuracies);
    }
}

TEST(AutopauseCalculatorTest, ClusterMeansAndExtremesSkipPointsThatAreNotNumbers) {
    Calc c;
    std::deque<Calc::CoordAndMotion> points = {
        {kT0, 47.002, 8.001, 10, 0}, {kT0, 47.000, 8.003, 10, 0},
        {kT0, kNaN, 8.5, 10, 0},     {kT0, 47.5, std::numeric_limits<double>::infinity(), 10, 0},
        {kT0, 47.5, 8.5, kNaN, 0},
    };
    const Calc::AggregateCoord a = c.aggregation(points);
    EXPECT_EQ(a.count, 2);
    EXPECT_DOUBLE_EQ(a.meanLatitude, 47.001);
    EXPECT_DOUBLE_EQ(a.meanLongitude, 8.002);
    EXPECT_EQ(a.minLatitude, 47.0);
    EXPECT_EQ(a.maxLatitude, 47.002);
    EXPECT_EQ(a.minLongitude, 8.001);
    EXPECT_EQ(a.maxLongitude, 8.003);
    EXPECT_EQ(a.radius, 0);

    const Calc::AggregateCoord none = c.aggregation({{kT0, kNaN, kNaN, kNaN, 0}});
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.meanLatitude, 0);
    EXPECT_EQ(c.aggregation({}).count, 0);
}

TEST(AutopauseCalculatorTest, TheMeanLineKeepsTheCoordinatesPrivate) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    Calc c;
    c.aggregation({{kT0, 47.1234, 8.5678, 10, 0}});
    const auto lines = log.lines();
    auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.rfind("PKAUTOPAUSE MEAN coord: ", 0) == 0;
    });
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(line->find("47.12"), std::string::npos) << *line;
    EXPECT_EQ(line->find("8.56"), std::string::npos) << *line;
    EXPECT_NE(line->find("<private>"), std::string::npos) << *line;
}

TEST(AutopauseCalculatorTest, CategoryVoteTiesGoToTheEarlierAndOtherWinsOnlyOutright) {
    struct Case {
        uint32_t counts[5]; // stationary, walking, running, driving, other
        int32_t result;
    };
    const Case cases[] = {
        {{0, 0, 0, 0, 0}, 0}, {{1, 1, 0, 0, 0}, 2}, {{1, 2, 0, 0, 0}, 4}, {{0, 2, 2, 0, 0}, 4},
        {{0, 0, 1, 1, 0}, 8}, {{0, 0, 0, 3, 3}, 5}, {{1, 0, 0, 0, 1}, 2}, {{1, 0, 0, 0, 2}, 0},
        {{0, 0, 0, 0, 1}, 0}, {{2, 3, 3, 3, 3}, 4},
    };
    for (const Case& k : cases)
        EXPECT_EQ(Calc::categoryVote(k.counts), k.result)
            << k.counts[0] << k.counts[1] << k.counts[2] << k.counts[3] << k.counts[4];
    const std::pair<int32_t, int> categories[] = {{1, 0}, {2, 0}, {10, 0}, {11, 0}, {4, 1},    {41, 1},
                                                  {8, 2}, {5, 3}, {52, 3}, {56, 3}, {0, 4},    {3, 4},
                                                  {6, 4}, {7, 4}, {9, 4},  {62, 4}, {18240, 4}};
    for (const auto& [type, category] : categories)
        EXPECT_EQ(Calc::categoryOf(type), category) << type;
}

TEST(AutopauseCalculatorTest, SpreadAgainstTheThresholdsOfEachKind) {
    // Sixteen minutes of points alternating `metres` north and south of one place: fifteen clusters and
    // two recent points when the window first closes.
    struct Case {
        const char* what;
        double metres;
        int walkingFrom; // seconds; motion before it is `before`
        int32_t before;
        Flags expected;
    };
    const Case cases[] = {
        {"tight, unknown motion", 50, 2000, 0, {true, true, true}},
        {"beyond fitness", 150, 2000, 0, {false, true, true}},
        {"beyond other's 200 m", 220, 2000, 0, {false, true, false}},
        {"beyond navigation", 320, 2000, 0, {false, false, false}},
        // Eight stationary clusters against seven walking ones and the walking recent points: a tie,
        // stationary, 250 m for other clients. Walking vetoes fitness.
        {"stationary-walking tie", 220, 480, 2, {false, true, true}},
        {"walking outright", 220, 420, 2, {false, true, false}},
        {"walking, tight", 50, 420, 2, {false, true, true}},
        // In a vehicle and not moving: navigation's threshold is 110 m.
        {"vehicle static, 100 m", 100, 2000, 11, {false, true, true}},
        {"vehicle static, 120 m", 120, 2000, 10, {false, false, true}},
    };
    for (const Case& k : cases) {
        Calc c;
        walkInPlace(c, 901, k.metres, [&](int i) {
            const int32_t type = i < k.walkingFrom ? k.before : 4;
            // Stillness that starts anew every second never takes the stationary shortcut.
            if (Calc::categoryOf(type) == 0)
                c.updateMotionState(kT0 + i, 0, 2);
            c.updateMotionState(kT0 + i, type, 2);
        });
        EXPECT_EQ(c.aggregates().size(), 15u) << k.what;
        EXPECT_EQ(flags(c), k.expected) << k.what;
        EXPECT_EQ(c.windowStart(), kT0 + 901 - 900 + 60) << k.what;
    }
}

TEST(AutopauseCalculatorTest, DrivingInMoreThanAQuarterOfTheClustersKeepsNavigationUnpaused) {
    for (const auto& [drivingClusters, navigation] : {std::pair{3, true}, std::pair{4, false}}) {
        Calc c;
        walkInPlace(c, 901, 10, [&, driving = drivingClusters](int i) {
            c.updateMotionState(kT0 + i, i < driving * 60 ? 5 : 0, 2);
        });
        EXPECT_EQ(flags(c), (Flags{true, navigation, true})) << drivingClusters;
    }
    // The newest cluster alone decides too.
    Calc c;
    walkInPlace(c, 901, 10, [&](int i) { c.updateMotionState(kT0 + i, i >= 840 ? 5 : 0, 2); });
    EXPECT_EQ(flags(c), (Flags{true, false, true}));
}

TEST(AutopauseCalculatorTest, ALocationLongAfterThePreviousOneResetsFirst) {
    Calc c;
    c.updateMotionState(kT0, 2, 2);
    for (int i = 0; i <= 910; i += 10)
        feed(c, fix(kT0 + i));
    ASSERT_TRUE(c.otherPaused());
    EXPECT_TRUE(feed(c, fix(kT0 + 910 + 901)));
    EXPECT_EQ(flags(c), (Flags{false, false, false}));
    EXPECT_EQ(c.windowStart(), kT0 + 910 + 901);
    EXPECT_EQ(c.recentPoints().size(), 1u);
    // Exactly the duration later is no gap.
    EXPECT_FALSE(feed(c, fix(kT0 + 910 + 901 + 900)));
    EXPECT_EQ(c.recentPoints().size(), 2u);
}

TEST(AutopauseCalculatorTest, UnsupportedTypesChangeNothingAndLateOnesAreFaults) {
    pvtest::LogCapture log;
    for (int32_t type : {0, 5, 6, 7, 8, 12, 13, 40}) {
        Calc c;
        EXPECT_FALSE(feed(c, fix(kT0, kLatitude, kLongitude, 10, type)));
        EXPECT_TRUE(c.recentPoints().empty()) << type;
        EXPECT_EQ(c.windowStart(), -1);
    }
    for (int32_t type : {1, 2, 3, 4, 9, 10, 11})
        EXPECT_TRUE(Calc::isLocationTypeSupported(type)) << type;
    EXPECT_EQ(log.count("Unknown whether or not provider 13 is a candidate for autopause"), 1u);
    EXPECT_EQ(log.count("Unknown whether or not provider 12"), 0u);
}

TEST(AutopauseCalculatorTest, PointsThatAreNotNumbersNeverPause) {
    Calc c;
    bool changed = true;
    for (int i = 0; i <= 901; ++i)
        changed = feed(c, fix(kT0 + i, kNaN, kLongitude));
    EXPECT_FALSE(changed);
    EXPECT_TRUE(c.aggregates().empty()) << "a cluster without points is not added";
    EXPECT_EQ(flags(c), (Flags{false, false, false}));
    EXPECT_EQ(c.windowStart(), kT0 + 901 - 900 + 60) << "postponed";

    // Mixed in with good ones they take no part.
    Calc mixed;
    for (int i = 0; i <= 901; ++i)
        feed(mixed, i % 3 ? fix(kT0 + i, kLatitude, kLongitude, 10) : fix(kT0 + i, 60.0, 8.0, kNaN));
    EXPECT_EQ(flags(mixed), (Flags{true, true, true}));
}

// A time that is not a number opened the window for good (every later comparison with it is false), so
// the calculator never paused again; such a location or motion state is refused and changes nothing.
TEST(AutopauseCalculatorTest, TimesThatAreNotNumbersAreRefusedAndPausingGoesOn) {
    const double kInfinity = std::numeric_limits<double>::infinity();
    for (double bad : {kNaN, kInfinity, -kInfinity}) {
        pvtest::LogCapture log;
        Calc c;
        EXPECT_FALSE(feed(c, fix(bad)));
        EXPECT_EQ(c.windowStart(), -1) << bad;
        EXPECT_TRUE(c.recentPoints().empty()) << bad;
        EXPECT_TRUE(log.contains("PAUSE: Ignoring location of type 1 with a time that is not a number"));
        c.updateMotionState(kT0, 2, 2);
        c.updateMotionState(bad, 2, 2); // the onset stays kT0
        EXPECT_TRUE(log.contains("PAUSE: Ignoring motion state 2 with a time that is not a number"));
        for (int i = 0; i <= 910; i += 10) {
            feed(c, fix(kT0 + i));
            if (i == 500)
                feed(c, fix(bad));
        }
        EXPECT_EQ(flags(c), (Flags{true, true, true})) << bad;
    }
    // A reference altitude that is not a number is not taken either: the spread still decides.
    Calc c;
    for (int i = 0; i <= 901; ++i) {
        QJDaemonLocation l = fix(kT0 + i, kLatitude + (i % 2 ? 1 : -1) * 400 / kMetresPerDegree);
        l.altitude = kNaN;
        l.verticalAccuracy = 5;
        feed(c, l);
    }
    EXPECT_EQ(flags(c), (Flags{false, false, false}));
}

} // namespace

}  // namespace qj_autopause_calculator_tests
