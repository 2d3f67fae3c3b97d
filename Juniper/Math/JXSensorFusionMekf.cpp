/*
 * Estimates device attitude by integrating gyro rates and correcting the tilt with accelerometer
 * samples. JXDeviceMotionInputs buffers the samples and their statistics, and JXSensorFusionMekf
 * reads them through a reference. The first attitude comes from a full accelerometer buffer; after
 * that feedGyro turns the attitude and grows its covariance, and feedAccelerometer decides whether
 * a sample, or failing that a low-passed direction, is good enough for doMeasurementUpdate. The
 * filter takes its time step and previous rate from the inputs, so the order in which the two are
 * fed matters.
 */
#include "Juniper/Math/JXSensorFusionMekf.h"

#include "Juniper/Math/JXAssert.h"
#include "Platform/Core/PVArray.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDictionary.h"
#include "Platform/Core/PVNumber.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Log/PVLog.h"
#include "Platform/Root/PVResources.h"

#include <algorithm>
#include <cmath>

namespace {

// Used for the low-passed accelerometer and for the low-passed attitude gravity alike. Different
// factors would make the two lag differently and show up as a mismatch in
// updateGravityConsistency.
constexpr float kLowPassFactor = 0.0062634945f;
constexpr float kAcceptanceFactor = 0.0020921826f;
// Serves both as the gyro bias variance until setGyroBias supplies one and as the diagonal of the
// default attitude covariance.
constexpr float kDefaultVariance = 0.0005f;

float norm(const JXVector3f& v) {
    const float* d = v.data();
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

JXVector3f scaled(const JXVector3f& v, float s) {
    return JXVector3f(v[0] * s, v[1] * s, v[2] * s);
}

// A zero vector comes back unchanged instead of being divided by 0.
JXVector3f normalized(const JXVector3f& v) {
    const float n = norm(v);
    return n > 0 ? scaled(v, 1.0f / n) : v;
}

JXVector3f minus(const JXVector3f& a, const JXVector3f& b) {
    return JXVector3f(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
}

float dot(const JXVector3f& a, const JXVector3f& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// K(v), rows (0, vz, -vy), (-vz, 0, vx), (vy, -vx, 0): the negated cross-product matrix of v.
JXMatrix3f kMatrix(const JXVector3f& v) {
    JXMatrix3f k;
    k(0, 0) = 0, k(0, 1) = v[2], k(0, 2) = -v[1];
    k(1, 0) = -v[2], k(1, 1) = 0, k(1, 2) = v[0];
    k(2, 0) = v[1], k(2, 1) = -v[0], k(2, 2) = 0;
    return k;
}

JXMatrix3f diagonal(float d) {
    JXMatrix3f m;
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            m(r, c) = r == c ? d : 0.0f;
    return m;
}

bool finite(const JXVector3f& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

float clampTerm(const JXDeviceMotionTuning& t, int slope, int offset, int lower, int upper, float x) {
    const auto& p = t.p;
    return std::min(std::max(p[std::size_t(slope)] * x + p[std::size_t(offset)], p[std::size_t(lower)]),
                    p[std::size_t(upper)]);
}

JXDeviceMotionTuning readTuning() {
    JXDeviceMotionTuning tuning;
    const std::string path = PVResources::path("Motion/DeviceMotionTuning.plist");
    PVDataRef data = PVDataCreateWithContentsOfFile(path, PVPropertyListLimits{}.maxBytes);
    auto root = PVCast<PVDictionary>(data ? PVPropertyListCreateWithData(data) : nullptr);
    auto values = root ? root->valueForKeyAs<PVArray>("Parameters") : nullptr;
    // The count must match exactly; a longer table is refused as well. With the zeros left behind,
    // accelerometerNoise rejects its samples, since a term of 0 already reaches an upper bound of
    // 0.
    if (!values || values->count() != tuning.p.size()) {
        PVLOG_FAULT(JXMathLog(), "could not read the device-motion tuning from %{public}s", path.c_str());
        return tuning;
    }
    for (std::size_t i = 0; i < tuning.p.size(); ++i) {
        double v = 0;
        // An entry that is not a number leaves 0 in its place, and the others are still read.
        if (auto n = PVCast<PVNumber>(values->valueAt(i)); n && n->getDouble(v))
            tuning.p[i] = float(v);
    }
    return tuning;
}

} // namespace

// Inputs 3, 6, 0 give 3, 4.5, 3. Setting count to 3 beforehand skips the averaging and keeps a
// preset value, as initializeState does.
void JXLowPass::update(float x) {
    count += 1;
    if (count <= 3)
        value += (x - value) / float(count);
    else
        value -= factor * (value - x);
}

void QJSlidingWindowStats::update() {
    const std::size_t k = fValues.size();
    float sum = 0, sum2 = 0;
    for (std::size_t i = 0; i < k; ++i) {
        sum += fValues[i];
        sum2 += fValues[i] * fValues[i];
    }
    if (k < 2) {
        fMean = sum;
        fVariance = 0;
    } else {
        fMean = sum / float(k);
        // Mean of the squares minus the square of the mean: 1, 2, 3 give (14 - 6 * 2) / 3 = 0.667.
        // For nearly equal values rounding can push the result slightly below 0.
        fVariance = (sum2 - sum * fMean) / float(k);
    }
    fDirty = false;
}

const JXDeviceMotionTuning& JXDeviceMotionTuning::shipped() {
    // The first call reads the file and later calls return the same object, so a failed read also
    // lasts for the life of the process.
    static const JXDeviceMotionTuning tuning = readTuning();
    return tuning;
}

JXMatrix3f rotationTransitionMatrix(const JXVector3f& v) {
    const float theta = norm(v);
    JXMatrix3f phi = diagonal(1.0f);
    // Both quotients below would be 0 / 0 without a rotation.
    if (theta == 0)
        return phi;
    const JXMatrix3f a = kMatrix(v);
    const float s = std::sin(theta) / theta;
    // For tiny angles the cosine rounds to 1 and the squared term drops out, which is too small to
    // matter. As a check, v = (0, 0, pi/2) gives the rows (0, 1, 0), (-1, 0, 0), (0, 0, 1).
    const float c = (1.0f - std::cos(theta)) / (theta * theta);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t col = 0; col < 3; ++col) {
            float a2 = 0;
            for (std::size_t k = 0; k < 3; ++k)
                a2 += a(r, k) * a(k, col);
            phi(r, col) += s * a(r, col) + c * a2;
        }
    return phi;
}

JXDeviceMotionInputs::JXDeviceMotionInputs() : fLowPass(kLowPassFactor), fWindow(32) {
    reset();
}

bool JXDeviceMotionInputs::dropNonFinite(const char* what, const JXVector3f& a, const JXVector3f& b) {
    if (finite(a) && finite(b))
        return false;
    ++fDroppedSamples;
    PVLOG_ERROR(JXMathLog(), "Dropped a non-finite %{public}s sample (%llu dropped so far)", what,
                static_cast<unsigned long long>(fDroppedSamples));
    return true;
}

void JXDeviceMotionInputs::feedAccelerometer(const JXVector3f& sample) {
    // One such sample would stay in the low-pass for good, and in the buffer's statistics for 16 samples.
    if (dropNonFinite("accelerometer", sample, sample))
        return;
    fBuffer.push(sample);
    fLowPass.update(sample);
}

void JXDeviceMotionInputs::feedGyro(const JXVector3f& rate, uint64_t timestamp) {
    // Until a bias is set, gyro samples leave no trace, not even in the count of dropped ones.
    if (!fBiasInitialized || dropNonFinite("gyro", rate, rate))
        return;
    if (fRestart) {
        fWindow.clear();
        fLastRaw = rate;
        fRestart = false;
    }
    fCorrected = minus(rate, fBias);
    fLastRaw = rate;
    if (++fDecimationCounter >= fDecimationFactor) {
        fDecimationCounter = 0;
        fWindow.push(norm(fCorrected));
    }
    // The time never runs backwards: a late sample keeps the newest one, from which the filter
    // measures its next step.
    fNewestTime = std::max(fNewestTime, timestamp);
}

void JXDeviceMotionInputs::setGyroBias(const JXVector3f& bias, const JXVector3f& variance) {
    // Bias and variance are accepted as a pair; one bad value in either keeps the old pair.
    if (dropNonFinite("gyro bias", bias, variance))
        return;
    fBias = bias;
    fVariance = variance;
    fBiasInitialized = true;
}

// Forgets the samples, the bias and the time, so the filter's feedGyro does nothing until a bias
// and a further gyro sample have arrived. The average-gravity option and the count of dropped
// samples survive.
void JXDeviceMotionInputs::reset() {
    fBuffer.clear();
    fLowPass.reset();
    fWindow.clear();
    fBiasInitialized = false;
    fCorrected = fBias = fLastRaw = JXVector3f();
    fNewestTime = 0;
    fVariance = JXVector3f(kDefaultVariance, kDefaultVariance, kDefaultVariance);
    fRestart = false;
}

bool JXDeviceMotionInputs::isStatic() const {
    if (fBuffer.empty())
        return false;
    const JXVector3f m = fBuffer.mean();
    // Accelerations are in units of gravity, so a device at rest has a mean length near 1.
    return std::fabs(norm(m) - 1.0f) < 0.05f && norm(fBuffer.variance()) < 0.01f;
}

float JXDeviceMotionInputs::meanRotationRate() const {
    float sum = 0, compensation = 0;
    const std::size_t first = std::size_t(32 - fStatisticsLength);
    for (std::size_t i = first; i < fWindow.size(); ++i) {
        // Compensated summation: compensation carries the low-order part lost in the last addition
        // into the next one. Reordering these steps, or letting the compiler reassociate them,
        // removes the effect.
        const float y = fWindow[i] - compensation;
        const float t = sum + y;
        compensation = (t - sum) - y;
        sum = t;
    }
    // Divides by the configured length and not by the number of values held, so the result is a
    // mean only once the window is full. The noise methods test for that first.
    return sum / float(fStatisticsLength);
}

float JXDeviceMotionInputs::rotationRateVariance() const {
    const float mean = meanRotationRate();
    float sum = 0, compensation = 0;
    const std::size_t first = std::size_t(32 - fStatisticsLength);
    for (std::size_t i = first; i < fWindow.size(); ++i) {
        const float d = fWindow[i] - mean;
        const float y = d * d - compensation;
        const float t = sum + y;
        compensation = (t - sum) - y;
        sum = t;
    }
    return sum / float(fStatisticsLength);
}

JXSensorFusionMekf::JXSensorFusionMekf(const JXDeviceMotionTuning& tuning, JXDeviceMotionInputs& inputs)
    : fInputs(inputs), fTuning(tuning), fAttitudeGravity(kLowPassFactor) {
    // In a constructor the virtual call runs this class's reset, not an override in a derived
    // class. The inputs and tuning are held by reference and must outlive the filter.
    reset();
}

void JXSensorFusionMekf::reset() {
    fQ = JXOQuaternion();
    fCovariance.factor(diagonal(kDefaultVariance));
    fMismatch.clear();
    fDirectionChange.clear();
    fInitialized = false;
    fAttitudeGravity = JXVector3LowPass(kLowPassFactor);
    fAcceptance = JXLowPass{0, kAcceptanceFactor, 0};
    fDecimation = 0;
}

JXVector3f JXSensorFusionMekf::measuredGravity(bool& withAverage) const {
    // The slower low-pass replaces the buffer mean only when the option is on and the device is
    // moving; at rest the buffer mean is used either way.
    withAverage = fInputs.useAverageGravity() && !fInputs.isStatic();
    return withAverage ? fInputs.lowPass().value() : fInputs.buffer().mean();
}

void JXSensorFusionMekf::initializeAttitude() {
    if (!fInputs.buffer().full())
        return;
    bool withAverage = false;
    const JXVector3f g = normalized(measuredGravity(withAverage));
    JXVector3f v(1.0f, 0.0f, 0.0f);
    // Nothing measures the heading, so one device direction serves as both measured and reference
    // north. The x axis will do while it is at least 45 degrees from the gravity line; otherwise
    // (-gy, gx, 0), perpendicular to g, takes over. A flat device with g = (0, 0, -1) starts at
    // the identity.
    if (std::fabs(g[0]) > 0.70710677f)
        v = JXVector3f(-g[1], g[0], 0.0f);
    fInitialized = initializeState(v, v, 0.04f);
    PVLOG_DEFAULT(JXMathLog(), "initialized down,%u,q.x,%f,q.y,%f,q.z,%f,q.w,%f, withAvgGrav, %d",
                  unsigned(fInitialized), fQ.x, fQ.y, fQ.z, fQ.w, int(withAverage));
}

bool JXSensorFusionMekf::initializeState(const JXVector3f& north, const JXVector3f& third, float northSigma) {
    bool withAverage = false;
    const JXVector3f a = measuredGravity(withAverage);
    const float magnitude = norm(a);
    // Written with a negation so that a NaN magnitude is refused too. A zero vector gets past this
    // line and is turned down by northAndGravity.
    if (!(std::fabs(magnitude - 1.0f) <= 1.0f))
        return false;
    // Gravity counts for less the further its length is from 1: a magnitude of 1.25 gives e = 0.2
    // and a weight of 1 / 0.04 = 25, while an exact 1 meets the floor and gets about 92.
    const float e = std::fabs(magnitude - 1.0f) / magnitude;
    const float weights[2] = {1.0f / std::max(northSigma, 0.04f), 1.0f / std::max(e * e, 0.0109f)};
    // Results go into temporaries, so a failure leaves the current attitude and covariance alone.
    JXOQuaternion q;
    JXMatrix3f cov;
    if (!JXOQuaternion::northAndGravity(north, a, third, weights, q, cov)) {
        PVLOG_DEFAULT(JXMathLog(), "initializeState failed");
        return false;
    }
    fQ = q;
    if (!fCovariance.factor(cov)) {
        PVLOG_DEFAULT(JXMathLog(), "invalid initial covariance !(P > 0), using default");
        fCovariance.factor(diagonal(kDefaultVariance));
    }
    // A count of 3 makes the next update move the value from 0.1 instead of averaging it away. 0.1
    // is also the limit in lowPassAccelerometerNoise, so the fallback stays closed until
    // rejections pull the value below it.
    fAcceptance.count = 3;
    fAcceptance.value = 0.1f;
    return true;
}

void JXSensorFusionMekf::feedGyro(const JXVector3f& rate, uint64_t timestamp) {
    const uint64_t newest = fInputs.newestTime();
    // A rate that is not a number would turn the attitude and covariance into NaN for good; the inputs
    // drop (and log) the same sample.
    if (!fInputs.biasInitialized() || newest == 0 || timestamp <= newest || !fInitialized || !finite(rate))
        return;
    const float dt = float(double(timestamp - newest) * 1e-6);
    if (!(dt > 0))
        return;
    const JXVector3f& v = fInputs.biasVariance();
    // Rate noise grows with dt, whereas a bias error holds through the step and so grows with
    // dt^2. For dt = 0.01 and a bias variance of 0.0005 the parts are 8e-11 and 5e-8.
    const JXVector3f q(8e-9f * dt + v[0] * dt * dt, 8e-9f * dt + v[1] * dt * dt, 8e-9f * dt + v[2] * dt * dt);
    // Still the sample before this one, because the inputs receive the new rate afterwards. Fed
    // first, they would also move the newest time up to this timestamp and the step would be
    // skipped.
    const JXVector3f& previous = fInputs.lastRaw();
    const JXVector3f& b = fInputs.bias();
    JXVector3f theta;
    // The mean of both rates less the bias, times dt: 0.10 and 0.14 with bias 0.02 over 0.01 s
    // give 0.001 rad.
    for (std::size_t i = 0; i < 3; ++i)
        theta[i] = ((previous[i] + rate[i]) / 2.0f - b[i]) * dt;
    // The error of a device-frame attitude error turns back by the step: exp(-[theta]x), which is the
    // transition of +theta (K(v) being -[v]x).
    JXMatrix3f phi = rotationTransitionMatrix(theta);
    fCovariance.thorntonTemporalUpdate(phi, q);
    JXOQuaternion dq;
    dq.fromRotationVector(theta);
    fQ.product(dq, fQ);
}

bool JXSensorFusionMekf::updateGravityConsistency() {
    // Runs for each accelerometer sample, keeping pace with the accelerometer low-pass; the
    // statistics below advance only on every fourth.
    fAttitudeGravity.update(fQ.gravity());
    if (fInputs.newestTime() == 0)
        return false;
    if (++fDecimation < 4)
        return false;
    fDecimation = 0;
    const JXVector3f a = normalized(fInputs.lowPass().value());
    const JXVector3f g = normalized(fAttitudeGravity.value());
    // The distance between two unit vectors, close to their angle in radians when small.
    fMismatch.push(norm(minus(g, a)));
    // After a clear there is no previous direction to compare with, so the first entry is 0.
    fDirectionChange.push(fDirectionChange.empty() ? 0.0f : norm(minus(a, fPreviousDirection)));
    fPreviousDirection = a;
    return true;
}

bool JXSensorFusionMekf::accelerometerNoise(float& noise) const {
    const bool restart = fInputs.restartFlag();
    // A pending restart stands in for a full rotation window; the old rates are then ignored and
    // both rate figures count as 0.
    if (!fInputs.buffer().full() || !(fInputs.rotationWindow().full() || restart))
        return false;
    const JXVector3f variance = fInputs.buffer().variance();
    // The extra 0 keeps a variance rounded below zero out of the square root.
    const float sigmaMax = std::sqrt(std::max({variance[0], variance[1], variance[2], 0.0f}));
    const float magnitudeError = std::fabs(norm(fInputs.buffer().mean()) - 1.0f);
    const float meanRate = restart ? 0.0f : fInputs.meanRotationRate();
    const float rateVariance = restart ? 0.0f : fInputs.rotationRateVariance();
    const auto& p = fTuning.p;
    const float t1 = clampTerm(fTuning, 2, 3, 0, 1, sigmaMax);
    const float t2 = clampTerm(fTuning, 6, 7, 4, 5, magnitudeError);
    const float t3 = clampTerm(fTuning, 10, 11, 8, 9, meanRate);
    // A term at its upper bound means the spread, the length error or the rotation rate is too
    // large for the sample to pass as gravity.
    if (t1 >= p[1] || t2 >= p[5] || t3 >= p[9] || rateVariance >= 0.09f)
        return false;
    // The worst of the three terms acts as the standard deviation, and its square is the variance
    // handed on.
    const float t = std::max({t1, t2, t3});
    noise = t * t;
    return true;
}

bool JXSensorFusionMekf::lowPassAccelerometerNoise(float& noise) {
    if (!fInputs.rotationWindow().full() || !fMismatch.full() || fInputs.restartFlag())
        return false;
    const float t4 = clampTerm(fTuning, 22, 23, 20, 21, fInputs.meanRotationRate());
    const float t5 = clampTerm(fTuning, 18, 19, 16, 17, std::fabs(norm(fInputs.lowPass().value()) - 1.0f));
    noise = std::max(t4, t5) * std::max(t4, t5);
    if (fDirectionChange.dirty())
        fDirectionChange.update();
    if (fMismatch.dirty())
        fMismatch.update();
    // The fallback opens only while the direct test has mostly been failing. Of the mismatch only
    // the variance is tested: a steady offset between attitude and accelerometer is the very error
    // this update removes, so it must not block it.
    return fAcceptance.value < 0.1f && fDirectionChange.mean() < 0.017453292f &&
           fDirectionChange.variance() < 0.00010966227f && fMismatch.variance() < 0.0012184697f;
}

bool JXSensorFusionMekf::feedAccelerometer() {
    if (!fInitialized) {
        initializeAttitude();
        // Starts the attitude's low-pass over from the present attitude, so no direction from
        // before the initialization lingers in it.
        fAttitudeGravity = JXVector3LowPass(kLowPassFactor);
        for (int i = 0; i < 3; ++i)
            fAttitudeGravity.update(fQ.gravity());
        return false;
    }
    const bool consistencyRan = updateGravityConsistency();
    float noise = 0;
    const bool accepted = accelerometerNoise(noise);
    // Rejected samples count as 0, which makes the value a moving share of accepted ones.
    fAcceptance.update(accepted ? 1.0f : 0.0f);
    const bool restart = fInputs.restartFlag();
    // During a restart a sample is used even if the noise model refuses it, with a fixed variance
    // of 0.1. The size test matters for that case, since an accepted sample implies a full buffer.
    if ((accepted || restart) && fInputs.buffer().size() > 7) {
        // In a full buffer of 16 this element lies near the middle of the samples whose spread was
        // just judged.
        const JXVector3f z = normalized(fInputs.buffer()[7]);
        doMeasurementUpdate(z, fQ.gravity(), restart ? 0.1f : noise);
        return true;
    }
    if (consistencyRan && lowPassAccelerometerNoise(noise)) {
        // Both sides are low-passed here; comparing the slow measurement with the current attitude
        // would take the filter's lag for a tilt error.
        doMeasurementUpdate(normalized(fInputs.lowPass().value()), normalized(fAttitudeGravity.value()),
                            noise);
        return true;
    }
    return false;
}

void JXSensorFusionMekf::doMeasurementUpdate(const JXVector3f& measured, const JXVector3f& predicted,
                                             float noise) {
    fLastNoise = noise;
    // The gravity of q * dq(dtheta) is p + [p]x dtheta to first order: H = [p]x = -K(p).
    JXMatrix3f h = kMatrix(predicted);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            h(r, c) = -h(r, c);
    const JXVector3f r(noise, noise, noise);
    const JXVector3f dx = fCovariance.biermanObservationalUpdate(h, r, minus(measured, predicted));
    const JXVector3f g = fQ.gravity();
    // Gravity says nothing about a turn around itself, so that part of the correction is removed
    // and the heading stays. For g = (0, 0, -1), dx = (0.01, 0.02, 0.03) becomes (0.01, 0.02, 0).
    const JXVector3f dtheta = minus(dx, scaled(g, dot(g, dx)));
    JXOQuaternion dq;
    dq.fromRotationVector(dtheta);
    fQ.product(dq, fQ);
}

JXVector3f JXSensorFusionMekf::userAcceleration() const {
    if (fInputs.buffer().empty())
        return JXVector3f();
    // A device at rest and level reads (0, 0, -1), equal to the gravity of its attitude, and the
    // difference is 0.
    return minus(fInputs.buffer().back(), fQ.gravity());
}
