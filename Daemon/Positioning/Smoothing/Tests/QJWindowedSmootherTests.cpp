/*
 * Tests the windowed smoother on synthetic tracks whose true positions are known, from the
 * planning of index windows to the positions that come out. Plans are compared with exact ranges,
 * while smoothed output is mapped back to local metres and measured against the truth. For the
 * accuracy test, errorsOf runs one track through the whole-track engine and the windowed smoother
 * and reduces each estimate to an RMS error. The remaining tests cover short tracks, dropped fixes
 * and windows without usable data.
 */
#include "Daemon/Positioning/Smoothing/QJWindowedSmoother.h"
#include "Daemon/Positioning/Smoothing/Tests/QJSmootherTestTracks.h"
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <gtest/gtest.h>

#include <cmath>

using W = QJWindowedSmoother::Window;

TEST(QJWindowedSmoother, WindowPlans) {
    struct Case {
        std::size_t n;
        std::vector<int> corners;
        std::vector<W> windows;
    };
    // The four numbers are window start, output start, window end and output end, with ends
    // exclusive. Neighbouring windows overlap by 60 points and hand over in the middle: the first
    // of 2500 covers 0 to 1000 but outputs up to 970, and the next starts at 940. The last two
    // share what remains equally: from 940 to 2500 they take 810 points each. At a corner the
    // margin is 5 points a side, so corner 300 gives 305 and 295.
    const Case cases[] = {
        {10, {}, {{0, 0, 10, 10}}},
        {999, {}, {{0, 0, 999, 999}}},
        {2500, {}, {{0, 0, 1000, 970}, {940, 970, 1750, 1720}, {1690, 1720, 2500, 2500}}},
        {1000, {300, 700}, {{0, 0, 305, 300}, {295, 300, 705, 700}, {695, 700, 1000, 1000}}},
        {3000,
         {},
         {{0, 0, 1000, 970}, {940, 970, 1940, 1910}, {1880, 1910, 2470, 2440}, {2410, 2440, 3000, 3000}}},
    };
    for (const Case& c : cases) {
        std::vector<W> windows;
        ASSERT_TRUE(QJWindowedSmoother::planWindows(c.n, c.corners, windows)) << c.n;
        EXPECT_EQ(windows, c.windows) << c.n;
        // Every index is output once and no window holds more than 1000 points.
        std::size_t next = 0;
        for (const W& w : windows) {
            // Equality with the previous output end rules out both gaps and doubled points,
            // although the windows themselves overlap.
            EXPECT_EQ(w.outputStart, next);
            EXPECT_LE(w.windowEnd - w.windowStart, 1000u);
            next = w.outputEnd;
        }
        EXPECT_EQ(next, c.n);
    }
    std::vector<W> windows;
    // With the 5-point margin used above, a corner at index 3 would leave a first window of only 8
    // points, and the plan is refused.
    EXPECT_FALSE(QJWindowedSmoother::planWindows(100, {3}, windows));
}

TEST(QJWindowedSmoother, TooFewPointsAndTheSmallestTrack) {
    std::vector<QJClientLocation> out;
    // Nine points are one below the minimum; the same call with ten succeeds.
    EXPECT_EQ(QJWindowedSmoother::smoothPoints(smoothtest::straightTrack(9, 3.0, 1).points, out, true),
              kQJSmootherErrorTooFewPoints);
    EXPECT_TRUE(out.empty());
    auto track = smoothtest::straightTrack(10, 3.0, 1);
    ASSERT_EQ(QJWindowedSmoother::smoothPoints(track.points, out, true), kQJSmootherErrorNone);
    ASSERT_EQ(out.size(), 10u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i].timestamp, track.points[i].time, 1e-3);
        EXPECT_GT(double(out[i].horizontalAccuracy), 0.0);
        EXPECT_GT(double(out[i].speedAccuracy), 0.0);
        // The course is compared exactly because it must pass through unchanged, unlike the
        // timestamp, which has a tolerance.
        EXPECT_EQ(double(out[i].course), double(track.points[i].course));
    }
}

TEST(QJWindowedSmoother, DroppedPointsKeepTheOtherOutputsOnTheirOwnFixes) {
    // With 1200 points the track exceeds the 1000-point window, so the index mapping is tested
    // across a window change too. Fixes 100, 500 and 1100 are dropped, which leaves 1197; fix
    // 1150, with just its speed accuracy negative, must stay.
    auto track = smoothtest::straightTrack(1200, 3.0, 4);
    track.points[100].latitude = track.points[100].longitude = 0.0;
    track.points[500].horizontalAccuracy = 0.0;
    track.points[1100].horizontalAccuracy = -1.0;
    track.points[1150].speedAccuracy = -1.0;
    std::vector<QJClientLocation> out;
    ASSERT_EQ(QJWindowedSmoother::smoothPoints(track.points, out, true), kQJSmootherErrorNone);
    ASSERT_EQ(out.size(), 1197u);
    // Index j counts outputs and i counts inputs, so j stands still at a dropped fix: output 100
    // belongs to fix 101. The timestamp check is what catches a shift by one, as it would be 1 s
    // off, while the 3 m between fixes could still pass the 6 m bound.
    std::size_t j = 0;
    for (std::size_t i = 0; i < track.points.size(); ++i) {
        if (i == 100 || i == 500 || i == 1100)
            continue;
        ASSERT_NEAR(out[j].timestamp, track.points[i].time, 1e-3) << i;
        auto [e, n] = smoothtest::toLocal(out[j].coordinate.latitude, out[j].coordinate.longitude);
        EXPECT_LT(std::hypot(e - track.truth[i].first, n - track.truth[i].second), 6.0) << i;
        ++j;
    }
}

namespace {

struct Errors {
    double raw, filtered, smoothed, windowed;
};

double rms(double sum, std::size_t n) {
    return std::sqrt(sum / double(n));
}

// ECEFToLLA yields radians, whereas toLocal expects degrees, hence the factor 180 / pi.
double distanceToTruth(const smoothtest::Track& t, std::size_t i, const double ecef[3]) {
    double lla[3];
    yqnavigation::ECEFToLLA(ecef, lla);
    auto [e, n] = smoothtest::toLocal(lla[0] * 180 / M_PI, lla[1] * 180 / M_PI);
    return std::hypot(e - t.truth[i].first, n - t.truth[i].second);
}

// Each sum pairs estimate i with truth i, so this works only for tracks from which no fix is
// dropped.
Errors errorsOf(const smoothtest::Track& t) {
    Errors out{};
    double raw = 0, filtered = 0, smoothed = 0, windowed = 0;
    for (std::size_t i = 0; i < t.points.size(); ++i) {
        auto [e, n] = smoothtest::toLocal(t.points[i].latitude, t.points[i].longitude);
        raw += std::pow(std::hypot(e - t.truth[i].first, n - t.truth[i].second), 2);
    }
    // The forward-only filter and the smoother over the whole track, with the daemon's settings.
    egret::BatchedGNSSDataSmoother smoother;
    egret::BatchedGNSSDataSmootherConfig config;
    config.horizontal_position_process_noise = 0.1;
    config.vertical_position_process_noise = 0.1;
    config.velocity_sigma_fudge_factor = 8.0;
    smoother.Configure(config);
    int health = 0;
    std::vector<double> unused, tow;
    std::vector<int> weeks, flags;
    std::vector<egret::BatchedGNSSDataSmoother::State> states;
    std::vector<egret::BatchedGNSSDataSmoother::Covariance> covs;
    std::size_t accepted = 0;
    EXPECT_EQ(smoother.Run(t.points.data(), t.points.size(), health, unused, tow, weeks, states, covs,
                           accepted, flags),
              0);
    for (std::size_t i = 0; i < t.points.size(); ++i) {
        smoothed += std::pow(distanceToTruth(t, i, states[i].data()), 2);
        // These are the forward-pass states kept from the Run above, so filtered and smoothed
        // errors come from the same pass over the data.
        filtered += std::pow(distanceToTruth(t, i, smoother.lastFilteredStates()[i].data()), 2);
    }
    std::vector<QJClientLocation> locations;
    EXPECT_EQ(QJWindowedSmoother::smoothPoints(t.points, locations, true), kQJSmootherErrorNone);
    EXPECT_EQ(locations.size(), t.points.size());
    for (std::size_t i = 0; i < locations.size(); ++i) {
        auto [e, n] =
            smoothtest::toLocal(locations[i].coordinate.latitude, locations[i].coordinate.longitude);
        windowed += std::pow(std::hypot(e - t.truth[i].first, n - t.truth[i].second), 2);
    }
    const std::size_t count = t.points.size();
    out = {rms(raw, count), rms(filtered, count), rms(smoothed, count), rms(windowed, count)};
    return out;
}

} // namespace

TEST(QJWindowedSmoother, SmoothingBeatsRawAndForwardOnlyOnSyntheticTracks) {
    struct Case {
        const char* name;
        smoothtest::Track track;
    };
    const Case cases[] = {
        {"straight", smoothtest::straightTrack(600, 4.0, 21)},
        {"L", smoothtest::lTrack(300, 4.0, 22)},
        {"400 m laps", smoothtest::lapTrack(800, 3.0, 23)},
    };
    for (const Case& c : cases) {
        const Errors e = errorsOf(c.track);
        SCOPED_TRACE(c.name);
        EXPECT_LT(e.smoothed, e.raw);
        EXPECT_LT(e.smoothed, e.filtered);
        // The windowed result is held to the raw error alone; no order is asserted between it and
        // the whole-track result.
        EXPECT_LT(e.windowed, e.raw);
    }
}

TEST(QJWindowedSmoother, LapsOfAnAthleticsTrackStayInTheLaneBand) {
    auto track = smoothtest::lapTrack(800, 3.0, 31);
    std::vector<QJClientLocation> out;
    ASSERT_EQ(QJWindowedSmoother::smoothPoints(track.points, out, true), kQJSmootherErrorNone);
    ASSERT_EQ(out.size(), track.points.size());
    for (const QJClientLocation& l : out) {
        auto [e, n] = smoothtest::toLocal(l.coordinate.latitude, l.coordinate.longitude);
        const double d = std::hypot(e, n);
        // The true lap lies between 36.8 m from the centre, at the middle of a straight, and about
        // 79 m, at the top of a bend (42.2 + 36.8). The band therefore allows some 15 m of error
        // inwards and 25 m outwards.
        EXPECT_GT(d, 21.5);
        EXPECT_LT(d, 103.7);
    }
}

TEST(QJWindowedSmoother, AWindowWithNothingMeasurableFailsTheTrack) {
    // Every fix without coordinates, or a whole window of them: nothing reaches the engine, so the
    // track is not smoothed and must not be answered as smoothed.
    auto noCoordinates = smoothtest::straightTrack(20, 3.0, 1);
    // Twenty fixes are above the minimum of ten, so the expected error is the failed one and not
    // the one for too few points.
    for (auto& p : noCoordinates.points)
        p.latitude = p.longitude = 0.0;
    auto noAccuracyStretch = smoothtest::straightTrack(2500, 3.0, 2);
    // The range 940 to 1749 is exactly the second window in the plan for 2500 points. Its
    // neighbours still hold good fixes, yet the one empty window must fail the whole track.
    for (std::size_t i = 940; i < 1750; ++i)
        noAccuracyStretch.points[i].horizontalAccuracy = 0.0;
    for (const auto* track : {&noCoordinates, &noAccuracyStretch}) {
        std::vector<QJClientLocation> out;
        EXPECT_EQ(QJWindowedSmoother::smoothPoints(track->points, out, false), kQJSmootherErrorFailed)
            << track->points.size();
    }
}
