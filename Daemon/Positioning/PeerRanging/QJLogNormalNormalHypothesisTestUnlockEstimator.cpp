/*
 * Decides whether a peer is near enough to unlock by comparing how well two fixed distributions
 * explain a burst of ranges. estimate multiplies each usable range's densities into two products,
 * takes the log of their quotient and compares it, scaled, with the shifted threshold. The scale
 * comes from getScaleFactor, which reads a table that is built on first use from the same density
 * methods, so decision and table stay consistent only while both use the same constants and shift.
 */
#include "Daemon/Positioning/PeerRanging/QJLogNormalNormalHypothesisTestUnlockEstimator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include <array>
#include <cmath>
#include <limits>

namespace {

constexpr double kInvSqrt2Pi = 0.3989422804014327;

// The fitted hypotheses of the shifted range.
constexpr double kNormalMean = 12.688128401016552;
constexpr double kNormalStdDev = 3.165448904465426;
// Mean and deviation of ln(x), not of x: the median is exp(1.573), about 4.82 shifted, or -0.18 m
// as a range. The normal mean above is in x itself, about 7.69 m as a range.
constexpr double kLogNormalMean = 1.573150024313614;
constexpr double kLogNormalStdDev = 0.441472951574486;

using Estimator = QJLogNormalNormalHypothesisTestUnlockEstimator;
using ScaleTable = std::array<double, Estimator::kMaxRanges * Estimator::kThresholdColumns>;

// Entry (n, k) is g(t)/n with g(t) = x / ln(pN(x) / pLN(x)) at x = t + 5: the scale at which a burst
// whose mean log-likelihood ratio equals that of one range at the threshold lies on the boundary.
const ScaleTable& scaleTable() {
    // The initialiser may call the density methods but not getScaleFactor, which would re-enter
    // this static while it is being initialised.
    static const ScaleTable table = [] {
        ScaleTable t{};
        Estimator estimator;
        for (size_t k = 0; k < Estimator::kThresholdColumns; ++k) {
            const double x = Estimator::kFirstThreshold + Estimator::kThresholdStep * double(k) + Estimator::kShift;
            // The logarithm is negative for thresholds 1.5 to 3.0, where the log-normal density is
            // larger, and positive from 3.5 on, so g changes sign inside the table; estimate
            // depends on that sign.
            const double g = x / std::log(estimator.normalDensity(x) / estimator.logNormalDensity(x));
            for (size_t n = 1; n <= Estimator::kMaxRanges; ++n)
                t[(n - 1) * Estimator::kThresholdColumns + k] = g / double(n);
        }
        return t;
    }();
    return table;
}

} // namespace

QJLogNormalNormalHypothesisTestUnlockEstimator::QJLogNormalNormalHypothesisTestUnlockEstimator()
    : fNormalMean(kNormalMean), fNormalStdDev(kNormalStdDev), fLogNormalMean(kLogNormalMean),
      fLogNormalStdDev(kLogNormalStdDev) {}

double QJLogNormalNormalHypothesisTestUnlockEstimator::normalDensity(double x) const {
    const double d = x - fNormalMean;
    return kInvSqrt2Pi / fNormalStdDev * std::exp(-(d * d) / (2 * fNormalStdDev * fNormalStdDev));
}

double QJLogNormalNormalHypothesisTestUnlockEstimator::logNormalDensity(double x) const {
    // ln(x) has no real value here. Neither caller gets this far: the table starts at x = 6.5 and
    // estimate drops such ranges first.
    if (x <= 0)
        return std::numeric_limits<double>::infinity();
    const double d = std::log(x) - fLogNormalMean;
    return 1 / x * (kInvSqrt2Pi / fLogNormalStdDev) *
           std::exp(-(d * d) / (2 * fLogNormalStdDev * fLogNormalStdDev));
}

double QJLogNormalNormalHypothesisTestUnlockEstimator::getScaleFactor(size_t numberOfRanges,
                                                                      double threshold) const {
    // Must precede the table lookup: with 0 ranges the unsigned numberOfRanges - 1 would wrap
    // around.
    if (numberOfRanges < 1 || numberOfRanges > kMaxRanges) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDefault, 2, "Error in numberOfMeasurements,%zu",
                      numberOfRanges);
        return -1;
    }
    // std::round rounds halves away from zero.
    const double column = std::round((threshold - kFirstThreshold) * 2);
    int index = 0;
    // Written as a negation so that a NaN threshold also lands here and is never converted to int.
    if (!(column >= 0)) {
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDefault, 2,
                      "Error in rangeIndex calculation, rangeIndex,%d", 0);
    } else if (column > double(kThresholdColumns - 1)) {
        index = int(kThresholdColumns - 1);
        QJ_COMMON_LOG(QJCommonLogGenericHandle(), kPVLogTypeDefault, 2,
                      "Error in rangeIndex calculation, rangeIndex,%d", index);
    } else {
        index = int(column);
    }
    // Two ranges at threshold 4.5 read entry 14 + 6 = 20, about 4.98.
    return scaleTable()[(numberOfRanges - 1) * kThresholdColumns + size_t(index)];
}

QJUnlockDecisionResult QJLogNormalNormalHypothesisTestUnlockEstimator::estimate(const std::vector<double>& ranges,
                                                                                double threshold) {
    QJUnlockDecisionResult result;
    if (ranges.empty())
        return result;
    // Plain products, as the hypotheses were fitted; a burst is at most a few dozen ranges.
    double normal = 1;
    double logNormal = 1;
    size_t kept = 0;
    for (double range : ranges) {
        // Keeps x above 0 for the logarithm and also drops NaN. Dropped ranges do not count in
        // kept, so the scale matches the number of factors in the products.
        if (!(range > -kShift))
            continue;
        const double x = range + kShift;
        normal *= normalDensity(x);
        logNormal *= logNormalDensity(x);
        ++kept;
    }
    // A log-normal product that has underflowed to 0 cannot be a divisor, so the default result is
    // returned.
    if (kept == 0 || logNormal == 0)
        return result;
    const double scale = getScaleFactor(kept, threshold);
    const double llr = std::log(normal / logNormal);
    const double bound = threshold + kShift;
    // Dividing by a negative scale turns the inequality round, so both branches ask whether llr is
    // below bound / scale. Ranges 2 m and 2 m at threshold 4.5 give llr of about -2.56, times 4.98
    // is -12.8, below 9.5: unlock. Two ranges of 8 m give about 31: no unlock.
    result.shouldUnlock = scale > 0 ? llr * scale < bound : llr * scale > bound;
    return result;
}
