// The tremor detector: its epoch boundaries, the spectral features around the peak and its harmonics,
// the displacement threshold, the gyroscope's confirmation, the consistency count, and whole recordings
// of a 5 Hz wrist tremor, a still wrist and a gap that flushes a short ring.
#include "Juniper/Health/JXTremorDetection.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

// This file's own names stay its own when the program is compiled in unity batches.
namespace jx_tremor_detection_tests {

namespace {

using TD = JXTremorDetection;
constexpr float kWidth = 0.390625f;

struct Recorder {
    std::vector<TD::TremorScore> scores;
    static void callback(const TD::TremorScore& s, void* context) {
        static_cast<Recorder*>(context)->scores.push_back(s);
    }
};

// 100 Hz samples from t0 for seconds: a wrist tremor of frequency (Hz) and amplitude (g) on x and y,
// gravity on z, with a small deterministic jitter; the gyroscope follows the tremor on x.
void feedTremor(TD& detector, double t0, double seconds, double frequency, double amplitude) {
    for (int n = 0; n < int(seconds * 100); ++n) {
        const double t = t0 + n * 0.01;
        const double s = std::sin(2 * std::numbers::pi * frequency * t);
        const float jitter = float(((n * 7919) % 101) - 50) * 1e-6f;
        detector.feedGyroSample({float(20 * amplitude * s) + jitter, 0, 0}, t);
        detector.feedAccelSample({float(amplitude * s) + jitter, float(0.5 * amplitude * s), 1.0f + jitter},
                                 t);
    }
}

std::vector<float> flatPower(float level) {
    return std::vector<float>(TD::kBins, level);
}

TD::FeatureRing ring(std::vector<TD::EpochFeatures> features) {
    TD::FeatureRing r;
    for (const auto& f : features)
        r.push(f);
    return r;
}

// Accelerometer features that pass every candidate test, with the given peak power and frequency.
TD::EpochFeatures candidate(float peakPower, float peakFrequency) {
    TD::EpochFeatures f;
    f.time = 100;
    f.peakPower = peakPower;
    f.largestOtherPower = peakPower / 100;
    f.largestPower = peakPower;
    f.peakFrequency = peakFrequency;
    f.dominantFrequency = peakFrequency;
    f.largestLowPower = 1e-6f;
    f.peakToMeanRatio = 100;
    f.peakToLowRatio = 1000;
    f.peakToSubHarmonicRatio = 100;
    return f;
}

TEST(TremorDetection, TheFirstBoundaryFollowsTheWholeSecond) {
    TD detector;
    detector.feedAccelSample({0, 0, 1}, 50.2);
    EXPECT_EQ(detector.nextBoundaryMs(), 51200); // 50000 ms rounded down to 49920, plus 1280
    TD other;
    other.feedAccelSample({0, 0, 1}, 0);    // ignored
    other.feedAccelSample({0, 0, 1}, -3.0); // ignored
    other.feedAccelSample({0, 0, 1}, INFINITY);
    EXPECT_EQ(other.nextBoundaryMs(), 0);
}

TEST(TremorDetection, HarmonicBinsAreKeptOutOfTheBandSums) {
    // A peak at bin 8 with flat harmonics (k2 = 16, k3 = 24): bins 7-9, 15-17 and 23-25 are not counted.
    auto p = flatPower(1.0f);
    for (int k : {7, 9, 15, 16, 17, 23, 24, 25})
        p[k] = 50.0f;
    p[8] = 100.0f;
    const TD::EpochFeatures f = TD::featuresFromPower(p.data(), 12.8);
    EXPECT_FLOAT_EQ(f.peakPower, 100.0f);
    EXPECT_FLOAT_EQ(f.peakFrequency, 8 * kWidth);
    EXPECT_FLOAT_EQ(f.largestOtherPower, 1.0f);
    EXPECT_FLOAT_EQ(f.largestLowPower, 1.0f); // bin 7 is not a low bin here
    EXPECT_FLOAT_EQ(f.peakToMeanRatio, 100.0f);
    EXPECT_FLOAT_EQ(f.peakToLowRatio, 100.0f);
    EXPECT_FLOAT_EQ(f.largestPower, 100.0f);
    EXPECT_FLOAT_EQ(f.dominantFrequency, 8 * kWidth);
    EXPECT_EQ(f.time, 12.8);

    // A rising second harmonic moves k2 to 17, so bin 15 counts again.
    p[15] = 1.0f;
    p[16] = 2.0f;
    p[17] = 3.0f;
    p[18] = 90.0f; // beside k2 = 17: excluded, and below the peak
    EXPECT_FLOAT_EQ(TD::featuresFromPower(p.data(), 0).largestOtherPower, 1.0f);
}

TEST(TremorDetection, PeakAndSubHarmonicTiesGoToTheHigherBin) {
    auto p = flatPower(1.0f);
    p[10] = p[11] = 40.0f;
    p[4] = p[5] = 4.0f; // the sub-harmonic bins of k0 = 11 are 4 to 6
    const TD::EpochFeatures f = TD::featuresFromPower(p.data(), 0);
    EXPECT_FLOAT_EQ(f.peakFrequency, 11 * kWidth);
    EXPECT_FLOAT_EQ(f.peakToSubHarmonicRatio, 10.0f);
    // Bin 10 is beside the peak: not another power; the dominant frequency is the first largest bin.
    EXPECT_FLOAT_EQ(f.largestOtherPower, 4.0f);
    EXPECT_FLOAT_EQ(f.dominantFrequency, 10 * kWidth);
}

TEST(TremorDetection, DisplacementMustExceedItsThreshold) {
    // The largest peak power whose displacement is at most the threshold does not stand; the next one
    // does.
    const float frequency = 8 * kWidth;
    const double k = 0.013485525, pi2 = std::numbers::pi * std::numbers::pi;
    const double sq = double(frequency * frequency);
    auto displacement = [&](float p) { return std::sqrt(double(p) * k) * 980.0 / (sq * pi2); };
    float p = float(std::pow(double(0.008f) * sq * pi2 / 980.0, 2) / k);
    while (displacement(p) > double(0.008f))
        p = std::nextafter(p, 0.0f);
    while (displacement(std::nextafter(p, 1.0f)) <= double(0.008f))
        p = std::nextafter(p, 1.0f);
    const float above = std::nextafter(p, 1.0f);
    TD::EpochFeatures gyro = candidate(1.0f, frequency);
    const auto score = [&](float power) {
        return TD::evaluate(ring({candidate(power, frequency), candidate(power, frequency)}),
                            ring({gyro, gyro}), 0);
    };
    EXPECT_EQ(score(p).score, 0); // and too little movement to count as movement
    const TD::TremorScore stands = score(above);
    EXPECT_EQ(stands.score, 1);
    EXPECT_FLOAT_EQ(stands.displacement, 0.008f);
    EXPECT_FLOAT_EQ(stands.frequency, frequency);
}

TEST(TremorDetection, GyroscopeConfirmationAndTheOtherScores) {
    const TD::EpochFeatures accel = candidate(1.0f, 5.078125f);
    struct Case {
        const char* name;
        TD::EpochFeatures gyro;
        int32_t score;
    };
    TD::EpochFeatures flatGyro = candidate(1.0f, 5.078125f);
    flatGyro.largestOtherPower = 1.0f; // the gyroscope's peak is not above its other powers
    TD::EpochFeatures weakGyro = candidate(1.0f, 5.078125f);
    weakGyro.peakToLowRatio = 4.0f;
    TD::EpochFeatures formGyro = candidate(1.0f, 5.078125f);
    formGyro.peakToLowRatio = 5.0f; // m = 2.435, g = 0.374: the quadratic form is about 52
    const Case cases[] = {
        {"confirmed", candidate(1.0f, 5.078125f), 1},
        {"peak not above the rest", flatGyro, -2},
        {"peak-to-low at 4", weakGyro, -2},
        {"quadratic form", formGyro, 1},
    };
    for (const Case& c : cases) {
        const auto s = TD::evaluate(ring({accel, accel}), ring({c.gyro, c.gyro}), 1);
        EXPECT_EQ(s.score, c.score) << c.name;
        EXPECT_EQ(s.time, 100.0) << c.name;
        if (c.score != 1) {
            EXPECT_EQ(s.displacement, 0.0f) << c.name;
        }
    }
    // A lone epoch is not consistent; a quadratic form below 3.36 fails the confirmation.
    EXPECT_EQ(TD::evaluate(ring({accel}), ring({accel}), 0).score, -1);
    TD::EpochFeatures near = candidate(1.0f, 5.078125f);
    TD::EpochFeatures nearGyro = candidate(1.0f, 5.078125f);
    nearGyro.peakToLowRatio = float(std::pow(10.0, 0.325 + 0.8)); // g = 0.8
    near.peakToLowRatio = 13.0f;                                  // m = 0.549: the form is 2.4
    EXPECT_EQ(TD::evaluate(ring({near, near}), ring({nearGyro, nearGyro}), 0).score, -2);
    // Movement without a tremor peak, and a still wrist.
    TD::EpochFeatures moving = accel;
    moving.peakToMeanRatio = 2;
    moving.largestPower = 0.01f;
    EXPECT_EQ(TD::evaluate(ring({moving}), ring({moving}), 0).score, -1);
    moving.largestPower = 0.001f;
    EXPECT_EQ(TD::evaluate(ring({moving}), ring({moving}), 0).score, 0);
}

TEST(TremorDetection, ConsistencyCountsNeighboursWithinHalfAHertz) {
    std::vector<TD::EpochFeatures> epochs(9);
    const float dominant[] = {5.0f, 5.4f, 5.5f, 4.6f, 5.0f, 6.0f, 5.49f, 3.0f, 5.0f};
    for (int i = 0; i < 9; ++i)
        epochs[i].dominantFrequency = dominant[i];
    const TD::FeatureRing full = ring(epochs);
    EXPECT_EQ(TD::consistencyCount(full, 4), 6); // itself, 5.0, 5.4, 4.6, 5.49, 5.0
    EXPECT_EQ(TD::consistencyCount(full, 7), 1);
    EXPECT_EQ(TD::consistencyCount(ring({epochs[0]}), 0), 1);
}

TEST(TremorDetection, AFiveHertzTremorIsFoundAndResultsLagFourEpochs) {
    TD detector;
    Recorder recorder;
    detector.setResultCallback(&Recorder::callback, &recorder);
    const double t0 = 1000.0;
    feedTremor(detector, t0, 30.0, 5.0, 0.05);
    ASSERT_FALSE(recorder.scores.empty());
    for (const auto& s : recorder.scores) {
        EXPECT_EQ(s.score, 1) << s.time;
        EXPECT_NEAR(s.frequency, 5.0, kWidth) << s.time;
        EXPECT_GT(s.displacement, 0.05f);
        EXPECT_LT(s.displacement, 0.2f);
    }
    // Epoch times are boundaries 1.28 s apart, the newest four still waiting in the ring.
    for (size_t i = 1; i < recorder.scores.size(); ++i)
        EXPECT_NEAR(recorder.scores[i].time - recorder.scores[i - 1].time, 1.28, 1e-9);
    EXPECT_EQ(detector.epochCount(), TD::kRing);
    const size_t before = recorder.scores.size();
    detector.reset(); // the flush scores the four epochs behind the middle one
    EXPECT_EQ(recorder.scores.size(), before + 4);
    EXPECT_EQ(detector.epochCount(), 0u);
    EXPECT_EQ(detector.nextBoundaryMs(), 0);
}

TEST(TremorDetection, AStillWristScoresNoTremor) {
    TD detector;
    Recorder recorder;
    detector.setResultCallback(&Recorder::callback, &recorder);
    feedTremor(detector, 2000.0, 20.0, 5.0, 0.0);
    ASSERT_FALSE(recorder.scores.empty());
    for (const auto& s : recorder.scores)
        EXPECT_EQ(s.score, 0) << s.time;
}

TEST(TremorDetection, AGapFlushesAShortRingAndStartsOver) {
    TD detector;
    Recorder recorder;
    detector.setResultCallback(&Recorder::callback, &recorder);
    feedTremor(detector, 3000.0, 8.0, 5.0, 0.05); // 256 samples and a few epochs, fewer than nine
    const size_t epochs = detector.epochCount();
    ASSERT_GT(epochs, 0u);
    ASSERT_LT(epochs, TD::kRing);
    EXPECT_TRUE(recorder.scores.empty());
    pvtest::LogCapture capture;
    detector.feedAccelSample({0, 0, 1}, 3010.0);
    detector.feedGyroSample({0, 0, 0}, 3010.0);
    EXPECT_TRUE(capture.contains("Resetting detector, 2.0 seconds without an accel sample",
                                 {.subsystem = "com.veltrix.vantaged.Motion", .category = "Health"}));
    EXPECT_EQ(recorder.scores.size(), epochs); // every epoch scored, first evaluation still set
    EXPECT_EQ(detector.epochCount(), 0u);
    // The gyroscope stopping is a gap too.
    for (int n = 1; n <= 150; ++n)
        detector.feedAccelSample({0, 0, 1}, 3010.0 + n * 0.01);
    EXPECT_TRUE(capture.contains("Resetting detector, 1.0 seconds without a gyro sample"));
}

} // namespace

}  // namespace jx_tremor_detection_tests
