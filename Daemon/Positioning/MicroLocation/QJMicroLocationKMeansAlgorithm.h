#pragma once
// The k-means learner: the fingerprints become feature vectors over the union of their sources; a mean
// shift (Gaussian kernel of width 1) finds how many clusters there are and where they start, k-means
// refines the centres, and every fingerprint joins its nearest centre (ties to the lower one). With
// "MicroLocationsUseKMeansClusterCenters" the model keeps the centres as its fingerprints instead of
// the inputs. The minimum number of clusters is not used. A clustering failure gives an empty model.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"

class QJMicroLocationKMeansAlgorithm : public QJMicroLocationAlgorithms::ILearner {
public:
    QJMicroLocationModel learn(const QJMicroLocationFingerprintVector& fingerprints,
                               QJMicroLocationProto::Model_ModelType modelType,
                               size_t minNumClusters) const override;
};
