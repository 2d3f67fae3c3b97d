#pragma once
// QJPeerRangingUnlockDecision: turns one burst of Wi-Fi round-trip ranges to a peer into an unlock
// verdict. It drops the implausible ranges (with filtering, those not strictly between the two bounds:
// the peer ranging manager passes -2.5 and 15 m) and hands the rest with the threshold to its estimator,
// which it owns. An empty burst answers {false, none} without asking the estimator; a burst the bounds
// emptied is still handed on. A decision without an estimator is a broken invariant. Plain object of its
// caller's silo.
#include "Daemon/Shared/Bluetooth/QJIUnlockEstimator.h"

#include <memory>
#include <vector>

class QJPeerRangingUnlockDecision {
public:
    // Takes the estimator over (the caller's pointer is left empty); filtering is on.
    QJPeerRangingUnlockDecision(std::unique_ptr<QJIUnlockEstimator>& estimator, double threshold,
                                double lowerBound, double upperBound);
    QJPeerRangingUnlockDecision(std::unique_ptr<QJIUnlockEstimator>&& estimator, double threshold,
                                double lowerBound, double upperBound);

    QJPeerRangingUnlockResult shouldUnlock(const std::vector<double>& ranges);

    void setFilterRanges(bool filter) { fFilterRanges = filter; }
    double threshold() const { return fThreshold; }

private:
    std::unique_ptr<QJIUnlockEstimator> fUnlockEstimator;
    double fThreshold;
    bool fFilterRanges = true;
    double fLowerBound;
    double fUpperBound;
};
