// The on-body detector: band powers, the logistic probability and its limits, majority and hysteresis
// voting with the warm-up, the angle override, and the detector behind the accelerometer processor.
#include "Daemon/Motion/OnBody/JXOnBodyDetector.h"
#include "Juniper/Spectra/JXAccelerometerProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

using QJOnBodyNotifier_Type::Params;

// A configured set whose probability is 1 above a low-band power of 0.2 and 0 below 0.1 (bin 1 only),
// the logistic model 0.5 in between.
Params votingParams(uint32_t votes, bool hysteresis) {
    Params p;
    p.setDefaultsForClass(0);
    p.hardwareClass = 1;
    p.minLowPower = 0.1f;
    p.maxLowPower = 0.2f;
    p.maxHighPower = 10.0f;
    p.lowBandStart = p.lowBandStop = 1;
    p.highBandStart = p.highBandStop = 2;
    p.oddsThreshold = 0.5f;
    p.confidenceThreshold = 0.6f;
    p.medianFilterSize = votes;
    p.useHysteresis = hysteresis;
    return p;
}

struct Spectrum {
    float X[128] = {}, Y[128] = {}, Z[128] = {}, S[128] = {};
};

JXRunningBuffer3d window100() {
    return JXRunningBuffer3d(100);
}

// Feeds a window whose low-band power is `power` and decides.
JXOnBodyDetector::Decision decide(JXOnBodyDetector& d, float power) {
    Spectrum s;
    s.S[1] = 8.0f * power;
    d.processFrequencyFeatures(window100(), s.X, s.Y, s.Z, s.S);
    return d.classify();
}

std::string statuses(JXOnBodyDetector& d, const std::vector<bool>& onVotes) {
    std::string out;
    for (bool on : onVotes) {
        auto r = decide(d, on ? 1.0f : 0.0f);
        out += char('0' + r.status);
        out += r.confident ? 'c' : '-';
        out += ' ';
    }
    return out;
}

TEST(JXOnBodyDetectorTests, UnconfiguredIsUnknown) {
    JXOnBodyDetector d;
    EXPECT_FALSE(d.configured());
    EXPECT_FLOAT_EQ(d.probability(), 1.0f);
    EXPECT_EQ(d.voteCapacity(), 30u);
    auto r = decide(d, 1.0f);
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.confident);
    Params none = votingParams(3, false);
    none.hardwareClass = 0;
    d.configure(none);
    EXPECT_FALSE(d.configured());
    EXPECT_EQ(d.voteCapacity(), 30u);
    // Vote capacities outside 1 to 29 keep the one there is.
    for (uint32_t size : {0u, 30u, 31u}) {
        d.configure(votingParams(size, false));
        EXPECT_TRUE(d.configured());
        EXPECT_EQ(d.voteCapacity(), 30u) << size;
    }
    d.configure(votingParams(29, false));
    EXPECT_EQ(d.voteCapacity(), 29u);
}

TEST(JXOnBodyDetectorTests, ProbabilityLimitsAndTheLogisticModel) {
    JXOnBodyDetector d;
    Params p = votingParams(3, false);
    p.minLowPower = 0.25f;
    p.maxLowPower = 0.5f;
    d.configure(p);
    const struct {
        float low, high, expected;
    } cases[] = {
        {0.5000001f, 0.0f, 1.0f}, // above the low-power ceiling
        {0.5f, 0.0f, 0.5f},       // equal: on to the model (all θ 0: e^0 / (e^0 + 1))
        {0.25f, 0.0f, 0.5f},      // equal to the floor is not below it
        {0.2499f, 0.0f, 0.0f},    // below the floor
        {0.3f, 50.0f, 0.5f},      // class 1 has no high-band override
    };
    for (auto c : cases)
        EXPECT_FLOAT_EQ(d.computeProbability(c.low, c.high), c.expected) << c.low << " " << c.high;

    // z = θ0 + θ1 L + θ2 H + θ3 L H + θ4 L² + θ5 H² with L = 100 low, H = 100 high.
    p.theta[0] = 0.5f;
    p.theta[1] = 0.01f;
    p.theta[2] = -0.02f;
    p.theta[3] = 0.001f;
    p.theta[4] = -0.0001f;
    p.theta[5] = 0.0002f;
    d.configure(p);
    const double L = 40, H = 10;
    const double z = 0.5 + 0.01 * L - 0.02 * H + 0.001 * L * H - 0.0001 * L * L + 0.0002 * H * H; // 1.06
    EXPECT_NEAR(d.computeProbability(0.4f, 0.1f), std::exp(z) / (std::exp(z) + 1), 1e-6);
    // Huge |z| stays a probability.
    p.theta[0] = 500.0f;
    d.configure(p);
    EXPECT_FLOAT_EQ(d.computeProbability(0.4f, 0.0f), 1.0f);
    p.theta[0] = -500.0f;
    d.configure(p);
    EXPECT_FLOAT_EQ(d.computeProbability(0.4f, 0.0f), 0.0f);

    // The override classes: a high band above its ceiling is on body.
    p = votingParams(3, false);
    p.hardwareClass = 10;
    p.maxHighPower = 0.5f;
    d.configure(p);
    EXPECT_FLOAT_EQ(d.computeProbability(0.15f, 0.51f), 1.0f);
    EXPECT_FLOAT_EQ(d.computeProbability(0.15f, 0.5f), 0.5f);
}

TEST(JXOnBodyDetectorTests, ThresholdsAreStrict) {
    // A probability equal to oddsThreshold votes off; a likelihood equal to confidenceThreshold is not
    // confident.
    JXOnBodyDetector d;
    Params p = votingParams(1, false);
    p.confidenceThreshold = 0.5f;
    d.configure(p);
    EXPECT_EQ(decide(d, 0.15f).status, 3); // warm-up of one
    auto r = decide(d, 0.15f);             // p = 0.5
    EXPECT_FLOAT_EQ(d.probability(), 0.5f);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.confident);
}

TEST(JXOnBodyDetectorTests, Voting) {
    const struct {
        uint32_t capacity;
        bool hysteresis;
        std::vector<bool> votes;
        std::string expected;
    } cases[] = {
        // Warm-up: as many unknowns as the capacity, their confidence following p.
        {3, false, {1, 0, 1, 1}, "3c 3- 3c 1c "},
        // 8 votes, 4 on: g = 4, on body.
        {8, false, {0, 0, 0, 0, 1, 1, 1, 1}, "3- 3- 3- 3- 3c 3c 3c 3c "},
        // 7 votes, 3 on (the oldest on vote has left): off body, with the likelihood 1 − p.
        {7, false, {1, 1, 1, 0, 0, 0, 0, 1}, "3c 3c 3c 3- 3- 3- 3- 0- "},
        // Hysteresis: one on vote anywhere keeps on body; not the newest, not confident.
        {4, true, {0, 0, 0, 0, 1, 0, 0, 0, 0}, "3- 3- 3- 3- 1c 1- 1- 1- 0c "},
    };
    for (const auto& c : cases) {
        JXOnBodyDetector d;
        d.configure(votingParams(c.capacity, c.hysteresis));
        d.reset();
        EXPECT_EQ(statuses(d, c.votes), c.expected) << c.capacity << " " << c.hysteresis;
    }
    // After the warm-up: 4 on of 8 is on body; of 7, 3 on is off body and 4 on is on body (an off decision
    // after on votes has the likelihood 1 − 1 = 0, not confident).
    JXOnBodyDetector eight;
    eight.configure(votingParams(8, false));
    statuses(eight, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(statuses(eight, {1, 1, 1, 1}), "0- 0- 0- 1c ");
    JXOnBodyDetector seven;
    seven.configure(votingParams(7, false));
    statuses(seven, {0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(statuses(seven, {1, 1, 1, 1}), "0- 0- 0- 1c ");

    // reset starts the warm-up again and forgets the votes; configure keeps the warm-up counter.
    seven.reset();
    EXPECT_FLOAT_EQ(seven.probability(), 1.0f);
    EXPECT_EQ(statuses(seven, {1, 1, 1, 1, 1, 1, 1, 1}), "3c 3c 3c 3c 3c 3c 3c 1c ");
}

// A 100 Hz window whose x tilts alternate between a and b radians.
JXRunningBuffer3d tiltWindow(double a, double b) {
    JXRunningBuffer3d w(100);
    for (int i = 0; i < 256; ++i) {
        double t = i % 2 ? b : a;
        w.push(float(std::sin(t)), 0.0f, float(std::cos(t)));
    }
    return w;
}

TEST(JXOnBodyDetectorTests, AngleMetric) {
    // Tilts 0.1 and 0.5: mean 0.3, deviation 0.2.
    EXPECT_NEAR(JXOnBodyDetector::computeAngleMetric(tiltWindow(0.1, 0.5)), 0.2 / 0.3, 1e-4);
    EXPECT_NEAR(JXOnBodyDetector::computeAngleMetric(tiltWindow(-0.4, -0.4)), 0.0, 1e-4);
    EXPECT_FLOAT_EQ(JXOnBodyDetector::computeAngleMetric(JXRunningBuffer3d(100)), 0.0f);
}

TEST(JXOnBodyDetectorTests, AngleOverride) {
    JXOnBodyDetector d;
    Params p = votingParams(1, false);
    p.useAngleOverride = true;
    p.angleMetricThreshold = 0.5f;
    d.configure(p);
    Spectrum on;
    on.S[1] = 8.0f;
    Spectrum off;
    auto feed = [&](const Spectrum& s, const JXRunningBuffer3d& w) {
        d.processFrequencyFeatures(w, s.X, s.Y, s.Z, s.S);
        auto r = d.classify();
        return std::to_string(r.status) + (r.confident ? "c" : "-");
    };
    const JXRunningBuffer3d shaky = tiltWindow(0.1, 0.5); // metric 0.667
    const JXRunningBuffer3d steady = tiltWindow(0.3, 0.3);
    EXPECT_EQ(feed(on, shaky), "3c"); // warm-up is never overridden
    EXPECT_EQ(feed(on, shaky), "0c"); // on body turned off
    EXPECT_EQ(feed(off, shaky), "0c");
    // The mean of the kept metrics decides: 3 × 0.667 and 2 × 0 is 0.4.
    EXPECT_EQ(feed(on, steady), "0c"); // mean 0.5, not above
    EXPECT_EQ(feed(on, steady), "1c");
}

TEST(JXOnBodyDetectorTests, BandsAndClass19) {
    Spectrum s;
    for (int i = 0; i < 128; ++i) {
        s.X[i] = 1.0f;
        s.Y[i] = 2.0f;
        s.Z[i] = 4.0f;
        s.S[i] = 7.0f;
    }
    const struct {
        uint8_t hardwareClass;
        int32_t lowStart, lowStop, highStart, highStop;
        float low, high;
    } cases[] = {
        {1, 1, 25, 77, 127, 0.125f * 7 * 25, 0.125f * 7 * 51},
        {19, 1, 25, 77, 127, 0.125f * 5 * 25, 0.125f * 5 * 51}, // x and z only
        {1, 30, 20, 0, 0, 0.0f, 0.125f * 7},                    // start above stop sums to 0
        {1, -5, 1, 120, 500, 0.125f * 7 * 2, 0.125f * 7 * 8},   // outside bins are never read
    };
    for (auto c : cases) {
        JXOnBodyDetector d;
        Params p = votingParams(3, false);
        p.hardwareClass = c.hardwareClass;
        p.lowBandStart = c.lowStart;
        p.lowBandStop = c.lowStop;
        p.highBandStart = c.highStart;
        p.highBandStop = c.highStop;
        d.configure(p);
        d.processFrequencyFeatures(window100(), s.X, s.Y, s.Z, s.S);
        EXPECT_FLOAT_EQ(d.lowPower(), c.low) << int(c.hardwareClass) << " " << c.lowStart;
        EXPECT_FLOAT_EQ(d.highPower(), c.high) << int(c.hardwareClass) << " " << c.lowStart;
    }
    // Windows of another rate leave the band powers as they were.
    JXOnBodyDetector d;
    d.configure(votingParams(3, false));
    d.processFrequencyFeatures(window100(), s.X, s.Y, s.Z, s.S);
    Spectrum zero;
    d.processFrequencyFeatures(JXRunningBuffer3d(50), zero.X, zero.Y, zero.Z, zero.S);
    EXPECT_FLOAT_EQ(d.lowPower(), 0.125f * 7);
}

TEST(JXOnBodyDetectorTests, BehindTheAccelerometerProcessor) {
    JXAccelerometerProcessor::resetHammingChoiceForTesting();
    JXRunningBuffer3d high(100);
    // A 0.5 g tone in bin 8 on x over 1 g on z: X[8] = 0.5 × 128 / 16 = 4.
    for (int i = 0; i < 256; ++i)
        high.push(float(0.5 * std::cos(2 * std::numbers::pi * 8 * i / 256)), 0.0f, 1.0f);
    JXAccelerometerProcessorWatch processor(high);
    JXOnBodyDetector d;
    Params p = votingParams(3, false);
    p.lowBandStart = 1;
    p.lowBandStop = 25;
    d.configure(p);
    EXPECT_TRUE(processor.computeFrequencyFeatures());
    EXPECT_EQ(processor.spectraComputed(), 1u); // the 25 and 50 Hz windows are skipped
    EXPECT_NEAR(d.lowPower(), 0.125f * 4.0f, 1e-4f);
    JXAccelerometerProcessor::resetHammingChoiceForTesting();
}

} // namespace
