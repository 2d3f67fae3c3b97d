#pragma once
// The motion framework's U-D covariance routines of any size up to kQJUDMaxStates (the compass's 9-state
// calibrator): a symmetric P is kept as P = U D U^T in one float block, the n diagonal elements of D
// first, then the strictly upper elements of the unit upper triangular U packed by columns (element
// (j, i), j < i, at j + i(i - 1)/2). Arithmetic in double. Pure functions, any thread.
constexpr int kQJUDMaxStates = 16;

// The number of floats of the factor block of n states: n + n(n - 1)/2.
constexpr int QJUDFactorSize(int n) {
    return n + n * (n - 1) / 2;
}

// P (row-major n x n, symmetric) = U D U^T; a pivot that is not positive gives a zero column of U.
void QJUDFactorize(float* factors, const float* P, int n);

// P := U D U^T, written in full (row-major n x n).
void QJUDReconstruct(float* P, const float* factors, int n);

// Bierman's update with m scalar measurements in turn: column i of hT (n x m, row-major) is the
// measurement vector h_i, variances[i] its noise variance and innovations[i] its innovation against the
// state before the update. Each innovation is reduced by the corrections of the measurements before it,
// so that correction (n doubles) is the batch Kalman correction. A measurement whose innovation variance
// is not positive is skipped.
void QJBiermanMeasurementUpdate(double* correction, float* factors, const float* hT, const float* variances,
                                const float* innovations, int n, int m);
