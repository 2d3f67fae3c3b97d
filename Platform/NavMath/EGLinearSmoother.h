#pragma once
// The navigation math library's linear-Gaussian smoothing core (namespace egret), on six-element states:
//   x_0 ~ N(priorMean, priorCovariance);  x_k = F_k x_{k-1} + w_k, w_k ~ N(0, Q_k);
//   z_k observes x_k with information W_k (the inverse measurement covariance; zero rows and columns
//   for components not measured).
// rtsSmooth runs a Kalman filter forwards and the Rauch-Tung-Striebel recursion backwards;
// batchLeastSquares solves the same problem at once, through its block-tridiagonal normal equations with
// LAPACK's banded Cholesky solver, and is the reference the smoother is checked and timed against.
// Matrices are row-major 6×6. Pure functions, any thread.
#include <array>
#include <vector>

namespace egret {

using Vec6 = std::array<double, 6>;
using Mat6 = std::array<double, 36>;

struct LinearGaussianProblem {
    Vec6 priorMean{};
    Mat6 priorCovariance{};
    std::vector<Mat6> transition;   // F_k, entry 0 unused
    std::vector<Mat6> processNoise; // Q_k, entry 0 unused
    std::vector<Vec6> measurement;  // z_k
    std::vector<Mat6> information;  // W_k
    std::size_t size() const { return measurement.size(); }
};

// Smoothed means and covariances, one per step; filtered (forward-only) means when asked. False when a
// covariance loses positive definiteness or the problem's arrays differ in length.
bool rtsSmooth(const LinearGaussianProblem& problem, std::vector<Vec6>& means, std::vector<Mat6>& covariances,
               std::vector<Vec6>* filteredMeans = nullptr);

// The weighted least-squares means; with covariances, also the diagonal blocks of the inverse information
// matrix (a dense inverse: for small problems only). False when the normal equations are not positive
// definite.
bool batchLeastSquares(const LinearGaussianProblem& problem, std::vector<Vec6>& means,
                       std::vector<Mat6>* covariances = nullptr);

} // namespace egret
