#pragma once
// Class probabilities of a multinomial logistic regression, shared by the workout and swim classifiers.
// weights: (classes - 1) x (features + 1) values, first the intercepts of classes 0 to classes - 2, then
// for each feature the coefficients of those classes; the last class is the reference (logit 0).
// classes must be at least 1. Allocates nothing.
#include <cstdint>

void QJLogisticRegressionProbabilities(const float* features, float* probabilities, const float* weights,
                                       int32_t classes, int32_t featureCount);
