/*
 * Checks the line fit the smoothing code uses: points go in with setPoints, fit computes mean,
 * direction and residual, and the distances are read afterwards. The cases cover exact lines, a
 * known offset, the smallest and empty inputs, refused matrices and values that are not finite.
 */
#include "Daemon/Positioning/Smoothing/QJSmootherLineFit.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using yqmatrix::YQMatrix;

TEST(QJSmootherLineFitTests, PointsOnALine) {
    YQMatrix<20, 3> points(12, 3);
    const double origin[3] = {100.0, -20.0, 3.0};
    const double step[3] = {2.0, 1.0, -0.5};
    // The factor i * i * 0.3 - i runs 0, -0.7, -0.8, -0.3, 0.8 and so on, so the points are
    // unevenly spaced and double back, yet all lie on one line.
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 3; ++j)
            points(i, j) = origin[j] + (i * i * 0.3 - i) * step[j];
    QJSmootherLineFit<20> fit;
    ASSERT_TRUE(fit.setPoints(points));
    // setPoints alone computes nothing: until fit runs, both results read NaN.
    EXPECT_TRUE(std::isnan(fit.residualSum()));
    EXPECT_TRUE(std::isnan(fit.pointDistance(0)));
    fit.fit();
    EXPECT_NEAR(fit.residualSum(), 0.0, 1e-9);
    const double norm = std::sqrt(2.0 * 2.0 + 1.0 + 0.25);
    double dot = 0;
    for (int j = 0; j < 3; ++j)
        dot += fit.direction()(j, 0) * step[j] / norm;
    // A line has no preferred sense, so the direction may come out with either sign; only the
    // absolute value is compared.
    EXPECT_NEAR(std::fabs(dot), 1.0, 1e-12);
}

TEST(QJSmootherLineFitTests, DistancesFromTheLine) {
    // Rows 1-based and row-major: the fit reads the caller's layout.
    YQMatrix<40, 3> points(4, 2);
    points.setStorageOrder(yqmatrix::kYQRowMajor);
    points.setIndexBase(1);
    // Corners of a rectangle 2 wide and 1 high, moved to x = 10. The spread along x is larger (sum
    // of squares 4 against 1), so the line runs along x and each corner is 0.5 from it.
    const double xy[4][2] = {{-1, 0.5}, {-1, -0.5}, {1, 0.5}, {1, -0.5}};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 2; ++j)
            points(i + 1, j + 1) = xy[i][j] + (j == 0 ? 10.0 : 0.0);
    QJSmootherLineFit<40> fit;
    ASSERT_TRUE(fit.setPoints(points));
    fit.fit();
    EXPECT_NEAR(fit.mean()(0, 0), 10.0, 1e-12);
    EXPECT_NEAR(std::fabs(fit.direction()(0, 0)), 1.0, 1e-12);
    EXPECT_EQ(fit.direction()(2, 0), 0.0); // coordinate not in use
    // pointDistance counts from 0 even though the caller's matrix counts from 1.
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(fit.pointDistance(i), 0.5, 1e-12);
    // Four distances of 0.5 give 2.0: the residual is a sum of distances, not of squares, which
    // would give 1.0.
    EXPECT_NEAR(fit.residualSum(), 2.0, 1e-12);
}

TEST(QJSmootherLineFitTests, TwoPoints) {
    YQMatrix<20, 3> points(2, 3);
    points(0, 0) = 1;
    points(0, 1) = 1;
    points(1, 0) = 4;
    points(1, 1) = 5;
    points(1, 2) = 12;
    QJSmootherLineFit<20> fit;
    ASSERT_TRUE(fit.setPoints(points));
    fit.fit();
    // The points differ by (3, 4, 12), a vector of length 13.
    EXPECT_NEAR(std::fabs(fit.direction()(0, 0)), 3.0 / 13.0, 1e-12);
    EXPECT_NEAR(std::fabs(fit.direction()(2, 0)), 12.0 / 13.0, 1e-12);
    EXPECT_NEAR(fit.pointDistance(0), 0.0, 1e-12);
    EXPECT_NEAR(fit.pointDistance(1), 0.0, 1e-12);
}

TEST(QJSmootherLineFitTests, RefusesTooManyPointsAndKeepsTheFit) {
    YQMatrix<40, 3> twoPoints(2, 3);
    twoPoints(1, 0) = 1;
    QJSmootherLineFit<20> fit;
    ASSERT_TRUE(fit.setPoints(twoPoints));
    fit.fit();
    // 21 rows are one more than this fit's capacity of 20.
    YQMatrix<40, 3> many(21, 3);
    EXPECT_FALSE(fit.setPoints(many));
    // Three rows would fit; the fourth column is what gets this matrix refused.
    YQMatrix<4, 4> wide(3, 4);
    EXPECT_FALSE(fit.setPoints(wide));
    EXPECT_TRUE(fit.fitted());
    EXPECT_EQ(fit.numPoints(), 2);
}

TEST(QJSmootherLineFitTests, NoPoints) {
    QJSmootherLineFit<20> fit;
    YQMatrix<20, 3> none(0, 3);
    ASSERT_TRUE(fit.setPoints(none));
    fit.fit();
    EXPECT_FALSE(fit.fitted());
    // With no points a distance reads 0, unlike the NaN of points that were set but not fitted.
    EXPECT_EQ(fit.pointDistance(0), 0.0);
    EXPECT_TRUE(std::isnan(fit.residualSum()));
}

} // namespace

namespace {

// A track point whose value is not a number (a fix without its time or speed) must not reach the SVD,
// which would fail to converge and end the process: the fit is left undone and every distance reads NaN.
TEST(QJSmootherLineFitTests, PointsThatAreNotNumbersLeaveTheFitUndone) {
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        YQMatrix<20, 3> points(5, 3);
        for (int i = 0; i < 5; ++i)
            for (int j = 0; j < 3; ++j)
                points(i, j) = i * (j + 1.0);
        points(2, 1) = bad;
        QJSmootherLineFit<20> fit;
        // setPoints accepts the bad value; it is fit that declines to run on it.
        ASSERT_TRUE(fit.setPoints(points));
        fit.fit();
        EXPECT_FALSE(fit.fitted());
        EXPECT_TRUE(std::isnan(fit.residualSum()));
        EXPECT_TRUE(std::isnan(fit.pointDistance(0)));
    }
}

} // namespace
