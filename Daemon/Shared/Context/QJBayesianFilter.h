#pragma once
// QJBayesianFilter: one tier of the motion classifier. A Gaussian model per class over a linear
// transform of the feature vector, read from a text model file, with class priors carried from one
// decision to the next (through a transition matrix when one is given), biased towards a class, and
// relaxed back to the defaults when no decision came for a while.
//
// The model file (QJBayesianFilterModel::parse), comma-separated values, lines ended by a line feed:
//   line 1: C, D, Q (classes, features, query values); each must lie in 1 .. the caps below, checked
//           before anything is allocated;
//   line 2: the C class names, each non-empty and distinct;
//   C lines of D means, C lines of D×D inverse covariances (row by row), one line of C denominators,
//   one line of D×Q transform weights (row r: the Q weights of feature r).
// Every value must read as a finite number and every line must hold exactly its count; a file larger
// than kMaxFileBytes, a missing line or any other mismatch refuses the model as a whole: the filter is
// then unusable (no classes, evidence 0, so nothing is ever classified), never half loaded.
//
// Plain value, one owner (the motion calculator, on its owner's silo).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct QJBayesianFilterModel {
    static constexpr int kMaxClasses = 16;
    static constexpr int kMaxFeatures = 64;
    static constexpr int kMaxQuery = 128;
    static constexpr size_t kMaxFileBytes = 1 << 20;

    int classCount = 0;
    int featureCount = 0;
    int queryCount = 0;
    std::vector<std::string> names;
    std::vector<std::vector<double>> means;
    std::vector<std::vector<double>> inverseCovariances;
    std::vector<double> denominators;
    std::vector<double> transform;

    // The model, or nothing with the reason in error.
    static std::optional<QJBayesianFilterModel> parse(std::string_view text, std::string& error);
};

class QJBayesianFilter {
public:
    using SortedPosteriors = std::vector<std::pair<double, int>>;

    // defaultPriors of defaultPriorCount values (or none: 1/C each); transition of transitionCount
    // values (or none). Counts that do not fit the model are refused with a fault.
    QJBayesianFilter(const std::string& path, double priorHoldTime, double priorRelaxationTime,
                     const double* defaultPriors, int defaultPriorCount, const double* transition,
                     int transitionCount);
    // The same from a model already read (tests, the fuzz target).
    QJBayesianFilter(std::optional<QJBayesianFilterModel> model, double priorHoldTime,
                     double priorRelaxationTime, const double* defaultPriors, int defaultPriorCount,
                     const double* transition, int transitionCount);

    bool isUsable() const { return fUsable; }
    int classCount() const { return fModel.classCount; }
    const std::vector<std::string>& classNames() const { return fModel.names; }
    const SortedPosteriors& sortedPosteriors() const { return fSorted; }
    const std::vector<double>& priors() const { return fPriors; }
    const std::vector<double>& defaultPriors() const { return fDefaultPriors; }
    double evidence() const { return fEvidence; }

    void resetState();
    // Posteriors of the query (Q values) after relaxing the priors for time; returns true.
    bool classify(const std::vector<double>& query, std::vector<double>& posteriors, double& evidence,
                  double time);
    void updatePriors(bool fromPosteriors, double time);
    void setBias(int classIndex, double time, double weight);
    void setBiasForClassName(const std::string& name, double time, double weight);
    double classLikelihood(int classIndex, const std::vector<double>& query) const;

private:
    void adopt(std::optional<QJBayesianFilterModel> model, const double* defaultPriors, int defaultPriorCount,
               const double* transition, int transitionCount);
    bool calcTransformedQuery(std::vector<double>& out, const std::vector<double>& query) const;
    void calcPosteriors(const std::vector<double>& query);
    void decayPriors(double now);
    bool calcNewPriors();

    QJBayesianFilterModel fModel;
    bool fUsable = false;
    std::vector<double> fDefaultPriors;
    std::vector<double> fTransition;
    double fHoldTime;
    double fRelaxationTime;
    double fHoldLimit;
    std::vector<double> fPriors;
    std::vector<double> fPosteriors;
    SortedPosteriors fSorted;
    double fEvidence = 0;
    double fLastUpdate = -1;
};
