#include "Platform/MotionFramework/QJSFUDRoutines.h"

#include <limits>

namespace {

constexpr int kN = 6;

// The full unit upper matrix of a packed factor, in double precision.
void unpack(const float* U, double (&u)[kN][kN]) {
    for (int i = 0; i < kN; ++i)
        for (int j = 0; j < kN; ++j)
            u[i][j] = i == j ? 1.0 : 0.0;
    for (int j = 1, at = 0; j < kN; ++j)
        for (int i = 0; i < j; ++i)
            u[i][j] = U[at++];
}

void pack(const double (&u)[kN][kN], const double (&d)[kN], float* U, float* D) {
    for (int j = 0; j < kN; ++j)
        D[j] = float(d[j]);
    for (int j = 1, at = 0; j < kN; ++j)
        for (int i = 0; i < j; ++i)
            U[at++] = float(u[i][j]);
}

constexpr int kM = 2 * kN;
using Rows = double[kN][kM];

// One pivot of the weighted Gram-Schmidt: row J is the pivot, its W part is zero before column WS and
// its G part before column J (G is unit upper and a row only takes multiples of later rows), so those
// products are exact zeros and are left out. The weighted pivot row is formed once for its norm and
// every projection onto it.
template <int J, int WS> void pivot(Rows& y, const double (&w)[kM], double (&u)[kN][kN], double (&d)[kN]) {
    constexpr int kG = kN + J;
    double wy[kM];
    for (int k = WS; k < kN; ++k)
        wy[k] = w[k] * y[J][k];
    for (int k = kG; k < kM; ++k)
        wy[k] = w[k] * y[J][k];
    double sigma = 0;
    for (int k = WS; k < kN; ++k)
        sigma += y[J][k] * wy[k];
    for (int k = kG; k < kM; ++k)
        sigma += y[J][k] * wy[k];
    d[J] = sigma;
    for (int i = 0; i < J; ++i) {
        double s = 0;
        for (int k = WS; k < kN; ++k)
            s += y[i][k] * wy[k];
        for (int k = kG; k < kM; ++k)
            s += y[i][k] * wy[k];
        const double uij = sigma > 0 ? s / sigma : 0.0;
        u[i][J] = uij;
        for (int k = WS; k < kN; ++k)
            y[i][k] -= uij * y[J][k];
        for (int k = kG; k < kM; ++k)
            y[i][k] -= uij * y[J][k];
    }
}

} // namespace

bool QJUdFactorize6x6(float* U, float* D, const float* P) {
    // U[i][a] of the unit upper factor (i < a), packed by columns.
    auto u = [U](int i, int a) -> float& { return U[a * (a - 1) / 2 + i]; };
    bool definite = true;
    for (int a = kN - 1; a >= 0; --a) {
        float daa = P[a * kN + a];
        for (int j = a + 1; j < kN; ++j)
            daa -= u(a, j) * u(a, j) * D[j];
        D[a] = daa;
        const bool usable = daa > 0.0f && daa <= std::numeric_limits<float>::max();
        definite = definite && usable;
        for (int i = a - 1; i >= 0; --i) {
            float s = P[a * kN + i];
            for (int j = a + 1; j < kN; ++j)
                s -= u(i, j) * u(a, j) * D[j];
            u(i, a) = usable ? s / daa : 0.0f;
        }
    }
    return definite;
}

void QJSF_thorntonUpdate_6x6(float* U, float* D, const float* wT, const float* G, const float* Dq) {
    // Modified weighted Gram-Schmidt over the rows of Y = [W | G] with weights diag(D, Dq): the rows
    // are orthogonalised from the last one up, which leaves Y * Dw * Y^T = U' * D' * U'^T.
    Rows y;
    double w[kM];
    for (int i = 0; i < kN; ++i) {
        for (int k = 0; k < kN; ++k) {
            y[i][k] = wT[k * kN + i];
            y[i][kN + k] = i == k ? 1.0 : 0.0;
        }
        w[i] = D[i];
        w[kN + i] = Dq[i];
    }
    for (int j = 1, at = 0; j < kN; ++j)
        for (int i = 0; i < j; ++i)
            y[i][kN + j] = G[at++];
    // A transition with a zero lower-left block (as the attitude filters' has) leaves the last three rows
    // of W zero before the diagonal.
    bool triangular = true;
    for (int r = 3; r < kN; ++r)
        for (int c = 0; c < r; ++c)
            triangular = triangular && y[r][c] == 0.0;
    double u[kN][kN] = {};
    double d[kN] = {};
    if (triangular) {
        pivot<5, 5>(y, w, u, d);
        pivot<4, 4>(y, w, u, d);
        pivot<3, 3>(y, w, u, d);
    } else {
        pivot<5, 0>(y, w, u, d);
        pivot<4, 0>(y, w, u, d);
        pivot<3, 0>(y, w, u, d);
    }
    pivot<2, 0>(y, w, u, d);
    pivot<1, 0>(y, w, u, d);
    pivot<0, 0>(y, w, u, d);
    pack(u, d, U, D);
}

void QJSF_biermanUpdate_6x3(double* dx, float* U, float* D, const float* hT, const float* R, const float* r) {
    // The factors are updated in place (each element of U is read before it is overwritten, as the
    // recursion allows); a measurement whose innovation variance would come out not positive is found
    // first, by the same sums, and leaves them as they were.
    double u[kN][kN];
    unpack(U, u);
    double d[kN];
    for (int i = 0; i < kN; ++i) {
        d[i] = D[i];
        dx[i] = 0;
    }
    for (int m = 0; m < 3; ++m) {
        const double alpha0 = R[m];
        if (!(alpha0 > 0))
            continue;
        double h[kN];
        for (int i = 0; i < kN; ++i)
            h[i] = hT[i * 3 + m];
        // Residual left after the corrections of the earlier measurements.
        double innovation = r[m];
        for (int i = 0; i < kN; ++i)
            innovation -= h[i] * dx[i];
        double f[kN], v[kN];
        double total = alpha0;
        for (int j = 0; j < kN; ++j) {
            f[j] = 0;
            for (int i = 0; i <= j; ++i)
                f[j] += u[i][j] * h[i];
            v[j] = d[j] * f[j];
            total += f[j] * v[j];
        }
        if (!(total > 0))
            continue;
        double alpha = alpha0;
        double nu[kN];
        for (int j = 0; j < kN; ++j) {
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
        for (int k = 0; k < kN; ++k)
            dx[k] += nu[k] * innovation / alpha;
    }
    pack(u, d, U, D);
}
