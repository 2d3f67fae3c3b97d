// The unlock estimator: its scale table against the fitted hypotheses, and its decisions at the edges of
// the table and of the threshold.
#include "Daemon/Positioning/PeerRanging/QJLogNormalNormalHypothesisTestUnlockEstimator.h"

#include "Platform/Testing/PVLogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Estimator = QJLogNormalNormalHypothesisTestUnlockEstimator;

// The hypotheses written out independently of the estimator: normal N(12.688..., 3.165...) and
// log-normal with log-mean 1.573... and log-deviation 0.441..., both over range + 5.
double normalPdf(double x) {
    const double mu = 12.688128401016552, sigma = 3.165448904465426;
    return std::exp(-(x - mu) * (x - mu) / (2 * sigma * sigma)) / (sigma * std::sqrt(2 * M_PI));
}
double logNormalPdf(double x) {
    const double mu = 1.573150024313614, sigma = 0.441472951574486;
    const double l = std::log(x) - mu;
    return std::exp(-l * l / (2 * sigma * sigma)) / (x * sigma * std::sqrt(2 * M_PI));
}
// The factor that turns one range's log ratio at the threshold back into threshold + 5. At 1.5 the
// ratio is ln(0.0187 / 0.1106) = -1.78 and 6.5 / -1.78 = -3.65. The sign changes between 3.0 and
// 3.5, where the normal density overtakes the log-normal one.
double g(double threshold) {
    const double x = threshold + 5;
    return x / std::log(normalPdf(x) / logNormalPdf(x));
}

bool unlocks(const std::vector<double>& ranges, double threshold) {
    Estimator estimator;
    QJUnlockDecisionResult r = estimator.estimate(ranges, threshold);
    EXPECT_FALSE(r.rangeEstimate.has_value()) << "never an estimate";
    return r.shouldUnlock;
}

} // namespace

TEST(UnlockEstimatorTest, ScaleTableFollowsTheHypotheses) {
    const double published[14] = {-3.651431097673353, -5.459981667307004, -9.403982931459765, -24.27062878055414,
                                  71.19832201467185,  16.4324136419559,   9.958563608025313,  7.478977480078218,
                                  6.190144317531841,  5.416631203618961,  4.91417074893334,   4.57317947619991,
                                  4.337379298421014,  4.175099763776697};
    Estimator estimator;
    for (int k = 0; k < 14; ++k) {
        const double t = 1.5 + 0.5 * k;
        // Relative, because the entries run from 3.65 to 71.2 in size; fabs keeps it positive for
        // the four negative ones.
        const double tolerance = 1e-9 * std::fabs(published[k]);
        EXPECT_NEAR(g(t), published[k], tolerance) << "formula, t " << t;
        EXPECT_NEAR(estimator.getScaleFactor(1, t), published[k], tolerance) << "table, t " << t;
        EXPECT_NEAR(estimator.getScaleFactor(20, t), published[k] / 20, tolerance / 20) << "n 20, t " << t;
    }
    // The corners of the row for 20 measurements, as plain numbers: -3.6514 / 20 and 4.1751 / 20.
    EXPECT_NEAR(estimator.getScaleFactor(20, 1.5), -0.1825715548836677, 1e-12);
    EXPECT_NEAR(estimator.getScaleFactor(20, 8.0), 0.2087549881888349, 1e-12);
    // Columns round halves away from zero: 1.75 is column 1 (2.0), 1.74 column 0.
    EXPECT_EQ(estimator.getScaleFactor(1, 1.75), estimator.getScaleFactor(1, 2.0));
    EXPECT_EQ(estimator.getScaleFactor(1, 1.74), estimator.getScaleFactor(1, 1.5));
}

TEST(UnlockEstimatorTest, OutOfTableInputsAreLoggedAndClamped) {
    pvtest::LogCapture log;
    Estimator estimator;
    // Counts from 1 to 20 have a row; outside them the factor is -1.
    EXPECT_EQ(estimator.getScaleFactor(0, 6.0), -1);
    EXPECT_EQ(estimator.getScaleFactor(21, 6.0), -1);
    EXPECT_EQ(log.count("Error in numberOfMeasurements,21"), 1u);
    // 9.0 would be column (9.0 - 1.5) / 0.5 = 15 and 0.5 column -2. They are clamped to 13 and 0,
    // and the log names the clamped column.
    EXPECT_EQ(estimator.getScaleFactor(3, 9.0), estimator.getScaleFactor(3, 8.0));
    EXPECT_TRUE(log.contains("Error in rangeIndex calculation, rangeIndex,13"));
    EXPECT_EQ(estimator.getScaleFactor(3, 0.5), estimator.getScaleFactor(3, 1.5));
    EXPECT_TRUE(log.contains("Error in rangeIndex calculation, rangeIndex,0"));
}

TEST(UnlockEstimatorTest, Decisions) {
    struct Case {
        std::vector<double> ranges;
        double threshold;
        bool unlock;
        const char* why;
    };
    // By the formulas above, 5 m at threshold 6 gives 1.34 x 5.42 = 7.24, below 11, and unlocks. 2
    // m at threshold 2.5 gives -1.28 x -9.40 = 12.1, above 7.5, and must unlock as well, so the
    // comparison turns round with the factor's sign. A range of -5 m makes range + 5 zero, which
    // has no finite logarithm.
    const Case cases[] = {
        {{5.0}, 6.0, true, "inside the threshold"},
        {{7.0}, 6.0, false, "outside the threshold"},
        {{2.0, 2.5, 3.0}, 4.0, true, "three near ranges"},
        {{2.0}, 2.5, true, "negative scale: the comparison is reversed"},
        {{3.0}, 2.5, false, "negative scale, beyond the threshold"},
        {std::vector<double>(21, 1.0), 6.0, true, "21 ranges: scale -1"},
        {std::vector<double>(21, 12.0), 6.0, false, "21 far ranges: scale -1"},
        {{5.0}, 9.0, true, "threshold clamped to 8.0"},
        {{-5.0, -7.0}, 6.0, false, "ranges of -5 m or less are ignored"},
        {{-6.0, 5.0}, 6.0, true, "only the ignored range is dropped"},
        {{}, 6.0, false, "no ranges"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unlocks(c.ranges, c.threshold), c.unlock) << c.why;
}

// Five equal log ratios add up to five times one, and the factor for five is a fifth of the factor
// for one, so the decision must not change. Threshold 2.0 covers a negative factor, the others
// positive ones.
TEST(UnlockEstimatorTest, EqualRangesDecideAsOne) {
    for (double t : {2.0, 4.0, 6.0, 8.0}) {
        for (double r = -2.0; r <= 12.0; r += 0.25) {
            if (std::fabs(r - t) < 1e-6)
                continue; // on the boundary rounding decides
            EXPECT_EQ(unlocks(std::vector<double>(5, r), t), unlocks({r}, t)) << "range " << r << ", threshold " << t;
        }
    }
}

TEST(UnlockEstimatorTest, OneRangeAtTheThresholdLiesOnTheBoundary) {
    Estimator estimator;
    // The factor is (t + 5) / ratio, so multiplying by the ratio gives t + 5 back. One centimetre
    // to either side must then settle the decision.
    for (double t : {4.0, 6.0, 8.0}) {
        const double x = t + 5;
        const double llr = std::log(normalPdf(x) / logNormalPdf(x));
        EXPECT_NEAR(llr * estimator.getScaleFactor(1, t), x, 1e-9);
        EXPECT_TRUE(unlocks({t - 0.01}, t));
        EXPECT_FALSE(unlocks({t + 0.01}, t));
    }
}
