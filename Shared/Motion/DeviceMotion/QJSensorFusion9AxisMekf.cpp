/*
 * Adds a compass to the gyro and accelerometer attitude filter, correcting the turn about gravity
 * and leaving the tilt alone. feedCompassData() screens samples by calibration level and field
 * stability; apply() then records a new field reference, aligns the attitude to north, or passes
 * the unit field to doCompassMeasurementUpdate(). fReReference asks for a new reference and
 * fFieldTrusted permits corrections. Only a sample flagged as aligned grants that trust; a failed
 * stability check or a finished correction withdraws it. An accelerometer sample must come first,
 * because the compass steps lean on the attitude's gravity.
 */
#include "Shared/Motion/DeviceMotion/QJSensorFusion9AxisMekf.h"

#include "Juniper/Math/JXMotionMath.h"
#include "Juniper/Math/JXOQuaternion.h"
#include "Platform/Log/PVLog.h"
#include "Platform/MotionFramework/QJSFUDRoutines.h"

#include <algorithm>
#include <cmath>

namespace {

PVLogRef nineLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Motion", "DeviceMotion");
    return log;
}

constexpr double kPi = 3.14159265358979323846;
constexpr float kCos28 = 0.88294756f;
// The float just under 0.5, so a strict comparison still accepts exactly 0.5.
constexpr float kBelowHalf = 0.49999997f;

// v <- R(q) v (device axes into the reference frame).
JXAttitudeVector rotate(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    // Computes t = 2 (u x v), then v + w t + u x t, with u the vector part; this holds for unit
    // quaternions only. Example: q = (0, 0, 0.7071, 0.7071) gives t = (0, 1.414, 0) and takes (1,
    // 0, 0) to (0, 1, 0).
    const double x = q[0], y = q[1], z = q[2], w = q[3];
    const double tx = 2 * (y * v[2] - z * v[1]), ty = 2 * (z * v[0] - x * v[2]),
                 tz = 2 * (x * v[1] - y * v[0]);
    return {v[0] + w * tx + (y * tz - z * ty), v[1] + w * ty + (z * tx - x * tz),
            v[2] + w * tz + (x * ty - y * tx)};
}

// R(q)^T v (reference into device axes).
JXAttitudeVector rotateIntoDeviceFrame(const JXAttitudeQuaternion& q, const JXAttitudeVector& v) {
    return rotate({-q[0], -q[1], -q[2], q[3]}, v);
}

double dot(const JXAttitudeVector& a, const JXAttitudeVector& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
double norm(const JXAttitudeVector& a) {
    return std::sqrt(dot(a, a));
}
JXAttitudeVector cross(const JXAttitudeVector& a, const JXAttitudeVector& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
JXAttitudeVector scaled(const JXAttitudeVector& a, double s) {
    return {a[0] * s, a[1] * s, a[2] * s};
}

template <typename T> double windowMean(const QJRunningBufferStats<T>& w) {
    return w.count() ? double(w.sum()) / double(w.count()) : 0.0;
}
// The unbiased sample variance from running sums. For 1, 2, 3 it is (3 * 14 - 6 * 6) / (3 * 2) =
// 1. Rounding can push the numerator of a nearly constant window below zero; that counts as 0.
template <typename T> double windowVariance(const QJRunningBufferStats<T>& w) {
    const double n = double(w.count());
    const double numerator = n * double(w.sumOfSquares()) - double(w.sum()) * double(w.sum());
    return (n < 2 || numerator < 0) ? 0.0 : numerator / (n * (n - 1));
}

} // namespace

// The two field windows hold a tenth of a second of compass samples. The constant lies a hair
// above 0.1, so a whole quotient is not truncated to one less: 0.02 s gives 5.00000007, cut to 5.
QJSensorFusion9AxisMekf::QJSensorFusion9AxisMekf(double gyroDt, double accelDt, double compassDt,
                                                 bool verbose)
    : QJSensorFusionMekf(gyroDt, accelDt, verbose), fCompassDt(compassDt),
      fMagnitudes(compassDt > 0 ? uint32_t(0.10000000149011612 / compassDt) : 0u),
      fInclinations(compassDt > 0 ? uint32_t(0.10000000149011612 / compassDt) : 0u) {
    fNineAxis = true;
    PVLOG_DEFAULT(nineLog(),
                  "rotBufferSize9, %zu, accelBufferSize, %zuu, peakCount, %d, compassBufferSize, %zu",
                  std::size_t(rotationWindowCapacity()), std::size_t(accelWindowCapacity()), peakCount(),
                  std::size_t(fMagnitudes.capacity()));
    PVLOG_DEFAULT(nineLog(), "gyroDt9, %.4f, doAccelCheck, %d", fGyroDt, int(doesAccelCheck()));
    resetCompass();
}

void QJSensorFusion9AxisMekf::resetCompass() {
    fOrientation = 0;
    fNorthAligned = false;
    fFieldTrusted = false;
    fReReference = false;
    fFailures = 0;
    fAccumulatedRotation = 0;
    fReferenceMagnitude = fReferenceInclination = 0;
    fReference = {0, 0, 0};
    fCompassField[0] = fCompassField[1] = fCompassField[2] = 0;
    fFieldInReference = {0, 0, 0};
    fMagnitudes.clear();
    fInclinations.clear();
    // A negative time means no usable compass sample yet; it makes the next well-calibrated one
    // ask for a new reference.
    fLastCompassTime = -1;
    PVLOG_DEFAULT(nineLog(), "fAccelBuffer,size,%zu", std::size_t(accelWindowCapacity()));
}

void QJSensorFusion9AxisMekf::reset() {
    QJSensorFusionMekf::reset();
    resetCompass();
}

// Gives the calibrated field turned into the reference frame, at its measured strength. It is
// valid only if the latest compass sample led to an update; otherwise out, which needs room for
// three floats, is zeroed.
bool QJSensorFusion9AxisMekf::getMagneticReference(float* out) const {
    if (!fCompassUpdate) {
        out[0] = out[1] = out[2] = 0;
        return false;
    }
    for (int i = 0; i < 3; ++i)
        out[i] = float(fFieldInReference[std::size_t(i)]);
    return true;
}

void QJSensorFusion9AxisMekf::beforeAccelerometerMeasurement() {
    classifyOrientation(gravityFromQuaternion(fQ));
}

// Classes: 1 and 5 when z dominates (5 if gravity's z is positive), 2 when y does, 3 when x does,
// 0 before the first call. The current class is favoured so that it does not flicker near a
// boundary. Example: gravity (0.8, 0.6, 0) stays 2 when coming from 2, since 0.6 is at least a
// half, but stays 3 when coming from 3, which needs y above 0.883 to become 2.
void QJSensorFusion9AxisMekf::classifyOrientation(const JXAttitudeVector& gravity) {
    const float gx = std::fabs(float(gravity[0])), gy = std::fabs(float(gravity[1])),
                gz = std::fabs(float(gravity[2]));
    const float h = std::max({gx, gy, gz});
    const bool zDominant = gz == h, yDominant = gy == h;
    const uint8_t Z = float(gravity[2]) > 0 ? 5 : 1;
    const uint8_t Y = yDominant ? 2 : 3;
    switch (fOrientation) {
    case 0:
        fOrientation = zDominant ? Z : Y;
        break;
    case 1:
    case 5:
        if (!(gz >= kCos28 || zDominant))
            fOrientation = Y;
        break;
    case 2:
        fOrientation = (gz > kBelowHalf && zDominant) ? Z : ((yDominant || gy >= kBelowHalf) ? 2 : 3);
        break;
    case 3:
    case 4:
        fOrientation = (gz > kBelowHalf && zDominant) ? Z : (gy <= kCos28 ? 3 : Y);
        break;
    default:
        break;
    }
}

bool QJSensorFusion9AxisMekf::feedCompassData(const QJMotionTypeCompass& c, bool aligned, bool useX,
                                              double t) {
    // Cleared first, so that hasCompassUpdate() speaks of this sample alone, whichever way the
    // call returns.
    fCompassUpdate = false;
    if (fVerbose)
        PVLOG_DEBUG(nineLog(),
                    "[CompassIntoKF] timestamp,%f,calibration level %d, compassHasAlignedToStableField %d, "
                    "useMagneticRefX %d",
                    t, int(c.calibrationLevel), int(aligned), int(useX));
    if (!std::isfinite(c.calibratedField[0]) || !std::isfinite(c.calibratedField[1]) ||
        !std::isfinite(c.calibratedField[2]) || !std::isfinite(c.magnitude) ||
        !std::isfinite(c.inclination) || !std::isfinite(t)) {
        // The values without a slot of their own are summed into one argument; the sum is
        // non-finite if any of them is.
        dropNonFinite("compass", c.calibratedField[0], c.calibratedField[1],
                      double(c.calibratedField[2]) + c.magnitude + c.inclination, t);
        return false;
    }
    // An uncalibrated compass voids the reference and the north alignment. Levels 1 and 2 are
    // merely skipped and leave both as they are.
    if (c.calibrationLevel <= 0) {
        fLastCompassTime = -1;
        fReReference = true;
        fNorthAligned = false;
        return false;
    }
    if (c.calibrationLevel < 3)
        return false;
    if ((useX && !fNorthAligned) || fLastCompassTime < 0)
        fReReference = true;
    if (fLastAccelTime < 0) {
        PVLOG_DEBUG(nineLog(), "[CompassIntoKF] fLastAccelTime,%f", fLastAccelTime);
        return false;
    }
    // The sample itself is not used as a measurement. It freezes the reference recorded so far and
    // lets the following samples correct against it.
    if (aligned) {
        PVLOG_DEBUG(nineLog(), "[CompassIntoKF] magneticFieldAdjusted!");
        fFailures = 0;
        fFieldTrusted = true;
        fReReference = false;
        return false;
    }
    const JXAttitudeVector g = gravityFromQuaternion(fQ);
    // The part of the rotation rate about gravity, summed in degrees. It is signed, so turning
    // back cancels. At 1 rad/s and 0.02 s each sample adds 1.146 degrees, and the sum passes 90 on
    // the 79th.
    const double aboutGravity = g[0] * fOmega[0] + g[1] * fOmega[1] + g[2] * fOmega[2];
    fAccumulatedRotation += float(fCompassDt * aboutGravity * 57.29578);
    PVLOG_DEBUG(nineLog(), "rotAroundGrav, %.3f, sum, %.3f", fCompassDt * aboutGravity * 57.29578,
                fAccumulatedRotation);
    PVLOG_DEBUG(nineLog(), "[CompassIntoKF] omegaMag, %.3f, omegaVar, %.3f", rotationMean(),
                rotationVariance());
    fCompassField[0] = c.calibratedField[0], fCompassField[1] = c.calibratedField[1],
    fCompassField[2] = c.calibratedField[2];
    // Beyond this point the field is trusted and there is no north reference, so a correction must
    // first pass the stability check.
    if (useX || !fFieldTrusted)
        return apply(c, useX, t);
    // The stability check.
    if (rotationVariance() >= 2.25 || rotationMean() >= kPi / 2 || std::fabs(fAccumulatedRotation) <= 90)
        return false;
    fMagnitudes.update(c.magnitude);
    fInclinations.update(c.inclination);
    if (fMagnitudes.count() < fMagnitudes.capacity())
        return false;
    // Example: against a reference of 50, a mean of 52 gives 0.04 and passes, while 54 gives 0.08
    // and fails. A zero reference yields infinity or NaN, which fails the comparison below as
    // well.
    const double rel = std::fabs(windowMean(fMagnitudes) - fReferenceMagnitude) / fReferenceMagnitude;
    const double di = std::fabs(windowMean(fInclinations) - fReferenceInclination);
    const double vm = windowVariance(fMagnitudes), vi = windowVariance(fInclinations);
    PVLOG_DEBUG(nineLog(), "FieldDiff, %.3f, %.3f, %.3f, %.3f", rel, di, vm, vi);
    if (rel < 0.07 && di < 4 && vm < 2.25 && vi < 4) {
        fFailures = 0;
        return apply(c, useX, t);
    }
    // The first two failures each start over with empty windows; the third gives up on the
    // reference. The count returns to zero when a check passes or an aligned sample arrives.
    const int previous = fFailures++;
    fMagnitudes.clear();
    fInclinations.clear();
    if (previous < 2) {
        PVLOG_DEFAULT(nineLog(), "Checking again for magField. checkcount, %d", fFailures);
        return false;
    }
    PVLOG_DEFAULT(nineLog(), "Aborted yawUpdate.");
    fFieldTrusted = false;
    fReReference = true;
    fAccumulatedRotation = 0;
    // With fReReference set and useX false here, this call records the present field as the new
    // reference and returns false.
    return apply(c, useX, t);
}

bool QJSensorFusion9AxisMekf::apply(const QJMotionTypeCompass& c, bool useX, double t) {
    const JXAttitudeVector m{fCompassField[0], fCompassField[1], fCompassField[2]};
    if (fReReference) {
        // fReReference stays set on this path, so each further sample replaces the reference until
        // an aligned one clears the flag.
        if (!useX) {
            fReferenceMagnitude = c.magnitude;
            fReferenceInclination = c.inclination;
            const JXAttitudeVector f = rotate(fQ, m);
            const double n = norm(f);
            if (!(n > 0)) {
                PVLOG_DEFAULT(nineLog(), "Warning: Compass outputs field magnitude 0.");
                fLastCompassTime = -1;
            } else {
                fReference = scaled(f, 1 / n);
                PVLOG_DEFAULT(nineLog(), "[!!!CompassInertialReference] x,%f,y,%f,z,%f", fReference[0],
                              fReference[1], fReference[2]);
                fLastCompassTime = t;
            }
            return false;
        }
        if (!fNorthAligned) {
            // Builds north, west and up in device axes from gravity and the field. Example: up (0,
            // 0, 1) and field (1, 0, -1) give west (0, 1, 0) and north (1, 0, 0), the identity
            // attitude. Up comes from the present attitude, so only the heading changes.
            JXAttitudeVector up = scaled(gravityFromQuaternion(fQ), -1);
            up = scaled(up, 1 / norm(up));
            JXAttitudeVector west = cross(up, m);
            const double wn = norm(west);
            if (!(wn > 0))
                return false; // a field along gravity gives no north
            west = scaled(west, 1 / wn);
            const JXAttitudeVector north = cross(west, up);
            JXQuaternionWxyz wxyz;
            quaternionFromRotationMatrix(
                wxyz, JXVector<float, 3>(float(north[0]), float(north[1]), float(north[2])),
                JXVector<float, 3>(float(west[0]), float(west[1]), float(west[2])),
                JXVector<float, 3>(float(up[0]), float(up[1]), float(up[2])));
            // The conversion yields w first, while fQ keeps it last.
            fQ = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
            fNorthAligned = true;
            fReReference = false;
            fLastCompassTime = t;
            fFieldInReference = rotate(fQ, m);
            PVLOG_DEFAULT(nineLog(), "fCorrected, %.3f, %.3f, %.3f", fFieldInReference[0],
                          fFieldInReference[1], fFieldInReference[2]);
            // Horizontal north. Later samples in this mode are flattened to the horizontal plane
            // to match it.
            fReference = {1, 0, 0};
            fCompassUpdate = true;
            return true;
        }
        PVLOG_DEFAULT(nineLog(),
                      "[!!!CompassInertialReference] x,%f,y,%f,z,%f,calibrationLevel,%d,timestamp,%lf",
                      fReference[0], fReference[1], fReference[2], int(c.calibrationLevel), t);
    }
    if (!fFieldTrusted)
        return false;
    PVLOG_DEBUG(nineLog(), "UpdatingYaw!");
    // Written as a negation so that a NaN statistic is refused too. A sample older than the last
    // gyro sample is refused because the attitude has already moved past it.
    if (!(rotationMean() <= 5.0f && rotationVariance() <= 8.0) || t < fLastGyroTime)
        return false;
    fLastCompassTime = t;
    PVLOG_DEBUG(nineLog(), "[Magnetometer9] x,%f,y,%f,z,%f,timestamp,%lf", m[0], m[1], m[2], t);
    const double n = norm(m);
    if (!(n > 0)) {
        PVLOG_DEFAULT(nineLog(), "Warning: Hey! Compass outputs field magnitude 0.");
        return false;
    }
    JXAttitudeVector mh = scaled(m, 1 / n);
    if (useX) {
        // Removes the part along gravity. With g = (0, 0, -1), a field (0.6, 0, -0.8) becomes
        // (0.6, 0, 0) and is then scaled to (1, 0, 0). A nearly vertical field leaves too little
        // to give a direction.
        const JXAttitudeVector g = gravityFromQuaternion(fQ);
        mh = {mh[0] - g[0] * dot(g, mh), mh[1] - g[1] * dot(g, mh), mh[2] - g[2] * dot(g, mh)};
        const double h = norm(mh);
        if (!(h > 0.001)) {
            PVLOG_DEFAULT(nineLog(), "Warning: Hey! Compass outputs field magnitude 0.");
            return false;
        }
        mh = scaled(mh, 1 / h);
    }
    const float angle = doCompassMeasurementUpdate(mh, 3.999999989900971e-6f, c.calibrationLevel, useX);
    fFieldInReference = rotate(fQ, m);
    // A correction of 0.1 degrees or more keeps the trust, so the next samples go on correcting. A
    // smaller one means the yaw has settled: trust ends and a new reference is asked for. The
    // small correction has been applied even though false is returned.
    if (angle >= 0.1f)
        return true;
    fMagnitudes.clear();
    fInclinations.clear();
    fFieldTrusted = false;
    fReReference = true;
    fAccumulatedRotation = 0;
    return false;
}

float QJSensorFusion9AxisMekf::doCompassMeasurementUpdate(const JXAttitudeVector& z, float noise, int level,
                                                          bool useX) {
    fCompassUpdate = true;
    const JXAttitudeVector p = rotateIntoDeviceFrame(fQ, fReference);
    float hT[18] = {};
    const float px = float(p[0]), py = float(p[1]), pz = float(p[2]);
    // The sensitivity of the predicted field p to a small rotation about the device axes, p x
    // dtheta, stored transposed. The other nine entries stay zero because the field does not
    // depend directly on the gyro bias; the bias still moves through its correlation with the
    // attitude in the covariance.
    const float rows[3][3] = {{0, pz, -py}, {-pz, 0, px}, {py, -px, 0}};
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < 3; ++col)
            hT[r * 3 + col] = rows[r][col];
    const float R[3] = {noise, noise, noise};
    const float residual[3] = {float(z[0] - p[0]), float(z[1] - p[1]), float(z[2] - p[2])};
    double dx[6];
    QJSF_biermanUpdate_6x3(dx, fCovariance.data() + 6, fCovariance.data(), hT, R, residual);
    // Keeps only the part of the rotation about gravity, so a disturbed field cannot tilt the
    // attitude. With g = (0, 0, -1), a correction (0.01, 0.02, 0.03) becomes (0, 0, 0.03), about
    // 1.72 degrees.
    const JXAttitudeVector g = gravityFromQuaternion(fQ);
    const double along = g[0] * dx[0] + g[1] * dx[1] + g[2] * dx[2];
    JXAttitudeVector dtheta = scaled(g, along);
    const float angle = float(norm(dtheta) * 57.29578);
    fLastYawCorrection = angle;
    // Softens large corrections to the square root of their angle in degrees: 9 becomes 3, 16
    // becomes 4. The returned angle stays the unsoftened one.
    if (useX && angle > 3.0f)
        dtheta = scaled(dtheta, std::sqrt(double(angle)) / angle);
    fQ = composeQuaternions(rotationVectorToQuaternion(dtheta), fQ);
    for (int i = 0; i < 3; ++i)
        fBias[std::size_t(i)] += dx[i + 3];
    if (fVerbose) {
        const JXAttitudeVector c = cross(p, z);
        PVLOG_DEBUG(nineLog(), "[ExpectedCompass] %f,%f,%f,%f", p[0], p[1], p[2], fLastCompassTime);
        PVLOG_DEBUG(nineLog(), "[TrueCompass] %f,%f,%f,%d,%f", z[0], z[1], z[2], level, fLastCompassTime);
        PVLOG_DEBUG(nineLog(), "[MagCCross] %f,%f,%f,%f,%f,%f,%f,%f,%f,%f", c[0], c[1], c[2], norm(c),
                    double(residual[0]), double(residual[1]), double(residual[2]), dx[3], dx[4], dx[5]);
        PVLOG_DEBUG(nineLog(), "[MagCorrectionDX] %f,%f,%f,angle,%.3f,sumRot,%.3f,%f", dtheta[0], dtheta[1],
                    dtheta[2], double(angle), double(fAccumulatedRotation), fLastCompassTime);
    }
    return angle;
}

// Turns the last stored field back into device axes with the current attitude, so the heading
// follows the gyro between compass updates.
double QJSensorFusion9AxisMekf::computeHeading() const {
    const JXAttitudeVector n = rotateIntoDeviceFrame(fQ, fFieldInReference);
    const JXAttitudeVector g = gravityFromQuaternion(fQ);
    const float weights[2] = {1, 1};
    JXOQuaternion q;
    JXMatrix3f covariance;
    if (!JXOQuaternion::northAndGravity(JXVector3f(float(n[0]), float(n[1]), float(n[2])),
                                        JXVector3f(float(g[0]), float(g[1]), float(g[2])),
                                        JXVector3f(1, 0, 0), weights, q, covariance))
        return -1;
    // In class 2 the heading is that of the device's -z axis, otherwise that of its y axis.
    JXVector3f a = fOrientation == 2 ? JXVector3f(0, 0, -1) : JXVector3f(0, 1, 0);
    q.rotate(a);
    // Outside class 5, a rotated axis of (0, -1, 0) gives atan2(1, 0) = 90, and (0, 1, 0) gives
    // -90, which becomes 270.
    const double s = fOrientation == 5 ? 1.0 : -1.0;
    double heading = std::atan2(s * a[1], a[0]) * 57.29578;
    if (heading < 0)
        heading += 360;
    return heading;
}
