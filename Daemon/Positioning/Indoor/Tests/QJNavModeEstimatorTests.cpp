#include "Daemon/Positioning/Indoor/QJNavModeEstimator.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVVirtualClockScope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <variant>
#include <vector>

namespace {

struct Fix {
    double speed, accuracy, time;
};
struct Activity {
    QJMotionActivity::Type type;
    QJMotionActivity::Confidence confidence;
    double time;
};
using Input = std::variant<Fix, Activity>;

constexpr auto kVehicle = QJMotionActivity::kTypeDriving;
constexpr auto kWalk = QJMotionActivity::kTypeWalking;
constexpr auto kMedium = QJMotionActivity::kConfidenceMedium;
constexpr auto kHigh = QJMotionActivity::kConfidenceHigh;

void feed(QJNavModeEstimator& estimator, const Input& input) {
    if (const Fix* f = std::get_if<Fix>(&input)) {
        QJDaemonLocation l;
        l.speed = f->speed;
        l.speedAccuracy = f->accuracy;
        l.timestamp = f->time;
        estimator.updateLocation(l, QJDaemonLocationPrivate::empty());
    } else {
        const Activity& a = std::get<Activity>(input);
        QJMotionActivity activity;
        activity.type = a.type;
        activity.confidence = a.confidence;
        activity.timestamp = a.time;
        estimator.updateMotion(activity);
    }
}

std::vector<Input> fastRun(double from, int count, double speed = 10, double accuracy = 1, double step = 1) {
    std::vector<Input> out;
    for (int i = 0; i < count; ++i)
        out.push_back(Fix{speed, accuracy, from + i * step});
    return out;
}

std::vector<Input> operator+(std::vector<Input> a, const std::vector<Input>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each row feeds its inputs in order and states the classification at the end. The clocks read alike
// here (absolute time 1 s when the machine clock reads 1 s), so a row's times hold on both.
TEST(QJNavModeEstimatorTest, TheNavigationModeWindow) {
    pvtest::VirtualClockScope clock(1, 1000000000ull);
    const std::vector<Input> inVehicle = {Activity{kVehicle, kMedium, 1000}};
    struct Case {
        const char* name;
        std::vector<Input> inputs;
        QJNavModeClassification expected;
    } cases[] = {
        {"nothing yet", {}, kQJNavModeUninitialized},
        {"in vehicle without speed", inVehicle, kQJNavModeUninitialized},
        {"four fast samples", inVehicle + fastRun(1000, 4), kQJNavModeUninitialized},
        {"five fast samples", inVehicle + fastRun(1000, 5), kQJNavModeRecentlyVehicular},
        {"6 m/s less 2 m/s is 4 m/s", inVehicle + fastRun(1000, 5, 6, 2), kQJNavModeUninitialized},
        {"6 m/s less 1.5 m/s is 4.5 m/s", inVehicle + fastRun(1000, 5, 6, 1.5), kQJNavModeRecentlyVehicular},
        {"fast while walking", std::vector<Input>{Activity{kWalk, kMedium, 1000}} + fastRun(1000, 8),
         kQJNavModeRecentlyPedestrian},
        {"fast with no activity", fastRun(1000, 8), kQJNavModeUninitialized},
        {"samples beyond 5.5 s drop out", inVehicle + fastRun(1000, 5, 10, 1, 2), kQJNavModeUninitialized},
        {"no speed accuracy", inVehicle + fastRun(1000, 5, 10, 0), kQJNavModeUninitialized},
        {"an older sample is ignored", inVehicle + fastRun(1000, 4) + std::vector<Input>{Fix{10, 1, 1002.5}},
         kQJNavModeUninitialized},
        {"a sample at the same time is kept",
         inVehicle + fastRun(1000, 4) + std::vector<Input>{Fix{10, 1, 1003}}, kQJNavModeRecentlyVehicular},
        {"one slow sample in the window", inVehicle + fastRun(1000, 4) + std::vector<Input>{Fix{3, 1, 1004}},
         kQJNavModeUninitialized},
        {"walking 150 s after vehicular evidence",
         inVehicle + fastRun(1000, 5) + std::vector<Input>{Activity{kWalk, kMedium, 1154}},
         kQJNavModeRecentlyVehicular},
        {"walking 201 s after vehicular evidence",
         inVehicle + fastRun(1000, 5) + std::vector<Input>{Activity{kWalk, kMedium, 1205}},
         kQJNavModeRecentlyPedestrian},
        {"walking with high confidence at once",
         inVehicle + fastRun(1000, 5) + std::vector<Input>{Activity{kWalk, kHigh, 1005}},
         kQJNavModeRecentlyPedestrian},
        // A fix without a usable time never enters the window: kept, it would never age out and would
        // hold the window's lower speed down, or refuse every later sample, for good.
        {"a fix without a time leaves the window alone",
         inVehicle + std::vector<Input>{Fix{1, 0.5, NAN}} + fastRun(1000, 5), kQJNavModeRecentlyVehicular},
        {"a fix at an infinite time leaves the window alone",
         inVehicle + std::vector<Input>{Fix{10, 1, INFINITY}} + fastRun(1000, 5),
         kQJNavModeRecentlyVehicular},
        {"cycling keeps the mode",
         inVehicle + fastRun(1000, 5) +
             std::vector<Input>{Activity{QJMotionActivity::kTypeCycling, kHigh, 1500}},
         kQJNavModeRecentlyVehicular},
    };
    for (const Case& c : cases) {
        QJNavModeEstimator estimator;
        for (const Input& input : c.inputs)
            feed(estimator, input);
        EXPECT_EQ(estimator.classification(), c.expected) << c.name;
        EXPECT_EQ(estimator.mappedMode(), c.expected) << c.name;
    }
}

// As the daemon stamps them: fixes on the absolute clock, activities on the machine clock (the motion
// coprocessor's arrival time), which here lies years behind.
TEST(QJNavModeEstimatorTest, WalkingAfterVehicularEvidenceOnTheTwoClocks) {
    pvtest::VirtualClockScope clock;
    QJNavModeEstimator estimator;
    QJMotionActivity activity;
    auto activityNow = [&](QJMotionActivity::Type type) {
        activity.type = type;
        activity.confidence = kMedium;
        activity.timestamp = QJCommonGetMachAbsoluteTimeSeconds();
        estimator.updateMotion(activity);
    };
    activityNow(kVehicle);
    for (int i = 0; i < 5; ++i) {
        QJDaemonLocation l;
        l.speed = 10;
        l.speedAccuracy = 1;
        l.timestamp = PVAbsoluteTimeGetCurrent();
        estimator.updateLocation(l, QJDaemonLocationPrivate::empty());
        clock.advance(1);
    }
    ASSERT_EQ(estimator.classification(), kQJNavModeRecentlyVehicular);
    clock.advance(150);
    activityNow(kWalk);
    EXPECT_EQ(estimator.classification(), kQJNavModeRecentlyVehicular) << "150 s after the evidence";
    clock.advance(60);
    activityNow(kWalk);
    EXPECT_EQ(estimator.classification(), kQJNavModeRecentlyPedestrian) << "over 200 s after it";
}

TEST(QJNavModeEstimatorTest, ChangesAreLoggedOnce) {
    pvtest::LogCapture log;
    QJNavModeEstimator estimator;
    for (const Input& input : std::vector<Input>{Activity{kVehicle, kMedium, 1000}} + fastRun(1000, 5))
        feed(estimator, input);
    EXPECT_EQ(log.count("Changed from Uninitialized to RecentlyVehicular:,"), 1u);
    feed(estimator, Activity{kWalk, kHigh, 1010});
    feed(estimator, Activity{kWalk, kHigh, 1011});
    EXPECT_EQ(log.count("Changed from RecentlyVehicular to RecentlyPedestrian:,"), 1u);
    EXPECT_EQ(log.count("Changed from"), 2u);
}

// Owners reset the history by swapping in a fresh one; the classification follows at the next update.
TEST(QJNavModeEstimatorTest, SwapExchangesHistoriesOnly) {
    QJNavModeEstimator estimator;
    for (const Input& input : std::vector<Input>{Activity{kVehicle, kMedium, 1000}} + fastRun(1000, 5))
        feed(estimator, input);
    ASSERT_EQ(estimator.classification(), kQJNavModeRecentlyVehicular);
    {
        QJNavModeEstimator fresh;
        estimator.swap(fresh);
        EXPECT_EQ(fresh.classification(), kQJNavModeUninitialized);
        EXPECT_EQ(fresh.mappedMode(), kQJNavModeRecentlyVehicular) << "the old history went to the fresh one";
    }
    EXPECT_EQ(estimator.classification(), kQJNavModeRecentlyVehicular);
    feed(estimator, Fix{-1, 1, 2000});
    EXPECT_EQ(estimator.classification(), kQJNavModeUninitialized);
}

TEST(QJNavModeEstimatorTest, Names) {
    EXPECT_EQ(QJNavModeEstimator::to_string(kQJNavModeRecentlyVehicular), "RecentlyVehicular");
    EXPECT_EQ(QJNavModeEstimator::to_string(kQJNavModeRecentlyPedestrian), "RecentlyPedestrian");
    EXPECT_EQ(QJNavModeEstimator::to_string(kQJNavModeUninitialized), "Uninitialized");
    pvtest::LogCapture log;
    EXPECT_EQ(QJNavModeEstimator::to_string(static_cast<QJNavModeClassification>(7)),
              "unknown enum QJNavModeClassification(7)");
    EXPECT_TRUE(log.contains("Assert Failed, "));
}

} // namespace
