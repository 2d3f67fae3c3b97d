/*
 * Groups fingerprints by the nearness of their feature vectors and records the groups in a model.
 * Mean shift supplies the number of clusters and the starting centres for the k-means refinement,
 * and the labelling loop then does its own nearest centre search over the refined centres. One
 * index ties a centre to its identifier and another ties a point to its fingerprint, so the order
 * of these lists must be kept.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationKMeansAlgorithm.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

namespace settings = QJMicroLocationSettings;
namespace ml = QJMicroLocationProto;

namespace {
constexpr settings::Key<bool> kUseClusterCenters{"MicroLocationsUseKMeansClusterCenters", false};
constexpr settings::Key<uint32_t> kMaximumNumberOfMeasurements{
    "MicroLocationsMaximumNumberOfMeasurementsForFingerprint", 100};
} // namespace

QJMicroLocationModel
QJMicroLocationKMeansAlgorithm::learn(const QJMicroLocationFingerprintVector& fingerprints,
                                      ml::Model_ModelType modelType, size_t) const {
    // Made before any clustering so that the error paths can return it with nothing added.
    QJMicroLocationModel model(ml::Model::KMEANS, modelType);
    QJMicroLocationMeasurementSet sources;
    const auto points = convertFingerprintToDoubleVector(fingerprints, sources);

    const QJMeanShiftClustering meanShift(std::make_unique<QJEuclideanDistanceFunction>(),
                                          std::make_unique<QJGaussianKernelFunction>(1.0));
    int modeCount = 0;
    std::vector<QJPoint> initialClusterCenters;
    if (!meanShift.findModes(points, modeCount, initialClusterCenters)) {
        QJ_MICROLOCATION_ERROR("error in mean shift algorithm");
        return model;
    }
    // Unsigned from here on, so that the invariants below read as they are logged when they break.
    const size_t numberOfClusters = modeCount > 0 ? size_t(modeCount) : 0;
    PV_ASSERT(numberOfClusters > 0);
    PV_ASSERT(numberOfClusters == initialClusterCenters.size());
    std::vector<QJPoint> clusterCenters;
    if (!QJKMeansClustering::refineCenters(initialClusterCenters, points, int32_t(numberOfClusters),
                                           clusterCenters)) {
        QJ_MICROLOCATION_ERROR("error in kmeans algorithm");
        return model;
    }
    // The labels found below index both clusterCenters and identifiers, so the refinement must
    // neither lose nor add a centre.
    PV_ASSERT(numberOfClusters == clusterCenters.size());
    const auto identifiers = QJMicroLocationModel::createClusterIdentifiers(numberOfClusters);

    const bool useCenters = settings::get(kUseClusterCenters);
    if (useCenters) {
        // The columns of a centre follow the order of sources, so this must be the set filled by
        // the conversion above, unchanged.
        const auto centres = QJMicroLocationFingerprint::convertDoubleVectorToFingerprint(
            clusterCenters, sources, settings::get(kMaximumNumberOfMeasurements));
        for (size_t l = 0; l < centres.size(); ++l)
            model.addFingerprint(centres[l], identifiers[l]);
    }
    const QJEuclideanDistanceFunction euclidean;
    for (size_t j = 0; j < points.size(); ++j) {
        size_t minClusterLabel = 0;
        // Centre 0 can be read because the count was asserted to be above zero.
        double best = euclidean.distance(points[j], clusterCenters[0]);
        for (size_t l = 1; l < clusterCenters.size(); ++l) {
            const double d = euclidean.distance(points[j], clusterCenters[l]);
            // Strictly less keeps the lower label on a tie: distances 5, 3 and 3 give label 1.
            if (d < best) {
                best = d;
                minClusterLabel = l;
            }
        }
        PV_ASSERT(minClusterLabel < numberOfClusters);
        // Reads the source once more, so a cancelled run can still throw here, and then no model
        // is returned.
        const QJMicroLocationFingerprint& fingerprint = fingerprints[j];
        model.addRecording(identifiers[minClusterLabel], fingerprint.recordingUUID());
        if (!useCenters)
            model.addFingerprint(fingerprint, identifiers[minClusterLabel]);
    }
    return model;
}
