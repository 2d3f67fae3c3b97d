// The numeric helpers against independent answers: the line fit against LAPACK's least squares, the
// percentile against a full sort, the robust fit of an outlier set, the curvature of circles, and the
// rate policy's 4-bit intervals.
#include "Daemon/Motion/Utilities/QJActivityLoggerPolicy.h"
#include "Daemon/Motion/Utilities/QJCommonNumerics.h"

#include <gtest/gtest.h>
#include <lapacke.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace {

// Gives the reference answer by solving an m by n least-squares system: each row holds x, plus a 1
// for the intercept unless the line must pass through the origin. Callers need at least n points,
// since b has m entries and must also hold the n solution values.
QJCommonFit lapackFit(const std::vector<QJCommonPoint>& points, bool throughOrigin) {
    const lapack_int m = lapack_int(points.size());
    const lapack_int n = throughOrigin ? 1 : 2;
    std::vector<double> a(size_t(m * n));
    std::vector<double> b(static_cast<size_t>(m));
    for (lapack_int i = 0; i < m; ++i) {
        a[size_t(i * n)] = points[size_t(i)].x;
        if (!throughOrigin)
            a[size_t(i * n + 1)] = 1.0;
        b[size_t(i)] = points[size_t(i)].y;
    }
    // The call overwrites both arrays and leaves the solution in the first n entries of b. With
    // one column b[1] is residual data, not an intercept, so the return substitutes 0.0.
    EXPECT_EQ(LAPACKE_dgels(LAPACK_ROW_MAJOR, 'N', m, n, 1, a.data(), n, b.data(), 1), 0);
    return {b[0], throughOrigin ? 0.0 : b[1]};
}

TEST(QJCommonNumericsTests, LineFitsAgreeWithLapackOnRandomPoints) {
    std::mt19937 random(118);
    std::uniform_real_distribution<double> value(-100, 100);
    for (int round = 0; round < 300; ++round) {
        std::vector<QJCommonPoint> points(3 + random() % 40);
        for (auto& p : points)
            p = {value(random), value(random)};
        for (bool origin : {false, true}) {
            const QJCommonFit ours = QJCommonLineFit(points, origin);
            const QJCommonFit theirs = lapackFit(points, origin);
            // Adding 1 keeps the bound usable when the reference is near zero, where a purely
            // relative tolerance would shrink to nothing.
            EXPECT_NEAR(ours.slope, theirs.slope, 1e-9 * (1 + std::fabs(theirs.slope)));
            EXPECT_NEAR(ours.intercept, theirs.intercept, 1e-9 * (1 + std::fabs(theirs.intercept)));
            // Equal weights give the ordinary fit.
            const QJCommonFit weighted =
                QJCommonWeightedLineFit(points, origin, std::vector<double>(points.size(), 2.5));
            EXPECT_NEAR(weighted.slope, theirs.slope, 1e-8 * (1 + std::fabs(theirs.slope)));
        }
    }
}

TEST(QJCommonNumericsTests, DegenerateFitsGiveZero) {
    struct Case {
        std::vector<QJCommonPoint> points;
        bool origin;
        std::vector<double> weights; // empty: the ordinary fit
        double slope, intercept;
    };
    // In order: no points, one point, a shared x, all x zero through the origin, one weight for
    // two points, and weights that sum to zero. The expected zeros are exact, so a NaN from a zero
    // denominator would fail.
    const Case cases[] = {
        {{}, false, {}, 0, 0},
        {{{2, 3}}, false, {}, 0, 0},
        {{{2, 3}, {2, 5}}, false, {}, 0, 0},
        {{{0, 3}, {0, 5}}, true, {}, 0, 0},
        {{{0, 1}, {1, 3}}, false, {1}, 0, 0},
        {{{0, 1}, {1, 3}}, false, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        const QJCommonFit fit = c.weights.empty() ? QJCommonLineFit(c.points, c.origin)
                                                  : QJCommonWeightedLineFit(c.points, c.origin, c.weights);
        EXPECT_EQ(fit.slope, c.slope) << c.points.size();
        EXPECT_EQ(fit.intercept, c.intercept) << c.points.size();
    }
}

TEST(QJCommonNumericsTests, TheRobustFitIgnoresAnOutlier) {
    // The means are x 2.5 and y 5, so the plain slope is 55 / 17.5 = 3.142857 and the intercept 5
    // - 2.5 * 3.142857 = -2.857143. Without the last point the rest lie exactly on y = x, which
    // the robust fit must recover.
    const std::vector<QJCommonPoint> outlier = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 20}};
    const QJCommonFit plain = QJCommonLineFit(outlier, false);
    EXPECT_NEAR(plain.slope, 3.142857, 1e-6);
    EXPECT_NEAR(plain.intercept, -2.857143, 1e-6);
    QJCommonFit robust{9, 9};
    EXPECT_TRUE(QJCommonRobustLineFit(outlier, robust, false));
    EXPECT_NEAR(robust.slope, 1.0, 1e-6);
    EXPECT_NEAR(robust.intercept, 0.0, 1e-6);
    QJCommonFit exact;
    EXPECT_TRUE(QJCommonRobustLineFit({{0, 1}, {1, 3}, {2, 5}, {3, 7}}, exact, false));
    EXPECT_NEAR(exact.slope, 2.0, 1e-12);
    EXPECT_NEAR(exact.intercept, 1.0, 1e-12);
    // Starting from 9 shows that an empty input still writes zeros to the result, as well as
    // returning true.
    QJCommonFit empty{9, 9};
    EXPECT_TRUE(QJCommonRobustLineFit({}, empty, false));
    EXPECT_EQ(empty.slope, 0);
    EXPECT_EQ(empty.intercept, 0);
}

TEST(QJCommonNumericsTests, PercentilesSelectWhatASortWouldPlace) {
    std::mt19937 random(50);
    for (int round = 0; round < 300; ++round) {
        std::vector<float> values(1 + random() % 30);
        for (auto& v : values)
            v = float(random() % 1000) / 10.0f;
        const auto before = values;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        for (int percent : {0, 10, 50, 90, 100}) {
            // The rank is truncated, not rounded or interpolated: 50 percent of four values gives
            // 50 * 3 / 100 = 1, the second smallest, hence 2 for {4, 1, 3, 2} below.
            const size_t k = size_t((percent * int(values.size() - 1)) / 100);
            EXPECT_EQ(QJCommonPercentile(values, percent), sorted[k]);
        }
        // Selecting must not reorder the caller's values.
        EXPECT_EQ(values, before);
    }
    EXPECT_EQ(QJCommonPercentile({4, 1, 3, 2}, 50), 2.0f);
    EXPECT_EQ(QJCommonPercentile({}, 50), 0.0f);
    // Percentages outside 0 to 100 act as the nearest end: -20 picks the smallest value and 250
    // the largest.
    EXPECT_EQ(QJCommonPercentile({3, 1, 2}, -20), 1.0f);
    EXPECT_EQ(QJCommonPercentile({3, 1, 2}, 250), 3.0f);
}

TEST(QJCommonNumericsTests, UpperMediansAndMeanAbsoluteDeviations) {
    struct Case {
        std::vector<float> values;
        float median, aboutMedian, aboutMean;
    };
    // The deviations are averaged over all values, whichever centre is used. For the last row the
    // sorted middle is 6, with distances 8, 0, 0, 6, 4 and 18 / 5 = 3.6; about the mean 4 they are
    // 6, 2, 2, 4, 6 and 20 / 5 = 4.
    const Case cases[] = {
        {{}, 0, 0, 0},
        {{5}, 5, 0, 0},
        {{4, 1, 3, 2}, 3, 1, 1}, // the upper of the middle two; mean 2.5
        {{9, 1, 2}, 2, 8.0f / 3, 10.0f / 3}, // mean 4
        {{-2, 6, 6, 0, 10}, 6, 3.6f, 4},
    };
    for (const Case& c : cases) {
        const auto before = c.values;
        EXPECT_EQ(QJCommonUpperMedian(c.values), c.median) << c.values.size();
        EXPECT_FLOAT_EQ(QJCommonMeanAbsoluteDeviation(c.values, false), c.aboutMedian) << c.values.size();
        EXPECT_FLOAT_EQ(QJCommonMeanAbsoluteDeviation(c.values, true), c.aboutMean) << c.values.size();
        EXPECT_EQ(c.values, before);
    }
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<float> values(1 + random() % 40);
        for (auto& v : values)
            v = float(random() % 2000) / 10.0f - 100.0f;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        // Index size / 2 is the middle of an odd count and the upper middle of an even one: 2 for
        // both five and four values.
        EXPECT_EQ(QJCommonUpperMedian(values), sorted[values.size() / 2]);
    }
}

TEST(QJCommonNumericsTests, MeansProjectionCurvatureAndTests) {
    float values[] = {1, 2, 3, 6};
    EXPECT_FLOAT_EQ(QJCommonArrayMean(values, 4), 3.0f);
    EXPECT_EQ(QJCommonArrayMean(values, 0), 0.0f);
    // Returns the mean it subtracts and changes the array in place, leaving -2, -1, 0, 3, so the
    // plain mean has to be checked first.
    EXPECT_FLOAT_EQ(QJCommonRemoveArrayMean(values, 4), 3.0f);
    EXPECT_FLOAT_EQ(values[3], 3.0f);
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const QJCommonXY xy = QJCommonProjectUnitDiagonal(identity);
    EXPECT_NEAR(xy.x, 1 / std::sqrt(3.0), 1e-6);
    EXPECT_NEAR(xy.y, 1 / std::sqrt(3.0), 1e-6);
    // The three points lie on a circle about the origin, whose curvature is 1 / radius; radius 0.5
    // gives log10(2), about 0.301.
    for (float radius : {1.0f, 0.5f, 4.0f}) {
        const float a[3] = {radius, 0, 0}, b[3] = {0, radius, 0}, c[3] = {-radius, 0, 0};
        EXPECT_NEAR(QJCommonLog10Curvature(a, b, c), -std::log10(radius), 1e-4) << radius;
    }
    // Collinear or coincident points have no finite logarithm of curvature, so both cases expect
    // the floor of -6.
    const float o[3] = {0, 0, 0}, x1[3] = {1, 0, 0}, x2[3] = {2, 0, 0};
    EXPECT_EQ(QJCommonLog10Curvature(o, x1, x2), -6.0f);
    EXPECT_EQ(QJCommonLog10Curvature(o, o, x2), -6.0f);
    // The distance is exactly 2 and the comparison is strict, while the tolerance check below
    // includes its limit.
    EXPECT_FALSE(QJCommonIsFartherThan(o, x2, 2.0f));
    EXPECT_TRUE(QJCommonIsFartherThan(o, x2, 1.9f));
    EXPECT_TRUE(QJCommonIsWithinTolerance(1.0, 1.5, 0.5));
    EXPECT_FALSE(QJCommonIsWithinTolerance(1.0, 1.6, 0.5));
    // A zero-width interval yields 0, not either end value.
    EXPECT_EQ(QJCommonLinearInterpolate(5, 2, 2, 7, 9), 0.0);
    EXPECT_DOUBLE_EQ(QJCommonLinearInterpolate(2, 2, 4, 7, 9), 7.0);
    EXPECT_DOUBLE_EQ(QJCommonLinearInterpolate(4, 2, 4, 7, 9), 9.0);
    // Beyond the interval the line is extended, not clamped: 7 + (6 - 2) * (9 - 7) / (4 - 2) = 11.
    EXPECT_DOUBLE_EQ(QJCommonLinearInterpolate(6, 2, 4, 7, 9), 11.0);
    EXPECT_DOUBLE_EQ(QJCommonGaussianDensity(3, 3, 1), 0.3989422804014327);
}

TEST(QJCommonNumericsTests, TheRatePolicyLetsATagThroughOncePerItsInterval) {
    // Tag 0: 3 s (high half of byte 0), tag 1: 0 s, tag 2: 15 s; tag 6 is past the table: 0 s.
    QJActivityLoggerRatePolicy policy(std::vector<uint8_t>{0x30, 0xF0});
    EXPECT_FALSE(policy.hasLastAllowedTime(0));
    struct Step {
        uint16_t tag;
        double time;
        bool allowed;
    };
    // The steps share one policy, so their order matters. The refusal at 12 does not restart tag
    // 0's interval: 13 passes because 13 - 10 reaches 3. Tag 2 is refused at 14 although it was
    // never allowed before, so its first interval counts from time 0.
    const Step steps[] = {{0, 10, true},  {0, 12, false}, {0, 13, true},  {1, 13, true}, {1, 13, true},
                          {2, 14, false}, {2, 15, true},  {2, 29, false}, {2, 30, true}, {6, 0, true}};
    for (const Step& s : steps)
        EXPECT_EQ(policy.shouldILogTag(s.tag, s.time), s.allowed) << s.tag << " " << s.time;
}

} // namespace
