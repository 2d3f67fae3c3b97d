/*
 * Builds, propagates, corrects and solves with a covariance held as U and D, without forming the
 * full matrix except for output. A successful factor() supplies the factors that the temporal and
 * observational updates then replace in turn. Those three work on local copies and store them only
 * after the last pivot has passed, so an early return leaves the object as it was.
 */
#include "Juniper/Math/JXFactoredMatrix.h"

#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <cmath>

namespace {

// Unchecked column-major access for the algorithms below, whose indices are in range by construction.
template <typename T, std::size_t N> struct Dense {
    T* m;
    T& operator()(std::size_t r, std::size_t c) { return m[c * N + r]; }
};
template <typename T, std::size_t N> struct ConstDense {
    const T* m;
    T operator()(std::size_t r, std::size_t c) const { return m[c * N + r]; }
};

// The packed strict upper triangle of U, with the implicit unit diagonal and zero lower triangle.
template <typename T, std::size_t N> struct Packed {
    T* u;
    // Valid only for c > r, as it has no case for the diagonal or below. With N = 3, (0,1), (0,2)
    // and (1,2) map to 0, 1 and 2.
    T& at(std::size_t r, std::size_t c) { return u[r + c * (c - 1) / 2]; }
    T get(std::size_t r, std::size_t c) const {
        return r == c ? T(1) : (c > r ? u[r + c * (c - 1) / 2] : T(0));
    }
};

} // namespace

template <typename T, std::size_t N> bool JXFactoredMatrix<T, N>::factor(const JXMatrix<T, N, N>& p) {
    ConstDense<T, N> P{p.data()};
    // The tolerance is absolute. For float entries near 1, whose neighbours lie about 6e-8 apart,
    // it demands exact equality, so a caller has to symmetrise P first.
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (std::fabs(P(i, j) - P(j, i)) > 1e-16)
                return false;
    T d[N];
    T packed[sizeof(fU) / sizeof(T)] = {};
    Packed<T, N> u{packed};
    // Runs from the last column back, because each pivot subtracts the share of the columns to its
    // right. For P = [4 2; 2 2], d[1] = 2, u(0,1) = 2 / 2 = 1 and d[0] = 4 - 1 * 1 * 2 = 2.
    for (std::size_t j = N; j-- > 0;) {
        T dj = P(j, j);
        for (std::size_t k = j + 1; k < N; ++k)
            dj -= u.at(j, k) * u.at(j, k) * d[k];
        if (dj <= T(0)) {
            PVLOG_DEBUG(JXMathLog(), "D(%zu) <= 0 non-positive definite matrix!", j);
            return false;
        }
        d[j] = dj;
        for (std::size_t i = j; i-- > 0;) {
            T uij = P(i, j);
            for (std::size_t k = j + 1; k < N; ++k)
                uij -= u.at(i, k) * u.at(j, k) * d[k];
            u.at(i, j) = uij / dj;
        }
    }
    std::copy_n(d, N, fD);
    std::copy_n(packed, kPacked, fU);
    return true;
}

template <typename T, std::size_t N>
bool JXFactoredMatrix<T, N>::thorntonTemporalUpdate(JXMatrix<T, N, N>& phi, const JXVector<T, N>& q) {
    Dense<T, N> W{phi.data()};
    const Packed<T, N> u{fU};
    // W = phi * U in place, last column first so that each column still sees the unchanged ones to its
    // left.
    for (std::size_t j = N; j-- > 0;)
        for (std::size_t i = 0; i < N; ++i) {
            T sum = W(i, j);
            for (std::size_t k = 0; k < j; ++k)
                sum += W(i, k) * u.get(k, j);
            W(i, j) = sum;
        }
    // G starts as the identity and carries the process noise: the rows of [W G], weighted by the
    // old D and by q, have the new covariance as their inner products.
    T gData[N * N] = {};
    Dense<T, N> G{gData};
    for (std::size_t i = 0; i < N; ++i)
        G(i, i) = T(1);

    // Modified weighted Gram-Schmidt into new factors; committed only when every pivot is positive.
    T dNew[N];
    T packed[sizeof(fU) / sizeof(T)];
    std::copy_n(fU, kPacked, packed);
    Packed<T, N> uNew{packed};
    for (std::size_t i = N; i-- > 0;) {
        T sigma = T(0);
        for (std::size_t j = 0; j < N; ++j)
            sigma += W(i, j) * W(i, j) * fD[j] + G(i, j) * G(i, j) * q.data()[j];
        if (sigma <= T(0)) {
            PVLOG_DEBUG(JXMathLog(), "D[%zu] <= 0, matrix ! positive definite", i);
            return false;
        }
        dNew[i] = sigma;
        for (std::size_t k = 0; k < i; ++k) {
            T sum = T(0);
            for (std::size_t j = 0; j < N; ++j)
                sum += W(k, j) * fD[j] * W(i, j) + G(k, j) * q.data()[j] * G(i, j);
            T uki = sum / sigma;
            uNew.at(k, i) = uki;
            // Removes row i's part from row k in both halves, leaving the two orthogonal under the
            // weights. The rows above then give their own pivots without counting row i again.
            for (std::size_t j = 0; j < N; ++j) {
                W(k, j) -= uki * W(i, j);
                G(k, j) -= uki * G(i, j);
            }
        }
    }
    std::copy_n(dNew, N, fD);
    std::copy_n(packed, kPacked, fU);
    return true;
}

template <typename T, std::size_t N>
JXVector<T, N> JXFactoredMatrix<T, N>::biermanObservationalUpdate(const JXMatrix<T, N, N>& hm,
                                                                  const JXVector<T, N>& r,
                                                                  const JXVector<T, N>& z) {
    ConstDense<T, N> H{hm.data()};
    // A failure at a later measurement also discards what the earlier ones did to these copies.
    T d[N];
    T packed[sizeof(fU) / sizeof(T)];
    std::copy_n(fD, N, d);
    std::copy_n(fU, kPacked, packed);
    Packed<T, N> u{packed};
    JXVector<T, N> correction;
    T* dx = correction.data();

    for (std::size_t i = 0; i < N; ++i) {
        T f[N];
        T v[N];
        T b[N];
        // f is U^T times row i of H and v is D * f. b starts as v and grows into the unscaled
        // gain.
        for (std::size_t j = 0; j < N; ++j) {
            T fj = H(i, j);
            for (std::size_t n = 0; n < j; ++n)
                fj += H(i, n) * u.at(n, j);
            f[j] = fj;
            v[j] = d[j] * fj;
            b[j] = v[j];
        }
        T alpha = r.data()[i] + f[0] * v[0];
        if (alpha <= T(0)) {
            PVLOG_DEBUG(JXMathLog(), "%zu: alpha <= 0, matrix ! positive definite", i);
            return JXVector<T, N>();
        }
        // With U the identity, d[0] = 1, r = 1 and the row (1, 0, 0), alpha is 2, d[0] falls to
        // 0.5 and the gain b[0] / alpha is 0.5.
        d[0] = d[0] * r.data()[i] / alpha;
        for (std::size_t k = 1; k < N; ++k) {
            T next = alpha + f[k] * v[k];
            if (next <= T(0)) {
                PVLOG_DEBUG(JXMathLog(), "%zu: alpha <= 0, matrix ! positive definite", i);
                return JXVector<T, N>();
            }
            d[k] = d[k] * alpha / next;
            // Needs alpha from before this column, so alpha advances to next only at the end of
            // the step.
            T lambda = -f[k] / alpha;
            for (std::size_t l = 0; l < k; ++l) {
                // b needs the element as it was before the update, hence the saved copy.
                T old = u.at(l, k);
                u.at(l, k) = old + lambda * b[l];
                b[l] = b[l] + old * v[k];
            }
            alpha = next;
        }
        // Innovation of this measurement after the corrections of the earlier ones.
        T innovation = z.data()[i];
        // Finished before dx changes below, so that every term sees the same state. At the end of
        // the column loop alpha is the full innovation variance.
        for (std::size_t j = 0; j < N; ++j)
            innovation -= H(i, j) * dx[j];
        for (std::size_t j = 0; j < N; ++j)
            dx[j] += innovation / alpha * b[j];
    }
    std::copy_n(d, N, fD);
    std::copy_n(packed, kPacked, fU);
    return correction;
}

template <typename T, std::size_t N> bool JXFactoredMatrix<T, N>::solve(JXVector<T, N>& bv) const {
    // Checked before b is touched, so a false return leaves it intact. Default-constructed factors
    // are all zero and end here.
    for (std::size_t i = 0; i < N; ++i)
        if (fD[i] == T(0)) {
            PVLOG_DEBUG(JXMathLog(), "D[%zu] == 0, semidefinite matrix!", i);
            return false;
        }
    const Packed<T, N> u{const_cast<T*>(fU)};
    T* b = bv.data();
    // Solves U * y = b upwards from row N - 2; the last entry is already final because U has a
    // unit diagonal.
    for (std::size_t n = N - 1; n-- > 0;)
        for (std::size_t j = n + 1; j < N; ++j)
            b[n] -= b[j] * u.get(n, j);
    for (std::size_t j = 0; j < N; ++j)
        b[j] /= fD[j];
    // Solves U^T * x = y downwards: b[j] is final when reached, and its share is then taken out of
    // the later entries.
    for (std::size_t j = 0; j < N; ++j)
        for (std::size_t k = j + 1; k < N; ++k)
            b[k] -= b[j] * u.get(j, k);
    return true;
}

template <typename T, std::size_t N> JXMatrix<T, N, N> JXFactoredMatrix<T, N>::covariance() const {
    const Packed<T, N> u{const_cast<T*>(fU)};
    JXMatrix<T, N, N> p;
    Dense<T, N> P{p.data()};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            T sum = T(0);
            for (std::size_t k = 0; k < N; ++k)
                sum += u.get(i, k) * fD[k] * u.get(j, k);
            P(i, j) = sum;
        }
    return p;
}

// The member bodies are visible only here, so another type or size needs its own line to link.
template class JXFactoredMatrix<float, 3>;
