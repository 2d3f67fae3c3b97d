/*
 * Estimates a magnetometer's bias and scale together with the external field in the reference
 * frame, using a nine-state Kalman filter in UD form, and grades the result with a level from 0 to
 * 5. Samples enter through addSample, which checks for interference against a stored coasting
 * vector before it predicts, updates and grades. The working state in fX and fP is separate from
 * the published bias, scale, field and level, which change when an estimate is taken, a stored
 * bias is set, a resync is carried out or a reset happens. While coasting, callers get the stored
 * vector turned into the device frame instead of the reading. A full reset only marks a restart
 * that the next valid sample carries out, whereas an internal restart reruns the filter and keeps
 * the published values in use.
 */
#include "Daemon/Motion/Compass/QJAttitudeDependentKFCalibrator.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Juniper/Math/QJAttitudeHeading.h"
#include "Platform/MotionFramework/QJUDRoutines.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The compass's lines: unified log and, when it is on, the legacy log.
#define CALIBRATOR_LOG(type, format, ...)                                                                    \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

using V3 = QJVector3d<float>;
using M3 = QJMatrix3d<float>;

float norm(const V3& v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}
float dot(const V3& a, const V3& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// With fR this turns a reference-frame vector into the device frame.
V3 mul(const M3& m, const V3& v) {
    return {dot(m.r0, v), dot(m.r1, v), dot(m.r2, v)};
}
// Multiplies by the transpose, which for a rotation is the inverse, so with fR it takes a
// device-frame vector back to the reference frame.
V3 mulT(const M3& m, const V3& v) {
    return {m.r0.x * v.x + m.r1.x * v.y + m.r2.x * v.z, m.r0.y * v.x + m.r1.y * v.y + m.r2.y * v.z,
            m.r0.z * v.x + m.r1.z * v.y + m.r2.z * v.z};
}
float at(const V3& v, int i) {
    return i == 0 ? v.x : i == 1 ? v.y : v.z;
}
// Angle in degrees. The negated comparisons also catch NaN lengths, so a zero or NaN vector gives
// 0. Rounding can push the cosine just outside -1 to 1, where acos would return NaN, hence the two
// limits.
float angleDeg(const V3& a, const V3& b) {
    const float na = norm(a), nb = norm(b);
    if (!(na > 0) || !(nb > 0))
        return 0.0f;
    const float c = dot(a, b) / (na * nb);
    if (c > 1.0f)
        return 0.0f;
    return std::acos(std::max(c, -1.0f)) * 57.29578f;
}
// An empty window has mean 0, so an upper limit on a mean holds right after the windows are
// cleared. Callers that need real data check the count as well.
float mean(const QJRunningBufferStats<float>& w) {
    return w.count() ? w.sum() / float(w.count()) : 0.0f;
}
// Sample variance with divisor n - 1, from the running sums: for 1 and 3 it is (2 * 10 - 4 * 4) /
// 2 = 2. Double precision limits the cancellation between the two large terms, and a result that
// rounding made negative becomes 0. Fewer than two values also give 0, which reads as perfectly
// steady.
float var(const QJRunningBufferStats<float>& w) {
    const double n = double(w.count());
    if (n < 2)
        return 0.0f;
    const double v = (n * w.sumOfSquares() - double(w.sum()) * w.sum()) / (n * (n - 1));
    return v > 0 ? float(v) : 0.0f;
}
bool finite(const V3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
// Turns a duration into a whole number of samples; at a rate of 100, 0.125 s is 12.5 and rounds to
// 13.
unsigned samples(float rate, double seconds) {
    return unsigned(std::lround(seconds * rate));
}

} // namespace

// The windows are sized from fSampleRate, so it must have its value before these initialisers run.
// Readings are averaged over 0.125 s, the bias estimate is watched over 0.625 s and the
// differences from the coasting vector over 0.75 s.
QJAttitudeDependentKFCalibrator::QJAttitudeDependentKFCalibrator(double samplePeriod)
    : QJCompassCalibrator(samplePeriod), fReading(samples(fSampleRate, 0.125)),
      fBiasHistory(samples(fSampleRate, 0.625)), fDeltaAngle(samples(fSampleRate, 0.75)),
      fMagDiff(samples(fSampleRate, 0.75)), fIncDiff(samples(fSampleRate, 0.75)) {
    reset();
}

void QJAttitudeDependentKFCalibrator::setSampleInterval(double period) {
    clearShared(period);
}

// Takes back the published calibration at once but leaves the filter state alone, because a new
// start needs a reading and an attitude. fRestartPending makes the next valid sample do that part
// through resetCalibration.
void QJAttitudeDependentKFCalibrator::reset() {
    fLevel = 0;
    fRestartPending = true;
    fBias = V3();
    fScale = V3();
    std::fill(std::begin(fHt), std::end(fHt), 0.0f);
    // The first three rows of the transposed measurement matrix belong to the bias and are the
    // identity. They are written here and nowhere else, as setMeasurementMatrix fills only the
    // rows below them.
    for (int i = 0; i < 3; ++i)
        fHt[i * 3 + i] = 1.0f;
    fBiasChanged = false;
    fNonFiniteLogged = false;
    CALIBRATOR_LOG(kPVLogTypeDefault, "compass calibrator reset");
}

// The larger the summed variance, the longer the time constant and the more slowly the external
// field is allowed to drift. Below a trace of about 0.6 the lower limit of 300 applies, since 15 *
// exp(3) is 301; above about 1.16 the upper limit of 5000 does. After a full restart the trace is
// about 54, well into the upper limit.
double QJAttitudeDependentKFCalibrator::processTimeConstant(double trace) {
    return std::clamp(15.0 * std::exp(5.0 * trace), 300.0, 5000.0);
}

void QJAttitudeDependentKFCalibrator::setRotation(const QJClientQuaternion& q) {
    const QJMatrix3d<double> r = QJClientQuaternion::toRotationMatrix(q);
    auto f = [](const QJVector3d<double>& v) { return V3(float(v.x), float(v.y), float(v.z)); };
    fR = M3(f(r.r0), f(r.r1), f(r.r2));
}

// Inverts the filter's model, in which reading = bias - scale * reading + field. With scale 0.01,
// reading 50 and bias 10 the field is 50.5 - 10 = 40.5. Without a calibration the reading passes
// through unchanged.
V3 QJAttitudeDependentKFCalibrator::calibrate(const V3& v) const {
    if (!isCalibrated())
        return v;
    return {float((1.0 + fScale.x) * v.x) - fBias.x, float((1.0 + fScale.y) * v.y) - fBias.y,
            float((1.0 + fScale.z) * v.z) - fBias.z};
}

// Lays out the state as bias in 0 to 2, scale in 3 to 5 and external field in 6 to 8; index 7, for
// example, is parts[2].y. The covariance starts diagonal, so correlations left from an earlier run
// are dropped.
void QJAttitudeDependentKFCalibrator::setStateAndCovariance(const V3& bias, const V3& scale, const V3& ext,
                                                            float pBias, float pExt) {
    const V3 parts[3] = {bias, scale, ext};
    for (int i = 0; i < kStates; ++i)
        fX[i] = at(parts[i / 3], i % 3);
    std::fill(std::begin(fP), std::end(fP), 0.0f);
    for (int i = 0; i < 3; ++i) {
        fP[i * kStates + i] = pBias;
        // A tiny variance, so the scale moves away from its starting value only slowly, while bias
        // and field take up most of a correction.
        fP[(i + 3) * kStates + i + 3] = 1e-7f;
        fP[(i + 6) * kStates + i + 6] = pExt;
    }
}

// Starts from a bias found in storage instead of from nothing. A level below 1 is refused because
// the starting variances divide by it; bad input leaves the current calibration as it was.
void QJAttitudeDependentKFCalibrator::setBias(const V3& bias, int level, const V3& field,
                                              const QJClientQuaternion* attitude) {
    if (!attitude || level < 1 || !finite(bias) || !finite(field) || !attitude->isFinite()) {
        CALIBRATOR_LOG(kPVLogTypeError, "Could not set bias retrieved from database");
        return;
    }
    CALIBRATOR_LOG(kPVLogTypeDefault, "setting bias (%.3f/%.3f/%.3f) level (%d)", double(bias.x),
                   double(bias.y), double(bias.z), level);
    // With own estimation off, calcCalibrationLevel compares the filter's results with the stored
    // bias before it replaces it.
    fInternalEstimation = false;
    fIsResetInternal = false;
    fBiasFromDatabase = true;
    fDatabaseDisagreement = false;
    setRotation(*attitude);
    fBias = bias;
    fLevel = level;
    fScale = V3();
    fConverged = QJVector3d<unsigned int>(1, 1, 1);
    fLastPublishedLevel = level;
    // The reading without its bias, turned into the reference frame, is the first guess of the
    // external field.
    fRefField = mulT(fR, V3(field.x - bias.x, field.y - bias.y, field.z - bias.z));
    fLastReported = fBias;
    fSampleCount = 0;
    // A higher stored level means a tighter start: 9 / 3 = 3 at level 3, 1.8 at level 5.
    setStateAndCovariance(fBias, V3(), fRefField, 9.0f / float(level), 9.0f / float(level));
    // Cancels a restart left by reset(). Otherwise the next sample would run resetCalibration and
    // wipe the bias just set.
    if (fRestartPending) {
        fRestartPending = false;
        fCalibrationReset = false;
    }
    // The order matters. init() reads the external field from fX and clears the accepted estimates
    // and the coasting level, so it must follow setStateAndCovariance and precede the two calls
    // below, which fill those again.
    init();
    setCoastingVector(false);
    fAccepted.update(fBias);
}

int QJAttitudeDependentKFCalibrator::getBias(V3& bias, int& level) {
    bias = fBias;
    level = fLevel;
    return fLevel;
}

// Returns the expected field in the device frame in first, whose incoming value is not used, and
// calibrates second in place. Without a finite attitude the last rotation stays in force.
void QJAttitudeDependentKFCalibrator::calibrateFields(V3& first, V3& second,
                                                      const QJClientQuaternion* attitude) {
    if (attitude && attitude->isFinite())
        setRotation(*attitude);
    first = mul(fR, fIsCoasting ? fCoastVec : fRefField);
    second = calibrate(second);
}

// While coasting, the incoming reading is discarded and replaced by the coasting vector as seen
// from the current attitude.
void QJAttitudeDependentKFCalibrator::getCalibratedField(V3& field, const QJClientQuaternion* attitude) {
    if (!fIsCoasting) {
        field = calibrate(field);
        return;
    }
    if (attitude && attitude->isFinite())
        setRotation(*attitude);
    field = mul(fR, fCoastVec);
}

// A new field replaces the reference and coasting vectors together, so that the two stay equal.
// With a null field only the flag changes; addSample clears it at the next calibrated sample.
void QJAttitudeDependentKFCalibrator::referenceAttitudeChanged(bool changed, const float* field) {
    fReferenceFrameUpdated = changed;
    if (changed && field) {
        fRefField = V3(field[0], field[1], field[2]);
        fCoastVec = fRefField;
    }
    CALIBRATOR_LOG(kPVLogTypeDefault, "fCoastingVecPrint: %.3f, %.3f, %.3f, %.3f, %.3f, %.3f",
                   double(fCoastVec.x), double(fCoastVec.y), double(fCoastVec.z), double(fRefField.x),
                   double(fRefField.y), double(fRefField.z));
}

void QJAttitudeDependentKFCalibrator::predict(double f) {
    for (int i = 6; i < 9; ++i)
        fX[i] = f * fX[i] + (1.0 - f) * double(at(fExtMean, i - 6));
    const float f2 = float(f * f);
    for (int r = 6; r < 9; ++r)
        for (int c = 6; c < 9; ++c)
            fP[r * kStates + c] *= f2;
    for (int i = 6; i < 9; ++i)
        fP[i * kStates + i] += (1.0f - f2) * 6.25f;
    // The measurement update works on the factors, so they must be formed anew after the
    // covariance has changed.
    QJUDFactorize(fUD, fP, kStates);
}

void QJAttitudeDependentKFCalibrator::setMeasurementMatrix(const V3& y, const M3& r) {
    // H = [I | -diag(y) | R]; H^T is 9 x 3, its bias rows stay the identity that reset wrote.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            // The minus sign comes from moving scale * reading to the other side of the model. The
            // reading is part of the matrix, so these rows have to be rewritten for each update.
            fHt[(3 + i) * 3 + j] = i == j ? -at(y, i) : 0.0f;
            fHt[(6 + i) * 3 + j] = at(j == 0 ? r.r0 : j == 1 ? r.r1 : r.r2, i);
        }
}

void QJAttitudeDependentKFCalibrator::reconstructCovariance() {
    QJUDReconstruct(fP, fUD, kStates);
}

// Compares the averaged reading with the one the state predicts and corrects all nine states. The
// axes are treated as independent with equal noise, as the Bierman update takes scalar
// measurements one at a time.
void QJAttitudeDependentKFCalibrator::measurementUpdate(const V3& y, bool accumulate, float noise) {
    setMeasurementMatrix(y, fR);
    float innovation[3];
    for (int i = 0; i < 3; ++i) {
        double h = 0;
        for (int j = 0; j < kStates; ++j)
            h += fX[j] * double(fHt[j * 3 + i]);
        innovation[i] = at(y, i) - float(h);
    }
    const float variances[3] = {noise, noise, noise};
    double correction[kStates];
    QJBiermanMeasurementUpdate(correction, fUD, fHt, variances, innovation, kStates, 3);
    // fP is rebuilt from the factors because the trace in addSample, the next prediction and the
    // level grading read it directly.
    reconstructCovariance();
    for (int i = 0; i < kStates; ++i)
        fX[i] += correction[i];
    fExtMean = V3(float(fX[6]), float(fX[7]), float(fX[8]));
    // Once a level has been reached, the mean that predict() pulls the field towards is the
    // average of the estimates since the last init(): after 40 and 42 it is 41. Before that it is
    // just the latest estimate.
    if (accumulate) {
        fExtSum.x += fExtMean.x;
        fExtSum.y += fExtMean.y;
        fExtSum.z += fExtMean.z;
        ++fExtCount;
        const double inv = 1.0 / fExtCount;
        fExtMean = V3(float(fExtSum.x * inv), float(fExtSum.y * inv), float(fExtSum.z * inv));
    }
}

// Handles one sample in a fixed order: end an overlong coast, restart if one is pending, check for
// interference, carry out a resync, then run the filter and publish. A sample that returns early
// does not reach the filter, and the previous attitude and mean stay those of the last one that
// did.
void QJAttitudeDependentKFCalibrator::addSample(const V3& field, const QJClientQuaternion* attitude, double) {
    if (!attitude) {
        CALIBRATOR_LOG(kPVLogTypeError, "Attitude data not set.");
        return;
    }
    // A NaN would enter the state and the windows for good (no comparison with it ever resets them).
    if (!finite(field) || !attitude->isFinite()) {
        // Logged once until the next reset(), so a stream of bad samples does not flood the log.
        if (!fNonFiniteLogged)
            CALIBRATOR_LOG(kPVLogTypeError, "Dropped a non-finite magnetometer or attitude sample");
        fNonFiniteLogged = true;
        return;
    }
    const QJClientQuaternion& q = *attitude;
    ++fSampleCount;
    // Comes before the restart check so that a reset made here is carried out with this same
    // sample.
    resetAfterCoasting();
    fBiasChanged = false;
    fCoastingVectorUpdated = false;
    // Must precede the restart, since resetCalibration uses fR to turn the reading into the
    // reference frame.
    setRotation(q);
    // The negated third column of fR is the reference frame's downward axis seen from the device,
    // which serves as the gravity direction.
    const V3 g(-fR.r0.z, -fR.r1.z, -fR.r2.z);
    if (fRestartPending) {
        resetCalibration(field);
        // Makes the sample its own predecessor, so the comparison of attitude and reading further
        // down finds no change and does not skip it.
        fPrevAttitude = q;
        fPrevMean = field;
        fRestartPending = false;
        fCalibrationReset = true;
    }
    if (fCalibrationReset && isCalibrated())
        fCalibrationReset = false;
    // Both ages count samples, not seconds. A sample that is skipped further down takes its step
    // on fAge back.
    ++fAge;
    ++fSyncAge;

    float rotM = 0.0f, rotV = 0.0f;
    // Without a rotation buffer, mean and variance stay 0 and the device counts as static and
    // smooth.
    if (fRotationStability) {
        rotM = mean(*fRotationStability);
        rotV = var(*fRotationStability);
    }
    const bool isStatic = rotV <= 0.8f && rotM <= 1.5707964f;
    const bool smooth = rotM <= 4.712389f && rotV <= 6.0f;

    // The filter and the interference check use the short average, not the single reading. The
    // calibrated value uses the published bias and scale, not the filter's working state.
    fReading.update(field);
    const V3 ybar(mean(fReading.x()), mean(fReading.y()), mean(fReading.z()));
    const V3 calibrated = calibrate(ybar);

    if (isCalibrated()) {
        if (fReferenceFrameUpdated) {
            CALIBRATOR_LOG(kPVLogTypeDefault, "Type,%s,Updating reference frame.", "Compass-withFusion");
            fReferenceFrameUpdated = false;
        }
        // True means the sample has been dealt with, either by coasting or by a reset, and must
        // not disturb the filter.
        if (handleInterference(calibrated, g, smooth, isStatic))
            return;
        if (fIsCoasting && fSampleCount % 10 == 0)
            CALIBRATOR_LOG(kPVLogTypeDefault, "Updating during coasting, fIsResetInternal(%d)",
                           int(fIsResetInternal));
        // The request was made inside handleInterference for this same sample. carryOutResync
        // writes the new reference field first, and setCoastingVector then copies it.
        if (fResyncRequest && isStatic) {
            carryOutResync(calibrated, rotM, rotV);
            setCoastingVector(true);
        } else if (fSampleCount % 10 == 0) {
            CALIBRATOR_LOG(kPVLogTypeDebug,
                           "device status: (smooth static) = (%d %d), rotM,%.3f,rotV,%.3f, "
                           "q.x,%.3f,q.y,%.3f,q.z,%.3f,q.w,%.3f)",
                           int(smooth), int(isStatic), double(rotM), double(rotV), q.x, q.y, q.z, q.w);
        }
    }
    // At the top level with a settled vector the filter rests. The interference check above still
    // runs, so coasting and resyncs keep working.
    if (fInternalEstimation && fLevel == 5 && fCoastMature) {
        if (fSampleCount % 20 == 0)
            CALIBRATOR_LOG(kPVLogTypeDefault, "coasting vector is mature, no more updating");
        return;
    }
    const QJClientQuaternion dq =
        QJClientQuaternion::multiply(QJClientQuaternion::conjugate(fPrevAttitude), q);
    // The sum of magnitudes is 1 for no rotation and grows by about half the angle in radians for
    // a small turn about one axis, so 1.001 stands for about 0.1 degree. Taking magnitudes makes q
    // and -q count as the same attitude.
    const double dqSum = std::fabs(dq.x) + std::fabs(dq.y) + std::fabs(dq.z) + std::fabs(dq.w);
    float deltaReading = 0.0f;
    // Adds up the relative change per axis; a current value of exactly 0 falls back to the plain
    // difference to avoid a division by zero.
    for (int i = 0; i < 3; ++i) {
        const float now = at(ybar, i), before = at(fPrevMean, i);
        deltaReading += std::fabs(now == 0.0f ? now - before : (now - before) / now);
    }
    // The field changed while the device did not turn, so the change comes from the surroundings.
    // One axis going from 40 to 52 gives 12 / 52 = 0.23 and is skipped; going to 50 gives 0.2 and
    // would be about at the limit.
    if (dqSum < 1.001 && deltaReading > 0.2f) {
        ++fNumSamplesSkipped;
        --fAge;
        CALIBRATOR_LOG(kPVLogTypeDefault,
                       "numSamplesSkipped (%d), deltaQ (%.3f/%.3f/%.3f/%.3f), deltaReadingM (%.3f)",
                       fNumSamplesSkipped, dq.x, dq.y, dq.z, dq.w, double(deltaReading));
        return;
    }
    // At level 5 from own estimation only static samples refine the result. After four seconds'
    // worth of samples outside coasting the vector counts as mature, and later samples stop at the
    // check above.
    if (fInternalEstimation && fLevel == 5) {
        if (!isStatic) {
            ++fNumSamplesSkipped;
            --fAge;
            return;
        }
        if (!fIsCoasting && !fCoastMature && fAge >= 4.0f * fSampleRate)
            fCoastMature = true;
    }
    double trace = 0;
    for (int i = 0; i < kStates; ++i)
        trace += fP[i * kStates + i];
    // The decay of the external field over one sample period. With skipped samples it is raised to
    // their number, for example f1 cubed after three, so that the uncertainty grows with the time
    // that passed unused.
    const double f1 = std::exp(-(1.0 / fSampleRate) / processTimeConstant(trace));
    const double f = fNumSamplesSkipped >= 2 ? std::pow(f1, fNumSamplesSkipped) : f1;
    const bool calibratedBefore = fLevel > 0;
    predict(f);
    measurementUpdate(ybar, calibratedBefore, 1.0f);
    calcCalibrationLevel(calibrated);
    // setCalibrationValues goes first because it writes the reference field and level that
    // setCoastingVector copies. The new vector then has to mature again.
    if (fEstimatesTaken) {
        setCalibrationValues();
        setCoastingVector(false);
        fCoastMature = false;
        fEstimatesTaken = false;
    }
    // Reached only by samples that went through the filter, which makes this one the reference for
    // the next comparison.
    fNumSamplesSkipped = 0;
    fPrevAttitude = q;
    fPrevMean = ybar;
}

// Clears what belongs to one filter run. fIsResetInternal and fX must be set before the call: the
// flag decides how much is cleared, and the external mean is read from the state.
void QJAttitudeDependentKFCalibrator::init() {
    fInterferenceScore = 0;
    fNumSamplesSkipped = 0;
    fEstimatesTaken = false;
    // An internal restart keeps the coasting state, the resync backup and the accepted estimates,
    // because it happens while coasting goes on and its result is compared with those of earlier
    // runs.
    if (!fIsResetInternal) {
        fCoastingCount = 0;
        fNumBad = 0;
        fIsCoasting = false;
        fResyncRequest = false;
        fCoastMature = false;
        fCoastLevel = 0;
        fSampleCount = 0;
        fNumImprov = 0;
        fDeltaAngle.clear();
        fMagDiff.clear();
        fIncDiff.clear();
        fAccepted.clear();
        clearBackup();
        fAbsDHeading = 0.0f;
        fLastResync = 0;
    }
    fReading.clear();
    fBiasHistory.clear();
    fExtSum = V3();
    fExtCount = 0;
    fCoastingVectorUpdated = false;
    fReferenceFrameUpdated = false;
    fExtMean = V3(float(fX[6]), float(fX[7]), float(fX[8]));
    if (!fRotationStability)
        CALIBRATOR_LOG(kPVLogTypeError, "RotationStability buffer not set.");
}

// Also sets the drift count to 0, which together with the cleared flag lets the next accepted
// resync record a new backup.
void QJAttitudeDependentKFCalibrator::clearBackup() {
    fBackupBias = V3();
    fBackupRef = V3();
    fDriftCount = 0;
    fDrift = 0.0f;
    fBackupInfoSet = false;
    fBadResync = false;
}

// The full restart. Bias and scale begin at zero, so the raw reading as a whole is taken for the
// external field, and wide variances of 9 let the filter split it up as the device turns.
void QJAttitudeDependentKFCalibrator::resetCalibration(const V3& reading) {
    CALIBRATOR_LOG(kPVLogTypeDefault, "Resetting calibrator states.");
    fInternalEstimation = true;
    fCalibrationReset = true;
    fIsResetInternal = false;
    fBiasFromDatabase = false;
    fAge = fSyncAge = fLevel = fLastPublishedLevel = fSampleCount = 0;
    fBias = fScale = fCoastVec = fLastReported = V3();
    fCoastMag = 0.0f;
    fRefField = mulT(fR, reading);
    setStateAndCovariance(V3(), V3(), fRefField, 9.0f, 9.0f);
    init();
}

// Runs the filter again from the published bias and scale. The calibrated reading v gives the
// starting field, and target is the level at which calcCalibrationLevel looks at the result.
void QJAttitudeDependentKFCalibrator::resetInternal(const V3& v, int target) {
    fInternalEstimation = false;
    fIsResetInternal = true;
    fInternalTarget = target;
    // The start is tighter the better the current bias is supported. At level 3 the variance is 3
    // for a stored bias but 1 for an own estimate, as 9 is divided by the level squared.
    const float p = !isCalibrated()     ? 9.0f
                    : fBiasFromDatabase ? 9.0f / float(fLevel)
                                        : 9.0f / float(fLevel * fLevel);
    setStateAndCovariance(fBias, fScale, mulT(fR, v), p, p);
    fLastReported = fBias;
    init();
    CALIBRATOR_LOG(kPVLogTypeDefault, "reset internal. levels-data(%d %d %d), pScale=%.3f ", fLevel, target,
                   int(fBiasFromDatabase), double(p));
}

void QJAttitudeDependentKFCalibrator::handleDivergence(const V3& v) {
    CALIBRATOR_LOG(kPVLogTypeDefault, "Divergence!!! Resetting.");
    // Estimates accepted before a divergence no longer count. A stored bias is put back as the
    // first entry, so the rerun is still compared with it.
    fAccepted.clear();
    if (fBiasFromDatabase)
        fAccepted.update(fBias);
    resetInternal(v, fLevel);
}

// Makes the current reference field the one to coast on. After a resync the age and the drift
// history are kept, since the calibration itself has not been replaced.
void QJAttitudeDependentKFCalibrator::setCoastingVector(bool afterResync) {
    fCoastVec = fRefField;
    fCoastMag = norm(fCoastVec);
    CALIBRATOR_LOG(
        kPVLogTypeDefault,
        "set coasting vector (%.3f/%.3f/%.3f), levels (%d %d) conv(%d %d %d) age (%d) syncAge (%d) "
        "DueTo (%d)",
        double(fCoastVec.x), double(fCoastVec.y), double(fCoastVec.z), fCoastLevel, fLevel, int(fConverged.x),
        int(fConverged.y), int(fConverged.z), fAge, fSyncAge, int(afterResync));
    fSyncAge = 0;
    if (!afterResync) {
        // fCoastLevel still holds the level of the previous vector here, so this detects a rise in
        // level.
        if (fCoastLevel < fLevel) {
            fNumImprov = 0;
            fAge = 0;
        }
        clearBackup();
    }
    fCoastLevel = fLevel;
    // The windows hold differences from the old vector, which mean nothing against the new one.
    fDeltaAngle.clear();
    fMagDiff.clear();
    fIncDiff.clear();
    if (afterResync)
        fCoastingVectorUpdated = true;
}

// For an own estimate outside an internal restart, the field states go back to the coasting
// vector, so that readings taken as the interference built up do not remain in the filter.
void QJAttitudeDependentKFCalibrator::enterCoasting() {
    fIsCoasting = true;
    if (!fIsResetInternal && fInternalEstimation) {
        fRefField = fCoastVec;
        fX[6] = fCoastVec.x;
        fX[7] = fCoastVec.y;
        fX[8] = fCoastVec.z;
    }
    CALIBRATOR_LOG(kPVLogTypeDefault, "enters coasting");
}

void QJAttitudeDependentKFCalibrator::exitCoasting() {
    fCoastingCount = 0;
    fIsCoasting = false;
    CALIBRATOR_LOG(kPVLogTypeDefault, "exits coasting");
}

// Grades a candidate from the bias variances p and the recent spread sigma, and marks the
// converged axes. With p of 0.05, 0.2 and 0.3 and sigmas of 0.1 at level 0, one axis converges,
// the sum of 0.55 is within 0.6, and the result is level 3 with the first two axes marked. The
// result 1 does not occur.
int QJAttitudeDependentKFCalibrator::candidateLevel(const float p[3], const float sigma[3], int level,
                                                    bool biasFromDatabase, bool calibrated,
                                                    int converged[3]) {
    // From level 3 on, an own estimate has to meet a tighter variance limit than a first or a
    // stored one.
    const float v = (level < 3 || biasFromDatabase) ? 0.08f : 0.04f;
    const float sumP = p[0] + p[1] + p[2];
    const float u = sigma[0] + sigma[1] + sigma[2];
    int k = 0;
    float pMax = p[0];
    for (int i = 0; i < 3; ++i) {
        converged[i] = 0;
        if (p[i] <= v && sigma[i] <= 1.0f) {
            converged[i] = 1;
            ++k;
        }
        pMax = std::max(pMax, p[i]);
    }
    // Before the first calibration, low variances are enough even if the estimate still moves
    // somewhat. Afterwards all three axes must have converged on their own.
    if (sumP <= 0.125f && (k == 3 || (u < 15.0f && pMax <= 0.08f && !calibrated))) {
        converged[0] = converged[1] = converged[2] = 1;
        return sumP <= 0.06f ? 5 : 4;
    }
    if (u <= 1.0f && k >= 1) {
        if (sumP <= 0.6f) {
            // Marks the axis with the next smallest variance too, so that a single axis does not
            // decide alone in the later checks that use the marks.
            if (k == 1) {
                int best = -1;
                for (int i = 0; i < 3; ++i)
                    if (!converged[i] && p[i] < 9.0f && (best < 0 || p[i] < p[best]))
                        best = i;
                if (best >= 0)
                    converged[best] = 1;
            }
            return 3;
        }
        // Gives level 2 in practice: three converged axes sum to at most 0.24 and have already
        // returned above.
        if (k >= 2)
            return k;
    }
    converged[0] = converged[1] = converged[2] = 0;
    return 0;
}

// Limits the spread of the accepted bias estimates, summed over the converged axes, to 100 /
// level. At level 4 the limit is 25, so a sum of 30 fails with an excess of (30 - 25) / 25 = 0.2.
bool QJAttitudeDependentKFCalibrator::varianceAcceptable(const V3& variance, const int converged[3],
                                                         int level, float& excess) {
    const float m = float(converged[0]) * variance.x + float(converged[1]) * variance.y +
                    float(converged[2]) * variance.z;
    // Level 0 (an internal restart before any calibration) sets no limit: 100 / 0.
    const float w = level > 0 ? 100.0f / float(level) : std::numeric_limits<float>::infinity();
    if (m > w) {
        excess = (m - w) / w;
        return false;
    }
    excess = 0.0f;
    return true;
}

// The callers add the new estimate to fAccepted first, so the spread measured here includes it.
bool QJAttitudeDependentKFCalibrator::sanityCheck(const int converged[3], int level, float& excess) {
    const V3 v = fAccepted.variance();
    const bool ok = varianceAcceptable(v, converged, level, excess);
    CALIBRATOR_LOG(
        kPVLogTypeDefault,
        "new estimates calculated, converged(%d %d %d) Var (%.3f %.3f %.3f), remain (%.3f), level (%d), "
        "num=%d ",
        converged[0], converged[1], converged[2], double(v.x), double(v.y), double(v.z), double(excess),
        level, int(fAccepted.count()));
    return ok;
}

// Puts the average of the accepted estimates in place of the filter's last bias. addSample then
// publishes it, because fEstimatesTaken is set.
void QJAttitudeDependentKFCalibrator::adoptAcceptedBias() {
    fX[0] = mean(fAccepted.x());
    fX[1] = mean(fAccepted.y());
    fX[2] = mean(fAccepted.z());
    fAge = 0;
    fEstimatesTaken = true;
}

// Ends an internal run and leaves the given bias as the sole entry for later comparisons. Own
// estimation resumes unless the published bias came from storage.
void QJAttitudeDependentKFCalibrator::restartAcceptedBias(const V3& bias) {
    if (!fBiasFromDatabase)
        fInternalEstimation = true;
    fIsResetInternal = false;
    fAccepted.clear();
    fAccepted.update(bias);
}

// Grades the filter's current bias and decides whether to publish it, rerun the filter or wait.
// Own estimation, an internal rerun and a bias from storage each have their own rules; publishing
// is left to addSample through fEstimatesTaken.
void QJAttitudeDependentKFCalibrator::calcCalibrationLevel(const V3& calibrated) {
    fCandLevel = 0;
    const V3 sb = stateBias();
    fBiasHistory.update(sb);
    float p[3], sigma[3];
    const V3 hv = fBiasHistory.variance();
    for (int i = 0; i < 3; ++i) {
        p[i] = fP[i * kStates + i];
        sigma[i] = std::sqrt(std::max(at(hv, i), 0.0f));
    }
    const float sumP = p[0] + p[1] + p[2];
    if (sigma[0] + sigma[1] + sigma[2] > 1000.0f) {
        handleDivergence(calibrated);
        return;
    }
    // A variance of at most 0.02 claims a well-known axis, so a spread above 10 on that axis
    // contradicts it and counts as divergence.
    for (int i = 0; i < 3; ++i)
        if (p[i] <= 0.02f && isCalibrated() && sigma[i] > 10.0f) {
            handleDivergence(calibrated);
            return;
        }
    fCandLevel = candidateLevel(p, sigma, fLevel, fBiasFromDatabase, isCalibrated(), fCandConv);
    // Counted afresh because candidateLevel may have marked an extra axis or cleared all marks;
    // here the number that really converged is needed.
    const int k = int(sigma[0] <= 1 && p[0] <= ((fLevel < 3 || fBiasFromDatabase) ? 0.08f : 0.04f)) +
                  int(sigma[1] <= 1 && p[1] <= ((fLevel < 3 || fBiasFromDatabase) ? 0.08f : 0.04f)) +
                  int(sigma[2] <= 1 && p[2] <= ((fLevel < 3 || fBiasFromDatabase) ? 0.08f : 0.04f));
    const float difference =
        std::fabs(fBias.x - sb.x) + std::fabs(fBias.y - sb.y) + std::fabs(fBias.z - sb.z);
    float excess = 0.0f;
    if (fInternalEstimation) {
        if (isCalibrated() && fCandLevel >= fLevel) {
            // The better the level, the smaller the change that counts as a new estimate: 2.5 at
            // level 4, 2 at level 5.
            const float limit = 10.0f / float(fLevel);
            if (fCandLevel > fLevel || difference > limit) {
                CALIBRATOR_LOG(
                    kPVLogTypeDefault,
                    "calibrated, first estimates completed (%.3f/%.3f/%.3f/%.3f), conv(%d %d %d), level (%d)",
                    double(sb.x), double(sb.y), double(sb.z), double(sumP), fCandConv[0], fCandConv[1],
                    fCandConv[2], fCandLevel);
                fAccepted.update(sb);
                // Checks the spread on the axes that had converged at the last publication, not on
                // those of the candidate.
                const int current[3] = {int(fConverged.x), int(fConverged.y), int(fConverged.z)};
                if (!sanityCheck(current, fCandLevel, excess)) {
                    CALIBRATOR_LOG(kPVLogTypeDefault, "new estimates denied, fIsCoasting (%d)",
                                   int(fIsCoasting));
                    resetInternal(calibrated, fCandLevel);
                    return;
                }
                const int convergedNow = current[0] + current[1] + current[2];
                // Some axes had not converged when the values were published, and that was more
                // than 180 s ago. A rise to level 4 or 5 is then confirmed by an internal run
                // instead of being taken directly.
                if (convergedNow < 3 && fAge > 180.0f * fSampleRate && fCandLevel >= 4 &&
                    fCandLevel > fLevel) {
                    resetInternal(calibrated, fCandLevel);
                    return;
                }
                CALIBRATOR_LOG(kPVLogTypeDefault, "taking new estimates, fIsCoasting (%d)", int(fIsCoasting));
                fEstimatesTaken = true;
            } else if (difference > 1.0f) {
                CALIBRATOR_LOG(kPVLogTypeDefault, "estimates improved.(%.3f/%.3f/%.3f), numImprov=%d ",
                               double(sb.x), double(sb.y), double(sb.z), fNumImprov);
                fAccepted.update(sb);
                float remaining = 0.0f;
                for (int i = 0; i < 3; ++i)
                    if (fCandConv[i])
                        remaining += p[i];
                if (remaining < 0.03f)
                    ++fNumImprov;
                // One small improvement is published directly. The second one with low variance
                // triggers an internal run, since repeated shifts suggest the old bias no longer
                // fits.
                if (fNumImprov >= 2) {
                    CALIBRATOR_LOG(kPVLogTypeDefault, "new estimates needed, fIsCoasting (%d)",
                                   int(fIsCoasting));
                    resetInternal(calibrated, fCandLevel);
                    fNumImprov = 0;
                    return;
                }
                fEstimatesTaken = true;
            }
        } else if (!isCalibrated() && fCandLevel > fLevel) {
            CALIBRATOR_LOG(kPVLogTypeDefault,
                           "first estimates completed (%.3f/%.3f/%.3f/%.3f), conv(%d %d %d), level (%d)",
                           double(sb.x), double(sb.y), double(sb.z), double(sumP), fCandConv[0], fCandConv[1],
                           fCandConv[2], fCandLevel);
            // The first calibration has nothing to be compared with, so it starts the list of
            // accepted estimates.
            fAccepted.clear();
            fAccepted.update(sb);
            fEstimatesTaken = true;
        }
        return;
    }
    // After more than 20 s of coasting a moderately good result is examined even if it has not
    // reached the level waited for.
    const bool longCoast =
        fIsCoasting && fCoastingCount > int(std::roundf(20.0f * fSampleRate)) && k >= 2 && fCandLevel >= 3;
    // Waits until an internal run reaches its target, or until a result can be set against the
    // stored bias. With a stored level of 4, a candidate at level 3 with two converged axes is
    // already enough.
    const bool quiet = (!fIsResetInternal || fCandLevel < fInternalTarget) &&
                       (!fBiasFromDatabase || (fCandLevel < fLevel && (k < 2 || fCandLevel < 3)));
    if (quiet && !longCoast)
        return;
    CALIBRATOR_LOG(kPVLogTypeDefault, "new internal estimates (%.3f %.3f %.3f)", double(sb.x), double(sb.y),
                   double(sb.z));
    fInternalEstimation = true;
    fAccepted.update(sb);
    if (fIsResetInternal) {
        // A single internal result proves nothing yet. It stays in fAccepted, which an internal
        // restart does not clear, and another run has to supply a second one to compare with.
        if (fAccepted.count() < 2) {
            resetInternal(calibrated, fInternalTarget);
            return;
        }
        if (sanityCheck(fCandConv, fInternalTarget, excess)) {
            // The average must be taken before restartAcceptedBias clears the list, which then
            // starts again from that average.
            adoptAcceptedBias();
            restartAcceptedBias(stateBias());
            CALIBRATOR_LOG(kPVLogTypeDefault, "taking new estimates, Internal. fIsCoasting (%d)",
                           int(fIsCoasting));
        } else {
            // The estimates disagree. The filter runs again, aiming at the candidate's level, and
            // the list keeps what it has collected.
            resetInternal(calibrated, fCandLevel);
            CALIBRATOR_LOG(kPVLogTypeDefault, "new estimates denied, fIsCoasting (%d)", int(fIsCoasting));
        }
        return;
    }
    // setBias placed the stored bias in fAccepted, so the spread measures how far the new estimate
    // is from it.
    if (sanityCheck(fCandConv, fCandLevel, excess)) {
        // A level 3 result that agrees does not replace a better stored bias. That bias is entered
        // once more instead and gains weight in later averages.
        if (fCandLevel == 3 && fLevel > 3) {
            fAccepted.update(fBias);
        } else {
            adoptAcceptedBias();
            CALIBRATOR_LOG(kPVLogTypeDefault, "taking new estimates, reached database. (%d)", fCandLevel);
        }
    } else {
        resetInternal(calibrated, fCandLevel);
        // The spread is more than 26 times the limit. handleInterference uses the flag to discard
        // the stored bias if the heading is off as well.
        if (excess > 25.0f && !fIsCoasting)
            fDatabaseDisagreement = true;
        CALIBRATOR_LOG(kPVLogTypeDefault, "new esitmates disagree with database. (%d,%d,%.3f)", fCandLevel,
                       fLevel, double(excess));
    }
}

// Copies the filter's state into the published values. The comparison with the old level and bias
// has to come before they are overwritten.
void QJAttitudeDependentKFCalibrator::setCalibrationValues() {
    const V3 sb = stateBias();
    if (fLevel >= 2) {
        float moved = 0.0f;
        for (int i = 0; i < 3; ++i)
            moved += float(fCandConv[i]) * std::fabs(at(fLastReported, i) - at(sb, i));
        // A change is reported on a new level or when the converged axes have moved by more than
        // 2.5 in total.
        if (fCandLevel != fLevel || moved > 2.5f)
            fBiasChanged = true;
    }
    fLevel = fCandLevel;
    fBias = sb;
    fScale = V3(float(fX[3]), float(fX[4]), float(fX[5]));
    fRefField = V3(float(fX[6]), float(fX[7]), float(fX[8]));
    fConverged =
        QJVector3d<unsigned int>(unsigned(fCandConv[0]), unsigned(fCandConv[1]), unsigned(fCandConv[2]));
    // Moves only with a reported change, so small shifts add up: two moves of 1.5 in the same
    // direction are reported at the second, as 3 is above 2.5.
    if (fBiasChanged)
        fLastReported = fBias;
    fDatabaseDisagreement = false;
    fBiasFromDatabase = false;
    CALIBRATOR_LOG(
        kPVLogTypeDefault,
        "bias.x,%.3f,bias.y,%.3f,bias.z,%.3f,scale.x,%.5f,scale.y,%.5f,scale.z,%.5f,extF.x,%.3f,extF.y,%.3f,"
        "extF.z,%.3f",
        double(fBias.x), double(fBias.y), double(fBias.z), double(fScale.x), double(fScale.y),
        double(fScale.z), double(fRefField.x), double(fRefField.y), double(fRefField.z));
}

// Compares the calibrated reading with the coasting vector in the device frame and decides whether
// to coast, resync or reset. Returns true when addSample must not pass the sample to the filter.
bool QJAttitudeDependentKFCalibrator::handleInterference(const V3& cal, const V3& g, bool smooth,
                                                         bool isStatic) {
    // The magnitude difference below divides by this value; the negated form also catches NaN.
    if (!(fCoastMag > 0.0f)) {
        CALIBRATOR_LOG(kPVLogTypeError, "Coasting vector not set.");
        return false;
    }
    // Scales the tolerances with the level: 1.5 at level 5, 1.75 at level 4 and 2 at level 3 or
    // below, so a weaker calibration is allowed larger differences.
    const float s = 1.5f + 0.25f * float(5 - std::max(fLevel, 3));
    const float magDiff = std::fabs(fCoastMag - norm(cal)) / fCoastMag;
    const V3 expected = mul(fR, fCoastVec);
    fMagDiff.update(magDiff);
    const float rate = fSampleRate;
    // A reading weaker than expected differs by at most 1, so only a far too strong field gets
    // here. At level 5 the limit is 2.8125: with an expected 50, that is a magnitude above about
    // 190. This applies whether or not the device is still.
    if (magDiff > 1.875f * s) {
        if (fIsCoasting)
            ++fCoastingCount;
        else
            enterCoasting();
        // A mean excess above 5 for 30 s, or above 10 for 10 s, points to a wrong calibration
        // rather than a passing disturbance.
        const float m = mean(fMagDiff);
        if ((m > 5.0f && fCoastingCount > int(std::roundf(30.0f * rate))) ||
            (m > 10.0f && fCoastingCount > int(std::roundf(10.0f * rate)))) {
            CALIBRATOR_LOG(kPVLogTypeDefault, "Prolonged high magDiff. Likely bad calibration. Resetting.");
            reset();
        }
        CALIBRATOR_LOG(
            kPVLogTypeDefault,
            "Extremely high magnitude.  magDiff (%.3f), magnitude (%.3f), calibrated (%.3f/%.3f/%.3f), "
            "coastVector (%.3f/%.3f/%.3f),coastingTime,%.3f,magDiffVar,%.3f,resetInternal,%d",
            double(magDiff), double(norm(cal)), double(cal.x), double(cal.y), double(cal.z),
            double(fCoastVec.x), double(fCoastVec.y), double(fCoastVec.z), double(fCoastingCount / rate),
            double(var(fMagDiff)), int(fIsResetInternal));
        return true;
    }
    const float deltaAngle = angleDeg(cal, expected);
    // Inclination below the horizontal: a field 30 degrees away from gravity has an inclination of
    // 60. Near 90 the horizontal part is small and the heading is poorly defined, which the 78
    // degree limits below allow for.
    const float calInc = 90.0f - angleDeg(cal, g);
    const float expInc = 90.0f - angleDeg(expected, g);
    const float incDiff = std::fabs(calInc - expInc);
    fDeltaAngle.update(deltaAngle);
    fIncDiff.update(incDiff);
    // Stays 0 if either heading cannot be formed. Otherwise it is wrapped to the shorter way
    // round: 350 - 10 = 340 becomes -20.
    float dHeading = 0.0f, hc = 0.0f, he = 0.0f;
    if (QJHeadingFromAttitudeVectors(cal, g, hc) && QJHeadingFromAttitudeVectors(expected, g, he)) {
        dHeading = hc - he;
        if (dHeading > 180.0f)
            dHeading -= 360.0f;
        else if (dHeading < -180.0f)
            dHeading += 360.0f;
    }
    fAbsDHeading = std::fabs(dHeading);
    const float absH = fAbsDHeading;

    // A comparison of directions needs a device at rest; from level 4 on, smooth motion is enough.
    // Other samples go straight to the checks at the end.
    if (fLevel >= 2 && (isStatic || (fLevel > 3 && smooth))) {
        // The request is decided afresh for each such sample; resync() below may set it again
        // before addSample reads it.
        fResyncRequest = false;
        if (fDatabaseDisagreement && absH > 27.5f && var(fMagDiff) <= 0.0032f * s &&
            (fMagDiff.count() == 0 || mean(fMagDiff) < 0.45f)) {
            CALIBRATOR_LOG(kPVLogTypeDefault, "Likely bad database lookup. Resetting. ");
            reset();
            return true;
        }
        // Counts up while the heading is more than 80 degrees off and down otherwise, so a value
        // above the sample rate stands for about a second of net disagreement.
        if (absH > 80.0f)
            ++fNumBad;
        else if (fNumBad > 0)
            --fNumBad;
        const bool incDiffIsStable = var(fIncDiff) < 13.0f * s;
        CALIBRATOR_LOG(
            kPVLogTypeDebug,
            "******* scale(%.3f),cAge(%d), magDiff(%.3f), dHeading(%.3f), deltaAngle(%.3f), numBad(%d), "
            "calInc(%.3f), incDiffIsStable(%d)",
            double(s), fAge, double(magDiff), double(dHeading), double(deltaAngle), fNumBad, double(calInc),
            int(incDiffIsStable));
        // A resync needs rest, difference windows more than half full, and more than a second
        // since the last return to the backup, whose time carryOutResync keeps in fLastResync.
        if (isStatic && float(fSampleCount - fLastResync) > rate &&
            fIncDiff.count() * 2 > fIncDiff.capacity()) {
            fLastResync = 0;
            resync(s, incDiffIsStable, var(fDeltaAngle) < 19.5f * s, var(fMagDiff) <= 0.0032f * s, dHeading,
                   deltaAngle, incDiff, cal, calInc, expInc, magDiff, expected);
            // The return to the backup is done in addSample, so the sample must be let through to
            // it.
            if (fBadResync)
                return false;
        }
        if (!fResyncRequest && absH > 80.0f && mean(fMagDiff) < 0.45f && mean(fDeltaAngle) > 13.75f &&
            expInc > 78.0f && float(fNumBad) > rate &&
            (float(fAge) <= 40.0f + 2.0f * rate || float(fSyncAge) > 3.5f * rate)) {
            CALIBRATOR_LOG(kPVLogTypeDefault,
                           "Steep inclination. Likely bad interference or bad database lookup. "
                           "Resetting. ");
            fNumBad = 0;
            reset();
            return true;
        }
        if (fIsCoasting) {
            ++fCoastingCount;
            // Coasting ends on windowed means and variances, so one good reading in the middle of
            // a disturbance is not enough.
            if (mean(fMagDiff) <= 0.1875f * s && var(fMagDiff) <= 0.1875f * s &&
                (mean(fDeltaAngle) <= 13.75f * s || absH < 13.75f * s) && var(fDeltaAngle) < 19.5f * s) {
                CALIBRATOR_LOG(kPVLogTypeDefault, "Interference is gone.");
                exitCoasting();
                // The internal run has made little progress, so it starts again from undisturbed
                // readings.
                if (fIsResetInternal && fCandLevel < 3)
                    resetInternal(cal, fInternalTarget);
            } else if (!fIsResetInternal) {
                // Starts an internal run when the calibration is young, when coasting has lasted
                // over 10 s, or when the direction is steadily wrong while the magnitude fits.
                // From then on samples reach the filter again, while callers still get the
                // coasting vector.
                if (float(fAge) <= 40.0f + 2.0f * rate || fCoastingCount > int(std::roundf(10.0f * rate)) ||
                    (mean(fDeltaAngle) > 13.75f * s && calInc < 78.0f && incDiffIsStable &&
                     mean(fMagDiff) < 0.45f && absH > 80.0f)) {
                    fAccepted.clear();
                    resetInternal(cal, fLevel);
                }
                return true;
            }
        } else if (!fResyncRequest) {
            bool consumed = false;
            if (absH > 13.75f || magDiff > 0.45f) {
                // A clear mismatch adds 5 and a milder one 1. At the threshold of 41 further down,
                // nine clear samples or 41 mild ones lead to action.
                if (deltaAngle >= 13.75f * (s + 0.8f) ||
                    (magDiff >= 0.1875f * (s + 0.8f) && deltaAngle > 13.75f)) {
                    fInterferenceScore += 5;
                    CALIBRATOR_LOG(kPVLogTypeDefault,
                                   "**INTERFERENCE-1 dAngle=%.3f,dHeading=%.3f,magDiff=%.3f,incDiff=%.3f",
                                   double(deltaAngle), double(dHeading), double(magDiff), double(incDiff));
                    consumed = true;
                } else if ((isStatic || magDiff > 0.1875f * s) && deltaAngle > 13.75f * s) {
                    fInterferenceScore += 1;
                    CALIBRATOR_LOG(kPVLogTypeDefault,
                                   "**INTERFERENCE-0 dAngle=%.3f,dHeading=%.3f,magDiff=%.3f,incDiff=%.3f",
                                   double(deltaAngle), double(dHeading), double(magDiff), double(incDiff));
                    // During an internal run mildly disturbed samples still go to the filter,
                    // since the old reference may itself be what is wrong.
                    consumed = !fIsResetInternal;
                } else if (fInterferenceScore > 0) {
                    // Only a reading that differs without scoring wears the score down; clean readings
                    // keep it, so scattered interference still adds up.
                    --fInterferenceScore;
                }
            }
            // With a stored bias, a large deviation needs a score of only 2, because the bias may
            // belong to other conditions.
            const bool strong = fInterferenceScore >= 2 && fBiasFromDatabase &&
                                (deltaAngle > 55.0f * s || absH > 32.0f) && magDiff < 1.125f;
            if (strong || deltaAngle > 55.0f * s || fInterferenceScore >= 41) {
                // An own estimate is trusted over the reading, so the answer is to coast.
                if (!strong && !fBiasFromDatabase) {
                    enterCoasting();
                    fInterferenceScore = 0;
                    return true;
                }
                // A stored bias that fails this early, or that shows a steady heading error at
                // moderate inclination, is given up. Otherwise it is kept and coasted on.
                if (float(fAge) < 0.25f * rate || (float(fAge) < 10.0f * rate && calInc < 78.0f &&
                                                   float(fNumBad) > rate && incDiffIsStable)) {
                    CALIBRATOR_LOG(kPVLogTypeDefault, "Likely bad database lookup. Resetting. ");
                    reset();
                } else {
                    enterCoasting();
                    fInterferenceScore = 0;
                    return true;
                }
            }
            if (consumed)
                return true;
        }
    }
    // During an internal run the filter must receive samples even while coasting, or the run could
    // not finish.
    if (fIsResetInternal)
        return false;
    // For samples not judged above: while coasting, a magnitude still far off keeps them from the
    // filter. At level 5 the limit is 0.1875 * 2.5 = 0.47.
    return fIsCoasting && magDiff > 0.1875f * (s + 1.0f);
}

// Decides whether a steady offset from the coasting vector is a drift of the reference to be
// followed. It sets fResyncRequest and keeps the backup; the new vector is put in place by
// carryOutResync.
void QJAttitudeDependentKFCalibrator::resync(float s, bool incDiffIsStable, bool angleVarSmall,
                                             bool magVarSmall, float dHeading, float deltaAngle,
                                             float incDiff, const V3& cal, float calInc, float expInc,
                                             float magDiff, const V3& expected) {
    const float rate = fSampleRate;
    const float absH = std::fabs(dHeading);
    const float mMag = mean(fMagDiff), mAngle = mean(fDeltaAngle), mInc = mean(fIncDiff);
    // The allowed magnitude difference is 0.24 at level 5 and grows by 0.1 once the last sync is
    // more than ten seconds old.
    const float t = 0.16f * s + (float(fSyncAge) > 10.0f * rate ? 0.1f : 0.0f);
    // After 20 s of coasting with a direction that still fits, a steady magnitude offset is taken
    // as the new normal, although it is above the limit that the ordinary path allows.
    if (fCoastingCount > int(std::lround(20.0f * rate)) && mMag > std::max(t, 0.1875f) && mAngle < 27.5f &&
        absH < 13.75f && incDiffIsStable && angleVarSmall && magVarSmall && calInc < 78.0f &&
        0.9f * mAngle < mInc) {
        CALIBRATOR_LOG(kPVLogTypeDefault,
                       "Resync after long coasting with mag drift. mag/incDiffMean(%.3f/%.3f), "
                       "measure(%.3f/%.3f/%.3f/%.3f), Age(%d,%d)",
                       double(mMag), double(mInc), double(cal.x), double(cal.y), double(cal.z),
                       double(norm(cal)), fAge, fSyncAge);
        fResyncRequest = true;
        if (!fIsResetInternal)
            resetInternal(cal, 3);
        return;
    }
    // The offset must be noticeable and steady in angle, inclination and magnitude; a changing one
    // points to interference.
    bool consider = (deltaAngle > 5.0f || absH > 13.75f) && incDiffIsStable && magVarSmall && mAngle > 4.0f &&
                    mMag < t && angleVarSmall;
    if (consider) {
        const float b = 2.0f * s + 4.0f;
        const bool x =
            float(fSyncAge) > 10.0f * rate || (float(fSyncAge) > 2.0f * rate && mMag < 0.1f) || fIsCoasting;
        // The heading error is moderate, or nearly equal to the whole angle between the vectors.
        const bool y = absH < 27.5f || std::fabs(absH - deltaAngle) < 5.0f;
        // Any of three patterns will do: the inclination fits within b, which is 7 at level 5;
        // enough time has passed or the device coasts, and the heading fits the angle; or the
        // offset is mostly one of inclination.
        consider =
            (incDiff <= b && mInc <= b) || (x && y) ||
            (mInc > 0.9f * mAngle &&
             (float(fSyncAge) > 2.0f * rate || (float(fSyncAge) > rate && 0.95f * deltaAngle < incDiff)) &&
             mAngle > absH && absH < 27.5f);
    }
    if (!consider) {
        if (fSampleCount % 5 == 0)
            CALIBRATOR_LOG(
                kPVLogTypeDebug,
                "numBad(%d), delH(%.3f), coastVec(%.3f/%.3f/%.3f), expectedVec(%.3f/%.3f/%.3f), "
                "calibrated(%.3f/%.3f/%.3f), angleDiff(%.3f/%.3f), magDiff(%.3f/%.4f), "
                "incDiff(%.3f/%.3f), measure(%.3f/%.3f/%.3f), coasting(%.3f/%d/%d), coastingCount(%d)",
                fNumBad, double(dHeading), double(fCoastVec.x), double(fCoastVec.y), double(fCoastVec.z),
                double(expected.x), double(expected.y), double(expected.z), double(cal.x), double(cal.y),
                double(cal.z), double(deltaAngle), double(mAngle), double(mMag), double(var(fMagDiff)),
                double(incDiff), double(mInc), double(calInc), double(expInc), double(magDiff),
                double(fCoastMag), int(fIsCoasting), fCoastLevel, fCoastingCount);
        return;
    }
    // At steep inclination a small angle between the vectors makes a large heading difference, so
    // up to four times the angle is accepted. With an angle of 25, a heading difference of 70
    // passes; 85 passes only after more than 3 s of coasting, which raises the limit from 80 to
    // 90.
    const bool accepted = absH < 27.5f || absH < deltaAngle ||
                          (absH < 4.0f * deltaAngle && absH < (fCoastingCount > 3.0f * rate ? 90.0f : 80.0f));
    if (accepted) {
        fResyncRequest = true;
        if (!fIsResetInternal && fIsCoasting && mAngle < 27.5f && mInc < 5.0f && mMag < 0.15f)
            resetInternal(cal, 3);
        // The first resync of a series saves the bias and vector in use before it. Later ones add
        // to the drift and leave the backup alone, so a bad series can be undone as a whole.
        if (float(fSyncAge) > 1.5f * rate || (fDriftCount == 0 && !fBackupInfoSet)) {
            fBackupBias = fBias;
            fBackupRef = fCoastVec;
            fDriftCount = 0;
            fDrift = dHeading;
            fDriftStart = fSampleCount;
            fBackupInfoSet = true;
            fBadResync = false;
        } else {
            const float drift = fDrift + dHeading;
            // Counts only resyncs that push the total further out by more than 5 degrees; drifts
            // that cancel each other do not count.
            if (std::fabs(drift) > std::fabs(fDrift) + 5.0f) {
                const int before = fDriftCount++;
                // The growth is slow, under 5 degrees per counted step: at a count of 2, a total
                // below 10 drops the backup.
                if (before >= 1 && std::fabs(drift) < 5.0f * float(fDriftCount)) {
                    clearBackup();
                }
            }
            // After clearBackup the drift has to stay at 0, so the old total is not written back.
            if (fBackupInfoSet)
                fDrift = drift;
        }
        CALIBRATOR_LOG(
            kPVLogTypeDefault,
            "DRIFT DETECTED. numBad=%d,s=%.3f,delH(%.3f,%d,%.3f), expectedVec (%.3f/%.3f/%.3f), "
            "calibrated(%.3f/%.3f/%.3f), angleDiff(%.3f/%.3f), magDiff(%.3f/%.4f), incDiff(%.3f/%.3f), "
            "measure(%.3f/%.3f/%.3f/%.3f), coasting(%.3f/%d/%d), coastingCount(%d),deltaTime(%.3f)",
            fNumBad, double(s), double(dHeading), fDriftCount, double(fDrift), double(expected.x),
            double(expected.y), double(expected.z), double(cal.x), double(cal.y), double(cal.z),
            double(deltaAngle), double(mAngle), double(mMag), double(var(fMagDiff)), double(incDiff),
            double(mInc), double(calInc), double(expInc), double(magDiff), double(norm(cal)),
            double(fCoastMag), int(fIsCoasting), fCoastLevel, fCoastingCount,
            double(float(fSampleCount - fDriftStart) / rate));
        return;
    }
    CALIBRATOR_LOG(kPVLogTypeDefault, "fBackupInfoSet(%d), syncAge(%d)", int(fBackupInfoSet), fSyncAge);
    // Soon after a resync, a heading error above 80 degrees at steep inclination suggests that the
    // resync was wrong. The request makes addSample call carryOutResync, which sees fBadResync and
    // restores the backup.
    if (fBackupInfoSet && float(fSyncAge) < 1.5f * rate && absH > 80.0f && expInc > 78.0f && fNumBad >= 5) {
        fBadResync = true;
        fResyncRequest = true;
        fNumBad = 0;
        CALIBRATOR_LOG(kPVLogTypeDefault, "Likely bad resync. Backup.");
    } else {
        CALIBRATOR_LOG(kPVLogTypeDefault,
                       "RESYNC Rejected. numBad=%d,mag/incDiffMean(%.3f/%.3f), measure(%.3f/%.3f/%.3f/%.3f), "
                       "syncAge(%d)",
                       fNumBad, double(mMag), double(mInc), double(cal.x), double(cal.y), double(cal.z),
                       double(norm(cal)), fSyncAge);
    }
}

// Either adopts the current reading as the reference field or returns to the backup. addSample
// copies the result into the coasting vector right afterwards.
void QJAttitudeDependentKFCalibrator::carryOutResync(const V3& cal, float rotM, float rotV) {
    const float elapsed = float(fSampleCount - fDriftStart) / fSampleRate;
    const float drift = std::fabs(fDrift);
    // Returns to the backup after a bad resync or when the drift is implausible. The rate limit is
    // 40 degrees per second, so two seconds into a series more than 80 degrees is too much; very
    // large totals need more counted steps but no rate.
    if (fBadResync || (fDriftCount > 1 && drift > 40.0f * elapsed) || (drift > 100.0f && fDriftCount > 5) ||
        (drift > 70.0f && rotV < 0.01f && rotM > 0.15f && fDriftCount > 6)) {
        fLastResync = fSampleCount;
        // Both values must be read before clearBackup zeroes them.
        fBias = fBackupBias;
        fRefField = fBackupRef;
        clearBackup();
        // The restored field is turned into the device frame because resetInternal turns it back
        // with the same rotation.
        if (!fIsResetInternal)
            resetInternal(mul(fR, fRefField), 3);
        CALIBRATOR_LOG(kPVLogTypeDefault, "BACKUP resync coasting vector");
    } else {
        // Only the reference direction and strength change; the published bias stays.
        fRefField = mulT(fR, cal);
        CALIBRATOR_LOG(kPVLogTypeDefault, "resync coasting vector. rotM,%.3f,rotV,%.3f", double(rotM),
                       double(rotV));
    }
}

// Ends coasting that has gone on too long by giving up the calibration. The limits are counted in
// samples times the rate, and reset() leaves the restart to the caller's next steps.
bool QJAttitudeDependentKFCalibrator::resetAfterCoasting() {
    if (!fIsCoasting)
        return false;
    const float rate = fSampleRate;
    const char* why = nullptr;
    const bool fewMag = fMagDiff.count() < 2;
    // More than eight seconds of net heading disagreement with steady differences: the
    // surroundings are calm, so the calibration is at fault.
    if (float(fNumBad) > 8.0f * rate && var(fMagDiff) < 0.01f && var(fDeltaAngle) < 20.0f &&
        var(fIncDiff) < 10.0f) {
        why = "Bad heading divergence for too long. Prompt user to re-calibrate.";
    } else if (mean(fMagDiff) < 1.0f) {
        if (fCoastingCount >= int(std::roundf(120.0f * rate)))
            why = "Waiting too long for internal re-calibration. Prompt user.";
        else if (fIsResetInternal && fCoastingCount >= int(std::lround(30.0f * rate)) &&
                 fAbsDHeading > 30.0f && var(fMagDiff) < 0.01f && var(fDeltaAngle) < 200.0f &&
                 var(fIncDiff) < 100.0f && mean(fIncDiff) < 0.9f * mean(fDeltaAngle))
            why = "Waiting too long for internal re-calibration. Prompt user.";
    } else if (fCoastingCount > int(std::roundf(120.0f * rate)) && (fewMag || var(fMagDiff) < 0.04f)) {
        why = "Waiting too long for high magnitude interference to go away. Exit coasting.";
    } else if (fCoastingCount > int(std::lround(360.0f * rate))) {
        why = "Coasting for too long. Exit coasting.";
    }
    if (!why)
        return false;
    CALIBRATOR_LOG(kPVLogTypeDefault, "%s", why);
    reset();
    return true;
}
