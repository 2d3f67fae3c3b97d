// The motion calculator: windows normalised to 256 samples, gaps, overlapping windows, GNSS speeds, the
// static lock and frozen detection, dismounting, the state-transition rule, GNSS aiding, car exit,
// unusable windows, bounded buffers, and a walking window classified by the shipped model.
#include "Daemon/Shared/Context/QJMotionCalc.h"

#include "Daemon/Core/PlatformInfo/QJPlatformInfo.h"

#include "Platform/MotionFramework/QJMotionActivity.h"
#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

constexpr double kPi = 3.14159265358979323846;

// A wrist walking: 1.9 steps/s, 0.3 g, an arm swing of 15 degrees around 45 (as the model generator).
std::array<float, 3> walkingSample(double t) {
    const double a = 0.3 * std::sin(2 * kPi * 1.9 * t) + 0.09 * std::sin(4 * kPi * 1.9 * t);
    const double tilt = (45 + 15 * std::sin(kPi * 1.9 * t)) * kPi / 180;
    return {0.0f, float((1 + a) * std::sin(tilt)), float(-(1 + a) * std::cos(tilt))};
}

// n samples whose last one completes a window started at t0: n - 1 lie within 5.12 s.
void feedWindow(QJMotionCalc& calc, size_t n, double t0, double now) {
    const double dt = QJMotionCalc::kWindowSeconds / (double(n) - 1.5);
    for (size_t i = 0; i < n; ++i) {
        const double t = t0 + double(i) * dt;
        const auto s = walkingSample(t);
        calc.accelerometerInput(s[0], s[1], s[2], t, now + t);
    }
}

TEST(MotionCalc, WindowsAreNormalisedTo256Samples) {
    struct Case {
        size_t samples;
        const char* line; // nullptr: none of the three
    } cases[] = {{256, nullptr},
                 {260, "Just a few too many samples, removing from buffer"},
                 {200, "Interpolating fRawAccSamples to fit 256 window"},
                 {100, "MCNEW:Unexpected apparent data rate (Hz) of, 19.5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        QJMotionCalc calc;
        calc.setType(3);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        feedWindow(calc, c.samples, 100, 700000000);
        for (const char* line :
             {"Just a few too many samples", "Interpolating fRawAccSamples", "Unexpected apparent data rate"})
            EXPECT_EQ(log.contains(line), c.line && std::string(c.line).find(line) != std::string::npos)
                << line;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
        // A used window leaves its features; a discarded one counts as unusable.
        EXPECT_EQ(calc.failedWindows(), c.samples == 100 ? 1 : 0);
    }
}

TEST(MotionCalc, AGapRestartsTheWindowAndOverlappingWindowsKeepTheirSecondHalf) {
    QJMotionCalc calc;
    calc.setType(3);
    for (int i = 0; i < 50; ++i)
        calc.accelerometerInput(0, 0, -1, 100 + i * 0.02, 1000);
    EXPECT_EQ(calc.rawSampleCount(), 50u);
    calc.accelerometerInput(0, 0, -1, 100 + 49 * 0.02 + 0.16, 1000);
    EXPECT_EQ(calc.rawSampleCount(), 1u);

    QJMotionCalc overlapping;
    overlapping.setType(3);
    overlapping.setOverlappingWindows(true);
    overlapping.setExitConfidence(1); // overlapping windows stay on while a car exit is considered
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    feedWindow(overlapping, 256, 200, 700000000);
    EXPECT_TRUE(overlapping.overlappingWindows());
    EXPECT_NEAR(double(overlapping.rawSampleCount()), 128.0, 2.0); // the second half is kept
    const auto s = walkingSample(205.2);
    overlapping.accelerometerInput(s[0], s[1], s[2], 205.2, 700000010);
    EXPECT_TRUE(log.contains("MCNEW: using overlapped data window."));
}

// A trimmed window keeps every sample time until its second half is kept, so the kept samples and their
// times stay paired: the next window, short of samples, is resampled on the kept times, not refused.
TEST(MotionCalc, AKeptHalfOfATrimmedWindowKeepsItsTimes) {
    QJMotionCalc calc;
    calc.setType(3);
    calc.setOverlappingWindows(true);
    calc.setExitConfidence(1);
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    feedWindow(calc, 260, 300, 700000000);
    ASSERT_TRUE(log.contains("Just a few too many samples, removing from buffer"));
    ASSERT_TRUE(calc.overlappingWindows());
    ASSERT_EQ(calc.failedWindows(), 0);
    const size_t kept = calc.rawSampleCount();
    EXPECT_TRUE(log.contains("MCNEW: doubleUpWindow after erase, size," + std::to_string(kept) + ",size2," +
                             std::to_string(kept)));
    // The rest of the next window at 25 Hz: about 190 samples in all, so it is resampled.
    const double end = 300 + QJMotionCalc::kWindowSeconds * 259 / 258.5;
    for (double t = end + 0.04; t < end + 2.7; t += 0.04) {
        const auto s = walkingSample(t);
        calc.accelerometerInput(s[0], s[1], s[2], t, 700000000 + t);
    }
    EXPECT_TRUE(log.contains("Interpolating fRawAccSamples to fit 256 window"));
    EXPECT_FALSE(log.contains("Interpolation failed"));
    EXPECT_EQ(calc.failedWindows(), 0);
}

// The sample intervals are taken on the sensor's clock, which counts from boot: after weeks of uptime a
// 20 ms interval is still 20 ms, and a steady 50 Hz stream is not taken for a sparse one.
TEST(MotionCalc, SampleIntervalsHoldAfterWeeksOfUptime) {
    for (double base : {100.0, 14 * 86400.0, 40 * 86400.0}) {
        SCOPED_TRACE(base);
        QJMotionCalc calc;
        bool sparse = false;
        for (int i = 0; i < 50 * 60; ++i) {
            const double t = base + i * 0.02;
            const auto s = walkingSample(t);
            calc.accelerometerInput(s[0], s[1], s[2], t, 700000000 + i * 0.02);
            sparse = sparse || calc.type() == 9;
        }
        EXPECT_FALSE(sparse);
        EXPECT_EQ(calc.type(), QJMotionActivity::kTypeWalking);
    }
}

TEST(MotionCalc, GnssSpeedsBelow4MetresPerSecondAccuracy) {
    QJMotionCalc calc;
    calc.setGpsSpeed(10, 3.9, 50);
    EXPECT_TRUE(calc.gpsSpeedValid());
    EXPECT_FLOAT_EQ(calc.gpsSpeedKph(), 36.0f);
    EXPECT_FLOAT_EQ(calc.gpsAccuracyKph(), 14.04f);
    calc.setGpsSpeed(10, 4.0, 51);
    EXPECT_FALSE(calc.gpsSpeedValid());
    EXPECT_EQ(calc.gpsSpeedKph(), -1.0f);
}

TEST(MotionCalc, AStillDeviceLocksThenFreezesFromTheEleventhStaticCheck) {
    QJMotionCalc calc;
    // Lying flat; a trace of y so that gravity can be turned onto y.
    int checks = 0;
    std::vector<int> types;
    for (int i = 1; i <= 20 * 14; ++i) {
        calc.accelerometerInput(0, 1e-6f, -1, 100 + i * 0.02, 700000000 + i * 0.02);
        if (i % 20 == 0) {
            ++checks;
            types.push_back(calc.type());
        }
    }
    EXPECT_TRUE(calc.orientationLocked() || calc.type() == 1);
    EXPECT_FALSE(calc.classificationEnabled());
    // Check 1 locks, check 2 finds it static, checks 3 to 12 count the frozen windows: the tenth count
    // (check 12) is the first frozen one.
    ASSERT_GE(types.size(), 13u);
    EXPECT_EQ(types[0], 0);
    EXPECT_EQ(types[1], 2);
    EXPECT_EQ(types[10], 2);
    EXPECT_EQ(types[11], 1);
    EXPECT_NEAR(calc.mountedInfo().meanTilt, 0.0, 1e-3);
}

// How still "frozen" is depends on the hardware class, as the platform information reports it: a
// sensor whose x axis trembles with a variance of about 1.8e-4 g² freezes on hardware 2 to 7
// (threshold 3.24e-4) and stays merely static on the others (8.15e-5).
TEST(MotionCalc, TheFrozenThresholdFollowsTheHardwareClass) {
    struct Case {
        QJPlatformInfo::Hardware hardware;
        bool frozen;
    } cases[] = {{2, true}, {7, true}, {8, false}, {14, false}, {QJPlatformInfo::kHardwareSimulator, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardware);
        QJPlatformInfo::resetCachesForTesting(c.hardware);
        QJMotionCalc calc;
        QJPlatformInfo::resetCachesForTesting();
        for (int i = 1; i <= 20 * 14; ++i)
            calc.accelerometerInput(i % 2 ? 0.013f : -0.013f, 1e-6f, -1, 100 + i * 0.02,
                                    700000000 + i * 0.02);
        EXPECT_EQ(calc.type(), c.frozen ? 1 : 2);
        EXPECT_EQ(calc.frozenCount() > 0, c.frozen);
    }
}

// A slow GNSS speed (2 km/h, accuracy 0.5) overrides a static device, which is then moving; a frozen one
// needs more than 20 km/h, so the speed is dropped and the static-speed flag raised instead.
TEST(MotionCalc, AGnssSpeedOverridesStaticButNotFrozen) {
    struct Case {
        int waitFor; // the static kind reached before the speed arrives
        int typeAfter;
        bool staticSpeed;
    } cases[] = {{2, 3, false}, {1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitFor);
        QJMotionCalc calc;
        double t = 100;
        const double now = 700000000;
        int i = 0;
        for (; i < 20 * 30 && calc.type() != c.waitFor; ++i, t += 0.02)
            calc.accelerometerInput(0, 1e-6f, -1, t, now + t);
        ASSERT_EQ(calc.type(), c.waitFor);
        calc.setGpsSpeed(2 / 3.6, 0.5 / 3.6, now + t);
        for (int k = 0; k < 20; ++k, ++i, t += 0.02)
            calc.accelerometerInput(0, 1e-6f, -1, t, now + t);
        EXPECT_EQ(calc.type(), c.typeAfter);
        EXPECT_EQ(calc.takeStaticSpeedFlag(), c.staticSpeed);
        EXPECT_FALSE(calc.takeStaticSpeedFlag());
        EXPECT_EQ(calc.gpsSpeedValid(), !c.staticSpeed);
    }
}

TEST(MotionCalc, ATiltDriftOf21DegreesDismounts) {
    QJMotionCalc calc;
    auto window = [](double tiltDegrees) {
        std::vector<std::array<float, 3>> samples;
        for (size_t i = 0; i < QJMotionCalc::kWindow; ++i) {
            const double tilt = (tiltDegrees + 0.5 * std::sin(double(i))) * kPi / 180;
            samples.push_back({0.0f, float(std::sin(tilt)), float(-std::cos(tilt))});
        }
        return samples;
    };
    calc.loadWindow(window(50));
    ASSERT_TRUE(calc.calcTiltAndFrequencyFeatures());
    calc.setMounted(true);
    calc.loadWindow(window(71));
    ASSERT_TRUE(calc.calcTiltAndFrequencyFeatures());
    EXPECT_NEAR(calc.mountedInfo().tiltChange, 21, 0.1);
    calc.determineIfMounted();
    EXPECT_FALSE(calc.mountedInfo().mounted);
    // The window that dismounts is itself one without mounting.
    EXPECT_EQ(calc.mountedInfo().unmountedIntervals, 1);
}

TEST(MotionCalc, ClassificationRules) {
    constexpr double kNow = 700000000;
    {
        // Walking right after driving is refused: moving, and the walking count grows by 2.
        QJMotionCalc calc;
        int top = -1;
        calc.decide(5, false, kNow, top);
        ASSERT_EQ(calc.type(), 5);
        calc.setCounts(0, 4, 0);
        calc.decide(4, false, kNow + 5, top);
        EXPECT_EQ(calc.type(), 3);
        EXPECT_EQ(calc.walkingCount(), 2);
        EXPECT_EQ(top, -1);
    }
    {
        // Outside vehicular mode, no class right after running is walking.
        QJMotionCalc calc;
        int top = -1;
        calc.decide(8, false, kNow, top);
        ASSERT_EQ(calc.type(), 8);
        calc.decide(3, false, kNow + 5, top);
        EXPECT_EQ(calc.type(), 4);
    }
    {
        // GNSS at 50 km/h (accuracy 2) turns walking into driving.
        QJMotionCalc calc;
        calc.setGpsSpeed(50 / 3.6, 2 / 3.6, kNow);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        int top = -1;
        calc.decide(4, false, kNow, top);
        EXPECT_EQ(calc.type(), 5);
        EXPECT_TRUE(log.contains("MCNEW: GPS-speed aided classification,speed,48.000,from,4,to,5"));
    }
}

TEST(MotionCalc, CarExitNeedsStationaryHistory) {
    QJMotionCalc calc;
    calc.setExitConfidence(3);
    calc.setTypeHistorySeconds(2, 1.5);
    calc.detectCarExit(1000);
    EXPECT_EQ(calc.exitState(), 0);
    calc.setTypeHistorySeconds(2, 3);
    calc.detectCarExit(1001);
    EXPECT_EQ(calc.exitState(), 1);
    EXPECT_EQ(calc.estimatedExitTime(), 1001);
}

TEST(MotionCalc, ThreeUnusableWindowsResetTheMountState) {
    QJMotionCalc calc;
    calc.setType(3);
    calc.setMounted(true);
    double t = 100;
    for (int w = 0; w < 3; ++w) {
        feedWindow(calc, 100, t, 700000000);
        t += 6;
    }
    EXPECT_EQ(calc.failedWindows(), 3);
    EXPECT_FALSE(calc.mountedInfo().mounted);
}

TEST(MotionCalc, UnclassifiedSamplesStayBounded) {
    QJMotionCalc calc;
    // Quiet enough to stay undecided, too lively to lock the orientation: nothing is classified.
    for (int i = 0; i < 3000; ++i)
        calc.accelerometerInput(0.05f * float(i % 2), 0, -1, 100 + i * 0.02, 700000000 + i * 0.02);
    EXPECT_EQ(calc.type(), 0);
    EXPECT_LE(calc.rawSampleCount(), QJMotionCalc::kMaxBufferedSamples);
}

TEST(MotionCalc, AWalkingWristIsWalking) {
    QJMotionCalc calc;
    double t = 100;
    for (int i = 0; i < 50 * 60; ++i, t += 0.02) {
        const auto s = walkingSample(t);
        calc.accelerometerInput(s[0], s[1], s[2], t, 700000000 + t);
    }
    QJMotionActivity activity;
    calc.fillMotionActivity(activity);
    EXPECT_EQ(activity.type, QJMotionActivity::kTypeWalking);
    EXPECT_EQ(activity.confidence, QJMotionActivity::kConfidenceHigh);
}

} // namespace

// Each classified window's summary line: with a GNSS speed it names the exit confidence "fExitC" and
// gives the speed; without one it names it "fExitL" and gives -1.
TEST(MotionCalc, TheWindowSummaryLineTellsWhetherTheSpeedCameFromGnss) {
    for (bool gnss : {true, false}) {
        SCOPED_TRACE(gnss);
        QJMotionCalc calc;
        calc.setType(3);
        // A fix counts for 3 s around it: this one covers the whole window.
        if (gnss)
            calc.setGpsSpeed(10, 1, 700000102.6);
        pvtest::LogCapture log({}, kPVLogTypeDebug);
        feedWindow(calc, 256, 100, 700000000);
        EXPECT_EQ(log.contains(",Speedkph,36.0,"), gnss);
        EXPECT_EQ(log.contains(",fExitC,"), gnss);
        EXPECT_EQ(log.contains(",Speedkph,-1.0,"), !gnss);
        EXPECT_EQ(log.contains(",fExitL,"), !gnss);
    }
}
