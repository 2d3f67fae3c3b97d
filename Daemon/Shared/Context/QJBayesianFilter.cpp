/*
 * Classifies a query as one of several Gaussian classes and remembers the outcome as priors for
 * the next query. A model is parsed and adopted once; classify then fades old priors, transforms
 * the query and computes posteriors and evidence. The caller follows with updatePriors, which
 * either carries the posteriors forward or restores the defaults. Priors, posteriors and the time
 * of the last update are shared state between these calls, so their order matters.
 */
#include "Daemon/Shared/Context/QJBayesianFilter.h"

#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace {

PVLogRef filterLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Legacy", "Generic_deprecated");
    return log;
}

// Empty fields are kept: "1,,2" gives three fields and an empty line gives one. The field counts
// checked by the callers rely on this.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t comma = line.find(',', start);
        out.push_back(
            line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            return out;
        start = comma + 1;
    }
}

// Dropping '\r' lets files with CRLF line ends parse.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// A finite number filling the whole field.
bool readNumber(std::string_view field, double& out) {
    field = trim(field);
    if (field.empty() || field.size() > 64)
        return false;
    // strtod needs a terminated string, which a view into the file text is not.
    std::string text(field);
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // "1.5x" fails because parsing stops at the x; "nan", "inf" and an overflowing "1e999" fail
    // the finite test.
    return end == text.c_str() + text.size() && std::isfinite(out);
}

// On failure out may be partly filled, so callers must drop it.
bool readNumbers(std::string_view line, size_t count, std::vector<double>& out) {
    auto fields = split(line);
    if (fields.size() != count)
        return false;
    out.resize(count);
    for (size_t i = 0; i < count; ++i)
        if (!readNumber(fields[i], out[i]))
            return false;
    return true;
}

} // namespace

// The order of lines is fixed: dimensions, class names, one line of means per class, one inverse
// covariance line per class, the denominators, the transform. Dimensions 2,3,4 call for 2 lines of
// 3 numbers, 2 lines of 9, one of 2 and one of 12, eight lines in all. A blank line counts as a
// line, and lines after the transform are not read.
std::optional<QJBayesianFilterModel> QJBayesianFilterModel::parse(std::string_view text, std::string& error) {
    if (text.size() > kMaxFileBytes) {
        error = "Model file too large.";
        return std::nullopt;
    }
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    size_t next = 0;
    auto line = [&](std::string_view& out) {
        if (next >= lines.size())
            return false;
        out = lines[next++];
        return true;
    };
    QJBayesianFilterModel m;
    std::string_view l;
    std::vector<double> dims;
    if (!line(l) || !readNumbers(l, 3, dims)) {
        error = "Zero or negative dimention input.";
        return std::nullopt;
    }
    // Whole, positive and bounded values are required before the casts to int below; the bounds
    // also limit the products D * D and D * Q.
    for (double d : dims)
        if (d != std::floor(d) || d <= 0) {
            error = "Zero or negative dimention input.";
            return std::nullopt;
        }
    if (dims[0] > kMaxClasses || dims[1] > kMaxFeatures || dims[2] > kMaxQuery) {
        error = "Model dimensions exceed the supported size.";
        return std::nullopt;
    }
    m.classCount = int(dims[0]);
    m.featureCount = int(dims[1]);
    m.queryCount = int(dims[2]);
    const size_t C = size_t(m.classCount), D = size_t(m.featureCount), Q = size_t(m.queryCount);
    if (!line(l)) {
        error = "Number of class names don't match.";
        return std::nullopt;
    }
    auto names = split(l);
    if (names.size() != C) {
        error = "Number of class names don't match.";
        return std::nullopt;
    }
    std::set<std::string> seen;
    for (auto name : names) {
        // Names are trimmed before the duplicate test, so "A" and " A" clash. Lookups by name rely
        // on there being one match.
        std::string n(trim(name));
        if (n.empty() || n.size() > 64 || !seen.insert(n).second) {
            error = "Class names must be distinct and not empty.";
            return std::nullopt;
        }
        m.names.push_back(std::move(n));
    }
    // Position ties the parts together: line i here, in the inverse covariances and in the
    // denominators belongs to name i.
    m.means.resize(C);
    for (size_t i = 0; i < C; ++i)
        if (!line(l) || !readNumbers(l, D, m.means[i])) {
            error = "Dimension of Class Mean doesn't match.";
            return std::nullopt;
        }
    m.inverseCovariances.resize(C);
    for (size_t i = 0; i < C; ++i)
        if (!line(l) || !readNumbers(l, D * D, m.inverseCovariances[i])) {
            error = "Dimension of Class InvCov doesn't match.";
            return std::nullopt;
        }
    if (!line(l) || !readNumbers(l, C, m.denominators)) {
        error = "Dimension of Class Denomenators doesn't match.";
        return std::nullopt;
    }
    if (!line(l) || !readNumbers(l, D * Q, m.transform)) {
        error = "Dimension of transformation matrix doesn't match.";
        return std::nullopt;
    }
    return m;
}

// Priors are held for 2.5 times priorHoldTime before they start to fade: a hold time of 2 gives a
// limit of 5, in the unit of the times passed to classify.
QJBayesianFilter::QJBayesianFilter(const std::string& path, double priorHoldTime, double priorRelaxationTime,
                                   const double* defaultPriors, int defaultPriorCount,
                                   const double* transition, int transitionCount)
    : fHoldTime(priorHoldTime), fRelaxationTime(priorRelaxationTime), fHoldLimit(2.5 * priorHoldTime) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        PVLOG_FAULT(filterLog(), "Can't open BayesianFilter model file");
        return;
    }
    PVLOG_DEFAULT(filterLog(), "Reading in filter file: %s", path.c_str());
    std::string text;
    char buffer[4096];
    // Reading stops soon after the size limit is passed, so a huge file is not loaded whole; parse
    // then refuses the oversized text.
    while (file && text.size() <= QJBayesianFilterModel::kMaxFileBytes) {
        file.read(buffer, sizeof buffer);
        text.append(buffer, size_t(file.gcount()));
    }
    std::string error;
    auto model = QJBayesianFilterModel::parse(text, error);
    if (!model) {
        // The check's own line first, as readers of the log search for it; then what became of the model.
        PVLOG_FAULT(filterLog(), "%{public}s", error.c_str());
        PVLOG_FAULT(filterLog(), "The model is refused.");
    }
    adopt(std::move(model), defaultPriors, defaultPriorCount, transition, transitionCount);
}

QJBayesianFilter::QJBayesianFilter(std::optional<QJBayesianFilterModel> model, double priorHoldTime,
                                   double priorRelaxationTime, const double* defaultPriors,
                                   int defaultPriorCount, const double* transition, int transitionCount)
    : fHoldTime(priorHoldTime), fRelaxationTime(priorRelaxationTime), fHoldLimit(2.5 * priorHoldTime) {
    adopt(std::move(model), defaultPriors, defaultPriorCount, transition, transitionCount);
}

// Without a model the filter is left as it was. Priors or a transition matrix of the wrong size
// are logged and left out, and the filter still becomes usable: equal priors take their place, and
// posteriors are carried over without a transition.
void QJBayesianFilter::adopt(std::optional<QJBayesianFilterModel> model, const double* defaultPriors,
                             int defaultPriorCount, const double* transition, int transitionCount) {
    if (!model)
        return;
    const int C = model->classCount;
    if (defaultPriors) {
        if (defaultPriorCount != C)
            PVLOG_FAULT(filterLog(), "Dimension of default priors doesn't match filter.");
        else
            fDefaultPriors.assign(defaultPriors, defaultPriors + C);
    }
    if (transition) {
        if (transitionCount != C * C)
            PVLOG_FAULT(filterLog(), "Dimension of transition matrix doesn't match filter.");
        else
            fTransition.assign(transition, transition + C * C);
    }
    fModel = std::move(*model);
    fUsable = true;
    // Has to follow the move into fModel, since the state is sized by the model's class count.
    resetState();
}

// Without given defaults each class gets an equal share, 0.25 for four classes. The -1 in
// fLastUpdate means "never updated" and keeps decayPriors from acting.
void QJBayesianFilter::resetState() {
    const int C = fModel.classCount;
    if (fDefaultPriors.empty() && C > 0)
        fDefaultPriors.assign(size_t(C), 1.0 / C);
    fPriors = fDefaultPriors;
    fPosteriors.assign(size_t(C), 0.0);
    fSorted.assign(size_t(C), {0.0, -1});
    fEvidence = 0;
    fLastUpdate = -1;
}

bool QJBayesianFilter::calcTransformedQuery(std::vector<double>& out,
                                            const std::vector<double>& query) const {
    if (!fUsable || query.size() != size_t(fModel.queryCount)) {
        PVLOG_FAULT(filterLog(), "Query vector has the wrong size.");
        return false;
    }
    const size_t D = size_t(fModel.featureCount), Q = size_t(fModel.queryCount);
    out.assign(D, 0.0);
    // The transform is stored row by row, one row of Q weights for each of the D features.
    for (size_t r = 0; r < D; ++r)
        for (size_t j = 0; j < Q; ++j)
            out[r] += fModel.transform[r * Q + j] * query[j];
    return true;
}

// Gaussian likelihood: the exponential of minus half the squared distance under the inverse
// covariance, times the class's stored factor, which is multiplied in despite being called a
// denominator. With one feature, a difference of 2 and an inverse covariance of 0.25 the distance
// is 1, giving 0.607 times the factor. A query of the wrong size yields 0 for every class, and so
// no evidence.
double QJBayesianFilter::classLikelihood(int i, const std::vector<double>& query) const {
    std::vector<double> t;
    if (i < 0 || i >= fModel.classCount || !calcTransformedQuery(t, query))
        return 0;
    const size_t D = size_t(fModel.featureCount);
    std::vector<double> diff(D);
    for (size_t r = 0; r < D; ++r)
        diff[r] = t[r] - fModel.means[size_t(i)][r];
    const std::vector<double>& inv = fModel.inverseCovariances[size_t(i)];
    double quadratic = 0;
    for (size_t r = 0; r < D; ++r) {
        double row = 0;
        for (size_t c = 0; c < D; ++c)
            row += inv[r * D + c] * diff[c];
        quadratic += diff[r] * row;
    }
    return fModel.denominators[size_t(i)] * std::exp(-0.5 * quadratic);
}

// Bayes' rule: priors 0.5 and 0.5 with likelihoods 0.3 and 0.1 give products 0.15 and 0.05,
// evidence 0.2 and posteriors 0.75 and 0.25. With zero evidence the posteriors are all 0 instead
// of the result of a division by zero.
void QJBayesianFilter::calcPosteriors(const std::vector<double>& query) {
    const int C = fModel.classCount;
    std::vector<double> weighted(static_cast<size_t>(C));
    fEvidence = 0;
    for (int i = 0; i < C; ++i) {
        weighted[size_t(i)] = classLikelihood(i, query) * fPriors[size_t(i)];
        fEvidence += weighted[size_t(i)];
    }
    for (int i = 0; i < C; ++i) {
        fPosteriors[size_t(i)] = fEvidence > 0 ? weighted[size_t(i)] / fEvidence : 0;
        fSorted[size_t(i)] = {fPosteriors[size_t(i)], i};
    }
    // The stable sort leaves equal posteriors in class order, so ties go to the lower index.
    std::stable_sort(fSorted.begin(), fSorted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
}

void QJBayesianFilter::decayPriors(double now) {
    if (!(fHoldTime > 0 && fRelaxationTime > 0 && fLastUpdate > 0 && now - fLastUpdate > fHoldLimit))
        return;
    // With a limit of 5 and a relaxation time of 10, a gap of 15 gives w = 0.368, and a prior of
    // 0.9 with default 0.5 becomes 0.647. The two weights add up to 1, so the priors keep their
    // sum. fLastUpdate is not moved here; updatePriors or setBias does that.
    const double w = std::exp(-(now - fLastUpdate - fHoldLimit) / fRelaxationTime);
    for (size_t i = 0; i < fPriors.size(); ++i)
        fPriors[i] = w * fPriors[i] + (1 - w) * fDefaultPriors[i];
}

// The result is true for an unusable filter as well; empty posteriors and evidence 0 are what tell
// the caller.
bool QJBayesianFilter::classify(const std::vector<double>& query, std::vector<double>& posteriors,
                                double& evidence, double time) {
    posteriors.clear();
    evidence = 0;
    if (!fUsable)
        return true;
    // Must run before the posteriors are computed, because they are weighted by the faded priors.
    decayPriors(time);
    calcPosteriors(query);
    posteriors = fPosteriors;
    evidence = fEvidence;
    return true;
}

void QJBayesianFilter::updatePriors(bool fromPosteriors, double time) {
    // The time is taken in both cases, so the hold period also restarts when the defaults are
    // restored.
    fLastUpdate = time;
    if (fromPosteriors)
        calcNewPriors();
    else
        fPriors = fDefaultPriors;
}

bool QJBayesianFilter::calcNewPriors() {
    const size_t C = size_t(fModel.classCount);
    if (fTransition.empty()) {
        fPriors = fPosteriors;
        const double highest =
            fPosteriors.empty() ? 0 : *std::max_element(fPosteriors.begin(), fPosteriors.end());
        // A class with prior 0 could never win again, whatever the query. Mixing in a trace of the
        // defaults prevents that: posteriors 1 and 0 with defaults of 0.5 leave the second class a
        // prior of 5e-11.
        if (highest > 0.9999999999)
            for (size_t i = 0; i < C; ++i)
                fPriors[i] = fPriors[i] * 0.9999999999 + fDefaultPriors[i] * 1e-10;
        return true;
    }
    double total = 0;
    for (size_t i = 0; i < C; ++i) {
        fPriors[i] = 0;
        // Row k is the class left and column i the class entered. Rows {0.9, 0.1} and {0.2, 0.8}
        // turn posteriors 0.5 and 0.5 into priors 0.55 and 0.45. Each row must add up to 1 to pass
        // the total check for any posteriors.
        for (size_t k = 0; k < C; ++k)
            fPriors[i] += fTransition[k * C + i] * fPosteriors[k];
        total += fPriors[i];
    }
    if (std::fabs(total - 1) > 1e-4) {
        PVLOG_FAULT(filterLog(),
                    "Applying classTransitionMtx resulted in non-unit total prior probabilities.");
        return false;
    }
    return true;
}

void QJBayesianFilter::setBias(int classIndex, double time, double weight) {
    if (classIndex < 0 || classIndex >= fModel.classCount)
        return;
    // Moves the given share of the other classes' priors to the chosen class: 0.5, 0.3, 0.2 with
    // weight 0.5 on the second become 0.25, 0.65, 0.1. The sum stays 1, and a weight between 0 and
    // 1 keeps each prior in range. The bias lasts until the next updatePriors replaces the priors.
    for (int i = 0; i < fModel.classCount; ++i)
        fPriors[size_t(i)] = i == classIndex ? fPriors[size_t(i)] + (1 - fPriors[size_t(i)]) * weight
                                             : (1 - weight) * fPriors[size_t(i)];
    fLastUpdate = time;
}

// An unknown name or a negative time is ignored without a log line.
void QJBayesianFilter::setBiasForClassName(const std::string& name, double time, double weight) {
    auto it = std::find(fModel.names.begin(), fModel.names.end(), name);
    if (it != fModel.names.end() && time >= 0)
        setBias(int(it - fModel.names.begin()), time, weight);
}
