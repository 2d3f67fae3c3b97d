// The orientation detector fed by hand: start-up, windows and gaps, the landscape count, stable counts,
// z-rotation tracking, the case-latch cover's resting angle and the decay of the weight threshold.
#include "Shared/Motion/Notifiers/QJOrientationDetector.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

using V = QJVector3d<float>;

const V kFaceUp{0, 0, -1};
const V kPortrait{0, -1, 0};

struct Step {
    bool reported;
    int32_t orientation;
};

Step feed(QJOrientationDetector& d, const V& a, double t) {
    d.addAccSample(a, t);
    int32_t orientation = -1;
    double when = -2;
    bool reported = d.calcOrientation(orientation, when);
    return {reported, orientation};
}

TEST(OrientationDetectorTest, LyingStillFaceUpReportsAtTheFirstSample) {
    QJOrientationDetector d(0, false);
    Step first = feed(d, kFaceUp, 0.1);
    EXPECT_TRUE(first.reported);
    EXPECT_EQ(first.orientation, kJXDeviceOrientationFaceUp);
    Step second = feed(d, kFaceUp, 0.2); // window not full: moving, nothing changes
    EXPECT_FALSE(second.reported);
    EXPECT_EQ(second.orientation, kJXDeviceOrientationFaceUp);
    EXPECT_EQ(d.stableCount(), 0);
    for (double t : {0.3, 0.4, 0.5}) {
        Step quiet = feed(d, kFaceUp, t);
        EXPECT_FALSE(quiet.reported);
        EXPECT_EQ(quiet.orientation, kJXDeviceOrientationFaceUp);
    }
}

TEST(OrientationDetectorTest, TheFirstCalculationAlwaysReports) {
    QJOrientationDetector d(0, false);
    Step first = feed(d, V{0.3f, 0.3f, 0.3f}, 0.1);
    EXPECT_TRUE(first.reported);
    EXPECT_EQ(first.orientation, kJXDeviceOrientationAmbiguous);
    EXPECT_FALSE(feed(d, V{0.3f, 0.3f, 0.3f}, 0.2).reported);
    EXPECT_STREQ(JXDeviceOrientationTypeName(7), "Unexpected");
    EXPECT_STREQ(JXDeviceOrientationTypeName(4), "LandscapeRight");
}

TEST(OrientationDetectorTest, AGapEmptiesTheWindow) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJOrientationDetector d(0, false);
    for (double t : {0.1, 0.2, 0.3})
        feed(d, kFaceUp, t);
    EXPECT_FALSE(feed(d, kPortrait, 0.51).reported) << "0.21 s after the last: dropped";
    EXPECT_TRUE(log.contains("Accelerometer samples data gap or out of order! deltaInterval=0.2100"));
    // Two samples refill the window part way: moving, FaceUp stays; the third fills it.
    EXPECT_FALSE(feed(d, kPortrait, 0.6).reported);
    Step second = feed(d, kPortrait, 0.7);
    EXPECT_FALSE(second.reported);
    EXPECT_EQ(second.orientation, kJXDeviceOrientationFaceUp);
    Step third = feed(d, kPortrait, 0.8);
    EXPECT_TRUE(third.reported);
    EXPECT_EQ(third.orientation, kJXDeviceOrientationPortrait);
    // A sample older than the last is dropped the same way.
    EXPECT_FALSE(feed(d, kPortrait, 0.75).reported);
}

TEST(OrientationDetectorTest, LandscapeNeedsThreeSamplesOnSmallFormFactors) {
    struct Case {
        uint8_t formFactor;
        double period;
        int reportedAt; // index of the sample that first reports LandscapeLeft
    };
    for (const Case& c : {Case{0, 0.1, 3}, Case{1, 0.1, 3}, Case{2, 0.04, 0}, Case{8, 0.04, 0}}) {
        SCOPED_TRACE(int(c.formFactor));
        QJOrientationDetector d(c.formFactor, false);
        int reportedAt = -1;
        for (int i = 0; i < 8 && reportedAt < 0; ++i) {
            Step s = feed(d, V{-1, 0, 0}, 0.1 + i * c.period);
            if (s.orientation == kJXDeviceOrientationLandscapeLeft)
                reportedAt = i;
        }
        EXPECT_EQ(reportedAt, c.reportedAt);
    }
}

// Face up with a small sway along x: the variance is above quiet but below still, so every sample counts
// as moving and raises the stable count; FaceUp comes once the count is reached.
TEST(OrientationDetectorTest, WhileMovingTheStableCountMustBeReached) {
    struct Case {
        uint8_t formFactor;
        double period;
        int32_t required;
    };
    for (const Case& c : {Case{1, 0.1, 4}, Case{2, 0.04, 8}}) {
        SCOPED_TRACE(int(c.formFactor));
        QJOrientationDetector d(c.formFactor, false);
        EXPECT_EQ(feed(d, kPortrait, 0.1).orientation, kJXDeviceOrientationPortrait);
        std::optional<int32_t> countAtReport;
        int32_t countBefore = -1;
        for (int i = 1; i < 30 && !countAtReport; ++i) {
            V sway{i % 2 ? 0.0f : 0.25f, 0, -1};
            int32_t before = d.stableCount();
            Step s = feed(d, sway, 0.1 + i * c.period);
            if (s.reported) {
                EXPECT_EQ(s.orientation, kJXDeviceOrientationFaceUp);
                countAtReport = d.stableCount();
                countBefore = before;
            } else {
                EXPECT_EQ(s.orientation, kJXDeviceOrientationPortrait);
            }
        }
        ASSERT_TRUE(countAtReport);
        EXPECT_EQ(*countAtReport, c.required);
        EXPECT_EQ(countBefore, c.required - 1);
    }
}

TEST(OrientationDetectorTest, FastRotationLowersTheStableCount) {
    QJOrientationDetector d(2, false);
    feed(d, kPortrait, 0.1);
    for (int i = 1; d.stableCount() < 3; ++i)
        feed(d, V{i % 2 ? 0.0f : 0.25f, 0, -1}, 0.1 + i * 0.04);
    d.addGyroSample(V{200, 0, 0}, 1.0);
    EXPECT_EQ(d.stableCount(), 2);
    d.addGyroSample(V{190, 0, 0}, 1.05); // fast, but not above 195
    EXPECT_EQ(d.stableCount(), 2);
    d.addGyroSample(V{0, -196, 0}, 1.1);
    EXPECT_EQ(d.stableCount(), 1);
}

TEST(OrientationDetectorTest, AZRateSignChangeEndsZTracking) {
    pvtest::LogCapture log({}, kPVLogTypeDebug);
    QJOrientationDetector d(2, false);
    ASSERT_EQ(feed(d, kPortrait, 0.1).orientation, kJXDeviceOrientationPortrait); // a primary orientation
    d.addGyroSample(V{0, 0, 0}, 0.15);
    d.addGyroSample(V{0, 0, 80}, 0.20);
    EXPECT_TRUE(d.isTrackingZRotation());
    d.addGyroSample(V{0, 0, -1}, 0.25);
    EXPECT_FALSE(d.isTrackingZRotation());
    EXPECT_TRUE(log.contains("Likely transient."));
    EXPECT_EQ(d.numZRot(), 0);
}

TEST(OrientationDetectorTest, ZTrackingNeedsAPrimaryOrientation) {
    QJOrientationDetector d(2, false);
    feed(d, kFaceUp, 0.1);
    d.addGyroSample(V{0, 0, 0}, 0.05);
    d.addGyroSample(V{0, 0, 80}, 0.10);
    EXPECT_FALSE(d.isTrackingZRotation());
}

TEST(OrientationDetectorTest, ACaseLatchCoverRestsInLandscapeRight) {
    const V kInCover{0.21f, 0, -0.977f};
    struct Case {
        bool flag;
        bool keyboard;
        int32_t expected;
    };
    for (const Case& c :
         {Case{true, false, kJXDeviceOrientationLandscapeRight},
          Case{false, false, kJXDeviceOrientationFaceUp}, Case{true, true, kJXDeviceOrientationFaceUp}}) {
        SCOPED_TRACE(testing::Message() << c.flag << c.keyboard);
        QJOrientationDetector d(8, c.flag);
        d.setKeyboardState(c.keyboard);
        EXPECT_EQ(feed(d, kInCover, 0.1).orientation, c.expected);
    }

    // Laid into the cover after start: FaceUp until the pose has been held still for 0.4 s.
    QJOrientationDetector d(8, true);
    EXPECT_EQ(feed(d, kFaceUp, 0.1).orientation, kJXDeviceOrientationFaceUp);
    double reportedAt = -1;
    for (int i = 1; i < 40 && reportedAt < 0; ++i) {
        Step s = feed(d, kInCover, 0.1 + i * 0.04);
        if (s.orientation == kJXDeviceOrientationLandscapeRight)
            reportedAt = 0.1 + i * 0.04;
        else
            EXPECT_EQ(s.orientation, kJXDeviceOrientationFaceUp);
    }
    // The pose counts from the first sample with the window settled and not moving (0.34 s); 0.4 s
    // later is not yet "more than" 0.4 s, the next sample is.
    EXPECT_NEAR(reportedAt, 0.78, 1e-9);
}

TEST(OrientationDetectorTest, MagicAngleRows) {
    struct Case {
        uint8_t formFactor;
        bool shallow;
        float weight;
        bool keyboard;
        bool within;
    };
    for (const Case& c : {Case{8, true, 0.12f, false, true}, Case{8, false, 0.12f, false, false},
                          Case{8, false, 0.2529f, false, true}, Case{8, false, 0.2531f, false, false},
                          Case{4, false, 0.261f, true, true}, Case{4, false, 0.261f, false, true},
                          Case{4, false, 0.33f, true, true}, Case{4, false, 0.33f, false, false},
                          Case{1, true, 0.2f, false, false}, Case{13, true, 0.2f, false, false}}) {
        SCOPED_TRACE(testing::Message() << int(c.formFactor) << " " << c.weight << " " << c.keyboard);
        EXPECT_EQ(
            QJOrientationDetector::withinMagicAngleLimits(c.formFactor, c.shallow, c.weight, c.keyboard),
            c.within);
    }
}

TEST(OrientationDetectorTest, TheWeightThresholdDecaysAfterMoving) {
    QJOrientationDetector d(1, false);
    feed(d, kPortrait, 0.1);
    int i = 1;
    for (; i < 12; ++i)
        feed(d, V{i % 2 ? 0.0f : 0.25f, 0, -1}, 0.1 + i * 0.1);
    EXPECT_FLOAT_EQ(d.weightThreshold(), 0.5f) << "moving: the base is 0.5";
    std::vector<float> thresholds;
    for (int k = 0; k < 6; ++k, ++i) {
        feed(d, kFaceUp, 0.1 + i * 0.1);
        thresholds.push_back(d.weightThreshold());
    }
    // While the sway is still in the window the base stays 0.5; then it halves towards 0.45.
    const std::vector<float> expected{0.5f, 0.5f, 0.475f, 0.4625f, 0.45625f, 0.453125f};
    ASSERT_EQ(thresholds.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
        EXPECT_FLOAT_EQ(thresholds[k], expected[k]) << k;
}

TEST(OrientationDetectorTest, DisablingTheGyroForgetsItsWindows) {
    QJOrientationDetector d(2, false);
    EXPECT_TRUE(d.usesGyro());
    feed(d, kPortrait, 0.1);
    d.addGyroSample(V{0, 0, 0}, 0.15);
    d.addGyroSample(V{0, 0, 80}, 0.20);
    ASSERT_TRUE(d.isTrackingZRotation());
    d.disableGyro();
    EXPECT_FALSE(d.usesGyro());
    EXPECT_FALSE(d.isTrackingZRotation());
    d.addGyroSample(V{0, 0, 300}, 0.25); // ignored
    EXPECT_FALSE(d.isTrackingZRotation());
    d.enableGyro();
    EXPECT_TRUE(d.usesGyro());
}

} // namespace
