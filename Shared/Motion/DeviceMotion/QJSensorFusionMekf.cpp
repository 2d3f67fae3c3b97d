/*
 * Carries the attitude forward with the gyro and corrects its tilt with accelerometer samples that
 * look like gravity. feedGyroData integrates each rate at once but only sums it for the
 * covariance. feedAccelerometerData seeds the attitude from the first sample; later ones run
 * propagateCovariance over those sums and then face the magnitude, rate and quasiStaticGate tests
 * before update applies them. The windows, fReferenceGravity and the gate's counters carry over
 * between samples until reset clears them. feedGyroBias brings in outside bias estimates, which
 * work on the same U-D factors.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusionMekf.h"

#include "Juniper/Math/JXMotionMath.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJSFUDRoutines.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef fusionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

constexpr double kBiasTimeConstant = 5000.0;
constexpr float kDegreesToRadians = 0.017453292f;
constexpr double kPi = 3.14159265358979323846;

// Mean and sample variance of a running window. numeratorNonNegative tells a true zero variance
// from one that rounding in the running sums pushed below zero; both read as variance 0.
struct WindowStats {
    double mean = 0;
    double variance = 0;
    bool numeratorNonNegative = true;
};

// Works from the window's running sums, so the cost does not grow with its length. For samples 1,
// 2, 3 the numerator is 3 * 14 - 6 * 6 = 6 and the variance 6 / (3 * 2) = 1. An empty window gives
// zeros, and a single sample gives its mean with variance 0.
template <typename T> WindowStats statsOf(const QJRunningBufferStats<T>& w) {
    WindowStats s;
    const double n = double(w.count());
    if (n == 0)
        return s;
    s.mean = double(w.sum()) / n;
    const double numerator = n * double(w.sumOfSquares()) - double(w.sum()) * double(w.sum());
    s.numeratorNonNegative = numerator >= 0;
    if (n >= 2 && numerator >= 0)
        s.variance = numerator / (n * (n - 1));
    return s;
}

double norm3(const double* v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// [v]x, the cross-product matrix, in single precision.
void crossMatrix(const float* v, float (&m)[3][3]) {
    m[0][0] = 0, m[0][1] = -v[2], m[0][2] = v[1];
    m[1][0] = v[2], m[1][1] = 0, m[1][2] = -v[0];
    m[2][0] = -v[1], m[2][1] = v[0], m[2][2] = 0;
}

// The U-D factors of the process noise Q = [[qtt I, M], [M^T, qbb I]].
void factorizeProcessNoise(float qtt, const float (&M)[3][3], float qbb, float* G, float* Dq) {
    // The full symmetric matrix is filled in, M above the diagonal and its transpose below, before
    // it is split into G (15 values) and Dq (6).
    float Q[36] = {};
    for (int r = 0; r < 3; ++r) {
        Q[r * 6 + r] = qtt;
        Q[(r + 3) * 6 + r + 3] = qbb;
        for (int c = 0; c < 3; ++c) {
            Q[r * 6 + c + 3] = M[r][c];
            Q[(c + 3) * 6 + r] = M[r][c];
        }
    }
    QJUdFactorize6x6(G, Dq, Q);
}

} // namespace

// Sizes the windows and gate limits for the sensor intervals. The defaults (100 rotation samples,
// 20 accelerometer samples, 4 looks) fit 0.005 s and 0.01 s and are kept for intervals within 25%
// of those.
QJSensorFusionMekf::QJSensorFusionMekf(double gyroDt, double accelDt, bool verbose)
    : fVerbose(verbose), fGyroDt(gyroDt) {
    // An interval that is not positive (or not a number) cannot size a window: the crude mode, as for
    // intervals too long for the gate.
    if (!(gyroDt > 0) || !(accelDt > 0) || gyroDt > 0.011 || accelDt > 0.021) {
        // With the check off, feedAccelerometerData passes each sample within the magnitude limit
        // straight to update, so the gate never looks at these zero-capacity windows.
        fRotationWindow = QJRunningBufferStats<float>(0);
        fAccelWindows = QJRunningVector3d<double>(0);
        fDoAccelCheck = false;
        PVLOG_DEFAULT(fusionLog(), "Doing crude accel measurement update.");
    } else {
        if (std::fabs(200.0 * gyroDt - 1.0) > 0.25) {
            // About half a second of gyro samples: 0.0025 s gives 200, while the range around 0.01
            // s is pinned to 50 rather than left to the truncating division.
            const uint32_t capacity = (gyroDt > 0.008 && gyroDt <= 0.011) ? 50u : uint32_t(0.5 / gyroDt);
            fRotationWindow = QJRunningBufferStats<float>(capacity);
        }
        if (std::fabs(100.0 * accelDt - 1.0) > 0.25) {
            // About 0.2 s of samples. At 0.02 s this gives 10 samples, a peak count of max(2,
            // int(4 / 2)) = 2, and a deviation limit of 0.0325 * sqrt(1.5), about 0.0398. The
            // limit is only ever raised, so shorter intervals keep 0.0325.
            fAccelWindows = QJRunningVector3d<double>(uint32_t(0.20000000298023224 / accelDt));
            fPeakCount = std::max(2, int(4.0 / (100.0 * accelDt)));
            const double scaled = 0.0325 * std::sqrt(75.0 * accelDt);
            if (scaled > 0.0325)
                fMaxStd = scaled;
        }
    }
    reset();
    PVLOG_DEFAULT(fusionLog(), "rotBufferSize, %zu, accelBufferSize, %zuu, peakCount, %d, fMaxStd, %.3f",
                  std::size_t(fRotationWindow.capacity()), std::size_t(fAccelWindows.x().capacity()),
                  fPeakCount, fMaxStd);
    PVLOG_DEFAULT(fusionLog(), "gyroDt, %.4f, doAccelCheck, %d", fGyroDt, int(fDoAccelCheck));
}

// Returns the filter to its state before any sample. The window capacities, the gate limits and
// the two lifetime counters (dropped samples, measurement updates) are kept.
void QJSensorFusionMekf::reset() {
    fInitialized = false;
    fBiasInitialized = false;
    fQ = {0, 0, 0, 1};
    fReserved[0] = fReserved[1] = fReserved[2] = 0;
    fBias = {0, 0, 0};
    fCovariance.fill(0.0f);
    // Only D is set; with U's stored entries at zero the covariance starts diagonal, at 1e-6 for
    // attitude (a deviation of 0.001 rad) and 1e-7 for bias.
    for (int i = 0; i < 6; ++i)
        fCovariance[std::size_t(i)] = i < 3 ? 1e-6f : 1e-7f;
    fLastGyroTime = -1;
    // A negative time is the mark that makes the next accelerometer sample seed the attitude
    // again.
    fLastAccelTime = -1;
    for (int i = 0; i < 3; ++i) {
        fLastAccel[i] = fOmega[i] = fOmegaSum[i] = fLowPass[i] = fMeanOmega[i] = 0;
    }
    fOmegaCount = 0;
    fGyroSinceBias = 0;
    fReferenceGravity = {0, 0, 0};
    fQuasiStaticCount = 0;
    fLastUpdateTime = -1;
    fCatchUp = 0;
    fRotationWindow.clear();
    fAccelWindows.clear();
}

void QJSensorFusionMekf::setCovariance(const float* D, const float* U) {
    std::copy(D, D + 6, fCovariance.begin());
    std::copy(U, U + 15, fCovariance.begin() + 6);
}

// Returns true when the caller must give up the sample. It has to run before any state is touched,
// since the running sums would keep a NaN too.
bool QJSensorFusionMekf::dropNonFinite(const char* what, double x, double y, double z, double timestamp) {
    if (std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && std::isfinite(timestamp))
        return false;
    ++fDroppedSamples;
    PVLOG_ERROR(fusionLog(), "Dropped a non-finite %{public}s sample (%llu dropped so far)", what,
                static_cast<unsigned long long>(fDroppedSamples));
    return true;
}

bool QJSensorFusionMekf::getRotationRate(float* out) const {
    for (int i = 0; i < 3; ++i)
        out[i] = fOmega[i];
    return true;
}

// The last raw sample minus the gravity the attitude predicts, so a resting device with a correct
// attitude reads near zero. Before the first accelerometer sample it writes zeros and returns
// false.
bool QJSensorFusionMekf::getUserAcceleration(float* out) const {
    if (!(fLastAccelTime > 0)) {
        out[0] = out[1] = out[2] = 0;
        return false;
    }
    const JXAttitudeVector g = gravityFromQuaternion(fQ);
    for (int i = 0; i < 3; ++i)
        out[i] = float(fLastAccel[i] - g[std::size_t(i)]);
    return true;
}

float QJSensorFusionMekf::rotationMean() const {
    return fRotationWindow.count() == 0 ? 0.0f
                                        : float(fRotationWindow.sum() / float(fRotationWindow.count()));
}

double QJSensorFusionMekf::rotationVariance() const {
    return statsOf(fRotationWindow).variance;
}

float QJSensorFusionMekf::newestRotationRate() const {
    return fRotationWindow.count() == 0 ? 0.0f : fRotationWindow.samples().back();
}

// Freezes the current gravity direction as the reference against which quasiStaticGate measures
// sideways acceleration.
void QJSensorFusionMekf::grabGravity() {
    fReferenceGravity = gravityFromQuaternion(fQ);
}

// Takes degrees per second and keeps fOmega in radians per second with the bias removed. It also
// runs before the first accelerometer sample, whose seed then replaces the attitude built up here.
void QJSensorFusionMekf::feedGyroData(double x, double y, double z, double t) {
    if (dropNonFinite("gyro", x, y, z, t))
        return;
    // feedGyroBias turns this count into its number of repeated updates.
    ++fGyroSinceBias;
    fLastGyroTime = t;
    const double in[3] = {x, y, z};
    for (int i = 0; i < 3; ++i)
        fOmega[i] = float(double(float(in[i]) * kDegreesToRadians) - fBias[std::size_t(i)]);
    const float magnitude = std::sqrt(fOmega[0] * fOmega[0] + fOmega[1] * fOmega[1] + fOmega[2] * fOmega[2]);
    if (fDoAccelCheck || fNineAxis) {
        fRotationWindow.update(magnitude);
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(),
                        fNineAxis ? "omegaMag9, %.3f, omega, %.3f, %.3f, %.3f"
                                  : "omegaMag6, %.3f, omega, %.3f, %.3f, %.3f",
                        magnitude * 57.29578, fOmega[0] * 57.29578, fOmega[1] * 57.29578, fOmega[2] * 57.29578);
    }
    // The step is the configured interval, not the difference of timestamps: 90 degrees per second
    // over 0.005 s turns the attitude by about 0.00785 rad.
    fQ = composeQuaternions(
        rotationVectorToQuaternion({fGyroDt * fOmega[0], fGyroDt * fOmega[1], fGyroDt * fOmega[2]}), fQ);
    double sum2 = 0;
    for (int i = 0; i < 3; ++i) {
        // The vector sum lets back-and-forth motion cancel, so the test below sees net rotation.
        // It compares squares to spare a root: a steady 2 rad/s at 0.005 s reaches 0.35 rad after
        // 35 samples.
        fOmegaSum[i] += fOmega[i];
        sum2 += double(fOmegaSum[i]) * fOmegaSum[i];
    }
    ++fOmegaCount;
    if (fGyroDt * fGyroDt * sum2 > 0.12250000238418579)
        propagateCovariance();
    if (fVerbose)
        PVLOG_DEBUG(fusionLog(),
                    fNineAxis ? "[VeltrixQuaternion9] x,%f,y,%f,z,%f,w,%f,timestamp,%f"
                              : "[VeltrixQuaternion] x,%f,y,%f,z,%f,w,%f,timestamp,%f",
                    fQ[0], fQ[1], fQ[2], fQ[3], t);
}

// Moves the U-D factors over all gyro samples since the last call as one step, using their mean
// rate. It clears the sums, so a caller that needs the mean must take it first. With no samples it
// returns, which also keeps the division below from a zero count.
void QJSensorFusionMekf::propagateCovariance() {
    if (fOmegaCount == 0)
        return;
    const double T = fGyroDt * fOmegaCount;
    float w[3];
    for (int i = 0; i < 3; ++i) {
        w[i] = fOmegaSum[i] / float(fOmegaCount);
        fOmegaSum[i] = 0;
    }
    const int n = fOmegaCount;
    fOmegaCount = 0;
    // The bias is modelled as fading towards zero with a time constant of 5000 s; over 0.01 s the
    // factor is about 0.999998.
    const double decay = std::exp(-T / kBiasTimeConstant);
    for (double& b : fBias)
        b *= decay;

    float wx[3][3], wx2[3][3];
    crossMatrix(w, wx);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            float s = 0;
            for (int k = 0; k < 3; ++k)
                s += wx[r][k] * wx[k][c];
            wx2[r][c] = s;
        }
    // Phi = [[A, B], [0, decay I]]: only A and B are formed.
    const float Tf = float(T);
    // A and B are series cut after the second order in T. That holds because feedGyroData limits
    // the accumulated angle: near 0.35 rad the first term left out of A is about 0.35^3 / 6 =
    // 0.007.
    const float half = 0.5f * Tf * Tf;
    const float bDiagonal = float(T * T / (2.0 * kBiasTimeConstant) - T);
    float A[3][3], B[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            const float eye = r == c ? 1.0f : 0.0f;
            A[r][c] = eye - Tf * wx[r][c] + half * wx2[r][c];
            B[r][c] = bDiagonal * eye + half * wx[r][c];
        }
    // W = Phi * U, handed over as W^T: the rows of the bias block are decay times those of U.
    float u[6][6] = {};
    // U is stored without its unit diagonal, column by column: (0,1), then (0,2), (1,2), and so
    // on. This unpacks it into a full matrix.
    for (int j = 0, at = 0; j < 6; ++j) {
        u[j][j] = 1;
        for (int i = 0; i < j; ++i)
            u[i][j] = covarianceU()[at++];
    }
    float top[3][6];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 6; ++c) {
            float s = 0;
            for (int k = 0; k < 3; ++k)
                s += A[r][k] * u[k][c];
            for (int k = 0; k < 3; ++k)
                s += B[r][k] * u[k + 3][c];
            top[r][c] = s;
        }
    const float decayF = float(decay);
    float wT[36];
    for (int c = 0; c < 6; ++c) {
        for (int r = 0; r < 3; ++r)
            wT[c * 6 + r] = top[r][c];
        for (int r = 3; r < 6; ++r)
            wT[c * 6 + r] = decayF * u[r][c];
    }

    const double wNorm = std::sqrt(double(w[0]) * w[0] + double(w[1]) * w[1] + double(w[2]) * w[2]);
    const double sv2 = 0.5 * double(float(n) * 2.132322e-7f);
    // A smooth step in the bias noise. Well below 0.11 rad/s the divisor is 1, at 0.11 it is 1 +
    // 7/2 = 4.5, and well above it is 8, so the bias is allowed to wander less while the device
    // turns.
    const double su2 = 2.761356976410667e-10 / (1.0 + 7.0 / (1.0 + std::exp((0.11 - wNorm) / 0.012)));
    const double tau = kBiasTimeConstant;
    const double d = T / tau;
    const double ed = decay; // e^(-T / tau), worked out above for the bias
    const float qtt = float(sv2 * T + su2 * T * T * T * (1.0 / 3.0 - T / (4.0 * tau)));
    const float s0 = float(-su2 * T * T * ed / 2.0);
    // The terms in d and d^2 cancel and leave about -d^3 / 3, making s4 roughly su2 * T^3 / 6. For
    // T = 0.01 s that remainder is near 3e-18, which exp(-d) - 1 would lose in rounding; expm1
    // keeps it.
    const float s4 = float(-(su2 / 2.0) * tau * tau * tau * (2.0 * std::expm1(-d) + ed * (2.0 * d + d * d)));
    const float qbb = float(su2 * tau * (1.0 - std::exp(-2.0 * T / tau)) / 2.0);
    // Q = [[qtt I, M], [M^T, qbb I]] with M = s0 I + s4 [w]x.
    float M[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            M[r][c] = (r == c ? s0 : 0.0f) + s4 * wx[r][c];
    float G[15], Dq[6];
    factorizeProcessNoise(qtt, M, qbb, G, Dq);
    QJSF_thorntonUpdate_6x6(fCovariance.data() + 6, fCovariance.data(), wT, G, Dq);
}

// The first estimate after a reset is adopted as it is, with no filtering. Later ones are
// measurements of the bias, in radians per second like fBias.
void QJSensorFusionMekf::feedGyroBias(const QJMotionTypeRotationRate& bias,
                                      const QJMotionTypeVector3& variance) {
    // The sum of the variances goes in the timestamp's place, so a non-finite variance rejects the
    // estimate too.
    if (dropNonFinite("gyro bias", bias.x, bias.y, bias.z, double(variance.x) + variance.y + variance.z))
        return;
    if (fVerbose)
        PVLOG_DEBUG(fusionLog(), "[Bias,Var] bias.x,%f,bias.y,%f,bias.z,%f,var.x,%f,var.y,%f,var.z,%f",
                    bias.x, bias.y, bias.z, variance.x, variance.y, variance.z);
    if (!fBiasInitialized) {
        fBias = {bias.x, bias.y, bias.z};
        fBiasInitialized = true;
        return;
    }
    // The floor keeps a zero or tiny variance from making the estimate count as exact.
    const float R[3] = {std::max(variance.x, 1e-6f), std::max(variance.y, 1e-6f),
                        std::max(variance.z, 1e-6f)};
    // One update per gyro sample since the last estimate, at most 50: 12 samples give 12 updates,
    // 200 give 50, none gives none. The residual is formed again each time because every update
    // moves fBias.
    const int repeats = std::min(fGyroSinceBias, 50);
    const float beta[3] = {bias.x, bias.y, bias.z};
    for (int k = 0; k < repeats; ++k) {
        float residual[3];
        for (int i = 0; i < 3; ++i)
            residual[i] = float(beta[i] - fBias[std::size_t(i)]);
        doBiasMeasurementUpdate(R, residual);
        if (!fBiasInitialized)
            return; // reset by a NaN correction
    }
    fGyroSinceBias = 0;
}

void QJSensorFusionMekf::doBiasMeasurementUpdate(const float* variance, const float* residual) {
    // The transposed measurement matrix, six states by three axes. The ones sit in the bias rows,
    // as the measurement is the bias itself.
    float hT[18] = {};
    hT[3 * 3 + 0] = hT[4 * 3 + 1] = hT[5 * 3 + 2] = 1.0f;
    double dx[6];
    QJSF_biermanUpdate_6x3(dx, fCovariance.data() + 6, fCovariance.data(), hT, variance, residual);
    for (int i = 3; i < 6; ++i) {
        // One NaN means the state can no longer be used, so the whole filter starts over.
        // feedGyroBias notices through fBiasInitialized and stops repeating.
        if (std::isnan(dx[i])) {
            reset();
            return;
        }
        fBias[std::size_t(i - 3)] += dx[i];
    }
}

// Compares a unit acceleration z with the gravity predicted from the attitude, and folds the
// correction into attitude and bias.
void QJSensorFusionMekf::doAccelerometerMeasurementUpdate(const std::array<double, 3>& z, double noise) {
    const JXAttitudeVector g = gravityFromQuaternion(fQ);
    float hT[18] = {};
    const float gx = float(g[0]), gy = float(g[1]), gz = float(g[2]);
    // How a small rotation about each axis shifts the predicted gravity. For g = (0, 0, -1) the
    // rows are (0, -1, 0), (1, 0, 0) and zero: a turn about x shows on y, and a turn about z shows
    // nowhere.
    const float rows[3][3] = {{0, gz, -gy}, {-gz, 0, gx}, {gy, -gx, 0}};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            hT[r * 3 + c] = rows[r][c];
    const float R[3] = {float(noise), float(noise), float(noise)};
    const float residual[3] = {float(z[0] - g[0]), float(z[1] - g[1]), float(z[2] - g[2])};
    double dx[6];
    QJSF_biermanUpdate_6x3(dx, fCovariance.data() + 6, fCovariance.data(), hT, R, residual);
    // The accelerometer cannot see a rotation about gravity.
    const double along = g[0] * dx[0] + g[1] * dx[1] + g[2] * dx[2];
    // With g = (0, 0, -1) and an attitude correction of (0.01, 0.02, 0.03), along is -0.03 and the
    // result (0.01, 0.02, 0).
    const JXAttitudeVector dtheta{dx[0] - g[0] * along, dx[1] - g[1] * along, dx[2] - g[2] * along};
    fQ = composeQuaternions(rotationVectorToQuaternion(dtheta), fQ);
    for (int i = 0; i < 3; ++i)
        fBias[std::size_t(i)] += dx[i + 3];
    ++fMeasurementUpdates;
    if (fVerbose && fNineAxis)
        PVLOG_DEBUG(fusionLog(), "[KalmanFilterStates9-AccelUpdate] %f,%f,%f,%f,%f,%f,%f", dx[0], dx[1], dx[2],
                    fBias[0], fBias[1], fBias[2], fLastAccelTime);
}

void QJSensorFusionMekf::feedAccelerometerData(double x, double y, double z, double t) {
    if (dropNonFinite("accelerometer", x, y, z, t))
        return;
    fLastAccel[0] = float(x), fLastAccel[1] = float(y), fLastAccel[2] = float(z);
    // The first sample only seeds the attitude and the low-pass state; it enters no window and
    // makes no correction.
    if (fLastAccelTime < 0) {
        JXQuaternionXyzw q;
        quaternionFromGravity(q, x, y, z);
        fQ = {q[0], q[1], q[2], q[3]};
        fLastAccelTime = t;
        fLowPass[0] = float(x), fLowPass[1] = float(y), fLowPass[2] = float(z);
        fQuasiStaticCount = 0;
        grabGravity();
        fInitialized = true;
        return;
    }
    if (fDoAccelCheck || fNineAxis) {
        const double in[3] = {x, y, z};
        // A light smoothing that mostly follows the new sample: a step from 0 to 1 reads 0.9, then
        // 0.99.
        for (int i = 0; i < 3; ++i)
            fLowPass[i] = float(0.9 * in[i] + 0.1 * fLowPass[i]);
        fAccelWindows.update(fLowPass[0], fLowPass[1], fLowPass[2]);
    }
    fLastAccelTime = t;
    beforeAccelerometerMeasurement();
    // Without gyro samples since the last propagation there is nothing to propagate, and a sample
    // older than the newest gyro reading comes too late for the attitude. Either way it has
    // already entered the windows.
    if (fOmegaCount <= 0 || fLastGyroTime > t)
        return;
    if (fVerbose && fNineAxis) {
        PVLOG_DEBUG(fusionLog(), "[Accelerometer9] x,%f,y,%f,z,%f,timestamp,%lf", x, y, z, t);
        PVLOG_DEBUG(fusionLog(), "[RotationRate9] %.3f, %.3f, %.3f, %.3f", fOmega[0], fOmega[1], fOmega[2],
                    statsOf(fRotationWindow).mean);
    } else if (fVerbose) {
        const WindowStats rot = statsOf(fRotationWindow);
        PVLOG_DEBUG(fusionLog(), "[Accelerometer6] x,%.4f,y,%.4f,z,%.4f,lpf, %.4f, %.4f, %.4f, timestamp,%lf",
                    x, y, z, fLowPass[0], fLowPass[1], fLowPass[2], t);
        PVLOG_DEBUG(fusionLog(), "[RotationRate6X] %.3f, %.3f, %.3f, %.3f, %.3f", fOmega[0], fOmega[1],
                    fOmega[2], rot.mean, rot.variance);
    }
    // Must come before propagateCovariance, which zeroes these sums; update uses the mean for its
    // noise.
    for (int i = 0; i < 3; ++i)
        fMeanOmega[i] = fOmegaSum[i] / float(fOmegaCount);
    propagateCovariance();

    std::array<double, 3> a{x, y, z};
    const double m = norm3(a.data());
    // The error is relative to m, so the limit of 0.1 admits magnitudes from about 0.909 to 1.111.
    // The negated test also turns away m = 0, where e is infinite.
    const double e = std::fabs(m - 1.0) / m;
    if (!(e <= 0.1))
        return;
    if (!fDoAccelCheck || fCatchUp > 0) {
        update(a, m, e, t);
        return;
    }
    const float mean = rotationMean();
    const float absOmega[3] = {std::fabs(fOmega[0]), std::fabs(fOmega[1]), std::fabs(fOmega[2])};
    // Above 10 rad/s no correction is made; the reference is only kept up with the turning device.
    if (absOmega[0] > 10.0f || absOmega[1] > 10.0f || absOmega[2] > 10.0f || mean > 10.0f) {
        grabGravity();
        return;
    }
    const double pi = kPi;
    if (absOmega[0] > pi || absOmega[1] > pi || absOmega[2] > pi || mean > pi) {
        const WindowStats rot = statsOf(fRotationWindow);
        // Above half a turn per second, a steady spin (variance under 1.25, or too few samples to
        // tell) is corrected at once. An uneven one still has to pass the gate.
        if (!(fRotationWindow.count() >= 2 && rot.numeratorNonNegative && float(rot.variance) >= 1.25f)) {
            grabGravity();
            if (fVerbose)
                PVLOG_DEBUG(fusionLog(), "rotating and going through.");
            update(a, m, e, t);
            return;
        }
    }
    if (quasiStaticGate(t) == GateResult::Done)
        return;
    // CHOOSE
    const WindowStats sx = statsOf(fAccelWindows.x()), sy = statsOf(fAccelWindows.y()),
                      sz = statsOf(fAccelWindows.z());
    const double s = std::sqrt(sx.variance + sy.variance + sz.variance);
    const float newest = newestRotationRate();
    // Strong shaking with little rotation: the window mean replaces the single sample, as the
    // shaking largely averages out while gravity stays put in the device's axes.
    if (s > 0.2 && fDoAccelCheck &&
        (fRotationWindow.count() == 0 || (newest < 0.75f && rotationMean() < 1.0f))) {
        a = {sx.mean, sy.mean, sz.mean};
        const double mm = norm3(a.data());
        if (!(mm > 0))
            return;
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "using mean accel");
        update(a, mm, std::fabs(mm - 1.0) / mm, t);
        return;
    }
    update(a, m, e, t);
}

// Decides whether the device is still enough for its acceleration to count as gravity. Done ends
// the handling of this sample; Choose lets the caller pick the sample or the window mean and
// update.
QJSensorFusionMekf::GateResult QJSensorFusionMekf::quasiStaticGate(double t) {
    const WindowStats sx = statsOf(fAccelWindows.x()), sy = statsOf(fAccelWindows.y()),
                      sz = statsOf(fAccelWindows.z());
    const double sigma[3] = {std::sqrt(sx.variance), std::sqrt(sy.variance), std::sqrt(sz.variance)};
    const double s = norm3(sigma);
    const double meanAccel[3] = {sx.mean, sy.mean, sz.mean};
    const double meanNorm = norm3(meanAccel);
    // After 15 s without a correction the limits are loosened. Setting fCatchUp to 10 admits this
    // sample and the next nine that pass the magnitude test, since update counts it down.
    if (fLastUpdateTime > 0 && s < 0.3 && t - fLastUpdateTime > 15.0 && std::fabs(meanNorm - 1.0) <= 0.1) {
        fCatchUp = 10;
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "it's been too long. go through.");
        return GateResult::Choose;
    }
    // The window must be more than half full before its statistics count: 11 samples for a
    // capacity of 20.
    if (fAccelWindows.x().count() <= std::size_t(fAccelWindows.x().capacity() / 2)) {
        grabGravity();
        return GateResult::Done;
    }
    const float newest = newestRotationRate();
    // While the device turns the reference follows it; once it slows to 0.2 rad/s or less the
    // reference stays put, so later drift shows up against it.
    if (newest > 0.2) {
        grabGravity();
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "grabing gravity, %.4f, %.4f, %.4f", fReferenceGravity[0],
                        fReferenceGravity[1], fReferenceGravity[2]);
    }
    if (s <= 0.75 * fMaxStd)
        return GateResult::Choose;
    const double sums[3] = {fAccelWindows.x().sum(), fAccelWindows.y().sum(), fAccelWindows.z().sum()};
    const JXAttitudeVector& g = fReferenceGravity;
    const double d = g[0] * sums[0] + g[1] * sums[1] + g[2] * sums[2];
    // P is the part of the summed acceleration at right angles to the reference, and L its size.
    // These are sums, not means: over 20 samples, L = 6 is an average of 0.3.
    const double P[3] = {sums[0] - g[0] * d, sums[1] - g[1] * d, sums[2] - g[2] * d};
    const double L = std::fabs(P[0]) + std::fabs(P[1]) + std::fabs(P[2]);
    // Shaking along gravity does not tilt its direction, so it is taken out. With g = (0, 0, -1),
    // deviations (0, 0, 0.05) leave 0, while (0.05, 0, 0) leave 0.05 and fail the default limit of
    // 0.0325.
    const double c = std::fabs(sigma[0] * g[0] + sigma[1] * g[1] + sigma[2] * g[2]);
    const double leftover = s - c;
    if (fVerbose) {
        PVLOG_DEBUG(fusionLog(), "std, %.3f, %.3f, %.3f, mag, %.3f, dot, %.3f, leftover, %.3f", sigma[0],
                    sigma[1], sigma[2], s, c, leftover);
        PVLOG_DEBUG(fusionLog(), "sum, %.3f, %.3f, %.3f, dot, %.3f, leftover, %.3f", P[0], P[1], P[2], d, L);
    }
    if (leftover > fMaxStd) {
        fQuasiStaticCount = 0;
        return GateResult::Done;
    }
    const float mean = rotationMean();
    if (L > (mean > kPi / 2 ? 9.0 : 6.0)) {
        fQuasiStaticCount = 0;
        return GateResult::Done;
    }
    const bool haveRotation = fRotationWindow.count() > 0;
    if (leftover < 0.01 && L < 0.6 && haveRotation && mean > 0.5f) {
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "===========Skip ahead.");
        return GateResult::Choose;
    }
    // Borderline samples must pass several times in a row; a rejection above or an update sets the
    // count back to zero.
    ++fQuasiStaticCount;
    if (haveRotation && mean > 1.0f && newest < 0.2 && std::fabs(meanNorm - 1.0) / meanNorm < 0.025) {
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "Skip ahead------.");
        // A turn that has just stopped near 1 g counts as three looks, so two of them reach a peak
        // count of 4.
        fQuasiStaticCount += 2;
    }
    if (fQuasiStaticCount >= fPeakCount)
        return GateResult::Choose;
    if (fVerbose)
        PVLOG_DEBUG(fusionLog(), "Taking another look.");
    return GateResult::Done;
}

// Applies one accepted acceleration. m must be its norm and above zero, as a is divided by it; e
// sets how much the noise grows.
void QJSensorFusionMekf::update(std::array<double, 3> a, double m, double e, double t) {
    fQuasiStaticCount = 0;
    if (fVerbose)
        PVLOG_DEBUG(fusionLog(), "accM, (%.4f, %.4f, %.4f), mag, %.3f", a[0], a[1], a[2], m);
    const double meanOmega =
        std::sqrt(double(fMeanOmega[0]) * fMeanOmega[0] + double(fMeanOmega[1]) * fMeanOmega[1] +
                  double(fMeanOmega[2]) * fMeanOmega[2]);
    // At rest the noise is practically the floor of 9e-6. Well above 0.9 rad/s the magnitude error
    // counts in full: e = 0.1 gives about 0.0015, some 168 times as much.
    double rho = 0.015 / (std::exp((0.9 - meanOmega) / 0.08) + 1.0) * e + 9.000000318337698e-6;
    if (fDoAccelCheck && fCatchUp == 0)
        rho *= 0.85;
    doAccelerometerMeasurementUpdate({a[0] / m, a[1] / m, a[2] / m}, rho);
    // Taken after the correction, so the gate's next comparison starts from the improved attitude.
    if (fDoAccelCheck)
        grabGravity();
    fLastUpdateTime = t;
    if (fCatchUp > 0) {
        --fCatchUp;
        if (fVerbose)
            PVLOG_DEBUG(fusionLog(), "Doing some crude updates to catch up.");
    }
    if (fVerbose)
        PVLOG_DEBUG(fusionLog(),
                    fNineAxis ? "[KalmanFilterStates9] %f,%f,%f,%f,%f,%f,%f" : "[KalmanFilterStates] %f,%f,%f,%f,%f,%f,%f",
                    fReserved[0], fReserved[1], fReserved[2], fBias[0], fBias[1], fBias[2], t);
}
