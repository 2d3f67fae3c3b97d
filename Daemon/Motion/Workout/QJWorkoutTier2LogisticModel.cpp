/*
 * Loads the coefficients of a small two-class logistic model from a text resource and applies them
 * to one feature record. Parsing is all or nothing, and the shipped set is read on first use and
 * then shared; each model copies the set it is given.
 */
#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"

#include "Daemon/Motion/Workout/QJLogisticRegression.h"
#include "Daemon/Motion/Workout/QJModelText.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

bool QJWorkoutTier2LogisticCoefficients::parse(std::string_view text, QJWorkoutTier2LogisticCoefficients& out,
                                               std::string& error) {
    QJModelText lines(text);
    QJWorkoutTier2LogisticCoefficients c;
    if (!lines.header("WorkoutTier2Confidence", error) || !lines.numbers("weights", c.weights, error) ||
        !lines.numbers("offsets", c.offsets, error) || !lines.numbers("scales", c.scales, error))
        return false;
    // classify divides by the scales, so a zero is refused here.
    for (float s : c.scales)
        if (s == 0) {
            error = "a scale of zero";
            return false;
        }
    if (!lines.end(error))
        return false;
    // Assigned only after every check has passed, so a refused text leaves the caller's values
    // alone.
    out = c;
    return true;
}

const QJWorkoutTier2LogisticCoefficients& QJWorkoutTier2LogisticCoefficients::shipped() {
    static const QJWorkoutTier2LogisticCoefficients coefficients = [] {
        QJWorkoutTier2LogisticCoefficients c;
        std::string path, text, error;
        if (QJModelText::readResource("Motion/WorkoutTier2Confidence.txt", path, text, error))
            parse(text, c, error);
        // The error text is the sign of failure for both reading and parsing; after either, c
        // still has its defaults.
        if (!error.empty())
            PVLOG_ERROR(QJWorkoutLog(), "Tier2 confidence model %s: %s; every window is of low confidence",
                        path.c_str(), error.c_str());
        return c;
    }();
    return coefficients;
}

QJWorkoutTier2LogisticModel::QJWorkoutTier2LogisticModel()
    : QJWorkoutTier2LogisticModel(QJWorkoutTier2LogisticCoefficients::shipped()) {}

QJWorkoutTier2LogisticModel::QJWorkoutTier2LogisticModel(const QJWorkoutTier2LogisticCoefficients& coefficients)
    : fCoefficients(coefficients) {}

int32_t QJWorkoutTier2LogisticModel::classify(const float* f) const {
    if (f[2] < 1.0f)
        return 2;
    const auto& o = fCoefficients.offsets;
    const auto& s = fCoefficients.scales;
    // Each feature is a base-10 logarithm, shifted by adding the offset and then divided by the
    // scale: a value of 100 with offset -1 and scale 0.5 gives (2 - 1) / 0.5 = 2. The three inputs
    // must be above zero for the logarithm to be finite.
    const float x[3] = {(std::log10(f[1]) + o[0]) / s[0], (std::log10(f[4]) + o[1]) / s[1],
                        (std::log10(f[6]) + o[2]) / s[2]};
    float p[2];
    QJLogisticRegressionProbabilities(x, p, fCoefficients.weights.data(), 2, 3);
    // The comparison is strict, so an even 0.5, which all-zero weights give, answers 1.
    return p[0] > 0.5f ? 2 : 1;
}
