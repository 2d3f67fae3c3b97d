#include "Platform/MotionFramework/PVAkscRoutines.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

// A reading joins the fit's points only this far (counts, 10 uT) from every point already kept, so the
// points spread over the sphere instead of piling up where the device rests.
constexpr double kMinSeparation = 10.0 / 0.06;
constexpr double kMinRadius = 10.0 / 0.06;
constexpr double kMaxRadius = 200.0 / 0.06;

struct V {
    double x = 0, y = 0, z = 0;
    double operator()(int k) const { return k == 0 ? x : k == 1 ? y : z; }
};

struct Fit {
    V centre;
    double radius = 0;
    double residual = 1;  // RMS of the distance misfit over the radius
    double planarity = 0; // smallest eigenvalue of the points' scatter over r^2 (1/3 on a full sphere)
    int directions = 0;   // of the 26 directions of a cube's faces, edges and corners
    double rmin = 0, rmax = 0;
    V spread;
};

// Gaussian elimination with partial pivoting of a 4 x 4 system; false when it is singular.
bool solve4(double m[4][5], double out[4]) {
    for (int c = 0; c < 4; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 4; ++r)
            if (std::fabs(m[r][c]) > std::fabs(m[pivot][c]))
                pivot = r;
        if (!(std::fabs(m[pivot][c]) > 1e-12))
            return false;
        for (int k = 0; k < 5; ++k)
            std::swap(m[c][k], m[pivot][k]);
        for (int r = 0; r < 4; ++r) {
            if (r == c)
                continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 5; ++k)
                m[r][k] -= f * m[c][k];
        }
    }
    for (int c = 0; c < 4; ++c)
        out[c] = m[c][4] / m[c][c];
    return true;
}

// The smallest eigenvalue of a symmetric 3 x 3 matrix (the trigonometric closed form).
double smallestEigenvalue(const double a[3][3]) {
    const double p1 = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double q = (a[0][0] + a[1][1] + a[2][2]) / 3;
    if (p1 <= 0)
        return std::min({a[0][0], a[1][1], a[2][2]});
    const double p2 = (a[0][0] - q) * (a[0][0] - q) + (a[1][1] - q) * (a[1][1] - q) +
                      (a[2][2] - q) * (a[2][2] - q) + 2 * p1;
    const double p = std::sqrt(p2 / 6);
    double b[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            b[i][j] = (a[i][j] - (i == j ? q : 0)) / p;
    const double det = b[0][0] * (b[1][1] * b[2][2] - b[1][2] * b[2][1]) -
                       b[0][1] * (b[1][0] * b[2][2] - b[1][2] * b[2][0]) +
                       b[0][2] * (b[1][0] * b[2][1] - b[1][1] * b[2][0]);
    const double r = std::clamp(det / 2, -1.0, 1.0);
    const double phi = std::acos(r) / 3;
    return q + 2 * p * std::cos(phi + 2 * M_PI / 3);
}

bool fitSphere(const AKSCHDOEState& s, Fit& fit) {
    const int n = s.pointCount;
    if (n < 8)
        return false;
    // |p|^2 = 2 p.c + k, least squares in (c, k) by the normal equations; r^2 = k + |c|^2. Centred on
    // the points' mean, so large offsets cost no precision.
    V mean;
    for (int i = 0; i < n; ++i) {
        mean.x += s.points[i][0];
        mean.y += s.points[i][1];
        mean.z += s.points[i][2];
    }
    mean.x /= n;
    mean.y /= n;
    mean.z /= n;
    double normal[4][5] = {};
    double scatter[3][3] = {};
    for (int i = 0; i < n; ++i) {
        const double d[3] = {s.points[i][0] - mean.x, s.points[i][1] - mean.y, s.points[i][2] - mean.z};
        const double row[4] = {2 * d[0], 2 * d[1], 2 * d[2], 1.0};
        const double rhs = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c)
                normal[r][c] += row[r] * row[c];
            normal[r][4] += row[r] * rhs;
        }
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                scatter[r][c] += d[r] * d[c] / n;
    }
    double x[4];
    if (!solve4(normal, x))
        return false;
    const double r2 = x[3] + x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    if (!std::isfinite(r2) || !(r2 > 0))
        return false;
    fit.centre = V{mean.x + x[0], mean.y + x[1], mean.z + x[2]};
    fit.radius = std::sqrt(r2);
    fit.planarity = smallestEigenvalue(scatter) / r2;
    double misfit = 0;
    bool seen[27] = {};
    fit.rmin = 1e300;
    fit.rmax = 0;
    for (int i = 0; i < n; ++i) {
        const double d[3] = {s.points[i][0] - fit.centre.x, s.points[i][1] - fit.centre.y,
                             s.points[i][2] - fit.centre.z};
        const double r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        misfit += (r - fit.radius) * (r - fit.radius);
        fit.rmin = std::min(fit.rmin, r);
        fit.rmax = std::max(fit.rmax, r);
        int bin = 0;
        double u[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = r > 0 ? d[k] / r : 0.0;
            bin = bin * 3 + (u[k] > 0.38 ? 2 : u[k] < -0.38 ? 0 : 1);
        }
        fit.spread.x += std::fabs(u[0]) / n;
        fit.spread.y += std::fabs(u[1]) / n;
        fit.spread.z += std::fabs(u[2]) / n;
        seen[bin] = true;
    }
    seen[13] = false; // (0, 0, 0) is no direction
    fit.directions = int(std::count(std::begin(seen), std::end(seen), true));
    fit.residual = std::sqrt(misfit / n) / fit.radius;
    return std::isfinite(fit.centre.x + fit.centre.y + fit.centre.z) && fit.radius >= kMinRadius &&
           fit.radius <= kMaxRadius;
}

int levelOf(const Fit& fit) {
    // A flat set of points (a turn about one axis) leaves the centre along that axis undetermined.
    if (fit.planarity < 0.05)
        return 0;
    if (fit.directions >= 14 && fit.residual <= 0.04)
        return 3;
    if (fit.directions >= 10 && fit.residual <= 0.08)
        return 2;
    if (fit.directions >= 6 && fit.residual <= 0.15)
        return 1;
    return 0;
}

int16_t clamp16(double v) {
    // lround past long's range is unspecified (-2^63 here, so +1e300 became -32768); NaN stays the lowest.
    return PVSaturateRoundToInteger<int16_t>(v, int16_t(-32768));
}

} // namespace

void AKSC_InitDecomp8975(AKSCDecomp8975State* state) {
    *state = AKSCDecomp8975State();
}

void AKSC_Decomp8975(int16_t x, int16_t y, int16_t z, AKSCDecomp8975State* state, int16_t* count) {
    state->last[0] = x;
    state->last[1] = y;
    state->last[2] = z;
    if (state->count < 32767)
        ++state->count;
    *count = state->count;
}

void zzAKSC_InitHDOEProcPrmsS3(AKSCHDOEState* state, int, int, int, const int16_t offsets[3], int level) {
    *state = AKSCHDOEState();
    std::copy(offsets, offsets + 3, state->offsets);
    state->level = std::clamp(level, 0, 3);
}

int zzAKSC_HDOEProcessS3(int, int, int, AKSCHDOEState* state, const AKSCDecomp8975State* decomposer,
                         int16_t count, int, int, int16_t offsets[3], int* level, int16_t diagnostics[16]) {
    if (count < 1)
        return 0;
    const int16_t* p = decomposer->last;
    for (int i = 0; i < state->pointCount; ++i) {
        const double dx = p[0] - state->points[i][0], dy = p[1] - state->points[i][1],
                     dz = p[2] - state->points[i][2];
        if (dx * dx + dy * dy + dz * dz < kMinSeparation * kMinSeparation)
            return 0;
    }
    std::copy(p, p + 3, state->points[state->nextSlot]);
    state->nextSlot = (state->nextSlot + 1) % kAkscPointCapacity;
    state->pointCount = std::min(state->pointCount + 1, kAkscPointCapacity);

    Fit fit;
    if (!fitSphere(*state, fit))
        return 0;
    const int newLevel = levelOf(fit);
    diagnostics[0] = clamp16(fit.radius);
    diagnostics[1] = clamp16(fit.rmin);
    diagnostics[2] = clamp16(fit.rmax);
    diagnostics[3] = clamp16(fit.rmax - fit.rmin);
    diagnostics[4] = clamp16(fit.residual * 1000);
    diagnostics[5] = int16_t(state->pointCount);
    for (int k = 0; k < 3; ++k) {
        diagnostics[6 + k] = clamp16(fit.centre(k));
        diagnostics[10 + k] = clamp16(fit.spread(k) * 1000);
    }
    diagnostics[9] = int16_t(fit.directions);
    diagnostics[13] = clamp16(fit.planarity * 1000);
    diagnostics[14] = int16_t(newLevel);
    diagnostics[15] = int16_t(state->level);
    // The estimate only moves to a fit at least as good as the one it holds.
    if (newLevel == 0 || newLevel < state->level)
        return 0;
    int16_t next[3];
    for (int k = 0; k < 3; ++k)
        next[k] = clamp16(fit.centre(k));
    const bool changed = newLevel != state->level || !std::equal(next, next + 3, state->offsets);
    std::copy(next, next + 3, state->offsets);
    state->level = newLevel;
    std::copy(next, next + 3, offsets);
    *level = newLevel;
    return changed ? 1 : 0;
}
