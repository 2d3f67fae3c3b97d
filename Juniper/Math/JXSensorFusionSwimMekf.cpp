/*
 * Tracks attitude by turning a quaternion with bias-corrected gyro rates and pulling its tilt back
 * with the mean of recent accelerometer samples. Samples enter through feedGyro and
 * feedAccelerometer, which share the attitude and its factored error covariance. Until the
 * accelerometer window is full, its means only correct the starting attitude; the first usable
 * full window then sets it outright. Gyro rates move the attitude only after that and after
 * setGyroBias, in either order.
 */
#include "Juniper/Math/JXSensorFusionSwimMekf.h"

#include "Juniper/Math/JXAssert.h"
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXSensorFusionMekf.h"
#include "Platform/Log/PVLog.h"

#include <cmath>

namespace {

// At this error the term 6 * e * e in measurementNoise reaches 1. With e = |c - 1| / c, it admits
// means of magnitude c from about 0.71 to 1.69.
constexpr float kMaxMagnitudeError = 0.4082483f; // 1 / sqrt(6)
constexpr float kChiSquare = 6.75f;

float swimNorm(const JXVector3f& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// The measurement noise of a buffer mean of magnitude c with magnitude error e.
float measurementNoise(float c, float e) {
    // A mean of exactly 1 g gives about 0.001; at c = 1.1, e is 0.091 and the noise rises to about
    // 0.050, so a moving wrist counts some fifty times less.
    return 0.0009999999f / (c * c) + 6.0f * e * e;
}

JXMatrix3f swimDiagonal(float a, float b, float c) {
    JXMatrix3f m;
    m(0, 0) = a, m(1, 1) = b, m(2, 2) = c;
    return m;
}

} // namespace

JXSensorFusionSwimMekf::JXSensorFusionSwimMekf() {
    factorInitialCovariance();
}

void JXSensorFusionSwimMekf::factorInitialCovariance() {
    attitudeErrorCovariance.factor(swimDiagonal(0.001f, 0.001f, 0.0005f));
}

// Also clears the bias and attitude flags, so gyro samples move nothing until setGyroBias is
// called again and a full window has set the attitude.
void JXSensorFusionSwimMekf::reset() {
    const bool keptFlag = flagTrue;
    const float keptSixteenth = sixteenth;
    *this = JXSensorFusionSwimMekf();
    flagTrue = keptFlag;
    sixteenth = keptSixteenth;
}

void JXSampleIntervalTracker::update(uint64_t timestampUs) {
    if (sampleCount == 0) {
        firstTimestampUs = lastTimestampUs = timestampUs;
        sampleCount = 1;
        return;
    }
    intervalSumUs += timestampUs - lastTimestampUs;
    // Divides by the count before this sample is added, which is the number of intervals: stamps
    // 0, 20000 and 40000 give 40000 / 2 / 1000 = 20 ms. The sum stays equal to the last stamp less
    // the first.
    meanIntervalMs =
        static_cast<float>(static_cast<float>(intervalSumUs) / static_cast<float>(sampleCount)) / 1000.0f;
    ++sampleCount;
    lastTimestampUs = timestampUs;
}

JXOQuaternion JXSensorFusionSwimMekf::quaternion() const {
    JXOQuaternion q;
    q.x = attitude[0], q.y = attitude[1], q.z = attitude[2], q.w = attitude[3];
    return q;
}

void JXSensorFusionSwimMekf::setQuaternion(const JXOQuaternion& q) {
    attitude = {q.x, q.y, q.z, q.w};
}

// Replaces the variance that propagate has been growing, so each call restarts that growth from
// the value given.
void JXSensorFusionSwimMekf::setGyroBias(const JXVector3f& bias, const JXVector3f& variance) {
    for (std::size_t i = 0; i < 3; ++i) {
        gyroBias[i] = bias[i];
        gyroBiasVariance[i] = variance[i];
    }
    gyroBiasKnown = true;
}

// The step up to this stamp uses the previous sample's rate, held constant over the interval; the
// new rate is stored last and serves the next step.
void JXSensorFusionSwimMekf::feedGyro(const JXVector3f& rate, uint64_t timestampUs) {
    if (gyroBiasKnown && attitudeInitialised) {
        for (std::size_t i = 0; i < 3; ++i)
            previousCorrectedRate[i] = previousGyro[i] - gyroBias[i];
        propagate(timestampUs);
    }
    for (std::size_t i = 0; i < 3; ++i)
        previousGyro[i] = rate[i];
}

void JXSensorFusionSwimMekf::propagate(uint64_t t) {
    // Zero stands for no stamp yet, so the first call only sets the start of the first interval.
    if (lastGyroPropagationUs == 0) {
        lastGyroPropagationUs = t;
        return;
    }
    // A repeated or older stamp must not reach the unsigned subtraction below, which would wrap to
    // a huge step.
    if (t <= lastGyroPropagationUs)
        return;
    // The subtraction is done in integers, since a float cannot hold a large microsecond stamp
    // exactly. A gap of 10000 gives 0.01 s.
    const float dt = float(t - lastGyroPropagationUs) * 1e-6f;
    lastGyroPropagationUs = t;
    const JXVector3f theta(dt * previousCorrectedRate[0], dt * previousCorrectedRate[1],
                           dt * previousCorrectedRate[2]);
    // The device-frame error turns back by the step: exp(-[theta]x), the transition of +theta.
    JXMatrix3f phi = rotationTransitionMatrix(theta);
    // Process noise grows with the step, and an uncertain bias adds to it: dt = 0.01 with a
    // variance of 0.0005 gives 3.2e-6 + 5e-6 = 8.2e-6 per axis. It is taken before the variance
    // grows below.
    const JXVector3f q(3.2e-4f * dt + gyroBiasVariance[0] * dt, 3.2e-4f * dt + gyroBiasVariance[1] * dt,
                       3.2e-4f * dt + gyroBiasVariance[2] * dt);
    attitudeErrorCovariance.thorntonTemporalUpdate(phi, q);
    for (float& v : gyroBiasVariance)
        v += 5e-8f * dt;
    JXOQuaternion dq;
    dq.fromRotationVector(theta);
    JXOQuaternion current = quaternion();
    current.product(dq, current);
    setQuaternion(current);
}

bool JXSensorFusionSwimMekf::feedAccelerometer(const JXVector3f& a, uint64_t t) {
    accelerometerWindow.push(a);
    const JXVector3f m = accelerometerWindow.mean();
    const float c = swimNorm(m);
    // Measurement updates run both before the window fills and after initialisation. Only a full
    // window without an attitude goes on to the initialisation below, which is tried again with
    // the next sample if it fails.
    if (attitudeInitialised || !accelerometerWindow.full()) {
        const float e = c > 0 ? std::fabs(c - 1.0f) / c : 1.0f;
        // Written as !(c > 0) so that a NaN magnitude is refused as well as zero.
        if (e > kMaxMagnitudeError || !(c > 0))
            return false;
        const JXVector3f unit(m[0] / c, m[1] / c, m[2] / c);
        const bool applied = doMeasurementUpdate(unit, measurementNoise(c, e));
        // Counts the sample whether or not the update was applied. Samples outside the band are
        // left out, so the next counted interval spans the gap.
        if (c > 0.9f && c < 1.1f)
            accelIntervalStats.update(t);
        return applied;
    }
    const JXVector3f unit(m[0] / c, m[1] / c, m[2] / c);
    JXVector3f north(0, 1, 0);
    // The test holds for |y| above about 0.909, within some 25 degrees of vertical. There (0, 1,
    // 0) would be nearly parallel to gravity and could not fix the turn about it.
    if (unit[1] != 0 && std::fabs(std::fabs(unit[1]) - 1.0f) / std::fabs(unit[1]) < 0.1f)
        north = JXVector3f(0, 0, -1); // the device y axis is vertical
    attitudeInitialised = initializeAttitude(north, JXVector3f(1, 0, 0), 1.0f);
    return false;
}

// Leaves the attitude alone on failure. It does not set attitudeInitialised; feedAccelerometer
// does that from the result.
bool JXSensorFusionSwimMekf::initializeAttitude(const JXVector3f& north, const JXVector3f& third,
                                                float sigma) {
    if (accelerometerWindow.empty())
        return false;
    const JXVector3f m = accelerometerWindow.mean();
    const float c = swimNorm(m);
    if (!(c > 0))
        return false;
    const float e = std::fabs(c - 1.0f) / c;
    if (e > kMaxMagnitudeError)
        return false;
    const float weights[2] = {1.0f / sigma, 1.0f / measurementNoise(c, e)};
    JXOQuaternion q;
    JXMatrix3f covariance;
    if (!JXOQuaternion::northAndGravity(north, m, third, weights, q, covariance)) {
        PVLOG_DEFAULT(JXMathLog(), "northAndGravity failed");
        return false;
    }
    setQuaternion(q);
    // An unusable covariance does not undo the attitude just set: the filter goes on with the
    // starting covariance and still reports success.
    if (!attitudeErrorCovariance.factor(covariance)) {
        PVLOG_DEFAULT(JXMathLog(), "invalid initializeDown covariance !(P > 0), reseting");
        factorInitialCovariance();
    }
    return true;
}

// The attitude and its covariance stay unchanged unless the innovation passes the gate.
bool JXSensorFusionSwimMekf::doMeasurementUpdate(const JXVector3f& z, float noise) {
    const JXOQuaternion current = quaternion();
    const JXVector3f g = current.gravity();
    // The gravity of q * dq(dtheta) is g + [g]x dtheta to first order.
    JXMatrix3f h;
    h(0, 0) = 0, h(0, 1) = -g[2], h(0, 2) = g[1];
    h(1, 0) = g[2], h(1, 1) = 0, h(1, 2) = -g[0];
    h(2, 0) = -g[1], h(2, 1) = g[0], h(2, 2) = 0;
    const JXVector3f r(noise, noise, noise);
    const JXVector3f residual(z[0] - g[0], z[1] - g[1], z[2] - g[2]);
    // The innovation covariance H P H^T + R, through a copy of the factors.
    JXFactoredMatrix<float, 3> innovation = attitudeErrorCovariance;
    JXMatrix3f transition = h;
    if (!innovation.thorntonTemporalUpdate(transition, r))
        return false;
    JXVector3f y = residual;
    if (!innovation.solve(y))
        return false;
    // The squared residual weighed by the inverse innovation covariance. With level gravity, P =
    // 0.001 and noise 0.001, a sideways residual of 0.1 gives 0.01 / 0.002 = 5 and passes; 0.12
    // gives 7.2 and is refused.
    if (residual[0] * y[0] + residual[1] * y[1] + residual[2] * y[2] > kChiSquare)
        return false;
    const JXVector3f dx = attitudeErrorCovariance.biermanObservationalUpdate(h, r, residual);
    // Gravity says nothing about a turn around itself, so that part of the correction is removed.
    // For g = (0, 0, -1) the z component of dx cancels to 0 and the heading is kept.
    const float along = g[0] * dx[0] + g[1] * dx[1] + g[2] * dx[2];
    JXOQuaternion dq;
    dq.fromRotationVector(JXVector3f(dx[0] - g[0] * along, dx[1] - g[1] * along, dx[2] - g[2] * along));
    JXOQuaternion updated = current;
    updated.product(dq, updated);
    setQuaternion(updated);
    return true;
}

JXVector3f JXSensorFusionSwimMekf::userAcceleration() const {
    if (accelerometerWindow.empty())
        return JXVector3f();
    const JXVector3f a = accelerometerWindow.back();
    const JXVector3f g = quaternion().gravity();
    return JXVector3f(a[0] - g[0], a[1] - g[1], a[2] - g[2]);
}
