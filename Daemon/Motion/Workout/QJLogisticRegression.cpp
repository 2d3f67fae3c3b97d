/*
 * Accumulates one logit per non-reference class in the caller's output array, then turns the
 * logits into probabilities that sum to one, up to rounding.
 */
#include "Daemon/Motion/Workout/QJLogisticRegression.h"

#include <cmath>

void QJLogisticRegressionProbabilities(const float* features, float* probabilities, const float* weights,
                                       int32_t classes, int32_t featureCount) {
    const int32_t k = classes - 1;
    for (int32_t c = 0; c < k; ++c)
        probabilities[c] = weights[c];
    // With three classes k is 2, so feature 0 uses weights[2] and weights[3], right after the two
    // intercepts.
    for (int32_t i = 0; i < featureCount; ++i)
        for (int32_t c = 0; c < k; ++c)
            probabilities[c] = probabilities[c] + features[i] * weights[(i + 1) * k + c];
    probabilities[k] = 1.0f;
    // The callers' logits are small: exponentials of the logits as they are.
    float sum = 1.0f;
    for (int32_t c = 0; c < k; ++c) {
        probabilities[c] = std::exp(probabilities[c]);
        sum = sum + probabilities[c];
    }
    for (int32_t c = 0; c <= k; ++c)
        probabilities[c] = probabilities[c] / sum;
}
