#pragma once
// The interchangeable classifiers of the tier-2 workout classifier, each answering a tier-2 class for a
// completed feature window: the gradient-boosted tree ensemble (the one that decides), a three-feature
// logistic regression and the convolutional network, run by the platform's model runtime over three
// windows (6 when no model "JXWorkoutClassifier" is installed, it fails, or it answers no score; else the
// first class of largest positive score, 0 when none is positive). Plain values used on the tier-2
// classifier's silo.
//
// QJWorkoutTier2Trees: the ensemble's tables, 450 complete binary trees of 63 nodes stored breadth first
// (tree t adds to the score of class t mod 6). The daemon reads them from
// Resources/Motion/WorkoutTier2Trees.txt, made by Tools/workout-tier2-train (docs/WorkoutTier2.md).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class QJWorkoutClassifierFeatures;

struct QJWorkoutTier2Trees {
    static constexpr std::size_t kTrees = 450;
    static constexpr std::size_t kNodes = 63;
    static constexpr std::size_t kClasses = 6;
    static constexpr std::size_t kInputs = 81;
    static constexpr int32_t kLeaf = 10000;
    static constexpr int32_t kUnused = -1;

    // All trees a single leaf of value 0 (every window then scores the six classes alike).
    QJWorkoutTier2Trees();

    std::array<std::array<int32_t, kNodes>, kTrees> index;
    std::array<std::array<double, kNodes>, kTrees> value;

    // Reads the text form (docs/WorkoutTier2.md). False with a reason when the text is not a complete,
    // consistent table; trees is then unchanged.
    static bool parse(std::string_view text, QJWorkoutTier2Trees& trees, std::string& error);
    // The shipped tables, read on first use; a missing or bad file logs an error and gives the all-zero
    // tables.
    static const QJWorkoutTier2Trees& shipped();
};

// QJWorkoutTier2RegressionWeights: the logistic regression's 20 weights, six classes over features 0 to 2
// with class 5 the reference: the five intercepts, then each feature's five coefficients. The daemon reads
// them from Resources/Motion/WorkoutTier2Regression.txt (docs/WorkoutTier2.md).
struct QJWorkoutTier2RegressionWeights {
    std::array<float, 20> weights{};
    bool loaded = false;

    // False with a reason when the text is not the whole table; out is then unchanged.
    static bool parse(std::string_view text, QJWorkoutTier2RegressionWeights& out, std::string& error);
    // The shipped weights, read on first use; a missing or refused file logs an error and gives weights
    // that are not loaded, with which the regression answers no class.
    static const QJWorkoutTier2RegressionWeights& shipped();
};

// QJWorkoutTier2InputSlots: the feature-record slot of each of the ensemble's 81 inputs, in input order.
// The daemon reads them from Resources/Motion/WorkoutTier2InputSlots.txt (docs/WorkoutTier2.md).
struct QJWorkoutTier2InputSlots {
    static constexpr int32_t kRecordSlots = 97;
    std::array<int32_t, QJWorkoutTier2Trees::kInputs> slots{};
    bool loaded = false;

    // False with a reason when the text is not 81 slots from 0 to 96; out is then unchanged.
    static bool parse(std::string_view text, QJWorkoutTier2InputSlots& out, std::string& error);
    // The shipped order, read on first use; a missing or refused file logs an error and gives slots that
    // are not loaded, with which every window is undetermined.
    static const QJWorkoutTier2InputSlots& shipped();
};

class QJWorkoutClassifier {
public:
    virtual ~QJWorkoutClassifier();
    virtual int32_t classify(const QJWorkoutClassifierFeatures& features) const = 0;
};

class QJWorkoutClassifierGBT final : public QJWorkoutClassifier {
public:
    explicit QJWorkoutClassifierGBT(const QJWorkoutTier2Trees& trees) : fTrees(trees) {}
    int32_t classify(const QJWorkoutClassifierFeatures& features) const override;

    // The ensemble's 81 inputs, picked from a 97-slot feature record (all NaN when the slots are not
    // loaded). classify answers 5, undetermined, without loaded slots.
    static void gatherInputs(const float* record, float* inputs,
                             const QJWorkoutTier2InputSlots& slots = QJWorkoutTier2InputSlots::shipped());
    // The leaf that tree `tree` reaches for the 81 inputs (0 for a walk that meets no leaf). A NaN input
    // goes right at every split on it.
    float evaluateTree(const float* inputs, std::size_t tree) const;
    // The class of the largest probability (the higher class on equal ones), -1 when none is a number;
    // the six probabilities go to `probabilities` when it is given. Single precision throughout.
    int32_t predictClass(const float* inputs, float* probabilities = nullptr) const;

private:
    const QJWorkoutTier2Trees& fTrees;
};

class QJWorkoutClassifierLR final : public QJWorkoutClassifier {
public:
    int32_t classify(const QJWorkoutClassifierFeatures& features) const override;
    // Over features 0, 1 and 2; the first class of strictly largest probability, -1 when the weights are
    // not loaded.
    static int32_t classifyValues(const float* features, const QJWorkoutTier2RegressionWeights& weights =
                                                             QJWorkoutTier2RegressionWeights::shipped());
};

class QJWorkoutClassifierCNN final : public QJWorkoutClassifier {
public:
    int32_t classify(const QJWorkoutClassifierFeatures& features) const override;
};
