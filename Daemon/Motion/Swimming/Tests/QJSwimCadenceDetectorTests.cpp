/*
 * Feeds stroke times to the cadence detector and checks when they amount to swimming. The detector
 * needs enough counted strokes at a sufficient rate, starts over after a long gap, and once it has
 * decided stays that way until reset(), so the order of calls matters within a test.
 */
#include "Daemon/Motion/Swimming/QJSwimCadenceDetector.h"

#include <gtest/gtest.h>

TEST(QJSwimCadenceDetectorTest, FourStrokesTwoSecondsApartMakeASwimThatLatches) {
    QJSwimCadenceDetector detector;
    for (double t : {0.0, 2.0, 4.0}) {
        detector.addStroke(t, 1);
        EXPECT_FALSE(detector.isSwimming()) << t;
    }
    detector.addStroke(6.0, 1);
    EXPECT_TRUE(detector.isSwimming());
    // Four strokes enclose three intervals: 3 / 6 s = 0.5 strokes per second.
    EXPECT_DOUBLE_EQ(detector.rate(), 0.5);
    EXPECT_EQ(detector.strokeCount(), 4);
    EXPECT_EQ(detector.firstStrokeTime(), 0.0);
    detector.addStroke(7.0, 1); // ignored while latched
    EXPECT_EQ(detector.strokeCount(), 4);
    detector.reset();
    EXPECT_FALSE(detector.isSwimming());
    EXPECT_EQ(detector.strokeCount(), 0);
}

TEST(QJSwimCadenceDetectorTest, AGapStartsOverAndSlowOrUncountedStrokesAreNoSwim) {
    QJSwimCadenceDetector detector;
    detector.addStroke(0.0, 1);
    detector.addStroke(2.0, 1);
    detector.addStroke(12.0, 1); // a 10 s gap: starts over with this stroke
    EXPECT_EQ(detector.strokeCount(), 1);
    EXPECT_EQ(detector.firstStrokeTime(), 12.0);

    QJSwimCadenceDetector slow; // intervals of 8 s: a rate of 0.125, below 2/15
    // One stroke more than the fast case needed, so a short list is not what refuses this one.
    for (double t : {0.0, 8.0, 16.0, 24.0, 32.0})
        slow.addStroke(t, 1);
    EXPECT_FALSE(slow.isSwimming());

    QJSwimCadenceDetector uncounted; // style 0 strokes time but do not count
    for (double t : {0.0, 2.0, 4.0, 6.0, 8.0})
        uncounted.addStroke(t, 0);
    EXPECT_FALSE(uncounted.isSwimming());
    EXPECT_EQ(uncounted.strokeCount(), 0);
}
