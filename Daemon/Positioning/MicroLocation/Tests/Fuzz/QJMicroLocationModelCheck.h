#pragma once
// The rules a model read from a stored message keeps, whatever the bytes were (a damaged or copied-in
// database): shared by the fuzz program and the bounded random-input test of the model.
#include "Daemon/Positioning/MicroLocation/QJMicroLocationFingerprintDistanceFunction.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/proto/QJMicroLocationProtoMessages.h"

#include <algorithm>
#include <string>

namespace qjmicrolocationcheck {

// Null when message decodes into a model that keeps the rules, else the broken rule.
inline const char* brokenModelRule(const QJMicroLocationProto::Model& message) {
    const QJMicroLocationModel model = QJMicroLocationModel::fromProtobuf(message);
    if (model.fingerprints().size() > size_t(message.fingerprints_size()) ||
        model.numberOfClusters() > size_t(message.clusterrecordings_size()))
        return "a decoded model holds more than its message";
    const QJMicroLocationProto::Model once = model.toProtobuf();
    const QJMicroLocationModel again = QJMicroLocationModel::fromProtobuf(once);
    std::string first, second;
    if (!QJMicroLocationSerialize(once, first) || !QJMicroLocationSerialize(again.toProtobuf(), second))
        return "a decoded model cannot be written";
    if (first != second)
        return "a decoded model does not write back the same";
    if (model.isValid() != again.isValid())
        return "validity changed in a round trip";
    if (model.isValid())
        for (const auto& entry : model.fingerprints())
            if (!model.clusterRecordings().count(entry.label))
                return "a valid model has a fingerprint outside its clusters";
    // The distances a localizer or a relearning takes over the model's fingerprints.
    const auto& prints = model.fingerprints();
    const size_t n = std::min<size_t>(prints.size(), 6);
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const auto& x = prints[i].fingerprint;
            const auto& y = prints[j].fingerprint;
            const double jaccard = QJMicroLocationFingerprintDistance::jaccardDistance(x, y);
            if (jaccard != QJMicroLocationFingerprintDistance::kIncomparable &&
                !(jaccard >= 0 && jaccard <= 1))
                return "a Jaccard distance outside [0, 1]";
            if (i == j && x.size() > 0 && jaccard != 0)
                return "a fingerprint is not at Jaccard distance 0 from itself";
            (void)QJMicroLocationFingerprintDistance::rmsDifferenceDistance(x, y);
            (void)QJMicroLocationFingerprintDistance::jaccardBlendDistance(x, y, 0.75, 20.0);
            (void)QJMicroLocationFingerprintDistance::tanimotoDistance(x, y, 1.1);
        }
    return nullptr;
}

} // namespace qjmicrolocationcheck
