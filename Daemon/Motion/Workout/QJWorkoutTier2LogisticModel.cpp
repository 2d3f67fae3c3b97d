#include "Daemon/Motion/Workout/QJWorkoutTier2LogisticModel.h"

#include "Daemon/Motion/Workout/QJLogisticRegression.h"
#include "Daemon/Motion/Workout/QJWorkoutLog.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace {

// Reads one "<key> n1 ... nN" line (after skipping blank and '#' lines) into values.
template <size_t N>
bool readLine(std::istringstream& lines, const char* key, std::array<float, N>& values, std::string& error) {
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, rest;
        fields >> name;
        if (name != key) {
            error = std::string("expected the line \"") + key + "\"";
            return false;
        }
        for (float& v : values) {
            double d;
            if (!(fields >> d) || !std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max()) {
                error = std::string("the line \"") + key + "\" needs " + std::to_string(N) + " finite numbers";
                return false;
            }
            v = float(d);
        }
        if (fields >> rest) {
            error = std::string("trailing text on the line \"") + key + "\"";
            return false;
        }
        return true;
    }
    error = std::string("no line \"") + key + "\"";
    return false;
}

} // namespace

bool QJWorkoutTier2LogisticCoefficients::parse(std::string_view text, QJWorkoutTier2LogisticCoefficients& out,
                                               std::string& error) {
    std::istringstream lines{std::string(text)};
    QJWorkoutTier2LogisticCoefficients c;
    std::array<float, 1> version{};
    if (!readLine(lines, "WorkoutTier2Confidence", version, error))
        return false;
    if (version[0] != 1) {
        error = "unknown version";
        return false;
    }
    if (!readLine(lines, "weights", c.weights, error) || !readLine(lines, "offsets", c.offsets, error) ||
        !readLine(lines, "scales", c.scales, error))
        return false;
    for (float s : c.scales)
        if (s == 0) {
            error = "a scale of zero";
            return false;
        }
    std::string line;
    while (std::getline(lines, line)) {
        const size_t start = line.find_first_not_of(" \t\r");
        if (start != std::string::npos && line[start] != '#') {
            error = "trailing text";
            return false;
        }
    }
    out = c;
    return true;
}

const QJWorkoutTier2LogisticCoefficients& QJWorkoutTier2LogisticCoefficients::shipped() {
    static const QJWorkoutTier2LogisticCoefficients coefficients = [] {
        QJWorkoutTier2LogisticCoefficients c;
        const std::string path = PVResources::path("Motion/WorkoutTier2Confidence.txt");
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::string error;
        if (!in)
            error = "cannot be read";
        else
            parse(text.str(), c, error);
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
    const float x[3] = {(std::log10(f[1]) + o[0]) / s[0], (std::log10(f[4]) + o[1]) / s[1],
                        (std::log10(f[6]) + o[2]) / s[2]};
    float p[2];
    QJLogisticRegressionProbabilities(x, p, fCoefficients.weights.data(), 2, 3);
    return p[0] > 0.5f ? 2 : 1;
}
