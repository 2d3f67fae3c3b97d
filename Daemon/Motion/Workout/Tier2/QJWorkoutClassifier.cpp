/*
 * Turns a window's features into a workout class number by one of three classifiers: boosted
 * trees, a logistic regression or a network run by the model runtime. The trees and the regression
 * take their numbers from text resources, which are read once at first use, checked, and then
 * shared by later calls. The checks are done at reading so that the tree walk can index without
 * testing. A resource that fails is logged and leaves defaults behind, so classifying still gives
 * an answer: the last class for the trees, -1 for the regression. The network is loaded anew for
 * each call and answers 6 when it cannot run.
 */
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifier.h"

#include "Daemon/Motion/Workout/QJLogisticRegression.h"
#include "Daemon/Motion/Workout/QJModelText.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Daemon/Motion/Workout/Tier2/QJWorkoutClassifierFeatures.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MLModel/PVMLModel.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace {

constexpr std::string_view kMagic = "WorkoutTier2Trees";

// Walks once through a text it does not own. Tokens are views into that text, so it must outlive
// both the reader and the tokens.
struct Reader {
    std::string_view text;
    std::size_t at = 0;

    // The next whitespace-separated token, skipping '#' comments to the end of their line.
    std::string_view token() {
        // Loops because a comment can be followed by more blanks and another comment. A '#' counts
        // only where a token would start: "12#a" is a single token.
        for (;;) {
            while (at < text.size() &&
                   (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
                ++at;
            if (at < text.size() && text[at] == '#') {
                while (at < text.size() && text[at] != '\n')
                    ++at;
                continue;
            }
            break;
        }
        // At the end of the text the token is empty. number() takes that as a failure, and parse
        // uses it to see that nothing is left.
        const std::size_t start = at;
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n' &&
               text[at] != '\r')
            ++at;
        return text.substr(start, at - start);
    }
    template <typename T> bool number(T& out) {
        const std::string_view t = token();
        if (t.empty())
            return false;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        // The whole token has to be used up, so "12x" fails, as does "1.5" read as an integer.
        // from_chars does accept "nan" and "inf" for a double, which is why leaf values are tested
        // separately.
        return ec == std::errc() && end == t.data() + t.size();
    }
};

} // namespace

// Makes each tree a single leaf of 0, which is a valid table: all class scores are then equal and
// predictClass settles on the last class.
QJWorkoutTier2Trees::QJWorkoutTier2Trees() {
    for (std::size_t t = 0; t < kTrees; ++t) {
        index[t].fill(kUnused);
        value[t].fill(0.0);
        index[t][0] = kLeaf;
    }
}

// All or nothing: trees is assigned only after the last check, so on failure it keeps what it held
// and error names the first problem. Nodes are stored as a heap, the children of n at 2n + 1 and
// 2n + 2, so 63 nodes make six full levels.
bool QJWorkoutTier2Trees::parse(std::string_view text, QJWorkoutTier2Trees& trees, std::string& error) {
    Reader r{text};
    std::size_t version = 0, treeCount = 0, nodeCount = 0;
    if (r.token() != kMagic || !r.number(version) || version != 1 || !r.number(treeCount) ||
        !r.number(nodeCount) || treeCount != kTrees || nodeCount != kNodes) {
        error = "header is not \"WorkoutTier2Trees 1 450 63\"";
        return false;
    }
    // Built on the heap for its size: 450 trees of 63 nodes, with 12 bytes for each index and
    // value, come to about 340 kB.
    auto parsed = std::make_unique<QJWorkoutTier2Trees>();
    std::array<double, kTrees> largestLeaf{};
    for (std::size_t t = 0; t < kTrees; ++t) {
        // Nodes come in index order and a parent precedes its children, so whether a node can be
        // reached is known by the time it is read.
        std::array<bool, kNodes> reachable{};
        reachable[0] = true;
        for (std::size_t n = 0; n < kNodes; ++n) {
            int32_t& idx = parsed->index[t][n];
            double& val = parsed->value[t][n];
            if (!r.number(idx) || !r.number(val)) {
                error = "tree " + std::to_string(t) + " node " + std::to_string(n) + " is not a number pair";
                return false;
            }
            // This range is what allows evaluateTree to use the index on the inputs without a
            // bounds check.
            const bool split = idx >= 0 && idx < int32_t(kInputs);
            if (!reachable[n]) {
                // An entry that no walk can reach must be marked unused. It still takes its pair
                // of numbers in the text, so a tree always fills 63 pairs.
                if (idx != kUnused) {
                    error = "tree " + std::to_string(t) + " node " + std::to_string(n) + " is below a leaf";
                    return false;
                }
                continue;
            }
            if ((idx != kLeaf && !split) || (idx == kLeaf && !std::isfinite(val))) {
                error =
                    "tree " + std::to_string(t) + " node " + std::to_string(n) + " is neither leaf nor split";
                return false;
            }
            // Leaves are added up as floats: a value a float cannot hold would become infinite there.
            if (idx == kLeaf && !std::isfinite(float(val))) {
                error = "tree " + std::to_string(t) + " node " + std::to_string(n) + " is beyond a float";
                return false;
            }
            if (idx == kLeaf)
                largestLeaf[t] = std::max(largestLeaf[t], std::fabs(val));
            // A split's children beyond the last node answer 0 (the walk's rule), so they need no entry.
            if (split && 2 * n + 2 < kNodes)
                reachable[2 * n + 1] = reachable[2 * n + 2] = true;
        }
    }
    if (!r.token().empty()) {
        error = "text after the last tree";
        return false;
    }
    // Nor may a class's sum of 75 leaves leave a float (the half keeps the float additions' rounding
    // inside): an infinite score makes every probability NaN and no class qualifies.
    for (std::size_t c = 0; c < kClasses; ++c) {
        double bound = 0;
        // Tree t belongs to class t % kClasses, the same stride as in predictClass: class 1 adds
        // trees 1, 7, 13 and so on. Adding the largest magnitudes bounds the sum whichever leaves
        // are reached and whatever their signs.
        for (std::size_t t = c; t < kTrees; t += kClasses)
            bound += largestLeaf[t];
        if (bound > double(std::numeric_limits<float>::max()) / 2) {
            error = "class " + std::to_string(c) + "'s scores can pass a float";
            return false;
        }
    }
    trees = *parsed;
    return true;
}

// The static local is filled once, on the first call, even with several threads, so a failure is
// logged a single time and the file is not tried again in this process.
const QJWorkoutTier2Trees& QJWorkoutTier2Trees::shipped() {
    static const std::unique_ptr<QJWorkoutTier2Trees> trees = [] {
        auto t = std::make_unique<QJWorkoutTier2Trees>();
        const std::string path = PVResources::path("Motion/WorkoutTier2Trees.txt");
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        // This catches a file that did not open. An empty file gets past it and fails in parse, on
        // the header.
        if (!in)
            error = "cannot be read";
        else if (!parse(text.str(), *t, error))
            *t = QJWorkoutTier2Trees();
        if (!error.empty())
            PVLOG_ERROR(QJWorkoutLog(), "Tier2 tree tables %s: %s; every window is undetermined",
                        path.c_str(), error.c_str());
        return t;
    }();
    return *trees;
}

// Fills a local copy and assigns out only when all steps have passed, so loaded never becomes true
// on half-read weights. The chain stops at the first failing step, which keeps that step's error.
bool QJWorkoutTier2RegressionWeights::parse(std::string_view text, QJWorkoutTier2RegressionWeights& out,
                                            std::string& error) {
    QJModelText lines(text);
    QJWorkoutTier2RegressionWeights w;
    if (!lines.header("WorkoutTier2Regression", error) || !lines.numbers("weights", w.weights, error) ||
        !lines.end(error))
        return false;
    w.loaded = true;
    out = w;
    return true;
}

const QJWorkoutTier2RegressionWeights& QJWorkoutTier2RegressionWeights::shipped() {
    static const QJWorkoutTier2RegressionWeights weights = [] {
        QJWorkoutTier2RegressionWeights w;
        std::string path, text, error;
        if (QJModelText::readResource("Motion/WorkoutTier2Regression.txt", path, text, error))
            parse(text, w, error);
        // Either step can have set the error: the reading of the resource or the parsing of its
        // text.
        if (!error.empty())
            PVLOG_ERROR(QJWorkoutLog(), "Tier2 regression weights %s: %s; the regression answers no class",
                        path.c_str(), error.c_str());
        return w;
    }();
    return weights;
}

bool QJWorkoutTier2InputSlots::parse(std::string_view text, QJWorkoutTier2InputSlots& out,
                                     std::string& error) {
    // The slots index a feature record. Tying their limit to the record's length makes a change of
    // the feature count fail the build instead of letting a slot point past the end.
    static_assert(kRecordSlots == int32_t(QJWorkoutClassifierFeatures::kFeatures));
    QJModelText lines(text);
    QJWorkoutTier2InputSlots s;
    // Slots are limited to 0 through kRecordSlots - 1 here, and gatherInputs relies on it.
    if (!lines.header("WorkoutTier2InputSlots", error) ||
        !lines.integers("slots", s.slots.data(), s.slots.size(), 0, kRecordSlots - 1, error) ||
        !lines.end(error))
        return false;
    s.loaded = true;
    out = s;
    return true;
}

const QJWorkoutTier2InputSlots& QJWorkoutTier2InputSlots::shipped() {
    static const QJWorkoutTier2InputSlots slots = [] {
        QJWorkoutTier2InputSlots s;
        std::string path, text, error;
        if (QJModelText::readResource("Motion/WorkoutTier2InputSlots.txt", path, text, error))
            parse(text, s, error);
        if (!error.empty())
            PVLOG_ERROR(QJWorkoutLog(), "Tier2 input slots %s: %s; every window is undetermined",
                        path.c_str(), error.c_str());
        return s;
    }();
    return slots;
}

QJWorkoutClassifier::~QJWorkoutClassifier() = default;

// Picks the tree inputs out of the feature record: with slot 7 at position 2, inputs[2] is
// record[7]. The record must hold kRecordSlots values. Without a table the inputs are all NaN, so
// no record value reaches the trees.
void QJWorkoutClassifierGBT::gatherInputs(const float* record, float* inputs,
                                          const QJWorkoutTier2InputSlots& slots) {
    for (std::size_t i = 0; i < QJWorkoutTier2Trees::kInputs; ++i)
        inputs[i] = slots.loaded ? record[slots.slots[i]] : std::numeric_limits<float>::quiet_NaN();
}

// Walks from the root to a leaf and returns its value. An input above the threshold goes right,
// one equal to it left: with 0.5 at the root, 0.7 leads to node 2 and 0.5 to node 1. The index
// grows at each step, so the walk must end.
float QJWorkoutClassifierGBT::evaluateTree(const float* inputs, std::size_t tree) const {
    const auto& index = fTrees.index[tree];
    const auto& value = fTrees.value[tree];
    for (std::size_t n = 0; n < QJWorkoutTier2Trees::kNodes;) {
        const int32_t i = index[n];
        if (i == QJWorkoutTier2Trees::kLeaf)
            return float(value[n]);
        // The tables are checked when read: a reachable node is a leaf or splits on an input. A NaN
        // input fails the "not above" test and goes right.
        n = value[n] < double(inputs[i]) || std::isnan(inputs[i]) ? 2 * n + 2 : 2 * n + 1;
    }
    // Reached when a split on the lowest level sends the walk past the table, as from node 31 to
    // 63 or 64.
    return 0.0f;
}

// Adds up the trees of each class and turns the sums into probabilities that add to 1.
// probabilities may be null; otherwise it needs room for kClasses values.
int32_t QJWorkoutClassifierGBT::predictClass(const float* inputs, float* probabilities) const {
    constexpr std::size_t kClasses = QJWorkoutTier2Trees::kClasses;
    float scores[kClasses] = {};
    for (std::size_t c = 0; c < kClasses; ++c)
        for (std::size_t t = c; t < QJWorkoutTier2Trees::kTrees; t += kClasses)
            scores[c] += evaluateTree(inputs, t);
    // The exponentials are taken relative to the largest score: raw, a score above 88 overflows a float
    // and every probability would become NaN. The probabilities are the same otherwise.
    float top = scores[0];
    for (float s : scores)
        top = std::max(top, s);
    float p[kClasses];
    float total = 0.0f;
    for (std::size_t c = 0; c < kClasses; ++c) {
        // The top class gets exp(0) = 1, so total is at least 1 and the division below is sound.
        // Scores of 100 and 98, with the others far below, give 1 and 0.135, hence about 0.88 and
        // 0.12.
        p[c] = std::exp(scores[c] - top);
        total += p[c];
    }
    float best = 0.0f;
    int32_t result = -1;
    for (std::size_t c = 0; c < kClasses; ++c) {
        p[c] /= total;
        // Because of >=, a tie goes to the higher class. The default tables depend on it: six
        // equal probabilities of 1/6 end at class 5, the same answer classify gives without slots.
        if (p[c] >= best) {
            best = p[c];
            result = int32_t(c);
        }
        if (probabilities)
            probabilities[c] = p[c];
    }
    return result;
}

int32_t QJWorkoutClassifierGBT::classify(const QJWorkoutClassifierFeatures& features) const {
    // Answers before the inputs are gathered: without slots they would be NaN, and the trees would
    // still produce some class from them.
    if (!QJWorkoutTier2InputSlots::shipped().loaded)
        return int32_t(QJWorkoutTier2Trees::kClasses) - 1;
    float inputs[QJWorkoutTier2Trees::kInputs];
    gatherInputs(features.record().data(), inputs);
    return predictClass(inputs);
}

// Returns the class with the largest probability, or -1 without weights. The comparison is strict,
// so a tie goes to the lower class, the opposite of predictClass.
int32_t QJWorkoutClassifierLR::classifyValues(const float* features,
                                              const QJWorkoutTier2RegressionWeights& weights) {
    if (!weights.loaded)
        return -1;
    float p[QJWorkoutTier2Trees::kClasses];
    QJLogisticRegressionProbabilities(features, p, weights.weights.data(),
                                      int32_t(QJWorkoutTier2Trees::kClasses), 3);
    int32_t best = 0;
    for (int32_t k = 1; k < int32_t(QJWorkoutTier2Trees::kClasses); ++k)
        if (p[k] > p[best])
            best = k;
    return best;
}

int32_t QJWorkoutClassifierLR::classify(const QJWorkoutClassifierFeatures& features) const {
    return classifyValues(features.record().data());
}

namespace {
// The model runtime's workout classifier, loaded for every call. Its input is [9, 1, 256]: channels 0
// to 2 the components of the first window, 3 to 5 of the third, 6 to 8 of the second, oldest sample first
// (a window not yet full leaves its newest places 0); its output the class scores.
constexpr const char* kModelName = "JXWorkoutClassifier";
constexpr size_t kChannels = 9;
constexpr size_t kSamples = QJWorkoutClassifierFeatures::kWindow;

// Returns false if the model cannot be loaded or run, and then leaves classification as the caller
// set it.
bool runCnnModel(int32_t& classification, const QJWorkoutClassifierFeatures::Window& a,
                 const QJWorkoutClassifierFeatures::Window& b, const QJWorkoutClassifierFeatures::Window& c) {
    std::string error;
    std::unique_ptr<PVMLModel> model = PVMLModel::load(kModelName, error);
    if (!model) {
        PVLOG_ERROR(QJWorkoutLog(), "loading CNN model failed.");
        return false;
    }
    PVMLMultiArray input({kChannels, 1, kSamples});
    // Elements are addressed by the array's own strides rather than by assuming it is packed. The
    // middle dimension has length 1, so its index is 0 and drops out.
    const size_t s0 = input.strides()[0], s2 = input.strides()[2];
    // The second and third windows change places here to give the channel order the model expects:
    // channel 4 is component 1 of c, channel 7 component 1 of b.
    const QJWorkoutClassifierFeatures::Window* windows[3] = {&a, &c, &b};
    for (size_t channel = 0; channel < kChannels; ++channel) {
        const auto& window = *windows[channel / 3];
        // Bounds the copy on both sides: a short window is not read past its end, and a long one
        // does not run into the next channel.
        const size_t n = std::min(window.size(), kSamples);
        for (size_t i = 0; i < n; ++i)
            input.at(channel * s0 + i * s2) = double(window[i][channel % 3]);
    }
    std::optional<PVMLMultiArray> output = model->predict(input, error);
    if (!output) {
        PVLOG_ERROR(QJWorkoutLog(), "JXWorkoutClassifier error: %s", error.c_str());
        return false;
    }
    const size_t stride = output->strides().empty() ? 1 : output->strides()[0];
    double best = 0.0;
    int32_t argmax = 0;
    for (size_t k = 0; k * stride < output->count(); ++k) {
        const double value = output->at(k * stride);
        PVLOG_DEBUG(QJWorkoutLog(), "CNNModelOutputIndex,%d,CNNModelOutputValue,%f", int(k), value);
        if (value > best) {
            best = value;
            argmax = int32_t(k);
        }
        // Set inside the loop, so an output without elements leaves the caller's value in place.
        classification = argmax;
    }
    return true;
}
} // namespace

int32_t QJWorkoutClassifierCNN::classify(const QJWorkoutClassifierFeatures& features) const {
    // The answer when the model gives none. The result of runCnnModel can be ignored because a
    // failure is already logged there and does not touch this value.
    int32_t result = 6;
    runCnnModel(result, features.window(0), features.window(1), features.window(2));
    return result;
}
