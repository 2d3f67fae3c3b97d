/*
 * Narrows one burst of ranges to those between the bounds and returns the estimator's answer on
 * them unchanged.
 */
#include "Daemon/Shared/Bluetooth/QJPeerRangingUnlockDecision.h"

#include "Platform/Log/PVAssert.h"

#include <utility>

// Delegates with std::move, so the caller's pointer is emptied even though the call site shows no
// move.
QJPeerRangingUnlockDecision::QJPeerRangingUnlockDecision(std::unique_ptr<QJIUnlockEstimator>& estimator,
                                                         double threshold, double lowerBound,
                                                         double upperBound)
    : QJPeerRangingUnlockDecision(std::move(estimator), threshold, lowerBound, upperBound) {}

QJPeerRangingUnlockDecision::QJPeerRangingUnlockDecision(std::unique_ptr<QJIUnlockEstimator>&& estimator,
                                                         double threshold, double lowerBound,
                                                         double upperBound)
    : fUnlockEstimator(std::move(estimator)), fThreshold(threshold), fLowerBound(lowerBound),
      fUpperBound(upperBound) {}

QJPeerRangingUnlockResult QJPeerRangingUnlockDecision::shouldUnlock(const std::vector<double>& ranges) {
    if (ranges.empty())
        return {};
    std::vector<double> kept;
    kept.reserve(ranges.size());
    // Both comparisons are strict: with bounds -2.5 and 15, the burst {-2.5, 3, 15} keeps only 3.
    // A NaN fails both and is dropped as well while filtering is on.
    for (double r : ranges)
        if (!fFilterRanges || (fLowerBound < r && r < fUpperBound))
            kept.push_back(r);
    // Stands after the empty-burst return, so a missing estimator shows only on a burst with
    // ranges.
    PV_ASSERT_MSG(fUnlockEstimator != nullptr && "unlock estimator must be allocated",
                  "unlock estimator must be allocated");
    return fUnlockEstimator->estimate(kept, fThreshold);
}
