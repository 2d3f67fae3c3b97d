#pragma once
// QJLogNormalNormalHypothesisTestUnlockEstimator: the unlock estimator of peer ranging. The ranges of a
// burst, shifted by 5 m, are tested against two fixed hypotheses, a log-normal one close to the device and
// a normal one several metres away; the peer unlocks when their log-likelihood ratio, scaled by a factor
// of the number of ranges and the threshold, says it is nearer than the threshold. It never gives a range
// estimate. Plain object of its caller's silo; the scale table is built once per process and read-only.
#include "Daemon/Shared/Bluetooth/QJIUnlockEstimator.h"

#include <cstddef>

class QJLogNormalNormalHypothesisTestUnlockEstimator : public QJIUnlockEstimator {
public:
    // The table's extent: 1 to kMaxRanges ranges, thresholds kFirstThreshold to 8.0 m by 0.5 m.
    static constexpr size_t kMaxRanges = 20;
    static constexpr size_t kThresholdColumns = 14;
    static constexpr double kFirstThreshold = 1.5;
    static constexpr double kThresholdStep = 0.5;
    // Both hypotheses describe range + kShift.
    static constexpr double kShift = 5.0;

    QJLogNormalNormalHypothesisTestUnlockEstimator();

    QJUnlockDecisionResult estimate(const std::vector<double>& ranges, double threshold) override;
    // g(t)/n for n ranges and the threshold's column (clamped to the table, logged); -1 for n outside
    // 1..kMaxRanges.
    double getScaleFactor(size_t numberOfRanges, double threshold) const;

    // Densities of the two hypotheses at a shifted range x.
    double normalDensity(double x) const;
    double logNormalDensity(double x) const;

private:
    double fNormalMean;
    double fNormalStdDev;
    double fLogNormalMean;
    double fLogNormalStdDev;
};
