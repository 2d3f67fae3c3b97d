/*
 * Turns a window of position fixes into a linear Gaussian problem in a local frame, hands it to
 * rtsSmooth and rotates the results back to earth-centred axes. Each fix supplies a measurement
 * with its information matrix, and each fix after the first also supplies a transition and a
 * process noise from the time since its predecessor. The settings come from the stored
 * configuration, so Configure must precede Run for them to apply. The forward-only states are
 * replaced after a successful solve and otherwise stay those of the earlier run.
 */
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"

#include "Platform/NavMath/EGLinearSmoother.h"
#include "Platform/NavMath/YQGeodesy.h"

#include <algorithm>
#include <cmath>

namespace egret {
namespace {

constexpr double kDegrees = 3.141592653589793 / 180.0;
// Consecutive fixes closer than this in time are treated as this far apart, so that the model stays
// positive definite.
constexpr double kMinimumStep = 1e-3;
// The first state's prior: wide enough that the first fixes decide it.
constexpr double kPriorPositionSigma = 1000.0;
constexpr double kPriorVelocitySigma = 100.0;

using R3 = std::array<std::array<double, 3>, 3>;

// y = Rᵀ x (local to earth-centred axes).
std::array<double, 3> toEcef(const R3& r, const double* x) {
    std::array<double, 3> y{};
    for (int i = 0; i < 3; ++i)
        y[i] = r[0][i] * x[0] + r[1][i] * x[1] + r[2][i] * x[2];
    return y;
}

} // namespace

int BatchedGNSSDataSmoother::Run(const stGPSsa* points, std::size_t count, int& health,
                                 std::vector<double>& unused, std::vector<double>& timeOfWeekSeconds,
                                 std::vector<int>& weeks, std::vector<State>& states,
                                 std::vector<Covariance>& covariances, std::size_t& accepted,
                                 std::vector<int>& flags) {
    (void)unused;
    (void)flags;
    // Both counters are reset before the first return, while the output vectors stay untouched
    // until the solver has succeeded.
    health = 0;
    accepted = 0;
    if (points == nullptr || count == 0)
        return -1;
    const BatchedGNSSDataSmootherConfig& c = fConfig;
    // Work in the east-north-up axes of the first fix: the rotation is fixed, so the model stays linear
    // and its numbers small.
    double origin[3];
    const double lla0[3] = {points[0].latitude * kDegrees, points[0].longitude * kDegrees,
                            points[0].altitude};
    if (yqnavigation::LLAToECEF(lla0, origin) != 0)
        return -1;
    yqnavigation::ECEFToENUJacobian frame;
    double scratch[3];
    // The origin is converted relative to itself just to obtain the rotation; the resulting
    // coordinates are discarded.
    if (yqnavigation::ECEFToENU(origin, origin, scratch, &frame) != 0)
        return -1;
    R3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            r[i][j] = frame.rotation[i][j];

    LinearGaussianProblem problem;
    problem.measurement.resize(count);
    problem.information.resize(count);
    // Entry 0 of the transitions and process noises is never filled, since the first fix has no
    // predecessor, but rtsSmooth requires all four vectors to have equal length.
    problem.transition.resize(count);
    problem.processNoise.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
        const stGPSsa& p = points[k];
        const double lla[3] = {p.latitude * kDegrees, p.longitude * kDegrees, p.altitude};
        double ecef[3], enu[3];
        // One unconvertible fix ends the whole run, so outputs never cover part of a window.
        if (yqnavigation::LLAToECEF(lla, ecef) != 0 || yqnavigation::ECEFToENU(ecef, origin, enu) != 0)
            return -1;
        Vec6 z{enu[0], enu[1], enu[2], 0.0, 0.0, 0.0};
        // Diagonal element i of a row-major 6x6 matrix is at i * 7. A zero there means the
        // component is unmeasured and its value in z has no effect.
        Mat6 w{};
        // The 1 cm floor prevents division by zero and caps the horizontal information at 10000.
        const double h = std::max(p.horizontalAccuracy, 0.01);
        w[0] = w[7] = 1.0 / (h * h);
        // Without a positive accuracy the altitude carries no weight, and height follows from the
        // model and neighbouring fixes.
        if (p.verticalAccuracy > 0.0)
            w[14] = 1.0 / (p.verticalAccuracy * p.verticalAccuracy);
        // A negative or non-finite speed or course leaves the horizontal velocity unmeasured.
        if (p.speed >= 0.0 && p.course >= 0.0 && std::isfinite(p.speed) && std::isfinite(p.course)) {
            double sigma = std::max(p.speedAccuracy * c.velocity_sigma_fudge_factor,
                                    c.minimum_single_component_speed_standard_deviation);
            // With the default options, 12 m/s at accuracy 0.5 starts with sigma 0.5 and is raised
            // to 2.83, giving information 0.125.
            if (p.speed >= c.mimimum_driving_speed_that_requires_speed_uncertainty_inflation)
                sigma = std::max(sigma, c.minimum_driving_speed_standard_deviation);
            // Course runs clockwise from north, so sine gives east and cosine north: 10 m/s at 90
            // degrees is (10, 0).
            z[3] = p.speed * std::sin(p.course * kDegrees);
            z[4] = p.speed * std::cos(p.course * kDegrees);
            w[21] = w[28] = 1.0 / (sigma * sigma);
        }
        // Climbing faster than the limit is implausible: a weak measurement of no vertical speed.
        if (c.vertical_speed_limit > 0.0)
            w[35] = 1.0 / (c.vertical_speed_limit * c.vertical_speed_limit);
        problem.measurement[k] = z;
        problem.information[k] = w;
        if (k == 0) {
            // The first fix serves as prior mean and is measured again below. The prior's position
            // information is 1e-6 against 0.04 for a 5 m fix, so the double use barely counts.
            problem.priorMean = {z[0], z[1], z[2], z[3], z[4], 0.0};
            Mat6 prior{};
            for (int i = 0; i < 3; ++i) {
                prior[std::size_t(i * 7)] = kPriorPositionSigma * kPriorPositionSigma;
                prior[std::size_t((i + 3) * 7)] = kPriorVelocitySigma * kPriorVelocitySigma;
            }
            problem.priorCovariance = prior;
            continue;
        }
        // Equal or backward timestamps also become a 1 ms step.
        const double dt = std::max(p.time - points[k - 1].time, kMinimumStep);
        Mat6 f{};
        for (int i = 0; i < 6; ++i)
            f[std::size_t(i * 7)] = 1.0;
        for (int i = 0; i < 3; ++i)
            f[std::size_t(i * 6 + i + 3)] = dt;
        Mat6 q{};
        const double density[3] = {c.horizontal_position_process_noise, c.horizontal_position_process_noise,
                                   c.vertical_position_process_noise};
        for (int i = 0; i < 3; ++i) {
            // White acceleration integrated over dt. Density 1 and dt 2 give 8/3, 2 and 2, with
            // determinant 4/3; the density floor keeps it positive when an option is zero.
            const double qd = std::max(density[i], 1e-9);
            q[std::size_t(i * 6 + i)] = qd * dt * dt * dt / 3.0;
            q[std::size_t(i * 6 + i + 3)] = q[std::size_t((i + 3) * 6 + i)] = qd * dt * dt / 2.0;
            q[std::size_t((i + 3) * 6 + i + 3)] = qd * dt;
        }
        problem.transition[k] = f;
        problem.processNoise[k] = q;
    }

    std::vector<Vec6> means, filtered;
    std::vector<Mat6> covs;
    // A failed solve still returns 0, so callers must test health before reading the outputs.
    if (!rtsSmooth(problem, means, covs, &filtered)) {
        health = 1;
        return 0;
    }
    states.clear();
    covariances.clear();
    timeOfWeekSeconds.clear();
    weeks.clear();
    fFiltered.clear();
    auto toState = [&](const Vec6& m) {
        const std::array<double, 3> dp = toEcef(r, m.data());
        const std::array<double, 3> v = toEcef(r, m.data() + 3);
        return State{origin[0] + dp[0], origin[1] + dp[1], origin[2] + dp[2], v[0], v[1], v[2]};
    };
    for (std::size_t k = 0; k < count; ++k) {
        states.push_back(toState(means[k]));
        fFiltered.push_back(toState(filtered[k]));
        // cov_ecef = T cov Tᵀ with T = diag(Rᵀ, Rᵀ).
        Covariance out{};
        for (int i = 0; i < 6; ++i)
            for (int j = 0; j < 6; ++j) {
                double sum = 0.0;
                // T is block diagonal, so only one 3x3 block contributes: i = 4, j = 1 reads rows
                // 3 to 5 and columns 0 to 2.
                for (int a = 0; a < 3; ++a)
                    for (int b = 0; b < 3; ++b)
                        sum += r[a][i % 3] * covs[k][std::size_t((a + 3 * (i / 3)) * 6 + b + 3 * (j / 3))] *
                               r[b][j % 3];
                out[std::size_t(i * 6 + j)] = sum;
            }
        covariances.push_back(out);
        timeOfWeekSeconds.push_back(points[k].gpsTimeOfWeekMs / 1000.0);
        weeks.push_back(points[k].gpsWeek);
    }
    // No fix is rejected here; outputs match the input points by index.
    accepted = count;
    return 0;
}

} // namespace egret
