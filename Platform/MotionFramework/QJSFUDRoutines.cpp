#include "Platform/MotionFramework/QJSFUDRoutines.h"

namespace {

constexpr int kN = 6;

int packed(int i, int j) {
    return i + j * (j - 1) / 2;
}

// The full unit upper matrix of a packed factor, in double precision.
void unpack(const float* U, double (&u)[kN][kN]) {
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j)
            u[i][j] = i == j ? 1.0 : (i < j ? double(U[packed(i, j)]) : 0.0);
}

} // namespace

void QJUDFactorize6x6(const float* P, float* U, float* D) {
    double u[kN][kN] = {};
    double d[kN] = {};
    for (int j = kN - 1; j >= 0; --j) {
        double djj = P[j * kN + j];
        for (int k = j + 1; k < kN; ++k)
            djj -= d[k] * u[j][k] * u[j][k];
        d[j] = djj;
        for (int i = 0; i < j; ++i) {
            double s = P[j * kN + i];
            for (int k = j + 1; k < kN; ++k)
                s -= d[k] * u[i][k] * u[j][k];
            u[i][j] = djj > 0 ? s / djj : 0.0;
        }
    }
    for (int j = 0; j < kN; ++j) {
        D[j] = float(d[j]);
        for (int i = 0; i < j; ++i)
            U[packed(i, j)] = float(u[i][j]);
    }
}

void QJSF_thorntonUpdate_6x6(float* U, float* D, const float* wT, const float* G, const float* Dq) {
    // Modified weighted Gram-Schmidt over the rows of Y = [W | G] with weights diag(D, Dq): the rows
    // are orthogonalised from the last one up, which leaves Y * Dw * Y^T = U' * D' * U'^T.
    constexpr int kM = 2 * kN;
    double y[kN][kM];
    double w[kM];
    double g[kN][kN];
    unpack(G, g);
    for (int i = 0; i < kN; ++i) {
        for (int k = 0; k < kN; ++k) {
            y[i][k] = wT[k * kN + i];
            y[i][kN + k] = g[i][k];
        }
        w[i] = D[i];
        w[kN + i] = Dq[i];
    }
    double u[kN][kN] = {};
    double d[kN] = {};
    for (int j = kN - 1; j >= 0; --j) {
        double sigma = 0;
        for (int k = 0; k < kM; ++k)
            sigma += y[j][k] * y[j][k] * w[k];
        d[j] = sigma;
        for (int i = 0; i < j; ++i) {
            double s = 0;
            for (int k = 0; k < kM; ++k)
                s += y[i][k] * w[k] * y[j][k];
            const double uij = sigma > 0 ? s / sigma : 0.0;
            u[i][j] = uij;
            for (int k = 0; k < kM; ++k)
                y[i][k] -= uij * y[j][k];
        }
    }
    for (int j = 0; j < kN; ++j) {
        D[j] = float(d[j]);
        for (int i = 0; i < j; ++i)
            U[packed(i, j)] = float(u[i][j]);
    }
}

void QJSF_biermanUpdate_6x3(double* dx, float* U, float* D, const float* hT, const float* R, const float* r) {
    double u[kN][kN];
    unpack(U, u);
    double d[kN];
    for (int i = 0; i < kN; ++i) {
        d[i] = D[i];
        dx[i] = 0;
    }
    for (int m = 0; m < 3; ++m) {
        double h[kN];
        for (int i = 0; i < kN; ++i)
            h[i] = hT[i * 3 + m];
        // Residual left after the corrections of the earlier measurements.
        double innovation = r[m];
        for (int i = 0; i < kN; ++i)
            innovation -= h[i] * dx[i];
        double f[kN], v[kN];
        for (int j = 0; j < kN; ++j) {
            f[j] = 0;
            for (int i = 0; i <= j; ++i)
                f[j] += u[i][j] * h[i];
            v[j] = d[j] * f[j];
        }
        double alpha = R[m];
        if (!(alpha > 0))
            continue;
        double nu[kN] = {};
        double newU[kN][kN];
        double newD[kN];
        for (int i = 0; i < kN; ++i)
            for (int j = 0; j < kN; ++j)
                newU[i][j] = u[i][j];
        for (int j = 0; j < kN; ++j) {
            const double previous = alpha;
            alpha += f[j] * v[j];
            newD[j] = d[j] * previous / alpha;
            const double lambda = -f[j] / previous;
            nu[j] = v[j];
            for (int k = 0; k < j; ++k) {
                newU[k][j] = u[k][j] + lambda * nu[k];
                nu[k] += u[k][j] * v[j];
            }
        }
        if (!(alpha > 0))
            continue;
        for (int i = 0; i < kN; ++i) {
            d[i] = newD[i];
            for (int j = 0; j < kN; ++j)
                u[i][j] = newU[i][j];
        }
        for (int k = 0; k < kN; ++k)
            dx[k] += nu[k] * innovation / alpha;
    }
    for (int j = 0; j < kN; ++j) {
        D[j] = float(d[j]);
        for (int i = 0; i < j; ++i)
            U[packed(i, j)] = float(u[i][j]);
    }
}
