#include "Daemon/Positioning/Smoothing/QJSmootherCornerFinder.h"
#include "Daemon/Positioning/Smoothing/Tests/QJSmootherTestTracks.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

using smoothtest::lapTrack;
using smoothtest::lTrack;
using smoothtest::straightTrack;

TEST(QJSmootherCornerFinder, ShortTracksLinesAndTurns) {
    std::vector<int> corners{99};
    EXPECT_TRUE(QJSmootherCornerFinder::findCorners(straightTrack(40, 0.0, 1).points, corners));
    EXPECT_TRUE(corners.empty());
    // 41 points: one window, and a turn in its middle is at 20.
    auto turn = smoothtest::makeTrack(
        41,
        [](int i) {
            return i <= 20 ? std::tuple{3.0 * i, 0.0, 3.0} : std::tuple{60.0, 3.0 * (i - 20), 3.0};
        },
        0.0, 1);
    EXPECT_TRUE(QJSmootherCornerFinder::findCorners(turn.points, corners));
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_EQ(corners[0], 20);

    EXPECT_TRUE(QJSmootherCornerFinder::findCorners(straightTrack(300, 2.0, 7).points, corners));
    EXPECT_TRUE(corners.empty());
    EXPECT_TRUE(QJSmootherCornerFinder::findCorners(lTrack(150, 2.0, 7).points, corners));
    ASSERT_EQ(corners.size(), 1u);
    EXPECT_NEAR(corners[0], 150, 3);
}

TEST(QJSmootherCornerFinder, SeveralTurnsComeBackSortedAndInRange) {
    // A staircase: east, north, east, 100 s each.
    auto track = smoothtest::makeTrack(
        300,
        [](int i) {
            if (i < 100)
                return std::tuple{3.0 * i, 0.0, 3.0};
            if (i < 200)
                return std::tuple{300.0, 3.0 * (i - 100), 3.0};
            return std::tuple{300.0 + 3.0 * (i - 200), 300.0, 3.0};
        },
        1.0, 3);
    std::vector<int> corners;
    ASSERT_TRUE(QJSmootherCornerFinder::findCorners(track.points, corners));
    ASSERT_EQ(corners.size(), 2u);
    EXPECT_NEAR(corners[0], 100, 3);
    EXPECT_NEAR(corners[1], 200, 3);
    for (int c : corners) {
        EXPECT_GE(c, 20);
        EXPECT_LE(c, 300 - 21);
    }
}

TEST(QJSmootherCornerFinder, BadCoordinatesFailAndKeepTheCorners) {
    auto track = straightTrack(60, 0.0, 1);
    track.points[10].latitude = std::nan("");
    std::vector<int> corners{5};
    EXPECT_FALSE(QJSmootherCornerFinder::findCorners(track.points, corners));
    EXPECT_EQ(corners, std::vector<int>{5});
}

TEST(QJRunningTrackDetector, LapsStayInTheLaneBand) {
    bool isTrack = false;
    EXPECT_FALSE(QJRunningTrackDetector::detectRunningTrack(lapTrack(42, 1.0, 1).points, isTrack));
    ASSERT_TRUE(QJRunningTrackDetector::detectRunningTrack(lapTrack(400, 2.0, 11).points, isTrack));
    EXPECT_TRUE(isTrack);
    // A long straight out and back is a loop but not a track: most points are far from its centre.
    auto outAndBack = smoothtest::makeTrack(
        400,
        [](int i) {
            double s = i < 200 ? 3.0 * i : 3.0 * (400 - i);
            return std::tuple{s, 5.0 * std::sin(i * 0.05), 3.0};
        },
        1.0, 5);
    ASSERT_TRUE(QJRunningTrackDetector::detectRunningTrack(outAndBack.points, isTrack));
    EXPECT_FALSE(isTrack);
    ASSERT_TRUE(QJRunningTrackDetector::detectRunningTrack(straightTrack(300, 1.0, 2).points, isTrack));
    EXPECT_FALSE(isTrack);
}

TEST(QJRunningTrackDetector, LoopNeedsTheSlowIndexPastOneHundred) {
    // Points circle a 20 m radius every 40 s: fast and slow meet early and often, but only a meeting with
    // the slow index at 101 or beyond counts.
    std::vector<QJRunningTrackDetector::Coordinate> circle;
    for (int i = 0; i < 400; ++i)
        circle.push_back({60.0 * std::cos(i * 2 * M_PI / 40), 60.0 * std::sin(i * 2 * M_PI / 40), 0.0});
    std::size_t start = 0, end = 0;
    ASSERT_TRUE(QJRunningTrackDetector::findLoop(circle, start, end));
    EXPECT_GE(start, 101u);
    EXPECT_EQ(end % 2, 0u);
    std::vector<QJRunningTrackDetector::Coordinate> still(50, {0.0, 0.0, 0.0});
    EXPECT_FALSE(QJRunningTrackDetector::findLoop(still, start, end));
    EXPECT_FALSE(QJRunningTrackDetector::findLoop({}, start, end));
}

TEST(QJSmootherCornerFinder, AFixWithoutSpeedFindsNoCornerAndKeepsRunning) {
    auto track = lTrack(150, 2.0, 7);
    track.points[30].speed = std::nan(""); // the mean speed, and so every window's time axis, is NaN
    std::vector<int> corners{5};
    EXPECT_TRUE(QJSmootherCornerFinder::findCorners(track.points, corners));
    EXPECT_TRUE(corners.empty());
}

TEST(QJRunningTrackDetector, ALongTrackWhoseEndComesBackIsALoopFromTheEarlyPointItMeets) {
    // Out 3 m a point and straight back: the fast index runs off the end before the slow one reaches
    // 101, but the last point is back within 20 m of the first points.
    auto outAndBack = [](std::size_t n) {
        std::vector<QJRunningTrackDetector::Coordinate> c;
        for (std::size_t i = 0; i < n; ++i) {
            const double s = i < n / 2 ? 3.0 * double(i) : 3.0 * double(n - 1 - i);
            c.push_back({0.0, s, 0.0});
        }
        return c;
    };
    std::size_t start = 7, end = 7;
    ASSERT_TRUE(QJRunningTrackDetector::findLoop(outAndBack(150), start, end));
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(end, 149u);
    // 100 points or fewer are never checked for the return.
    EXPECT_FALSE(QJRunningTrackDetector::findLoop(outAndBack(100), start, end));
}

TEST(QJRunningTrackDetector, TheLaneBandAllowsOneTenthOfThePointsOutside) {
    // 100 points on a 50 m circle around the origin; pairs of opposite points moved inside 21.5 m or
    // beyond 103.7 m keep the centre where it is.
    auto circle = [](int pairsOut, double radiusOut) {
        std::vector<QJRunningTrackDetector::Coordinate> c;
        for (int i = 0; i < 100; ++i) {
            const int pair = i % 50;
            const double r = pair < pairsOut ? radiusOut : 50.0;
            const double a = i * 2 * M_PI / 100;
            c.push_back({r * std::cos(a), r * std::sin(a), 0.0});
        }
        return c;
    };
    struct Case {
        int pairsOut;
        double radiusOut;
        bool track;
        const char* line;
    } cases[] = {
        {0, 50.0, true, "QJRTD,track detected,numOutOfBoundaryPoints,0,numOfPoints,100"},
        {5, 10.0, true, "QJRTD,track detected,numOutOfBoundaryPoints,10,numOfPoints,100"},
        {5, 110.0, true, "QJRTD,track detected,numOutOfBoundaryPoints,10,numOfPoints,100"},
        {6, 10.0, false, "QJRTD,non-track detected,numOutOfBoundaryPoints,11,numOfPoints,100"},
        {6, 110.0, false, "QJRTD,non-track detected,numOutOfBoundaryPoints,11,numOfPoints,100"},
    };
    for (const Case& c : cases) {
        pvtest::LogCapture log;
        EXPECT_EQ(QJRunningTrackDetector::isRunningTrackByDistToCenter(circle(c.pairsOut, c.radiusOut)),
                  c.track)
            << c.pairsOut << " pairs at " << c.radiusOut;
        EXPECT_TRUE(log.contains(c.line)) << c.line;
    }
}

TEST(QJRunningTrackDetector, APointTooFarToConvertLeavesTheLapsBeforeItToExamine) {
    // Laps of an athletics track, then fixes more than 2 degrees of latitude away: the detector logs
    // the failed conversion and examines what it converted.
    auto track = lapTrack(400, 1.0, 11);
    for (std::size_t i = 380; i < track.points.size(); ++i)
        track.points[i].latitude += 3.0;
    pvtest::LogCapture log({}, kPVLogTypeInfo);
    bool isTrack = false;
    ASSERT_TRUE(QJRunningTrackDetector::detectRunningTrack(track.points, isTrack));
    EXPECT_TRUE(isTrack);
    EXPECT_TRUE(log.contains("#Warning,QJRTD,Could not convert LLA Coordinate"));
    EXPECT_TRUE(log.contains("QJRTD,failed to convert input points to enu coordinates"));
    EXPECT_TRUE(log.contains("QJRTD,loop detected from,"));
}
