#pragma once
// MCTieredBayesianClassifier: the motion calculator's cascade of Bayesian filters, one per tier. Each
// tier but the last ends with a catch-all class that hands the decision to the next tier; a decision is
// taken at the first tier whose best class is confident enough, and the tiers carry their posteriors
// forward as priors. The global class list is the tiers' classes without the catch-alls, then "Nothing"
// (the value of "no class").
//
// Refused, with a fault, so that nothing is classified (every call answers "no class"): a missing or
// unusable tier filter. Logged and kept: a class name that appears in two tiers (listed twice, the name
// maps to its later index) and a threshold list whose length is not the class count (stored as given; a
// class past its end has no threshold to pass).
//
// Plain value; the tier filters belong to the caller and outlive the classifier.
#include <map>
#include <string>
#include <utility>
#include <vector>

class QJBayesianFilter;

class MCTieredBayesianClassifier {
public:
    MCTieredBayesianClassifier(int tierCount, QJBayesianFilter* const* filters);

    bool isUsable() const { return fUsable && fThresholdsSet; }
    int classCount() const { return fClassCount; }
    const std::vector<std::string>& classNames() const { return fClassNames; }
    const std::vector<double>& probabilities() const { return fProbabilities; }
    double firstTierEvidence() const { return fFirstEvidence; }
    bool isInvalid() const { return fInvalid; }
    int classIndex(const std::string& name) const;

    void reset();
    // False, with a fault, for a count other than the class count; the values are stored all the same.
    bool setPosteriorThresholds(const double* values, int count);
    // A class index, or classCount() for no class.
    int classify(const std::vector<double>& query, double time);
    double getMarginScaledProbForClass(int index) const;
    void getSortedClassProbabilities(std::vector<std::pair<double, int>>& out) const;
    void setClassificationBias(int classLabel, double timeOfBias, double weight);

private:
    int classifyTier(int depth, const std::vector<double>& query, double time);
    void computeClassProbabilities();
    static bool isDescendingClass(const std::string& name);
    static bool isNotDrivingWalkingPair(const std::string& a, const std::string& b);

    std::vector<QJBayesianFilter*> fTiers;
    int fClassCount = 0;
    std::vector<std::string> fClassNames;
    std::map<std::string, int> fIndex;
    std::vector<double> fThresholds;
    std::vector<double> fProbabilities;
    std::vector<std::vector<double>> fKeptPosteriors;
    double fFirstEvidence = 0;
    bool fInvalid = true;
    bool fUsable = true;
    bool fThresholdsSet = false;
};
