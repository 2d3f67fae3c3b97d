#pragma once
// The motion framework's U-D covariance routines of the 6-state attitude filters and the gyro
// calibration. A covariance P is kept as P = U * D * U^T with U unit upper triangular, stored as its 15
// strictly upper elements packed by columns (element (i, j), i < j, at index i + j * (j - 1) / 2), and D
// the 6 diagonal elements. Single precision storage; the updates' arithmetic runs in double precision. Pure
// functions, any thread.

// P (symmetric, row-major 6x6) = U * D * U^T by the backward recursion from the last column, in single
// precision (the filters' own arithmetic). False when P is not positive definite: a pivot that is not
// positive (or not finite) keeps its D entry but gives a zero column of U instead of a division by it, so
// nothing is NaN, and the caller learns that its covariance has broken down.
bool QJUdFactorize6x6(float* U, float* D, const float* P);

// Thornton's temporal update: U, D become the factors of W * D * W^T + G * Dq * G^T, where W = Phi * U is
// handed over transposed (wT is the row-major array of W^T, 36 floats) and G (packed like U), Dq (6) are
// the factors of the process noise.
void QJSF_thorntonUpdate_6x6(float* U, float* D, const float* wT, const float* G, const float* Dq);

// Bierman's observational update with three scalar measurements: column i of the row-major 6x3 array hT
// is the measurement vector h_i, R[i] its variance and r[i] its residual. The measurements are processed
// in turn, each residual reduced by the correction of the earlier ones, so that dx (6 doubles) and the
// updated factors equal the batch Kalman update. A measurement whose innovation variance is not positive
// is skipped.
void QJSF_biermanUpdate_6x3(double* dx, float* U, float* D, const float* hT, const float* R, const float* r);
