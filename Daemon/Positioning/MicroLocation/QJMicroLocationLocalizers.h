#pragma once
// The localizing algorithms: a measured fingerprint scored against a learned model, as (place label,
// probability) pairs. Nearest neighbours: the K closest model fingerprints vote equally
// ("MicroLocationsMaximumNearestNeighbors", 1; 0 means all). Null space: each cluster's distances are
// reduced to one number ("MicroLocationsNullSpaceDistanceReductionFunction", the truncated mean), a
// kernel maps it to a closeness p ("MicroLocationsNullSpaceKernelFunction", exp(-(d/12.5)^3)), and the
// closenesses become probabilities beside the nil label, which stands for none of the places. Both use
// "MicroLocationsFingerprintDistanceFunction". Stateless; on the caller's thread.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"

class QJMicroLocationNearestNeighborAlgorithm : public QJMicroLocationAlgorithms::ILocalizer {
public:
    Result localize(const QJMicroLocationModel& model,
                    const QJMicroLocationFingerprint& fingerprint) const override;
};

class QJMicroLocationNullSpaceAlgorithm : public QJMicroLocationAlgorithms::ILocalizer {
public:
    Result localize(const QJMicroLocationModel& model,
                    const QJMicroLocationFingerprint& fingerprint) const override;
};
