/*
 * Two ways of scoring a fingerprint against a model's labelled fingerprints, both using the
 * distance function chosen in the settings and returning pairs of label and probability. The first
 * lets the nearest fingerprints vote. The second reduces the distances of each cluster to one
 * number, turns it into a probability through a kernel and weighs the clusters against a default
 * label that stands for none of them.
 */
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLocalizers.h"

#include "Daemon/Positioning/MachineLearning/QJReducerFunction.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationLog.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationModel.h"
#include "Daemon/Positioning/MicroLocation/QJMicroLocationSettings.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace settings = QJMicroLocationSettings;
using Label = QJMicroLocationModel::Label;
using Result = QJMicroLocationAlgorithms::ILocalizer::Result;

namespace {

constexpr settings::Key<uint32_t> kMaximumNearestNeighbors{"MicroLocationsMaximumNearestNeighbors", 1};
constexpr settings::Key<uint32_t> kReductionFunction{"MicroLocationsNullSpaceDistanceReductionFunction",
                                                     uint32_t(QJReducerFunctionType::kTruncatedMean)};
constexpr const char* kKernelFunction = "MicroLocationsNullSpaceKernelFunction";

// Stored models are checked by their users; one that is not valid here is refused, never fatal.
bool usable(const QJMicroLocationModel& model) {
    if (model.isValid())
        return true;
    QJ_MICROLOCATION_FAULT("Cannot localize on invalid model!");
    return false;
}

} // namespace

Result
QJMicroLocationNearestNeighborAlgorithm::localize(const QJMicroLocationModel& model,
                                                  const QJMicroLocationFingerprint& fingerprint) const {
    if (!usable(model))
        return {};
    const auto distance = QJMicroLocationAlgorithms::fingerprintDistanceFunctionFromSettings();
    // Sorted by distance, so walking from the beginning visits the nearest fingerprints first.
    std::multimap<double, Label> byDistance; // equal distances keep model order
    for (const auto& entry : model.fingerprints())
        byDistance.emplace(distance(fingerprint, entry.fingerprint), entry.label);
    const size_t n = byDistance.size();
    const uint32_t k = settings::get(kMaximumNearestNeighbors);
    // A limit of 0, or one not below n, lets all fingerprints vote.
    const size_t voters = k > 0 && k < n ? k : n;
    // Votes count equally, whatever the distance. If the three nearest carry labels A, B, A, then
    // A gets 2/3 and B 1/3; with the default of one neighbour a single label gets 1.0.
    const double weight = 1.0 / double(voters);
    Result result;
    auto it = byDistance.begin();
    for (size_t i = 0; i < voters; ++i, ++it) {
        auto found =
            std::find_if(result.begin(), result.end(), [&](const auto& p) { return p.first == it->second; });
        if (found == result.end())
            result.emplace_back(it->second, weight);
        else
            found->second += weight;
    }
    return result;
}

Result QJMicroLocationNullSpaceAlgorithm::localize(const QJMicroLocationModel& model,
                                                   const QJMicroLocationFingerprint& fingerprint) const {
    if (!usable(model))
        return {};
    const auto distance = QJMicroLocationAlgorithms::fingerprintDistanceFunctionFromSettings();
    std::map<Label, std::vector<double>> distances;
    for (const auto& entry : model.fingerprints())
        distances[entry.label].push_back(distance(fingerprint, entry.fingerprint));
    uint32_t reducerType = settings::get(kReductionFunction);
    // Checked before the cast below, so that an unknown number never reaches the reducer factory
    // as an enum value.
    if (reducerType >= uint32_t(QJReducerFunctionType::kTypeCount)) {
        QJMicroLocationAlgorithms::logUnusableNumber("Invalid type chosen", reducerType);
        reducerType = kReductionFunction.defaultValue;
    }
    const auto reducer =
        QJCreateReducerFunction(QJReducerFunctionType(reducerType), QJReducerContainerKind::kSorted);
    const auto kernel = QJMicroLocationAlgorithms::kernelFunctionFromSetting(
        kKernelFunction, QJMicroLocationAlgorithms::kDefaultNullSpaceKernelFunction);
    std::vector<std::pair<Label, double>> weights;
    std::vector<Label> certain;
    for (auto& [label, values] : distances) {
        // The reducer was created for sorted containers, so this has to precede the call.
        std::sort(values.begin(), values.end());
        const double r = reducer(values);
        const double p = kernel->weight(r);
        // Written as a negation because comparisons with NaN are false; p < 0.0 would let a NaN
        // through.
        if (!(p >= 0.0)) {
            // below 0 or not a number: the cluster is left out
        } else if (p < 0.999) {
            // The odds of p: 0.8 gives 4. Keeping p under 0.999 holds the divisor away from zero
            // and the weight below 999.
            weights.emplace_back(label, p / (1.0 - p));
        } else {
            certain.push_back(label);
        }
        const std::string identifier = boost::uuids::to_string(label);
        QJ_MICROLOCATION_DEBUG(
            "{\"msg%{public}.0s\":\"nullspace\", \"identifier\":%{private, location:escape_only}s, "
            "\"weight\":\"%{private}f\", \"phat\":\"%{private}f\", \"reducedDistance\":\"%{private}f\"}",
            "", identifier.c_str(), double(values.size()) / double(model.fingerprints().size()), p, r);
    }
    Result result;
    // Near-certain clusters share everything equally, two of them getting 0.5 each; the other
    // clusters and the default label are then left out.
    if (!certain.empty()) {
        for (const Label& label : certain)
            result.emplace_back(label, 1.0 / double(certain.size()));
        return result;
    }
    // The 1.0 is the default label's own weight. Probabilities 0.5 and 0.8 give weights 1 and 4
    // and a total of 6, hence 1/6 for the default label, 1/6 and 4/6. With no weights at all the
    // default label gets 1.0.
    double total = 1.0;
    for (const auto& [label, w] : weights)
        total += w;
    result.emplace_back(Label{}, 1.0 / total);
    for (const auto& [label, w] : weights)
        result.emplace_back(label, w / total);
    return result;
}
