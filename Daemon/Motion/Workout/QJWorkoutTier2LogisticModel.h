#pragma once
// The secondary logistic model of the Tier2 workout classifier: two classes over three standardized
// features of the Tier2 feature record (f[1], f[4] and f[6], gated by f[2]). Its coefficients are data,
// Resources/Motion/WorkoutTier2Confidence.txt, read once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct QJWorkoutTier2LogisticCoefficients {
    std::array<float, 4> weights{}; // intercept, then one weight a statistic
    std::array<float, 3> offsets{};
    std::array<float, 3> scales{1, 1, 1};

    // Reads the text format of the shipped file: '#' comments, the header "WorkoutTier2Confidence 1",
    // then the lines "weights" (4 numbers), "offsets" (3) and "scales" (3, none zero), in that order,
    // every number finite and within a float. false with a reason otherwise (out left unchanged).
    static bool parse(std::string_view text, QJWorkoutTier2LogisticCoefficients& out, std::string& error);
    // The shipped coefficients; all-zero weights (every window of low confidence) when the file is
    // missing or refused, which logs an error.
    static const QJWorkoutTier2LogisticCoefficients& shipped();
};

class QJWorkoutTier2LogisticModel {
public:
    QJWorkoutTier2LogisticModel();
    explicit QJWorkoutTier2LogisticModel(const QJWorkoutTier2LogisticCoefficients& coefficients);
    // features: the seven values of the Tier2 feature record. Answers 1 or 2.
    int32_t classify(const float* features) const;
    const std::array<float, 4>& weights() const { return fCoefficients.weights; }

private:
    QJWorkoutTier2LogisticCoefficients fCoefficients;
};
