#pragma once
// The secondary logistic model of the Tier2 workout classifier: two classes over three standardized
// features of the Tier2 feature record (f[1], f[4] and f[6], gated by f[2]).
#include <array>
#include <cstdint>

class QJWorkoutTier2LogisticModel {
public:
    QJWorkoutTier2LogisticModel();
    // features: the seven values of the Tier2 feature record. Answers 1 or 2.
    int32_t classify(const float* features) const;
    const std::array<float, 4>& weights() const { return fWeights; }

private:
    std::array<float, 4> fWeights;
};
