#pragma once
// The unlock estimator of peer ranging: from one burst of Wi-Fi round-trip ranges to a peer (metres) and an
// unlock threshold (metres), whether the peer is near enough to unlock. Every estimator answers
// {false, no range estimate} for an empty list, and for one in which no range lies above -5 m. The peer
// ranging manager makes a new one for each burst and hands it to a QJPeerRangingUnlockDecision.
#include <optional>
#include <vector>

struct QJUnlockDecisionResult {
    bool shouldUnlock = false;
    std::optional<double> rangeEstimate; // metres; none when the estimator gives none
    bool operator==(const QJUnlockDecisionResult&) const = default;
};
// The unlock decision's name for the same record.
using QJPeerRangingUnlockResult = QJUnlockDecisionResult;

class QJIUnlockEstimator {
public:
    virtual ~QJIUnlockEstimator() = default;
    virtual QJUnlockDecisionResult estimate(const std::vector<double>& ranges, double threshold) = 0;
};
