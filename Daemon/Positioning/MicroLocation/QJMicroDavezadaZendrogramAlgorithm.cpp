#include "Daemon/Positioning/MicroLocation/QJMicroDavezadaZendrogramAlgorithm.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintVector.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Log/PVAssert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace settings = QJMicroLocationSettings;
namespace ml = QJMicroLocationProto;

namespace {

const settings::ArrayKey<double>& thresholdKey() {
    static const settings::ArrayKey<double> key{"MicroLocationsClusterDistanceThresholdVector",
                                                {6.0, 7.0, 7.5}};
    return key;
}
constexpr settings::Key<double> kPruneThreshold{"MicroLocationsPruneDistanceThreshold", 1.5};
constexpr settings::Key<uint32_t> kLinkageFunction{
    "MicroLocationsLinkageFunction", uint32_t(QJMicroLocationAlgorithms::LinkageFunctionType::kAverage)};

} // namespace

float QJMicroLocationNarrowedDistance(double distance) {
    constexpr float kLargest = std::numeric_limits<float>::max();
    return std::isnan(distance) || distance >= double(kLargest) ? kLargest : float(distance);
}

QJMicroLocationModel
QJMicroDavezadaZendrogramAlgorithm::learn(const QJMicroLocationFingerprintVector& fingerprints,
                                          ml::Model_ModelType modelType, size_t minNumClusters) const {
    QJMicroLocationModel model(ml::Model::DENDROGRAM, modelType);
    std::vector<double> thresholds = settings::getArray(thresholdKey());
    double prune = settings::get(kPruneThreshold);
    // A threshold that is not a number (a preferences file may hold one) compares false with every
    // distance: it would keep every merge or every near-duplicate pair.
    const auto notANumber = [](double t) { return std::isnan(t); };
    if (thresholds.empty() || notANumber(prune) ||
        std::any_of(thresholds.begin(), thresholds.end(), notANumber) ||
        prune > *std::min_element(thresholds.begin(), thresholds.end())) {
        QJ_MICROLOCATION_FAULT(
            "{\"msg%{public}.0s\":\"prune threshold must be less than or equal to clusterDistance "
            "threshold\", \"event\":\"default applies\"}",
            "");
        thresholds = thresholdKey().defaultValue;
        prune = kPruneThreshold.defaultValue;
    }
    // The learner never asks without fingerprints: an empty vector is our own broken invariant.
    const QJMicroLocationFingerprintVector& fingerprintVector = fingerprints;
    PV_ASSERT_MSG(fingerprintVector.size() > 0, "fingerprintVector must be non-empty");
    const size_t n = fingerprints.size();
    const auto distance = QJMicroLocationAlgorithms::fingerprintDistanceFunctionFromSettings();
    const auto linkage = QJMicroLocationAlgorithms::createLinkageFunction(settings::get(kLinkageFunction));

    QJPackedDistanceMatrix matrix{int32_t(n)};
    std::vector<boost::uuids::uuid> recordings;
    recordings.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const QJMicroLocationFingerprint fi = fingerprints[i]; // a copy: the next access may replace it
        recordings.push_back(fi.recordingUUID());
        for (size_t j = 0; j < i; ++j)
            matrix.set(int32_t(i), int32_t(j),
                       QJMicroLocationNarrowedDistance(distance(fi, fingerprints[j])));
    }
    const auto merges = QJHierarchicalClustering(matrix, linkage);

    std::vector<int32_t> labels;
    const int32_t k =
        getClusterLabels(merges, labels, thresholds, int32_t(std::clamp<size_t>(minNumClusters, 1, n)));
    const auto identifiers = QJMicroLocationModel::createClusterIdentifiers(size_t(k));

    std::vector<int32_t> groups;
    getClusterLabels(merges, groups, prune);
    // The highest index of each group within each cluster: a minimum number of clusters can cut below the
    // prune threshold and split a group, and every cluster keeps a fingerprint of its own (a cluster of
    // recordings alone would make the model invalid). An unsplit group keeps its one representative.
    std::map<std::pair<int32_t, int32_t>, size_t> representative;
    for (size_t i = 0; i < n; ++i)
        representative[{groups[i], labels[i]}] = i;
    for (const auto& [groupAndCluster, i] : representative)
        model.addFingerprint(fingerprints[i], identifiers[size_t(groupAndCluster.second)]);
    for (size_t i = 0; i < n; ++i)
        model.addRecording(identifiers[size_t(labels[i])], recordings[i]);
    return model;
}
