/*
 * Turns a stream of rotation-rate and acceleration samples into a rotation radius. Each update
 * low-passes both signals, differentiates the filtered rotation rate and stores the three results
 * in queues pushed together, so one index means the same sample in all of them. Once the window
 * has filled and the interval has passed, fitRadius solves a least-squares system through jacobi,
 * and windowedRms condenses the raw acceleration. initialize must come before the first update,
 * because it sets the queue capacities that the filter and the RMS loop over.
 */
#include "Daemon/Motion/Swimming/QJSwimRotationRadiusEstimator.h"

#include <cmath>
#include <initializer_list>
#include <numbers>

namespace {

// Half of a symmetric 81-tap low-pass; the centre tap has weight 0.
constexpr float kLowPass[40] = {
    0.0f,           6.175300e-05f,  1.3295400e-04f, 2.2053000e-04f, 3.3175800e-04f, 4.7411799e-04f,
    6.5512903e-04f, 8.8218902e-04f, 1.1623960e-03f, 1.5023870e-03f, 1.9081680e-03f, 2.3849560e-03f,
    2.9370291e-03f, 3.5675960e-03f, 4.2786780e-03f, 5.0710058e-03f, 5.9439512e-03f, 6.8954690e-03f,
    7.9220720e-03f, 9.0188310e-03f, 1.0179400e-02f, 1.1396072e-02f, 1.2659856e-02f, 1.3960583e-02f,
    1.5287035e-02f, 1.6627096e-02f, 1.7967919e-02f, 1.9296117e-02f, 2.0597959e-02f, 2.1859579e-02f,
    2.3067188e-02f, 2.4207296e-02f, 2.5266921e-02f, 2.6233807e-02f, 2.7096607e-02f, 2.7845079e-02f,
    2.8470254e-02f, 2.8964579e-02f, 2.9322049e-02f, 2.9538296e-02f,
};

constexpr double kGravity = 9.81;

// Reads the queue over its whole capacity; slots not yet written hold zero vectors.
template <typename Queue> JXVector3f lowPass(const Queue& q) {
    JXVector3f out;
    const std::size_t last = q.capacity() - 1;
    // Pairs slots 0 and 80, 1 and 79, up to 39 and 41. The symmetry delays the output by 40
    // samples, equally for both signals, which keeps rotation and acceleration aligned for the
    // fit.
    for (std::size_t i = 0; i < 40; ++i) {
        const JXVector3f& a = q[i];
        const JXVector3f& b = q[last - i];
        for (std::size_t k = 0; k < 3; ++k)
            out.data()[k] += kLowPass[i] * (a.data()[k] + b.data()[k]);
    }
    return out;
}

// The result times r equals v x r: v = (0, 0, 1) and r = (1, 0, 0) give (0, 1, 0). The diagonal is
// not written, so it relies on a new matrix being zero.
JXMatrix3f crossMatrix(const JXVector3f& v) {
    const float* e = v.data();
    JXMatrix3f m;
    m(0, 1) = -e[2];
    m(0, 2) = e[1];
    m(1, 0) = e[2];
    m(1, 2) = -e[0];
    m(2, 0) = -e[1];
    m(2, 1) = e[0];
    return m;
}

// Cyclic Jacobi eigenvalue method on a symmetric 3x3 matrix (its upper triangle is used and destroyed).
// Gives the eigenvalues d and the eigenvectors as the columns of v.
void jacobi(float a[3][3], float d[3], float v[3][3]) {
    // b keeps the diagonal from the start of the sweep and z collects its changes; rebuilding d
    // from them after each sweep slows the build-up of rounding errors.
    float b[3];
    float z[3] = {0.0f, 0.0f, 0.0f};
    for (int p = 0; p < 3; ++p) {
        for (int q = 0; q < 3; ++q)
            v[p][q] = p == q ? 1.0f : 0.0f;
        b[p] = d[p] = a[p][p];
    }
    auto rotate = [](float m[3][3], int i, int j, int k, int l, float s, float tau) {
        float g = m[i][j];
        float h = m[k][l];
        m[i][j] = g - s * (h + g * tau);
        m[k][l] = h + s * (g - h * tau);
    };
    for (int sweep = 1; sweep <= 10; ++sweep) {
        float sm = std::fabs(a[0][1]) + std::fabs(a[0][2]) + std::fabs(a[1][2]);
        if (sm == 0.0f)
            return;
        // The first three sweeps rotate only the larger elements away; later ones take whatever is
        // not zero.
        const float threshold = sweep < 4 ? 0.2f * sm / 9.0f : 0.0f;
        for (int p = 0; p < 2; ++p)
            for (int q = p + 1; q < 3; ++q) {
                // From the fifth sweep on, an element too small to change either diagonal value,
                // even a hundredfold, is dropped without a rotation.
                float g = 100.0f * std::fabs(a[p][q]);
                if (sweep > 4 && std::fabs(d[p] + g) == std::fabs(d[p]) &&
                    std::fabs(d[q] + g) == std::fabs(d[q])) {
                    a[p][q] = 0.0f;
                } else if (std::fabs(a[p][q]) > threshold) {
                    float h = d[q] - d[p];
                    float t;
                    // Here theta would be so large that its square could overflow, so t takes its
                    // limit 1 / (2 theta) directly.
                    if (std::fabs(h + g) == std::fabs(h)) {
                        t = a[p][q] / h;
                    } else {
                        float theta = 0.5f * h / a[p][q];
                        // The smaller root keeps the rotation within 45 degrees. With both
                        // diagonals 2 and the element 1, theta is 0 and t is 1, so d becomes 1 and
                        // 3.
                        t = 1.0f / (std::fabs(theta) + std::sqrt(theta * theta + 1.0f));
                        if (theta < 0.0f)
                            t = -t;
                    }
                    float c = 1.0f / std::sqrt(t * t + 1.0f);
                    float s = t * c;
                    float tau = s / (1.0f + c);
                    h = t * a[p][q];
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    a[p][q] = 0.0f;
                    // The three loops split the remaining index so that only elements above the
                    // diagonal are touched.
                    for (int j = 0; j < p; ++j)
                        rotate(a, j, p, j, q, s, tau);
                    for (int j = p + 1; j < q; ++j)
                        rotate(a, p, j, j, q, s, tau);
                    for (int j = q + 1; j < 3; ++j)
                        rotate(a, p, j, q, j, s, tau);
                    for (int j = 0; j < 3; ++j)
                        rotate(v, j, p, j, q, s, tau);
                }
            }
        for (int p = 0; p < 3; ++p) {
            b[p] += z[p];
            d[p] = b[p];
            z[p] = 0.0f;
        }
    }
}

} // namespace

void QJSwimRotationRadiusEstimator::initialize(double windowSeconds, double updateInterval) {
    fRadiusEstimate = 0.0f;
    fAuxiliaryA = 0.0;
    fRms = 0.0f;
    fAuxiliaryB = 0.0;
    fWindowSeconds = windowSeconds;
    fUpdateInterval = updateInterval;
    fLastSampleTime = 0.0;
    fLastEstimateTime = 0.0;
    fPreviousFilteredRotationRate = JXVector3f();
    // Truncated; a window that does not fit the queues (or is not a number) never produces an estimate.
    double samples = windowSeconds * 100.0 + 1.0;
    // The range is tested before the cast, since converting NaN or an out-of-range double to
    // uint32_t is undefined. A 6-second window gives 601.
    fFitWindowSamples =
        samples >= 0.0 && samples <= double(kWindowCapacity) ? uint32_t(samples) : kWindowCapacity;
    for (VectorQueue* q : {&fFilteredRotationRates, &fFilteredAccelerations, &fRotationRateDerivatives,
                           &fRawAccelerationWindow}) {
        *q = VectorQueue();
        q->setCapacity(kWindowCapacity);
    }
    for (FilterQueue* q : {&fRawRotationRates, &fRawAccelerations}) {
        *q = FilterQueue();
        q->setCapacity(kFilterTaps);
    }
}

bool QJSwimRotationRadiusEstimator::update(const JXVector3f& rotationRate, const JXVector3f& acceleration,
                                           double timestamp, double /*unused*/, double auxiliary) {
    fRawRotationRates.push(rotationRate);
    fRawAccelerations.push(acceleration);
    fRawAccelerationWindow.push(acceleration);

    JXVector3f w = lowPass(fRawRotationRates);
    JXVector3f a = lowPass(fRawAccelerations);
    double dt = std::fabs(timestamp - fLastSampleTime);
    // Repeated time stamps would otherwise divide by zero.
    if (dt < 0.001)
        dt = 0.001;
    JXVector3f wDot;
    for (std::size_t k = 0; k < 3; ++k)
        wDot.data()[k] = float((w.data()[k] - fPreviousFilteredRotationRate.data()[k]) / dt);

    fFilteredRotationRates.push(w);
    fFilteredAccelerations.push(a);
    fRotationRateDerivatives.push(wDot);
    fPreviousFilteredRotationRate = w;
    fLastSampleTime = timestamp;

    // The strict comparison means a 601-sample window waits for the 602nd sample. If time steps
    // backwards, the difference is negative and the old estimate stays until time catches up.
    if (fFilteredRotationRates.size() > fFitWindowSamples &&
        timestamp - fLastEstimateTime > fUpdateInterval) {
        fRadiusEstimate = fitRadius();
        // Set even when the fit returned -1, so a failed fit is also retried only after the
        // interval.
        fLastEstimateTime = timestamp;
        fRms = windowedRms();
    }
    fAuxiliaryA = auxiliary;
    fAuxiliaryB = auxiliary;
    return true;
}

// Least squares for r in a = M r, M = [w]x^2 + [w']x, over the newest window samples.
float QJSwimRotationRadiusEstimator::fitRadius() const {
    // Accumulates the normal equations: sum is M^T M and rhs is M^T a, both built up from zero.
    JXMatrix3f sum;
    JXVector3f rhs;
    const std::size_t newest = fFilteredRotationRates.size() - 1;
    for (std::size_t k = 0; k < fFitWindowSamples; ++k) {
        const std::size_t i = newest - k;
        JXMatrix3f wx = crossMatrix(fFilteredRotationRates[i]);
        JXMatrix3f m;
        JXMatrixProduct(m, wx, wx);
        JXMatrix3f wDotX = crossMatrix(fRotationRateDerivatives[i]);
        for (std::size_t e = 0; e < 9; ++e)
            m.data()[e] += wDotX.data()[e];
        const JXVector3f& a = fFilteredAccelerations[i];
        for (std::size_t r = 0; r < 3; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                float mtm = 0.0f;
                for (std::size_t j = 0; j < 3; ++j)
                    mtm += m(j, r) * m(j, c);
                sum(r, c) += mtm;
            }
            float mta = 0.0f;
            for (std::size_t j = 0; j < 3; ++j)
                mta += m(j, r) * a[j];
            rhs[r] += mta;
        }
    }

    float s[3][3];
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            s[r][c] = sum(r, c);
    float lambda[3];
    float v[3][3];
    jacobi(s, lambda, v);
    // Rotation about one fixed axis says nothing about r along that axis: w = (0, 0, 2) with no
    // angular acceleration gives M = diag(-4, -4, 0), hence a zero eigenvalue. The limit is
    // absolute and applies to the sum over the window, not to a ratio of eigenvalues.
    for (float l : lambda)
        if (std::fabs(l) < 0.001f)
            return -1.0f;

    // Solves in the eigenvector basis: y = V^T rhs divided by the eigenvalues, then r = V y below.
    float y[3];
    for (int i = 0; i < 3; ++i) {
        y[i] = 0.0f;
        for (int j = 0; j < 3; ++j)
            y[i] += v[j][i] * rhs[std::size_t(j)];
        y[i] /= lambda[i];
    }
    double norm2 = 0.0;
    for (int i = 0; i < 3; ++i) {
        float r = 0.0f;
        for (int j = 0; j < 3; ++j)
            r += v[i][j] * y[j];
        norm2 += double(r) * r;
    }
    // The acceleration was in g, so the length needs this factor to come out in metres.
    return float(std::sqrt(norm2) * kGravity);
}

// sqrt(sum of (w_i g_i)^2) / sum of w_i with Hamming weights over the whole window capacity.
float QJSwimRotationRadiusEstimator::windowedRms() const {
    const std::size_t n = fRawAccelerationWindow.capacity();
    double squares = 0.0;
    double weights = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Weights run from 0.08 at both ends to about 1 in the middle. Dividing by their plain sum
        // makes the result depend on the capacity: a steady 1 g over 610 slots gives about 0.047,
        // not 1.
        double w = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(i) / double(n - 1));
        const JXVector3f& g = fRawAccelerationWindow[i];
        for (std::size_t k = 0; k < 3; ++k)
            squares += (w * g.data()[k]) * (w * g.data()[k]);
        weights += w;
    }
    return float(std::sqrt(squares) / weights);
}
