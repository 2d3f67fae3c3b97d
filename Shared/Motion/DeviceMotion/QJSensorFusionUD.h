#pragma once
// U-D covariance routines of any size n for the filters and the gyro calibration: P = U * D * U^T, U unit
// upper triangular stored as its strictly upper elements packed by columns (element (i, j), i < j, at
// index i + j * (j - 1) / 2), D the n diagonal elements; floats. Pure functions.
#include <cstddef>

// Factorises the symmetric row-major n x n matrix P by the backward recursion. P must be positive
// definite: a pivot that is not positive gives a zero column of U rather than a division by it.
void factorUD(float* U, float* D, const float* P, std::size_t n);

// f = U^T h with a unit diagonal, h read with the given stride.
void unitUpperTransposeProduct(float* f, const float* U, const float* h, std::size_t stride, std::size_t n);

// Bierman's update with m scalar measurements, column i of the row-major n x m array hT being h_i, R[i]
// its variance and r[i] its residual. dx (n doubles) is the state correction. Each residual is reduced
// by the correction of the earlier measurements, so dx is the batch Kalman correction; a measurement whose
// innovation variance is not positive is skipped. scratch holds 2n floats.
void biermanUpdateUD(double* dx, float* U, float* D, const float* hT, const float* R, const float* r,
                     std::size_t n, std::size_t m, float* scratch);
