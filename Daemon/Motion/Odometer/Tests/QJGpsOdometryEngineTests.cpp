// The two distance engines behind the GPS odometry front end (subsampler and smoother odometry) and the
// GNSS odometer that chooses between them.
#include "Daemon/Core/Settings/QJDaemonSettings.h"
#include "Daemon/Motion/Odometer/QJGnssOdometer.h"
#include "Daemon/Motion/Odometer/QJGpsOdometryInterface.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySmoother.h"
#include "Daemon/Motion/Odometer/QJGpsOdometrySubsampler.h"
#include "Platform/Log/PVLog.h"
#include "Platform/NavMath/YQGeodesy.h"
#include "Platform/Testing/PVLogCapture.h"
#include "Platform/Testing/PVTemporaryRoot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>

// This file's own names stay its own when the program is compiled in unity batches.
namespace qj_gps_odometry_engine_tests {

namespace {
constexpr double kMetresPerDegree = 110604.0; // a degree of latitude near 10° north

struct Point {
    double north, east, time;
};

void feed(QJGpsOdometrySubsampler& s, const Point& p) {
    s.update(10 + p.north / kMetresPerDegree, 20 + p.east / kMetresPerDegree, 0, 5, 8, p.time);
}

egret::stGPSsa smootherSample(double northMetres, double time) {
    egret::stGPSsa s;
    s.time = time;
    s.latitude = 10 + northMetres / kMetresPerDegree;
    s.longitude = 20;
    s.horizontalAccuracy = 5;
    s.verticalAccuracy = 8;
    s.speed = 1;
    s.speedAccuracy = 0.5;
    s.reserved240 = 10;
    return s;
}

// Places the smoothed samples on a meridian at the northings the test gives.
struct Track {
    std::vector<double> north;
    static void shape(std::vector<egret::stGPSsa>& smoothed, void* context) {
        const auto& t = *static_cast<Track*>(context);
        for (std::size_t i = 0; i < smoothed.size() && i < t.north.size(); ++i) {
            smoothed[i].latitude = 10 + t.north[i] / kMetresPerDegree;
            smoothed[i].longitude = 20;
        }
    }
};

// Sets "GPSOdometryType" for one scope (absent when empty) and puts the old value back.
class OdometryTypeSetting {
public:
    explicit OdometryTypeSetting(const std::optional<std::string>& value) {
        auto s = QJDaemonSettings::instance();
        std::string old;
        if (s->get("GPSOdometryType", old))
            fOld = old;
        if (value)
            s->set("GPSOdometryType", *value);
        else
            s->remove("GPSOdometryType");
    }
    ~OdometryTypeSetting() {
        auto s = QJDaemonSettings::instance();
        if (fOld)
            s->set("GPSOdometryType", *fOld);
        else
            s->remove("GPSOdometryType");
    }

private:
    std::optional<std::string> fOld;
};
} // namespace

TEST(QJGpsOdometrySubsamplerTest, WindowsStepTheDistanceAndTheOdometerNeverFalls) {
    struct Case {
        const char* name;
        uint32_t window;
        std::vector<Point> points;
        std::vector<double> odometer; // after each point
    } cases[] = {
        // Provisional anchor distances until the fifth fix closes the window at its mean (20 m north),
        // then 20 m on to the fifth; a fix falling back keeps the odometer.
        {"window 5",
         5,
         {{0, 0, 0}, {10, 0, 1}, {20, 0, 2}, {30, 0, 3}, {40, 0, 4}, {25, 0, 5}, {50, 0, 6}},
         {0, 10, 20, 30, 40, 40, 50}},
        // Every fix closes a window: the anchor moves to it, the sum grows by the fix-to-fix distance.
        {"window 1", 1, {{0, 0, 0}, {10, 0, 1}, {5, 0, 2}, {20, 0, 3}}, {0, 10, 15, 30}},
        // The third epoch lies 30 m east (29.7 m at this latitude) off the line and stays out of the average
        // (with it: about 41.8 m).
        {"outlier",
         5,
         {{0, 0, 0}, {10, 0, 1}, {20, 30, 2}, {30, 0, 3}, {40, 0, 4}},
         {0, 10, 35.84, 35.84, 40}},
    };
    for (const Case& c : cases) {
        QJGpsOdometrySubsampler s(c.window);
        for (std::size_t i = 0; i < c.points.size(); ++i) {
            feed(s, c.points[i]);
            EXPECT_NEAR(s.odometer(), c.odometer[i], 0.1) << c.name << " point " << i;
        }
    }
}

// Construction: windows of 1 to 15 epochs, each subsampler fresh (no distance, no update yet, multiplier 1).
TEST(QJGpsOdometrySubsamplerTest, ANewSubsamplerOfAnAcceptedWindow) {
    for (uint32_t window : {1u, 5u, 15u}) {
        QJGpsOdometrySubsampler s(window);
        EXPECT_EQ(s.windowSize(), window);
        EXPECT_EQ(s.odometer(), 0.0) << window;
        EXPECT_EQ(s.deltaDistance(), -1.0) << window;
        EXPECT_EQ(s.distanceMultiplier(), 1.0) << window;
    }
    // A multiplier of exactly 1.0 is no change: the fresh state stays.
    QJGpsOdometrySubsampler s(5);
    s.changeDistanceMultiplier(1.0);
    EXPECT_EQ(s.deltaDistance(), -1.0);
    EXPECT_EQ(s.odometer(), 0.0);
}

// The line fit's residuals are those of the singular value decomposition it replaced (the first right
// singular vector of the centred window) to within rounding, on windows as the subsampler makes them
// (earth-centred metres and milliseconds) and on degenerate ones.
TEST(QJPrincipalLineFitTest, ResidualsAreThoseOfTheSingularValueDecomposition) {
    struct Fix {
        double north, east, up, seconds;
    };
    std::mt19937_64 random(53);
    std::normal_distribution<double> noise(0, 3);
    std::vector<Fix> walk, noisyTurn;
    for (int i = 0; i < 15; ++i) {
        walk.push_back({1.4 * i + noise(random), 0.3 * i + noise(random), noise(random) / 3, double(i)});
        noisyTurn.push_back({i < 8 ? 1.2 * i : 8.4, i < 8 ? 0 : 1.2 * (i - 7), 0, 0.02 * i});
    }
    struct Case {
        const char* name;
        std::vector<Fix> fixes;
    } cases[] = {
        {"a noisy walk", walk},
        {"a turn of fixes 20 ms apart", noisyTurn},
        {"an outlier", {{0, 0, 0, 0}, {10, 0, 0, 1}, {20, 30, 0, 2}, {30, 0, 0, 3}, {40, 0, 0, 4}}},
        {"collinear", {{0, 0, 0, 0}, {1, 2, 0, 1}, {2, 4, 0, 2}, {3, 6, 0, 3}, {4, 8, 0, 4}}},
        {"identical", {{5, 5, 5, 2}, {5, 5, 5, 2}, {5, 5, 5, 2}, {5, 5, 5, 2}, {5, 5, 5, 2}}},
        {"standing still", {{5, 5, 5, 0}, {5, 5, 5, 1}, {5, 5, 5, 2}, {5, 5, 5, 3}, {5, 5, 5, 4}}},
        {"two fixes", {{0, 0, 0, 0}, {3, 4, 0, 1}}},
        {"one fix", {{7, 7, 7, 7}}},
        {"a vertical line", {{0, 0, 0, 0}, {0, 0, 3, 1}, {0, 0, 6, 2}, {0, 0, 9, 3}, {0, 0, 12, 4}}},
        {"a horizontal line", {{0, 0, 0, 0}, {0, 3, 0, 0}, {0, 6, 0, 0}, {0, 9, 0, 0}, {0, 12, 0, 0}}},
    };
    for (const Case& c : cases) {
        const int n = int(c.fixes.size());
        yqmatrix::YQMatrix<QJPrincipalLineFit::kMaxRows, QJPrincipalLineFit::kColumns> window;
        window.Zeros(n, QJPrincipalLineFit::kColumns);
        for (int i = 0; i < n; ++i) {
            const Fix& f = c.fixes[std::size_t(i)];
            const double lla[3] = {(37.33 + f.north / kMetresPerDegree) * M_PI / 180,
                                   (-122.01 + f.east / (kMetresPerDegree * 0.795)) * M_PI / 180, 20 + f.up};
            double ecef[3];
            ASSERT_EQ(yqnavigation::LLAToECEF(lla, ecef), 0);
            for (int j = 0; j < 3; ++j)
                window(i, j) = ecef[j];
            window(i, 3) = f.seconds * 1000;
        }
        // The decomposition's way: the same mean, the centred window's first right singular vector.
        double mean[4] = {};
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 4; ++j)
                mean[j] += (window(i, j) - mean[j]) / double(i + 1);
        yqmatrix::YQMatrix<QJPrincipalLineFit::kMaxRows, QJPrincipalLineFit::kColumns> centred, copy, s;
        yqmatrix::YQMatrix<QJPrincipalLineFit::kMaxRows, QJPrincipalLineFit::kMaxRows> u;
        yqmatrix::YQMatrix<QJPrincipalLineFit::kColumns, QJPrincipalLineFit::kColumns> v;
        yqmatrix::YQMatrix<2033, 1> work{2033, 1};
        centred.Zeros(n, 4);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < 4; ++j)
                centred(i, j) = window(i, j) - mean[j];
        yqmatrix::Svd(centred, copy, work, u, s, v);
        QJPrincipalLineFit fit;
        fit.fit(window);
        ASSERT_TRUE(fit.fitted()) << c.name;
        for (int i = 0; i < n; ++i) {
            double point[4], a = 0, expected = 0, scale = 0;
            for (int j = 0; j < 4; ++j) {
                point[j] = window(i, j);
                a += centred(i, j) * v(j, 0);
                scale = std::max(scale, std::fabs(centred(i, j)));
            }
            for (int j = 0; j < 4; ++j)
                expected += (centred(i, j) - a * v(j, 0)) * (centred(i, j) - a * v(j, 0));
            expected = std::sqrt(expected);
            // The direction's rounding, carried by a centred coordinate of up to 7,000 (milliseconds).
            EXPECT_NEAR(fit.residual(point), expected, 1e-14 * (1 + scale)) << c.name << " fix " << i;
        }
    }
}

TEST(QJGpsOdometrySubsamplerDeathTest, WindowsOf0And16EndTheProcess) {
    // The message, the event and the condition as the log line gives them (the condition is a private
    // value, shown here), then the location naming the constructor.
    struct Case {
        uint32_t window;
        const char* expected;
    } cases[] = {
        {0, "\"msg\":\"GPSODOM, windowSize is negative\", \"event\":\"assert\", "
            "\"condition\":\"windowSize>0\".*assertion failure in .*QJGpsOdometrySubsampler"},
        {16, "\"msg\":\"GPSODOM, windowSize is larger than the max\", \"event\":\"assert\", "
             "\"condition\":\"windowSize<=kMaxWindowSize\".*assertion failure in .*QJGpsOdometrySubsampler"},
        // A negative size converted to unsigned is beyond the maximum.
        {uint32_t(-1), "\"msg\":\"GPSODOM, windowSize is larger than the max\".*"
                       "\"condition\":\"windowSize<=kMaxWindowSize\""},
    };
    for (const Case& c : cases) {
        EXPECT_DEATH(
            {
                PVLogSetShowPrivate(true);
                QJGpsOdometrySubsampler s(c.window);
            },
            c.expected)
            << c.window;
    }
}

TEST(QJGpsOdometrySubsamplerTest, LongitudesAreUnwrappedAroundTheAnchor) {
    QJGpsOdometrySubsampler s(5);
    s.update(0.5, 179.9999, 0, 5, 8, 0);
    s.update(0.5, -179.9999, 0, 5, 8, 1);
    EXPECT_NEAR(s.odometer(), 22.2, 0.2);
}

TEST(QJGpsOdometrySubsamplerTest, ChangesResetOnlyWhenTheValueChanges) {
    QJGpsOdometrySubsampler s(5);
    feed(s, {0, 0, 0});
    feed(s, {10, 0, 1});
    feed(s, {20, 0, 2});
    s.changeWindowSize(5);
    EXPECT_NEAR(s.deltaDistance(), 10, 0.01) << "the same size: no reset";
    s.changeDistanceMultiplier(1.02);
    EXPECT_EQ(s.deltaDistance(), -1);
    EXPECT_NEAR(s.odometer(), 10, 0.01) << "the greatest distance before the latest update";
    feed(s, {30, 0, 3});
    s.changeDistanceMultiplier(1.02);
    EXPECT_EQ(s.deltaDistance(), 0) << "the second 1.02 resets nothing";
    // A new size and a new multiplier at once store the distance once.
    feed(s, {40, 0, 4});
    feed(s, {50, 0, 5}); // 20.4 m since the reset, 10.2 m before this update
    s.changeWindowSize(3);
    s.changeDistanceMultiplier(1.0);
    EXPECT_NEAR(s.odometer(), 10 + 10.2, 0.05);
}

TEST(QJGpsOdometrySmootherTest, FillsThenNeverLowersTheOdometer) {
    QJGpsOdometrySmoother smoother;
    smoother.configure();
    Track track;
    smoother.setSmoothedShaperForTesting(&Track::shape, &track);
    EXPECT_TRUE(smoother.update(smootherSample(0, 100)));
    EXPECT_EQ(smoother.deltaDistance(), -1) << "the first sample only fills";
    EXPECT_EQ(smoother.totalDistance(), 0);

    track.north = {0, 480};
    ASSERT_TRUE(smoother.update(smootherSample(480, 101)));
    EXPECT_NEAR(smoother.totalDistance(), 480, 0.05);
    // Re-smoothed, the track is shorter: the odometer keeps its value, the increase is 0.
    track.north = {0, 300, 400};
    ASSERT_TRUE(smoother.update(smootherSample(400, 102)));
    EXPECT_NEAR(smoother.totalDistance(), 480, 0.05);
    EXPECT_EQ(smoother.deltaDistance(), 0);

    egret::stGPSsa noSpeed = smootherSample(500, 103);
    noSpeed.speedAccuracy = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(smoother.update(noSpeed));
    EXPECT_EQ(smoother.windowCount(), 3u) << "refused, not a reset";
}

TEST(QJGpsOdometrySmootherTest, AResetBanksTheDistanceBeforeTheLatestUpdate) {
    struct Case {
        const char* name;
        bool failingUpdate;
        double banked;
    } cases[] = {{"reset after the update", false, 480}, {"failing update", true, 500}};
    for (const Case& c : cases) {
        QJGpsOdometrySmoother smoother;
        smoother.configure();
        Track track;
        smoother.setSmoothedShaperForTesting(&Track::shape, &track);
        smoother.update(smootherSample(0, 100));
        track.north = {0, 480};
        smoother.update(smootherSample(480, 101));
        track.north = {0, 480, 500};
        smoother.update(smootherSample(500, 102));
        ASSERT_NEAR(smoother.totalDistance(), 500, 0.05);
        if (c.failingUpdate) {
            egret::stGPSsa bad = smootherSample(520, 103);
            bad.latitude = std::numeric_limits<double>::quiet_NaN(); // the smoother refuses the run
            EXPECT_FALSE(smoother.update(bad)) << c.name;
        } else {
            smoother.reset();
        }
        EXPECT_NEAR(smoother.totalDistance(), c.banked, 0.05) << c.name;
        EXPECT_EQ(smoother.windowCount(), 0u) << c.name;
        smoother.reset();
        EXPECT_NEAR(smoother.totalDistance(), c.banked, 0.05) << c.name << ": banked once";
    }
}

TEST(QJGpsOdometrySmootherTest, AStraightTrackMeasuresItsLengthThroughAFullWindow) {
    QJGpsOdometrySmoother smoother;
    smoother.configure();
    for (int i = 0; i < 90; ++i) {
        egret::stGPSsa s = smootherSample(2.0 * i, 1000 + i);
        s.speed = 2;
        s.course = 0;
        ASSERT_TRUE(smoother.update(s)) << i;
    }
    EXPECT_NEAR(smoother.totalDistance(), 178, 2);
}

TEST(QJGnssOdometerTest, TheSettingChoosesTheMethod) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    struct Case {
        std::optional<std::string> setting;
        bool preferSmoother;
        bool smoother;
        const char* line;
    } cases[] = {
        {"Smoother", false, true, "GPSODOM,GPSOdometryType: Smoother"},
        {"SubSample", true, false, "GPSODOM,GPSOdometryType: SubSample"},
        {"smoother", false, false, "GPSODOM,Invalid type for GPSOdometryType"},
        {"smoother", true, true, "GPSODOM,Invalid type for GPSOdometryType"},
        {std::nullopt, false, false, "GPSODOM,GPSOdometryType: SubSample"},
        {std::nullopt, true, false, "GPSODOM,GPSOdometryType: SubSample"},
    };
    for (const Case& c : cases) {
        OdometryTypeSetting setting(c.setting);
        pvtest::LogCapture capture;
        QJGnssOdometer odometer(c.preferSmoother);
        EXPECT_EQ(odometer.odometryInterface()->smoother() != nullptr, c.smoother) << c.setting.value_or("-");
        EXPECT_EQ(odometer.odometryInterface()->subsampler() != nullptr, !c.smoother)
            << c.setting.value_or("-");
        EXPECT_TRUE(capture.contains(c.line)) << c.setting.value_or("-");
    }
}

TEST(QJGnssOdometerTest, TheFirstUpdateHasADefaultPreviousEpoch) {
    pvtest::TemporaryRoot root; // what the settings and the daemon cache write lies below it
    OdometryTypeSetting setting(std::nullopt);
    QJGnssOdometer odometer;
    EXPECT_FALSE(odometer.previousEpoch().posValid);
    GNSS::PerEpochData e;
    e.posValid = true;
    e.pvTimeGps = 100;
    e.lat = 10;
    e.lon = 20;
    e.hunc = 5;
    e.vunc = 8;
    e.semiMaj = 3;
    QJMotionActivity walking;
    walking.type = QJMotionActivity::kTypeWalking;
    odometer.updateOdometer(e, walking);
    EXPECT_EQ(e.odometer, 0);
    EXPECT_EQ(e.deltaDistanceAccuracy, -1) << "no valid previous epoch";
    EXPECT_TRUE(odometer.previousEpoch().posValid);
    EXPECT_EQ(odometer.previousEpoch().odometer, 0) << "the whole epoch, with its outputs";
}

}  // namespace qj_gps_odometry_engine_tests
