/*
 * Runs a query through a chain of filters and turns their posteriors into one decision and one
 * global probability list. classify starts at tier 0 and classifyTier recurses downward while the
 * best class is a catch-all or an unsure descending class, storing each evaluated tier's
 * posteriors in fKeptPosteriors. classify then updates the priors of every tier and computes the
 * probabilities from the stored posteriors. Thresholds must be set before the first classify, or
 * the answer is "no class". Global indices follow tier order, and fClassCount itself stands for
 * "no class".
 */
#include "Daemon/Shared/Context/MCTieredBayesianClassifier.h"

#include "Daemon/Shared/Context/QJBayesianFilter.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>

namespace {

PVLogRef classifierLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

constexpr double kNoEvidence = 1e-20;

} // namespace

// With tiers {A, B, Other} and {C, D} the global list is A, B, C, D, so fClassCount is 4 and
// "Nothing" sits at index 4, outside the count. A null filters array makes each tier count as
// missing.
MCTieredBayesianClassifier::MCTieredBayesianClassifier(int tierCount, QJBayesianFilter* const* filters) {
    for (int i = 0; i < tierCount; ++i) {
        QJBayesianFilter* filter = filters ? filters[i] : nullptr;
        if (!filter || !filter->isUsable()) {
            PVLOG_FAULT(classifierLog(), "Null pointer");
            fUsable = false;
            continue;
        }
        fTiers.push_back(filter);
        const auto& names = filter->classNames();
        const size_t contributed = i + 1 < tierCount ? names.size() - 1 : names.size();
        for (size_t n = 0; n < contributed; ++n) {
            if (i > 0 && std::find(fClassNames.begin(), fClassNames.end(), names[n]) != fClassNames.end()) {
                PVLOG_FAULT(classifierLog(),
                            "Each filter must have distinct classes from those of the other filters.");
            }
            fIndex[names[n]] = int(fClassNames.size());
            fClassNames.push_back(names[n]);
        }
    }
    fClassCount = int(fClassNames.size());
    fClassNames.push_back("Nothing");
}

int MCTieredBayesianClassifier::classIndex(const std::string& name) const {
    auto it = fIndex.find(name);
    return it == fIndex.end() ? -1 : it->second;
}

void MCTieredBayesianClassifier::reset() {
    for (QJBayesianFilter* tier : fTiers)
        tier->resetState();
    fProbabilities.assign(size_t(fClassCount), -1.0);
    fFirstEvidence = 0;
    fInvalid = true;
}

// Null or a negative count leaves the earlier thresholds untouched. Otherwise the list takes
// effect even when the result is false, and isUsable no longer waits for thresholds.
bool MCTieredBayesianClassifier::setPosteriorThresholds(const double* values, int count) {
    if (!values || count < 0) {
        PVLOG_FAULT(classifierLog(), "Input posteriorThresholds has wrong size.");
        return false;
    }
    const bool sized = count == fClassCount;
    if (!sized)
        PVLOG_FAULT(classifierLog(), "Input posteriorThresholds has wrong size.");
    fThresholds.assign(values, values + count);
    fThresholdsSet = true;
    return sized;
}

int MCTieredBayesianClassifier::classify(const std::vector<double>& query, double time) {
    fInvalid = false;
    fKeptPosteriors.clear();
    int decision = fClassCount;
    if (isUsable() && int(fTiers.size()) > 0)
        decision = classifyTier(0, query, time);
    else
        fInvalid = true;
    const size_t evaluated = fKeptPosteriors.size();
    // Tiers that took part in a decision carry their posteriors into the next call. Without a
    // decision, and for tiers not reached, the priors go back to the defaults, so an undecided
    // query leaves no trace in them.
    for (size_t k = 0; k < fTiers.size(); ++k) {
        if (decision != fClassCount && k < evaluated)
            fTiers[k]->updatePriors(true, time);
        else
            fTiers[k]->updatePriors(false, time);
    }
    computeClassProbabilities();
    return decision;
}

// Returns a global index, while best and second are positions in this tier's own names; classIndex
// translates between the two.
int MCTieredBayesianClassifier::classifyTier(int depth, const std::vector<double>& query, double time) {
    QJBayesianFilter* tier = fTiers[size_t(depth)];
    std::vector<double> posteriors;
    double evidence = 0;
    tier->classify(query, posteriors, evidence, time);
    // This check must come before sorted[0] is used: without evidence the posteriors mean nothing.
    // In a deeper tier the result stays valid, because the tiers above have already kept theirs.
    if (evidence < kNoEvidence) {
        if (depth == 0)
            fInvalid = true;
        return fClassCount;
    }
    if (depth == 0)
        fFirstEvidence = evidence;
    fKeptPosteriors.push_back(posteriors);
    const bool last = depth + 1 == int(fTiers.size());
    const auto& sorted = tier->sortedPosteriors();
    const auto& names = tier->classNames();
    const int best = sorted[0].second;
    const double p1 = sorted[0].first;
    const int second = sorted.size() > 1 ? sorted[1].second : -1;
    const double p2 = sorted.size() > 1 ? sorted[1].first : 0;
    if (!last && best == int(names.size()) - 1)
        return classifyTier(depth + 1, query, time);
    const int i = classIndex(names[size_t(best)]);
    // A class past the end of a short threshold list has no threshold to pass.
    if (i >= 0 && size_t(i) < fThresholds.size() && p1 > fThresholds[size_t(i)])
        return i;
    // The last tier has nowhere to pass doubt on, so it accepts a best class below its threshold
    // if the top two are Driving and Walking and together exceed 0.75. Driving 0.45 with Walking
    // 0.35 gives 0.80 and returns Driving; 0.40 with 0.30 returns no class.
    if (last) {
        if (second >= 0 && !isNotDrivingWalkingPair(names[size_t(best)], names[size_t(second)]))
            return fClassCount;
        return p1 + p2 > 0.75 && i >= 0 ? i : fClassCount;
    }
    // An unsure best class of these names still goes down a tier; other unsure classes end the
    // search here.
    if (isDescendingClass(names[size_t(best)]))
        return classifyTier(depth + 1, query, time);
    return fClassCount;
}

void MCTieredBayesianClassifier::computeClassProbabilities() {
    fProbabilities.clear();
    if (fInvalid) {
        fProbabilities.assign(size_t(fClassCount), -1.0);
        return;
    }
    // mass is the probability handed down by the catch-alls so far. Posteriors {0.5, 0.2, 0.3} and
    // then {0.6, 0.4} give 0.5, 0.2, 0.18 and 0.12, which still add up to 1.
    double mass = 1;
    for (size_t k = 0; k < fKeptPosteriors.size(); ++k) {
        const auto& posteriors = fKeptPosteriors[k];
        const bool last = k + 1 == fTiers.size();
        const size_t own = last ? posteriors.size() : posteriors.size() - 1;
        for (size_t c = 0; c < own; ++c)
            fProbabilities.push_back(mass * posteriors[c]);
        if (!last)
            mass *= posteriors.back();
    }
    // Classes of tiers that were not evaluated share the leftover mass equally. If the second tier
    // above was not reached, its two classes get 0.15 each.
    const size_t remaining =
        size_t(fClassCount) > fProbabilities.size() ? size_t(fClassCount) - fProbabilities.size() : 0;
    for (size_t n = 0; n < remaining; ++n)
        fProbabilities.push_back(mass / double(remaining));
    fProbabilities.resize(size_t(fClassCount));
}

double MCTieredBayesianClassifier::getMarginScaledProbForClass(int index) const {
    if (index < 0 || index > fClassCount) {
        PVLOG_FAULT(classifierLog(), "class label out of bound.");
        return 0;
    }
    if (index == fClassCount)
        return -1;
    if (size_t(index) >= fProbabilities.size())
        return -1;
    // Weak first-tier evidence lowers the reported value: 0.8 becomes 0.6 at evidence 1e-5 and 0.4
    // at 1e-10 or less. From 5e-4 upward it is unchanged.
    double scale = 1;
    if (fFirstEvidence > 1e-10 && fFirstEvidence < 5e-4)
        scale = 0.75;
    else if (fFirstEvidence <= 1e-10)
        scale = 0.5;
    return fProbabilities[size_t(index)] * scale;
}

// Entries are appended and the whole vector is sorted, so out must be empty on entry to hold just
// this result. Equal probabilities stay in index order.
void MCTieredBayesianClassifier::getSortedClassProbabilities(std::vector<std::pair<double, int>>& out) const {
    for (size_t i = 0; i < fProbabilities.size(); ++i)
        out.push_back({fProbabilities[i], int(i)});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
}

void MCTieredBayesianClassifier::setClassificationBias(int label, double timeOfBias, double weight) {
    if (label < 0 || label >= fClassCount || timeOfBias < 0) {
        PVLOG_FAULT(classifierLog(), "class ID out of bound. Biased class %{public}d, timeofBias %{public}f",
                    label, timeOfBias);
        return;
    }
    const std::string& name = fClassNames[size_t(label)];
    // Tiers above the one that owns the class are biased toward their last class, the catch-all,
    // so that the next query is led down to the owner. The walk ends at the owner; deeper tiers
    // keep their priors.
    for (QJBayesianFilter* tier : fTiers) {
        const auto& names = tier->classNames();
        if (std::find(names.begin(), names.end(), name) != names.end()) {
            tier->setBiasForClassName(name, timeOfBias, weight);
            return;
        }
        tier->setBias(int(names.size()) - 1, timeOfBias, weight);
    }
}

bool MCTieredBayesianClassifier::isDescendingClass(const std::string& name) {
    return name == "DrivingMounted" || name == "Walking";
}

bool MCTieredBayesianClassifier::isNotDrivingWalkingPair(const std::string& a, const std::string& b) {
    return !((a == "Driving" && b == "Walking") || (a == "Walking" && b == "Driving"));
}
