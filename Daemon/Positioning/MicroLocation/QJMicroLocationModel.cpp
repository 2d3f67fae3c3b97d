/*
 * Converts a learned model between its protobuf form and a list of labelled fingerprints plus a
 * map from cluster label to recordings, and carries cluster labels over from one model to the
 * next. The two containers must name the same clusters: isValid checks it, and renaming and
 * removal change both together. reconcileWithPreviousModel is the entry point after learning: it
 * matches new clusters to previous ones by average fingerprint distance, renames the matches, then
 * drops clusters that stayed unmatched and are too small. The source of fresh labels is
 * process-wide state behind a mutex; everything else lives in the model object.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"

#include "Daemon/Positioning/MicroLocation/QJMicroLocationAlgorithms.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"
#include "Platform/Core/PVFloatToInteger.h"
#include "Platform/Log/PVAssert.h"

#include <boost/uuid/random_generator.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ml = QJMicroLocationProto;
namespace settings = QJMicroLocationSettings;
using Label = QJMicroLocationModel::Label;

namespace {

constexpr settings::Key<double> kPersistenceThreshold{"MicroLocationsClusterPersistenceDistanceThreshold",
                                                      7.0};
// Chooses which of the next two keys sets the minimum cluster size: the ratio when true, the fixed
// count when false.
constexpr settings::Key<bool> kUseClusterSizeRatio{"MicroLocationsUseClusterSizeRatio", true};
constexpr settings::Key<double> kClusterSizeRatio{"MicroLocationsClusterSizeRatio", 0.2};
constexpr settings::Key<int32_t> kClusterSizeThreshold{"MicroLocationsClusterSizeThreshold", 5};

// Guards gIdentifierSource, which is shared by all models in the process.
std::mutex gSourceMutex;
std::function<Label()> gIdentifierSource;

// Accepts exactly 16 bytes, the size of a UUID; any other length, the empty string included, gives
// nothing, so memcpy cannot read past the string.
std::optional<boost::uuids::uuid> uuidFromBytes(const std::string& bytes) {
    boost::uuids::uuid u{};
    if (bytes.size() != u.size())
        return std::nullopt;
    std::memcpy(u.data, bytes.data(), u.size());
    return u;
}

// The inverse of uuidFromBytes: the raw 16 bytes, which may contain zeros, hence the explicit
// length.
std::string bytesOf(const boost::uuids::uuid& u) {
    return std::string(reinterpret_cast<const char*>(u.data), u.size());
}

bool containsLabel(const std::vector<Label>& labels, const Label& label) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

} // namespace

QJMicroLocationModel::QJMicroLocationModel(ml::Model_GenerationAlgorithm generationAlgorithm,
                                           ml::Model_ModelType modelType)
    : fGenerationAlgorithm(generationAlgorithm), fModelType(modelType) {}

// Bad entries are skipped one by one, so the result can be partial; nothing here checks that
// fingerprints and clusters still agree. Call isValid before relying on that.
QJMicroLocationModel QJMicroLocationModel::fromProtobuf(const ml::Model& model) {
    QJMicroLocationModel result(model.generationalgorithm(), model.modeltype());
    for (const ml::Fingerprint& fingerprint : model.fingerprints()) {
        Label label{};
        if (fingerprint.has_clusterlabeluuid()) {
            const auto uuid = uuidFromBytes(fingerprint.clusterlabeluuid());
            if (!uuid) {
                QJ_MICROLOCATION_DEFAULT(
                    "#Warning The protobuf fingerprint does not have a valid cluster label uuid");
                continue;
            }
            label = *uuid;
        } else if (fingerprint.has_clusterlabel()) {
            QJ_MICROLOCATION_DEFAULT(
                "#Warning The protobuf fingerprint is using a deprecated uint64 cluster label");
            // The number fills the first eight bytes, lowest byte first, and the other eight stay
            // zero: 258 becomes 2, 1, 0, 0 and so on. Equal numbers therefore give equal labels,
            // and fingerprints of one cluster stay together.
            const uint64_t number = fingerprint.clusterlabel();
            for (size_t i = 0; i < 8; ++i)
                label.data[i] = uint8_t(number >> (8 * i));
        } else {
            QJ_MICROLOCATION_DEFAULT("#Warning The protobuf fingerprint does not have a cluster identifer");
            continue;
        }
        result.fFingerprints.push_back({QJMicroLocationFingerprint(fingerprint), label});
    }
    for (const ml::ClusterRecordings& cluster : model.clusterrecordings()) {
        const auto label = uuidFromBytes(cluster.clusterlabeluuid());
        if (!label) {
            QJ_MICROLOCATION_DEFAULT(
                "#Warning The protobuf cluster recording does not have a valid cluster label uuid");
            continue;
        }
        // The map entry is created by the first valid recording. A cluster whose recordings are
        // all missing or malformed gets no entry and is not counted by numberOfClusters.
        for (const std::string& bytes : cluster.recordinguuids()) {
            if (const auto recording = uuidFromBytes(bytes))
                result.fClusterRecordings[*label].push_back(*recording);
            else
                QJ_MICROLOCATION_DEFAULT(
                    "#Warning The protobuf cluster recording does not have a valid recording uuid");
        }
    }
    return result;
}

// Labels are written as UUID bytes in every case, so a model read with integer labels is saved in
// the UUID form. The cluster count comes from the recordings map, not from the fingerprints.
ml::Model QJMicroLocationModel::toProtobuf() const {
    ml::Model model;
    for (const auto& [fingerprint, label] : fFingerprints) {
        ml::Fingerprint* out = model.add_fingerprints();
        for (const auto& m : fingerprint.measurements())
            *out->add_measurements() = m.get();
        out->set_clusterlabeluuid(bytesOf(label));
        out->set_starttimestamp(fingerprint.startTime());
        out->set_endtimestamp(fingerprint.endTime());
        out->set_recordinguuid(bytesOf(fingerprint.recordingUUID()));
    }
    for (const auto& [label, recordings] : fClusterRecordings) {
        ml::ClusterRecordings* out = model.add_clusterrecordings();
        out->set_clusterlabeluuid(bytesOf(label));
        for (const auto& recording : recordings)
            out->add_recordinguuids(bytesOf(recording));
    }
    model.set_numberofclusters(numberOfClusters());
    model.set_generationalgorithm(fGenerationAlgorithm);
    model.set_modeltype(fModelType);
    return model;
}

// The linear search keeps the order of first appearance, which persistClusterIdentifiers relies on
// when it breaks ties; a sorted set would lose it.
std::vector<Label> QJMicroLocationModel::clusterLabels() const {
    std::vector<Label> labels;
    for (const auto& entry : fFingerprints)
        if (!containsLabel(labels, entry.label))
            labels.push_back(entry.label);
    return labels;
}

bool QJMicroLocationModel::isValid() const {
    if (fFingerprints.empty() || fClusterRecordings.empty())
        return false;
    // The labels are distinct and so are the map keys, so equal counts plus every label being
    // found prove that the two sets are the same.
    const auto labels = clusterLabels();
    return labels.size() == fClusterRecordings.size() &&
           std::all_of(labels.begin(), labels.end(),
                       [this](const Label& l) { return fClusterRecordings.count(l); });
}

// Clusters are renamed pair by pair, so a target must be free when its pair is reached. With
// clusters A and B, the order B to C, then A to B works; A to B first finds B still taken.
void QJMicroLocationModel::mapIdentifiers(const std::vector<std::pair<Label, Label>>& mapping) {
    for (const auto& [from, to] : mapping) {
        if (from == to)
            continue;
        const auto it = fClusterRecordings.find(from);
        if (it == fClusterRecordings.end())
            continue;
        if (fClusterRecordings.count(to)) {
            QJ_MICROLOCATION_FAULT("mapped cluster identifer already exists");
            PV_ASSERT_MSG(!fClusterRecordings.count(to), "mapped cluster identifer already exists");
        }
        // The recordings are moved out first because erase invalidates the iterator and destroys
        // the element.
        auto recordings = std::move(it->second);
        fClusterRecordings.erase(it);
        fClusterRecordings.emplace(to, std::move(recordings));
    }
    // Each fingerprint takes at most one step, through the first pair that names its label: given
    // A to B and B to C, a fingerprint of A ends at B, not at C.
    for (auto& entry : fFingerprints) {
        const auto it = std::find_if(mapping.begin(), mapping.end(),
                                     [&entry](const auto& pair) { return pair.first == entry.label; });
        if (it != mapping.end())
            entry.label = it->second;
    }
}

std::vector<Label> QJMicroLocationModel::createClusterIdentifiers(size_t count) {
    std::function<Label()> source;
    {
        // The source is copied under the lock and called after it is released, so it may run long
        // or call back into this class without a deadlock.
        std::lock_guard lock(gSourceMutex);
        source = gIdentifierSource;
    }
    std::vector<Label> labels;
    labels.reserve(count);
    if (source) {
        for (size_t i = 0; i < count; ++i)
            labels.push_back(source());
        return labels;
    }
    boost::uuids::random_generator generator;
    for (size_t i = 0; i < count; ++i)
        labels.push_back(generator());
    return labels;
}

void QJMicroLocationModel::setIdentifierSourceForTesting(std::function<Label()> source) {
    std::lock_guard lock(gSourceMutex);
    gIdentifierSource = std::move(source);
}

// Greedy one-to-one matching: the closest pair is joined first, then both its clusters leave the
// contest. Nothing changes if either model has a different number of labels than clusters.
void QJMicroLocationModel::persistClusterIdentifiers(const QJMicroLocationModel& previous) {
    auto newLabels = clusterLabels();
    const auto oldLabels = previous.clusterLabels();
    if (newLabels.size() != numberOfClusters() || oldLabels.size() != previous.numberOfClusters())
        return;
    // Old and new labels must be disjoint before matching, since renaming a new cluster to an old
    // label would collide with another new cluster already using it. All new labels are replaced
    // until none is shared.
    while (std::any_of(oldLabels.begin(), oldLabels.end(),
                       [&](const Label& l) { return containsLabel(newLabels, l); })) {
        const auto fresh = createClusterIdentifiers(newLabels.size());
        std::vector<std::pair<Label, Label>> mapping;
        for (size_t i = 0; i < newLabels.size(); ++i)
            mapping.emplace_back(newLabels[i], fresh[i]);
        mapIdentifiers(mapping);
        // fresh lists the replacements in the same order as the labels they replace, so the tie
        // order survives the renaming.
        newLabels = fresh;
    }
    const FingerprintDistanceFunction distance =
        QJMicroLocationAlgorithms::fingerprintDistanceFunctionFromSettings();
    const double threshold = settings::get(kPersistenceThreshold);
    struct Candidate {
        double average;
        Label newLabel;
        Label oldLabel;
    };
    std::vector<Candidate> candidates;
    for (const Label& n : newLabels) {
        for (const Label& o : oldLabels) {
            // The average runs over every pairing of a new and an old fingerprint. Distances of 4,
            // 6 and 8 average 6.0 and make a candidate under the default threshold of 7.0.
            double sum = 0.0;
            size_t pairs = 0;
            for (const auto& f : fFingerprints) {
                if (f.label != n)
                    continue;
                for (const auto& g : previous.fFingerprints) {
                    if (g.label != o)
                        continue;
                    sum += distance(f.fingerprint, g.fingerprint);
                    ++pairs;
                }
            }
            const double average = pairs ? sum / double(pairs) : 0.0;
            if (pairs && average < threshold)
                candidates.push_back({average, n, o});
        }
    }
    // Stability settles equal averages: the earlier new label wins, then the earlier old label.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.average < b.average; });
    std::vector<std::pair<Label, Label>> mapping;
    while (!candidates.empty()) {
        // A copy, because erase_if overwrites the front element while the lambda still compares
        // against it.
        const Candidate best = candidates.front();
        mapping.emplace_back(best.newLabel, best.oldLabel);
        std::erase_if(candidates, [&best](const Candidate& c) {
            return c.newLabel == best.newLabel || c.oldLabel == best.oldLabel;
        });
    }
    // New clusters without a partner are not in the mapping and keep their own label.
    mapIdentifiers(mapping);
}

void QJMicroLocationModel::reconcileWithPreviousModel(const QJMicroLocationModel& previous) {
    if (!isValid())
        return;
    size_t minimumSize = 0;
    if (settings::get(kUseClusterSizeRatio)) {
        size_t largest = 0;
        for (const auto& [label, recordings] : fClusterRecordings)
            largest = std::max(largest, recordings.size());
        const double size = settings::get(kClusterSizeRatio) * double(largest);
        // A negative share from settings removes nothing; a share past every size (1e300) removes every
        // cluster smaller than its bound, which is all of them.
        minimumSize = size > 0.0 ? PVSaturateToInteger<size_t>(size) : 0;
    } else {
        // A negative count is raised to 0 first; cast directly to size_t it would become a huge
        // minimum.
        minimumSize = size_t(std::max(0, settings::get(kClusterSizeThreshold)));
    }
    // Taken before the renaming on purpose: labels that vanish through it leave the list, so a
    // cluster that inherited a previous label is kept however few recordings it has.
    auto labelsToTest = clusterLabels();
    if (previous.isValid()) {
        persistClusterIdentifiers(previous);
        const auto now = clusterLabels();
        std::erase_if(labelsToTest, [&now](const Label& l) { return !containsLabel(now, l); });
    }
    for (const Label& label : labelsToTest) {
        const auto it = fClusterRecordings.find(label);
        if (it == fClusterRecordings.end() || it->second.size() >= minimumSize)
            continue;
        fClusterRecordings.erase(it);
        // Removing the cluster without its fingerprints would leave labels with no map entry, and
        // isValid would turn false.
        std::erase_if(fFingerprints, [&label](const LabelledFingerprint& f) { return f.label == label; });
    }
}

// A cluster needs this and addRecording under the same label; with only one of the two the model
// is not valid.
void QJMicroLocationModel::addFingerprint(QJMicroLocationFingerprint fingerprint, const Label& label) {
    fFingerprints.push_back({std::move(fingerprint), label});
}

void QJMicroLocationModel::addRecording(const Label& label, const boost::uuids::uuid& recordingUUID) {
    fClusterRecordings[label].push_back(recordingUUID);
}
