// The logistic-regression evaluator and the Tier2 secondary model.
#include "Daemon/Motion/Workout/QJLogisticRegression.h"
#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

TEST(LogisticRegressionTest, ProbabilitiesSumToOneAndTheReferenceClassIsOneOverTheSum) {
    // With one class and no features the sum holds only the reference class's 1, so the result is
    // 1 / 1. The null pointers are fine because there is no weight or feature to read, and the -3
    // put in first proves that the output is written.
    float p1[1] = {-3};
    QJLogisticRegressionProbabilities(nullptr, p1, nullptr, 1, 0);
    EXPECT_EQ(p1[0], 1.0f);

    const float features[3] = {0.4f, -1.2f, 2.0f};
    // Six classes over three features take (6 - 1) * (3 + 1) = 20 weights, the reference class
    // having none. With all of them zero each score is 0 and each exponential 1, hence 1 / (5 + 1)
    // whatever the features are.
    float zeros[20] = {};
    float p6[6];
    QJLogisticRegressionProbabilities(features, p6, zeros, 6, 3);
    for (float p : p6)
        EXPECT_FLOAT_EQ(p, 1.0f / 6);

    // 3 classes, 3 features: weights (intercepts, then per feature the two coefficients).
    const float w[8] = {0.1f, -0.2f, 1.0f, 0.5f, -0.3f, 0.7f, 0.2f, -0.1f};
    float p3[3];
    QJLogisticRegressionProbabilities(features, p3, w, 3, 3);
    // The coefficients are interleaved by class: class 0 reads w[0], w[2], w[4], w[6] and class 1
    // the odd places. Here l0 = 1.26 and l1 = -1.04, so s is about 4.88 and the probabilities
    // about 0.723, 0.072 and 0.205. A layout grouped by class would give other numbers.
    const double l0 = 0.1 + 0.4 * 1.0 - 1.2 * -0.3 + 2.0 * 0.2;
    const double l1 = -0.2 + 0.4 * 0.5 - 1.2 * 0.7 + 2.0 * -0.1;
    const double s = 1 + std::exp(l0) + std::exp(l1);
    EXPECT_NEAR(p3[0], std::exp(l0) / s, 1e-6);
    EXPECT_NEAR(p3[1], std::exp(l1) / s, 1e-6);
    EXPECT_NEAR(p3[2], 1 / s, 1e-6);
    EXPECT_NEAR(p3[0] + p3[1] + p3[2], 1.0f, 1e-6);
}

TEST(WorkoutTier2LogisticModelTest, AnswersFollowTheModel) {
    QJWorkoutTier2LogisticModel model;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float f1, f2, f4, f6;
        int32_t answer;
    };
    // The first and third rows differ only in f2: 0.5 is gated to answer 2, while 1.0 is not below
    // the gate and leaves the answer to p[0]. The quoted probabilities come from (log10 f +
    // offset) / scale for f1, f4 and f6; for 0.3 the score is about 0.498, which gives 0.622.
    const Case cases[] = {
        {0.1f, 0.5f, 0.1f, 0.1f, 2},                             // gated: below 1.0
        {1, 1.0f, 1, 1, 2},                                      // p[0] about 0.9995
        {0.1f, 1.0f, 0.1f, 0.1f, 1},                             // p[0] about 0.0024
        {0.3f, 2.0f, 0.3f, 0.3f, 2},                             // p[0] about 0.622
        {0, 1.0f, 1, 1, 1},                                      // log of zero
        {1, 1.0f, -1, 1, 1},                                     // log of a negative value
        {1, 1.0f, 1, 0, 1},          {0.1f, nan, 0.1f, 0.1f, 1}, // not a number is not below 1.0
    };
    for (const Case& c : cases) {
        // The 9s only fill the slots that the cases do not vary.
        const float f[7] = {9, c.f1, c.f2, 9, c.f4, 9, c.f6};
        EXPECT_EQ(model.classify(f), c.answer) << c.f1 << " " << c.f2 << " " << c.f4 << " " << c.f6;
    }
    // The probabilities behind two of the answers.
    float p[2];
    // An input of 1 has logarithm 0, which leaves offset / scale: about 0.409, 0.772 and 0.268.
    // The score is then about 7.67. These literals repeat the shipped offsets and scales, so they
    // must change together with the model.
    const float ones[3] = {0.5290217f / 1.2929643f, 0.9121388f / 1.1812438f, 0.37775567f / 1.4101899f};
    QJLogisticRegressionProbabilities(ones, p, model.weights().data(), 2, 3);
    EXPECT_NEAR(p[0], 0.9995, 5e-4);
}

TEST(WorkoutTier2LogisticModelTest, CoefficientTextsThatAreNotAModelAreRefused) {
    const std::string good = "# c\nWorkoutTier2Confidence 1\nweights 0.5 1 2 3\noffsets 0 0.5 1\nscales 1 2 3\n";
    struct Case {
        std::string text;
        bool accepted;
    };
    // Each refused text departs from the good one in one respect, apart from the empty one. 1e39
    // is refused because it exceeds the largest float, about 3.4e38.
    const Case cases[] = {
        {good, true},
        {good + "# trailing comment\n\n", true},
        {good + "weights 1 1 1 1\n", false},                                           // trailing line
        {"WorkoutTier2Confidence 2\nweights 0.5 1 2 3\noffsets 0 0.5 1\nscales 1 2 3\n", false}, // version
        {"WorkoutTier2Confidence 1\nweights 0.5 1 2\noffsets 0 0.5 1\nscales 1 2 3\n", false},   // short
        {"WorkoutTier2Confidence 1\nweights 0.5 1 2 3 4\noffsets 0 0.5 1\nscales 1 2 3\n", false},
        {"WorkoutTier2Confidence 1\noffsets 0 0.5 1\nweights 0.5 1 2 3\nscales 1 2 3\n", false}, // order
        {"WorkoutTier2Confidence 1\nweights 0.5 1 2 3\noffsets 0 0.5 1\nscales 1 0 3\n", false}, // zero scale
        {"WorkoutTier2Confidence 1\nweights 0.5 1e39 2 3\noffsets 0 0.5 1\nscales 1 2 3\n", false},
        {"WorkoutTier2Confidence 1\nweights 0.5 1 2 3\noffsets 0 0.5 1\n", false}, // no scales
        {"", false},
    };
    for (const Case& c : cases) {
        // Both outputs are new for each case, so an error left by a refused text cannot leak into
        // the next check: the message must be empty exactly when the text is accepted.
        QJWorkoutTier2LogisticCoefficients out;
        std::string error;
        EXPECT_EQ(QJWorkoutTier2LogisticCoefficients::parse(c.text, out, error), c.accepted) << c.text;
        EXPECT_EQ(error.empty(), c.accepted) << c.text;
    }
    QJWorkoutTier2LogisticCoefficients out;
    std::string error;
    ASSERT_TRUE(QJWorkoutTier2LogisticCoefficients::parse(good, out, error));
    EXPECT_EQ(out.weights, (std::array<float, 4>{0.5f, 1, 2, 3}));
    EXPECT_EQ(out.offsets, (std::array<float, 3>{0, 0.5f, 1}));
    EXPECT_EQ(out.scales, (std::array<float, 3>{1, 2, 3}));
    // The shipped model is the one the classifier's confidence was trained as.
    EXPECT_EQ(QJWorkoutTier2LogisticCoefficients::shipped().weights,
              (std::array<float, 4>{0.2661035f, 7.2911568f, 3.0271568f, 7.7759418f}));
    EXPECT_EQ(QJWorkoutTier2LogisticCoefficients::shipped().offsets,
              (std::array<float, 3>{0.5290217f, 0.9121388f, 0.37775567f}));
    EXPECT_EQ(QJWorkoutTier2LogisticCoefficients::shipped().scales,
              (std::array<float, 3>{1.2929643f, 1.1812438f, 1.4101899f}));
}
