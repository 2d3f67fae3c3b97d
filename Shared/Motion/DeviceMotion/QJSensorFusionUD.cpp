/*
 * Factorises a covariance matrix, then folds measurements into the factors one scalar at a time
 * without rebuilding the matrix. The update projects each measurement through U^T h, then changes
 * U, D and the state correction in place. Sums run in double, while the factors stay float.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionUD.h"

namespace {
// Needs i < j. Columns follow one another: (0, 1) is 0, (0, 2) is 1, (1, 2) is 2, (0, 3) is 3.
inline std::size_t packedIndex(std::size_t i, std::size_t j) {
    return i + j * (j - 1) / 2;
}
} // namespace

void factorUD(float* U, float* D, const float* P, std::size_t n) {
    for (std::size_t i = 0; i < n * (n - 1) / 2; ++i)
        U[i] = 0;
    for (std::size_t i = 0; i < n; ++i)
        D[i] = 0;
    // Runs from the last column down, since column jj needs D[k] and column k of U for each k >
    // jj.
    for (std::size_t jj = n; jj-- > 0;) {
        double d = P[jj * n + jj];
        for (std::size_t k = jj + 1; k < n; ++k) {
            const double u = U[packedIndex(jj, k)];
            d -= double(D[k]) * u * u;
        }
        D[jj] = float(d);
        for (std::size_t i = 0; i < jj; ++i) {
            double s = P[jj * n + i];
            for (std::size_t k = jj + 1; k < n; ++k)
                s -= double(D[k]) * U[packedIndex(i, k)] * U[packedIndex(jj, k)];
            U[packedIndex(i, jj)] = d > 0 ? float(s / d) : 0.0f;
        }
    }
}

void unitUpperTransposeProduct(float* f, const float* U, const float* h, std::size_t stride, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j) {
        double s = h[j * stride];
        for (std::size_t i = 0; i < j; ++i)
            s += double(U[packedIndex(i, j)]) * h[i * stride];
        f[j] = float(s);
    }
}

void biermanUpdateUD(double* dx, float* U, float* D, const float* hT, const float* R, const float* r,
                     std::size_t n, std::size_t m, float* scratch) {
    float* f = scratch;
    float* b = scratch + n;
    for (std::size_t k = 0; k < n; ++k)
        dx[k] = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // Written as a negation so that a NaN variance is skipped too.
        if (!(R[i] > 0))
            continue;
        unitUpperTransposeProduct(f, U, hT + i, m, n);
        double innovation = r[i];
        for (std::size_t k = 0; k < n; ++k)
            innovation -= double(hT[k * m + i]) * dx[k];
        double alpha = R[i];
        for (std::size_t j = 0; j < n; ++j) {
            const double v = double(D[j]) * f[j];
            const double previous = alpha;
            alpha += f[j] * v;
            // With D = 1, f = 1 and R = 1, alpha goes from 1 to 2 and D becomes 0.5.
            D[j] = float(D[j] * previous / alpha);
            b[j] = float(v);
            const double lambda = -f[j] / previous;
            for (std::size_t k = 0; k < j; ++k) {
                float& u = U[packedIndex(k, j)];
                // b[k] below needs the element as it was before this step.
                const float old = u;
                u = float(old + lambda * b[k]);
                b[k] = float(b[k] + old * v);
            }
        }
        // b now holds P h for the covariance before this measurement, so b / alpha is the gain.
        for (std::size_t k = 0; k < n; ++k)
            dx[k] += innovation / alpha * b[k];
    }
}
