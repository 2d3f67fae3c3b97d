#pragma once
// QJMicroLocationModel: one learned model: the clustered fingerprints with the cluster (learned place)
// of each, and the recordings of every cluster. Cluster labels are random UUIDs and are the place
// identifiers clients receive, so a relearned model takes over the labels of the matching clusters of
// the previous one (persistClusterIdentifiers) before small new clusters are dropped. A value; used by
// one component at a time.
//
// Label sets are in the order labels first appear among the fingerprints, the cluster map in label
// byte order: both decide ties deterministically.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprint.h"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <utility>
#include <vector>

class QJMicroLocationModel {
public:
    using Label = boost::uuids::uuid;
    struct LabelledFingerprint {
        QJMicroLocationFingerprint fingerprint;
        Label label;
    };

    QJMicroLocationModel(QJMicroLocationProto::Model_GenerationAlgorithm generationAlgorithm,
                         QJMicroLocationProto::Model_ModelType modelType);

    // Identifiers of the wrong length are logged and their fingerprint, cluster or recording skipped.
    static QJMicroLocationModel fromProtobuf(const QJMicroLocationProto::Model& model);
    QJMicroLocationProto::Model toProtobuf() const;

    size_t numberOfClusters() const { return fClusterRecordings.size(); }
    std::vector<Label> clusterLabels() const;
    // Fingerprints and clusters, and the fingerprints' labels are exactly the clusters.
    bool isValid() const;

    // Renames clusters old -> new (a new label that already names a cluster is a programming error).
    void mapIdentifiers(const std::vector<std::pair<Label, Label>>& mapping);
    // count fresh random identifiers.
    static std::vector<Label> createClusterIdentifiers(size_t count);
    // Gives new clusters the labels of the previous model's clusters closest to them on average, when
    // that average is below "MicroLocationsClusterPersistenceDistanceThreshold" (7.0).
    void persistClusterIdentifiers(const QJMicroLocationModel& previous);
    // persistClusterIdentifiers, then the removal of the new clusters with fewer recordings than the
    // minimum size (a share of the largest cluster, or a fixed count, by settings).
    void reconcileWithPreviousModel(const QJMicroLocationModel& previous);

    void addFingerprint(QJMicroLocationFingerprint fingerprint, const Label& label);
    void addRecording(const Label& label, const boost::uuids::uuid& recordingUUID);

    const std::vector<LabelledFingerprint>& fingerprints() const { return fFingerprints; }
    const std::map<Label, std::vector<boost::uuids::uuid>>& clusterRecordings() const {
        return fClusterRecordings;
    }
    QJMicroLocationProto::Model_GenerationAlgorithm generationAlgorithm() const {
        return fGenerationAlgorithm;
    }
    QJMicroLocationProto::Model_ModelType modelType() const { return fModelType; }

    // Tests: the source of createClusterIdentifiers (empty: the random generator).
    static void setIdentifierSourceForTesting(std::function<Label()> source);

private:
    std::vector<LabelledFingerprint> fFingerprints;
    QJMicroLocationProto::Model_GenerationAlgorithm fGenerationAlgorithm;
    QJMicroLocationProto::Model_ModelType fModelType;
    std::map<Label, std::vector<boost::uuids::uuid>> fClusterRecordings;
};
