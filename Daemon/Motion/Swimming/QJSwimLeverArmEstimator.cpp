/*
 * Fits the vector from the centre of rotation to the sensor by least squares over a window of
 * motion samples. feed low-passes rotation and acceleration with the same taps, which keeps them
 * aligned in time, differentiates the filtered rotation and queues the results. Once enough are
 * queued, solve runs at the update interval: it sums the normal equations from rigidBodyMatrix,
 * hands them to solve3 and stores the arm's length and the quality of the fit.
 */
#include "Daemon/Motion/Swimming/QJSwimLeverArmEstimator.h"

#include "Daemon/Motion/Swimming/QJSwimFusionInput.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kLeverArmPi = 3.14159265358979323846;
constexpr double kStandardGravity = 9.80665; // m/s^2 per g

using Matrix = std::array<std::array<double, 3>, 3>;

// M = [w']x + [w]x^2, the map from the lever arm to the acceleration it sees.
Matrix rigidBodyMatrix(const QJSwimLeverArmEstimator::Vector& w, const QJSwimLeverArmEstimator::Vector& dw) {
    const double x = w[0], y = w[1], z = w[2];
    // The centripetal part. A steady 2 rad/s about z with an arm of 0.5 m along x gives -4 * 0.5 =
    // -2 m/s^2 along x, towards the axis.
    Matrix m = {{{-(y * y + z * z), x * y, x * z},
                 {x * y, -(x * x + z * z), y * z},
                 {x * z, y * z, -(x * x + y * y)}}};
    m[0][1] -= dw[2];
    m[0][2] += dw[1];
    m[1][0] += dw[2];
    m[1][2] -= dw[0];
    m[2][0] -= dw[1];
    m[2][1] += dw[0];
    return m;
}

// Gaussian elimination with partial pivoting; false when a pivot is negligible against the matrix.
bool solve3(Matrix a, std::array<double, 3> b, std::array<double, 3>& x) {
    double scale = 0.0;
    for (const auto& row : a)
        for (double v : row)
            scale = std::max(scale, std::fabs(v));
    if (!(scale > 0.0))
        return false;
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 3; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c]))
                pivot = r;
        // The limit scales with the matrix, so it does not depend on how much motion the window
        // holds. Rotation about z alone leaves the third column zero: the arm's part along the
        // axis cannot be seen, and the solve fails here.
        if (!(std::fabs(a[pivot][c]) > 1e-9 * scale))
            return false;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (int r = c + 1; r < 3; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < 3; ++k)
                a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    for (int r = 2; r >= 0; --r) {
        double s = b[r];
        for (int k = r + 1; k < 3; ++k)
            s -= a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return true;
}

} // namespace

const std::array<float, QJSwimLeverArmEstimator::kTaps>& QJSwimLeverArmEstimator::taps() {
    // A windowed sinc: the ideal low-pass at kCutoff, truncated to 81 taps under a Hamming window and
    // scaled to unit gain at 0 Hz. Stroke motion and its first harmonics lie below 2 Hz, where the gain is
    // flat within 0.5 %; from 6 Hz on (splash, sensor noise) it is below 0.4 %.
    static const std::array<float, kTaps> kTapValues = [] {
        std::array<double, kTaps> h{};
        const double fc = kCutoff / kSampleRate;
        const int centre = (kTaps - 1) / 2;
        double sum = 0.0;
        for (int i = 0; i < kTaps; ++i) {
            const int k = i - centre;
            // The centre tap takes the limit of the quotient, which would be 0 / 0 at k = 0.
            const double ideal = k == 0 ? 2.0 * fc : std::sin(2.0 * kLeverArmPi * fc * k) / (kLeverArmPi * k);
            const double window = 0.54 - 0.46 * std::cos(2.0 * kLeverArmPi * i / (kTaps - 1));
            h[std::size_t(i)] = ideal * window;
            sum += h[std::size_t(i)];
        }
        std::array<float, kTaps> out{};
        for (int i = 0; i < kTaps; ++i)
            out[std::size_t(i)] = float(h[std::size_t(i)] / sum);
        return out;
    }();
    return kTapValues;
}

QJSwimLeverArmEstimator::QJSwimLeverArmEstimator(double windowSeconds, double updateInterval)
    : fUpdateInterval(updateInterval) {
    // A span of n sample steps has n + 1 samples. The fallback stays one below the capacity
    // because feed waits for more than fFitSamples entries.
    const double samples = windowSeconds * kSampleRate + 1.0;
    // A window that does not fit the queues (or is not a number) is cut to them.
    fFitSamples =
        samples >= 2.0 && samples < double(kWindowCapacity) ? int(std::lround(samples)) : kWindowCapacity - 1;
}

void QJSwimLeverArmEstimator::feed(const QJSwimFusionInput& sample, double auxiliaryA, double auxiliaryB) {
    fAuxiliaryA = auxiliaryA;
    fAuxiliaryB = auxiliaryB;
    // The lower bound keeps two samples with the same time from dividing by zero in the
    // derivative.
    const double step = std::max(std::fabs(sample.timestamp - fLastInputTime), kMinimumStep);
    fLastInputTime = sample.timestamp;
    fRawRotation.push(sample.rotationRate);
    fRawAcceleration.push(sample.userAcceleration);
    if (!fRawRotation.full())
        return;

    const std::array<float, kTaps>& h = taps();
    Vector w{}, a{};
    for (int i = 0; i < kTaps; ++i) {
        const Vector& rw = fRawRotation[std::size_t(i)];
        const Vector& ra = fRawAcceleration[std::size_t(i)];
        for (int k = 0; k < 3; ++k) {
            w[k] += h[std::size_t(i)] * rw[k];
            a[k] += h[std::size_t(i)] * ra[k];
        }
    }
    Vector dw{};
    // The first filtered sample has no predecessor, so its angular acceleration stays 0.
    if (fHasPrevious)
        for (int k = 0; k < 3; ++k)
            dw[k] = float((w[k] - fPreviousRotation[k]) / step);
    fPreviousRotation = w;
    fHasPrevious = true;
    fRotation.push(w);
    fAcceleration.push(a);
    fAngularAcceleration.push(dw);

    // Asks for one entry more than the fit uses, which leaves the first entry, with its
    // placeholder derivative of 0, out of the first fit.
    if (int(fRotation.size()) > fFitSamples &&
        (!fSolved || sample.timestamp - fLastSolutionTime > fUpdateInterval)) {
        solve();
        // Set even if the fit failed, so a failed attempt also waits for the next interval.
        fSolved = true;
        fLastSolutionTime = sample.timestamp;
    }
}

void QJSwimLeverArmEstimator::solve() {
    Matrix normal{};
    std::array<double, 3> rhs{};
    double energy = 0.0;
    const std::size_t newest = fRotation.size() - 1;
    for (int s = 0; s < fFitSamples; ++s) {
        const std::size_t i = newest - std::size_t(s);
        const Matrix m = rigidBodyMatrix(fRotation[i], fAngularAcceleration[i]);
        const Vector& g = fAcceleration[i];
        // Converted from g to m/s^2 so that the arm comes out in metres.
        const double acc[3] = {g[0] * kStandardGravity, g[1] * kStandardGravity, g[2] * kStandardGravity};
        for (int r = 0; r < 3; ++r) {
            // Accumulates M^T M and M^T a, so the system to solve stays 3x3 however long the
            // window is.
            for (int c = 0; c < 3; ++c)
                normal[r][c] += m[0][r] * m[0][c] + m[1][r] * m[1][c] + m[2][r] * m[2][c];
            rhs[r] += m[0][r] * acc[0] + m[1][r] * acc[1] + m[2][r] * acc[2];
            energy += acc[r] * acc[r];
        }
    }
    std::array<double, 3> arm{};
    if (!solve3(normal, rhs, arm) || !(energy > 0.0)) {
        // The previous estimate is kept; a quality of 0 tells that this window did not support it.
        fQuality = 0.0f;
        return;
    }
    // |a - M r|^2 summed = |a|^2 - 2 r.b + r.N r
    double fitted = 0.0;
    for (int r = 0; r < 3; ++r) {
        double nr = 0.0;
        for (int c = 0; c < 3; ++c)
            nr += normal[r][c] * arm[c];
        fitted += arm[r] * (2.0 * rhs[r] - nr);
    }
    fEstimate = float(std::sqrt(arm[0] * arm[0] + arm[1] * arm[1] + arm[2] * arm[2]));
    // The share of the acceleration energy that the arm explains: an energy of 100 with a residual
    // of 20 gives 0.8. The clamp absorbs rounding.
    fQuality = float(std::clamp(fitted / energy, 0.0, 1.0));
}
