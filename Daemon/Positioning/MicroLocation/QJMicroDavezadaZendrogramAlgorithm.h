#pragma once
// The dendrogram learner (the default): agglomerative clustering of the fingerprints over their
// pairwise distances ("MicroLocationsFingerprintDistanceFunction", "MicroLocationsLinkageFunction"),
// cut with a distance threshold per number of clusters ("MicroLocationsClusterDistanceThresholdVector",
// 6, 7, 7.5); one representative per group of near-duplicates joined at or below
// "MicroLocationsPruneDistanceThreshold" (1.5) enters the model, while every recording is listed under
// its cluster. Pairs that cannot be compared stand at the largest float, which the linkage rules treat
// as incomparable and the cut undoes. Settings that cannot be used are logged and their defaults apply.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"

class QJMicroDavezadaZendrogramAlgorithm : public QJMicroLocationAlgorithms::ILearner {
public:
    QJMicroLocationModel learn(const QJMicroLocationFingerprintVector& fingerprints,
                               QJMicroLocationProto::Model_ModelType modelType,
                               size_t minNumClusters) const override;
};

// The float entry of a fingerprint distance: the largest float for what does not fit (incomparable).
float QJMicroLocationNarrowedDistance(double distance);
