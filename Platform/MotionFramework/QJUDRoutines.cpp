#include "Platform/MotionFramework/QJUDRoutines.h"

namespace {

using Square = double[kQJUDMaxStates][kQJUDMaxStates];

void unpack(const float* factors, int n, Square u, double* d) {
    const float* U = factors + n;
    for (int i = 0; i < n; ++i) {
        d[i] = factors[i];
        for (int j = 0; j < n; ++j)
            u[j][i] = j == i ? 1.0 : j < i ? double(U[j + i * (i - 1) / 2]) : 0.0;
    }
}

void pack(const Square u, const double* d, int n, float* factors) {
    float* U = factors + n;
    for (int i = 0; i < n; ++i) {
        factors[i] = float(d[i]);
        for (int j = 0; j < i; ++j)
            U[j + i * (i - 1) / 2] = float(u[j][i]);
    }
}

} // namespace

void QJUDFactorize(float* factors, const float* P, int n) {
    Square u = {};
    double d[kQJUDMaxStates] = {};
    for (int j = n - 1; j >= 0; --j) {
        double djj = P[j * n + j];
        for (int k = j + 1; k < n; ++k)
            djj -= d[k] * u[j][k] * u[j][k];
        d[j] = djj;
        u[j][j] = 1.0;
        for (int i = 0; i < j; ++i) {
            double s = P[i * n + j];
            for (int k = j + 1; k < n; ++k)
                s -= d[k] * u[i][k] * u[j][k];
            u[i][j] = djj > 0 ? s / djj : 0.0;
        }
    }
    pack(u, d, n, factors);
}

void QJUDReconstruct(float* P, const float* factors, int n) {
    Square u;
    double d[kQJUDMaxStates];
    unpack(factors, n, u, d);
    for (int r = 0; r < n; ++r)
        for (int c = r; c < n; ++c) {
            double s = 0;
            for (int k = c; k < n; ++k)
                s += u[r][k] * d[k] * u[c][k];
            P[r * n + c] = float(s);
            P[c * n + r] = float(s);
        }
}

void QJBiermanMeasurementUpdate(double* correction, float* factors, const float* hT, const float* variances,
                                const float* innovations, int n, int m) {
    Square u;
    double d[kQJUDMaxStates];
    unpack(factors, n, u, d);
    for (int i = 0; i < n; ++i)
        correction[i] = 0;
    for (int meas = 0; meas < m; ++meas) {
        const double alpha0 = variances[meas];
        if (!(alpha0 > 0))
            continue;
        double h[kQJUDMaxStates], f[kQJUDMaxStates], v[kQJUDMaxStates], nu[kQJUDMaxStates];
        for (int i = 0; i < n; ++i)
            h[i] = hT[i * m + meas];
        double innovation = innovations[meas];
        for (int i = 0; i < n; ++i)
            innovation -= h[i] * correction[i];
        double total = alpha0;
        for (int j = 0; j < n; ++j) {
            f[j] = 0;
            for (int i = 0; i <= j; ++i)
                f[j] += u[i][j] * h[i];
            v[j] = d[j] * f[j];
            total += f[j] * v[j];
        }
        if (!(total > 0))
            continue;
        double alpha = alpha0;
        for (int j = 0; j < n; ++j) {
            const double previous = alpha;
            alpha += f[j] * v[j];
            d[j] = d[j] * previous / alpha;
            const double lambda = -f[j] / previous;
            nu[j] = v[j];
            for (int k = 0; k < j; ++k) {
                const double old = u[k][j];
                u[k][j] = old + lambda * nu[k];
                nu[k] += old * v[j];
            }
        }
        for (int k = 0; k < n; ++k)
            correction[k] += nu[k] * innovation / alpha;
    }
    pack(u, d, n, factors);
}
