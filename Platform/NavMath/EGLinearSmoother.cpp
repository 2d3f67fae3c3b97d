/*
 * Solves one linear Gaussian chain in two independent ways that agree up to rounding. rtsSmooth
 * filters forward and then corrects backward, with work and memory growing linearly in the number
 * of steps. batchLeastSquares gathers the prior, measurements and dynamics into a single set of
 * normal equations and solves them with LAPACK. Both reject inconsistent sizes and matrices whose
 * Cholesky factorisation fails.
 */
#include "Platform/NavMath/EGLinearSmoother.h"

#include <Eigen/Dense>

#include <cstddef>

extern "C" {
// LAPACK's Fortran interface takes scalars by pointer and matrices in column-major order.
void dpbsv_(const char* uplo, const int* n, const int* kd, const int* nrhs, double* ab, const int* ldab,
            double* b, const int* ldb, int* info);
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info);
void dpotri_(const char* uplo, const int* n, double* a, const int* lda, int* info);
}

namespace egret {
namespace {

using M6 = Eigen::Matrix<double, 6, 6>;
using V6 = Eigen::Matrix<double, 6, 1>;

// The stored arrays are row-major while M6 is column-major; the mapped type makes Eigen reorder
// the elements.
M6 load(const Mat6& m) {
    return Eigen::Map<const Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(m.data());
}
V6 load(const Vec6& v) {
    return Eigen::Map<const V6>(v.data());
}
Mat6 store(const M6& m) {
    Mat6 out;
    Eigen::Map<Eigen::Matrix<double, 6, 6, Eigen::RowMajor>>(out.data()) = m;
    return out;
}
Vec6 store(const V6& v) {
    Vec6 out;
    Eigen::Map<V6>(out.data()) = v;
    return out;
}
// Rounding makes covariance products slightly asymmetric; averaging with the transpose stops that
// from building up over the steps.
M6 symmetric(const M6& m) {
    return 0.5 * (m + m.transpose());
}

// Transitions and process noises need n entries as well, though both solvers skip their entry 0.
bool consistent(const LinearGaussianProblem& p) {
    const std::size_t n = p.size();
    return n > 0 && p.information.size() == n && p.transition.size() == n && p.processNoise.size() == n;
}

} // namespace

bool rtsSmooth(const LinearGaussianProblem& problem, std::vector<Vec6>& means, std::vector<Mat6>& covariances,
               std::vector<Vec6>* filteredMeans) {
    if (!consistent(problem))
        return false;
    const std::size_t n = problem.size();
    // Filtered (mf, pf) and predicted (mp, pp) values are kept for all steps, because the backward
    // pass needs both.
    std::vector<V6> mf(n), mp(n);
    std::vector<M6> pf(n), pp(n);
    for (std::size_t k = 0; k < n; ++k) {
        if (k == 0) {
            mp[0] = load(problem.priorMean);
            pp[0] = load(problem.priorCovariance);
        } else {
            const M6 f = load(problem.transition[k]);
            mp[k] = f * mf[k - 1];
            pp[k] = symmetric(f * pf[k - 1] * f.transpose() + load(problem.processNoise[k]));
        }
        // Information-form update: components without a measurement carry zero information.
        Eigen::LLT<M6> prior(pp[k]);
        if (prior.info() != Eigen::Success)
            return false;
        const M6 w = load(problem.information[k]);
        // Information adds: a scalar prior of variance 4 and a measurement of weight 1 give 1.25,
        // hence variance 0.8. With prior mean 0 and measurement 10 the new mean is 0.8 * 10 = 8.
        const M6 posteriorInformation = prior.solve(M6::Identity()) + w;
        Eigen::LLT<M6> posterior(posteriorInformation);
        if (posterior.info() != Eigen::Success)
            return false;
        pf[k] = symmetric(posterior.solve(M6::Identity()));
        mf[k] = posterior.solve(prior.solve(mp[k]) + w * load(problem.measurement[k]));
    }
    std::vector<V6> ms(mf);
    std::vector<M6> ps(pf);
    // Runs from n - 2 down to 0 without wrapping the unsigned index. The last step has no later
    // data, so its filtered value is already the smoothed one; a single step skips the loop.
    for (std::size_t k = n - 1; k-- > 0;) {
        const M6 f = load(problem.transition[k + 1]);
        Eigen::LLT<M6> predicted(pp[k + 1]);
        if (predicted.info() != Eigen::Success)
            return false;
        // C = P_f F^T P_p^-1, through the symmetric solve P_p C^T = F P_f.
        const M6 gain = predicted.solve(f * pf[k]).transpose();
        // The correction is the gap between what step k + 1 became with all data and what was
        // predicted for it from step k. It needs the smoothed k + 1, hence the backward order.
        ms[k] = mf[k] + gain * (ms[k + 1] - mp[k + 1]);
        ps[k] = symmetric(pf[k] + gain * (ps[k + 1] - pp[k + 1]) * gain.transpose());
    }
    // Outputs are written after the last possible failure, so a false return leaves them as they
    // were.
    means.resize(n);
    covariances.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        means[k] = store(ms[k]);
        covariances[k] = store(ps[k]);
    }
    if (filteredMeans) {
        filteredMeans->resize(n);
        for (std::size_t k = 0; k < n; ++k)
            (*filteredMeans)[k] = store(mf[k]);
    }
    return true;
}

bool batchLeastSquares(const LinearGaussianProblem& problem, std::vector<Vec6>& means,
                       std::vector<Mat6>* covariances) {
    if (!consistent(problem))
        return false;
    const std::size_t n = problem.size();
    // Blocks of the information matrix (diagonal and below-diagonal) and the right-hand side.
    std::vector<M6> diag(n, M6::Zero()), lower(n, M6::Zero());
    std::vector<V6> rhs(n, V6::Zero());
    Eigen::LLT<M6> prior(load(problem.priorCovariance));
    if (prior.info() != Eigen::Success)
        return false;
    // The prior acts like one more measurement of the first state.
    diag[0] += prior.solve(M6::Identity());
    rhs[0] += prior.solve(load(problem.priorMean));
    for (std::size_t k = 0; k < n; ++k) {
        const M6 w = load(problem.information[k]);
        diag[k] += w;
        rhs[k] += w * load(problem.measurement[k]);
        if (k == 0)
            continue;
        Eigen::LLT<M6> q(load(problem.processNoise[k]));
        if (q.info() != Eigen::Success)
            return false;
        const M6 f = load(problem.transition[k]);
        const M6 qi = q.solve(M6::Identity());
        // Expanding the squared residual x_k - F x_(k-1), weighted by Q⁻¹, gives these three
        // blocks. It adds nothing to the right-hand side, as the model has no input term.
        diag[k] += qi;
        diag[k - 1] += f.transpose() * qi * f;
        lower[k] = -qi * f; // block (k, k-1)
    }
    const int dim = int(6 * n);
    // Neighbouring steps alone are coupled, so the farthest entry is row 6k + 5 against column 6(k
    // - 1), 11 below the diagonal.
    const int kd = 11;
    const int ldab = kd + 1;
    // Lower band storage: ab[(i - j) + j * ldab] = A(i, j) for j ≤ i ≤ j + kd.
    std::vector<double> ab(std::size_t(ldab) * std::size_t(dim), 0.0);
    // Diagonal blocks are passed in whole; entries above the diagonal are dropped here because the
    // band holds the lower half.
    auto set = [&](int i, int j, double v) {
        if (i >= j && i - j <= kd)
            ab[std::size_t(i - j) + std::size_t(j) * ldab] = v;
    };
    for (std::size_t k = 0; k < n; ++k)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) {
                set(int(6 * k) + r, int(6 * k) + c, diag[k](r, c));
                if (k > 0)
                    set(int(6 * k) + r, int(6 * (k - 1)) + c, lower[k](r, c));
            }
    std::vector<double> b(static_cast<std::size_t>(dim));
    for (std::size_t k = 0; k < n; ++k)
        for (int r = 0; r < 6; ++r)
            b[6 * k + std::size_t(r)] = rhs[k](r);
    const int one = 1;
    int info = 0;
    // The call overwrites ab with its Cholesky factor and b with the solution. A nonzero info
    // includes the case of a matrix that is not positive definite.
    dpbsv_("L", &dim, &kd, &one, ab.data(), &ldab, b.data(), &dim, &info);
    if (info != 0)
        return false;
    // Means are stored before the covariance step, so a failure there returns false with means
    // already replaced.
    means.resize(n);
    for (std::size_t k = 0; k < n; ++k)
        for (int r = 0; r < 6; ++r)
            means[k][std::size_t(r)] = b[6 * k + std::size_t(r)];
    if (!covariances)
        return true;
    // The matrix is rebuilt from the blocks, as ab no longer holds it. Dense storage grows with
    // the square of the window: 1000 steps need 36 million doubles, about 288 MB.
    std::vector<double> a(std::size_t(dim) * std::size_t(dim), 0.0); // column-major, lower part
    auto at = [&](int i, int j) -> double& { return a[std::size_t(i) + std::size_t(j) * std::size_t(dim)]; };
    for (std::size_t k = 0; k < n; ++k)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) {
                at(int(6 * k) + r, int(6 * k) + c) = diag[k](r, c);
                if (k > 0)
                    at(int(6 * k) + r, int(6 * (k - 1)) + c) = lower[k](r, c);
            }
    dpotrf_("L", &dim, a.data(), &dim, &info);
    if (info != 0)
        return false;
    // dpotri builds the inverse from the factor dpotrf left in a, so the two calls must stay in
    // this order.
    dpotri_("L", &dim, a.data(), &dim, &info);
    if (info != 0)
        return false;
    covariances->resize(n);
    for (std::size_t k = 0; k < n; ++k)
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 6; ++c) {
                // Only the lower triangle holds the inverse, so an element above the diagonal is
                // read from its mirror image.
                const int i = int(6 * k) + r, j = int(6 * k) + c;
                (*covariances)[k][std::size_t(r * 6 + c)] = i >= j ? at(i, j) : at(j, i);
            }
    return true;
}

} // namespace egret
