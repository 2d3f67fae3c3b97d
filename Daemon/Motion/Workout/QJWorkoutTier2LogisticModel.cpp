#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"

#include "Daemon/Motion/Workout/QJLogisticRegression.h"

#include <cmath>

QJWorkoutTier2LogisticModel::QJWorkoutTier2LogisticModel()
    : fWeights{0.2661035f, 7.291157f, 3.0271568f, 7.775942f} {}

int32_t QJWorkoutTier2LogisticModel::classify(const float* f) const {
    if (f[2] < 1.0f)
        return 2;
    const float x[3] = {(std::log10(f[1]) + 0.5290217f) / 1.2929643f,
                        (std::log10(f[4]) + 0.9121388f) / 1.1812438f,
                        (std::log10(f[6]) + 0.37775567f) / 1.4101899f};
    float p[2];
    QJLogisticRegressionProbabilities(x, p, fWeights.data(), 2, 3);
    return p[0] > 0.5f ? 2 : 1;
}
