#pragma once
// JXFactoredMatrix<T, N>: a Kalman filter's covariance kept in U-D factored form, P = U * D * U^T with U
// unit upper triangular and D diagonal, so that the covariance stays symmetric and positive definite under
// Thornton's temporal update and Bierman's observational update. Owned by one estimator on one silo.
//
// Storage: D[0 .. N-1], then the strict upper triangle of U packed by columns (U(row, col), col > row, is
// packed element row + col * (col - 1) / 2). Instantiated for <float, 3>.
//
// A failed factorisation or update (a non-positive pivot) logs at debug level and leaves the factors as
// they were, so the owner can reset its filter from a consistent state.
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXVector.h"

#include <cstddef>

template <typename T, std::size_t N> class JXFactoredMatrix {
public:
    static constexpr std::size_t kPacked = N * (N - 1) / 2;

    JXFactoredMatrix() : fD{}, fU{} {}

    // Factors a symmetric P; false (without a log) when P is not symmetric, false with a debug line when
    // it is not positive definite.
    bool factor(const JXMatrix<T, N, N>& p);

    // P = phi * P * phi^T + diag(q). phi is used as work space and overwritten. False when the result is
    // not positive definite; the factors are then unchanged.
    bool thorntonTemporalUpdate(JXMatrix<T, N, N>& phi, const JXVector<T, N>& q);

    // N scalar measurements: row i of h with variance r[i] and residual z[i], processed in turn. Returns
    // the state correction; each measurement's residual is reduced by what the earlier measurements of
    // the batch already corrected, so the result equals the batch Kalman update. On a non-positive
    // innovation variance the correction is zero and the factors are unchanged.
    JXVector<T, N> biermanObservationalUpdate(const JXMatrix<T, N, N>& h, const JXVector<T, N>& r,
                                              const JXVector<T, N>& z);

    // b := P^-1 * b; false when a diagonal entry is 0.
    bool solve(JXVector<T, N>& b) const;

    // Checked access to the strict upper triangle (col > row).
    T U(std::size_t row, std::size_t col) const { return fU[packedIndex(row, col)]; }
    T& U(std::size_t row, std::size_t col) { return fU[packedIndex(row, col)]; }
    T D(std::size_t i) const { return fD[diagonalIndex(i)]; }
    T& D(std::size_t i) { return fD[diagonalIndex(i)]; }

    // P = U * D * U^T, for diagnostics and tests.
    JXMatrix<T, N, N> covariance() const;

private:
    static std::size_t packedIndex(std::size_t row, std::size_t col) {
        if (!JX_CHECK(col > row, "invalid element %zu <= %zu.", col, row) ||
            !JX_CHECK(col < N, "invalid col %zu >= %zu.", col, N))
            return 0;
        return row + col * (col - 1) / 2;
    }
    static std::size_t diagonalIndex(std::size_t i) {
        if (!JX_CHECK(i < N, "invalid index %zu >= %zu.", i, N))
            return N - 1;
        return i;
    }

    T fD[N];
    T fU[kPacked > 0 ? kPacked : 1];
};

extern template class JXFactoredMatrix<float, 3>;
