// The periodicity tracker on synthetic gait signals of known frequency and on noise, its configuration
// rules, and the normal density.
#include "Platform/NavMath/YQPeriodicityTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace {

using yqestimation::PeriodicityTracker;
using yqestimation::PeriodicityTrackerConfigArgs;

// An acceleration magnitude (m/s^2) of a gait at f Hz: the step, its harmonic, and sensor noise.
void feedGait(PeriodicityTracker& tracker, double f, double seconds, double noise, std::mt19937& random) {
    // The seeded generator is shared by reference, so the noise carries on from call to call. The
    // signal restarts at t = 0 each time, so two feeds in a row usually leave a phase jump between
    // them.
    std::normal_distribution<double> n(0, noise);
    for (int i = 0; i < int(seconds * 100); ++i) {
        const double t = i * 0.01;
        const double v =
            9.80665 + 2.0 * std::sin(2 * M_PI * f * t) + 0.6 * std::sin(4 * M_PI * f * t + 0.7) + n(random);
        // A fatal assertion returns from this helper only; the test that called it goes on.
        ASSERT_EQ(tracker.AddSignalSample(v), 0);
    }
}

TEST(PeriodicityTracker, FindsTheFundamentalOfAGaitAndNothingInNoise) {
    PeriodicityTracker tracker;
    ASSERT_EQ(tracker.Configure({}), 0);
    std::mt19937 random(121);
    for (double f : {0.6, 0.9583, 1.0, 1.3, 1.9, 2.6, 3.2}) {
        SCOPED_TRACE(f);
        // One tracker serves every frequency, so the window has to be emptied here or the checks
        // for a part-filled window below would see the previous gait.
        tracker.Reset();
        feedGait(tracker, f, 19.99, 0.5, random);
        EXPECT_FALSE(tracker.IsValid()); // the window is not full yet
        EXPECT_FALSE(tracker.IsSignalPeriodic());
        // The first feed stops just short of 2000 samples; these 200 more carry it past the full
        // window.
        feedGait(tracker, f, 2, 0.5, random);
        ASSERT_TRUE(tracker.IsValid());
        ASSERT_TRUE(tracker.IsSignalPeriodic());
        EXPECT_NEAR(tracker.SignalFundamentalFrequency(), f, 0.05);
    }
    struct Case {
        const char* name;
        double amplitude, noise;
    } quiet[] = {{"white noise", 0, 1.0}, {"a still device", 0, 0.02}};
    for (const auto& c : quiet) {
        SCOPED_TRACE(c.name);
        tracker.Reset();
        std::normal_distribution<double> n(0, c.noise);
        for (int i = 0; i < 2500; ++i)
            tracker.AddSignalSample(9.8 + n(random));
        // Validity and periodicity are separate answers: a full window of noise is valid, yet not
        // periodic, and its frequency reads as 0.
        EXPECT_TRUE(tracker.IsValid());
        EXPECT_FALSE(tracker.IsSignalPeriodic());
        EXPECT_EQ(tracker.SignalFundamentalFrequency(), 0);
    }
    EXPECT_EQ(tracker.AddSignalSample(NAN), -1);
}

TEST(PeriodicityTracker, RefusesConfigurationsItCannotUse) {
    struct Case {
        const char* name;
        void (*spoil)(PeriodicityTrackerConfigArgs&);
    } cases[] = {
        {"zero period", [](PeriodicityTrackerConfigArgs& c) { c.samplePeriod = 0; }},
        {"band upside down", [](PeriodicityTrackerConfigArgs& c) { c.minFrequency = 4; }},
        {"window too short for the band", [](PeriodicityTrackerConfigArgs& c) { c.windowLength = 2; }},
        {"options", [](PeriodicityTrackerConfigArgs& c) { c.options = 1; }},
        {"NaN sharpness", [](PeriodicityTrackerConfigArgs& c) { c.peakSharpness = NAN; }},
    };
    // Each case spoils one field of an otherwise default configuration. A refused configuration
    // must leave the tracker unconfigured, and then even a finite sample is turned away.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeriodicityTrackerConfigArgs config;
        c.spoil(config);
        PeriodicityTracker tracker;
        EXPECT_EQ(tracker.Configure(config), -1);
        EXPECT_FALSE(tracker.IsConfigured());
        EXPECT_EQ(tracker.AddSignalSample(1), -1);
    }
}

TEST(NormalPDF, IsTheGaussianDensity) {
    EXPECT_NEAR(yqstatistics::NormalPDF(0, 0, 1), 0.3989422804014327, 1e-15);
    // This value lies two deviations from the mean: exp(-2) / (0.1 * sqrt(2 pi)) = 0.53991. It
    // pins the third argument as the standard deviation; read as a variance it would give about
    // 1.033.
    EXPECT_NEAR(yqstatistics::NormalPDF(1.2, 1, 0.1), 0.5399096651318806, 1e-12);
    EXPECT_TRUE(std::isnan(yqstatistics::NormalPDF(0, 0, 0)));
}

} // namespace
