/*
 * Smooths a stream of position fixes with a Kalman filter over latitude and longitude in radians
 * and north and east velocity in m/s, with altitude in a scalar filter beside it. A fix enters
 * through update, which seeds the state or predicts to the fix's time, applies gated one-value
 * measurements, floors the uncertainty and builds the result; motion changes predict the same
 * state and choose its process noise. Predictions need dN and dE computed first. The dual-mode
 * filter runs a normal filter and one that assumes no movement across long gaps, and carries the
 * winner's state to the other.
 */
#include "Daemon/Positioning/Utilities/QJKalmanFilter.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Platform/Log/PVAssert.h"
#include "Platform/MotionFramework/QJMotionActivity.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// The function-local static creates the log on first use, once, even when several threads get here
// together.
PVLogRef positionLog() {
    static PVLogRef log = PVLogCreate("com.veltrix.vantaged.Position", "Position");
    return log;
}

// Failures at fault level, "#Warning" lines at default level, decisions at debug level; each also to the
// legacy log.
#define KF_FAULT(format, ...)                                                                                \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeFault, 0, format __VA_OPT__(, ) __VA_ARGS__)
#define KF_WARNING(format, ...)                                                                              \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeDefault, 2, format __VA_OPT__(, ) __VA_ARGS__)
#define KF_DEBUG(format, ...)                                                                                \
    QJ_COMMON_LOG(positionLog(), kPVLogTypeDebug, 2, format __VA_OPT__(, ) __VA_ARGS__)

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegreesToRadians = kPi / 180.0;
constexpr double kRadiansToDegrees = 180.0 / kPi;
// Metres. Compared with sqrt(P[0] + P[5]), the whole horizontal uncertainty, and not with one
// axis; beyond it the estimate is dropped and the next fix seeds a new one.
constexpr double kMaximumUncertainty = 900000;
// Seconds since the last input, 48 hours, after which update drops the estimate and the tuning.
constexpr double kReinitGap = 172800;
// Seconds around a precise fix in which the filtered types, coarse GPS excepted, are ignored.
constexpr double kGnssQuietTime = 4;
// Seconds after the last input at which the long-term-static filter stops letting its estimate
// spread.
constexpr double kStaticGap = 60;
// Accuracies beyond this say nothing (and would overflow the covariance).
constexpr double kMaximumInputAccuracy = 1e8;
// No device reaches these (an orbit is under 8 km/s): a speed or speed accuracy beyond would overflow the
// velocity's squares, and an altitude beyond would not survive single precision.
constexpr double kMaximumInputSpeed = 1e4;
constexpr double kMaximumInputAltitude = 1e8;

// The network-derived types, for which update applies wider limits. Unlike isUnknownLacOrMcc this
// includes the single cell, which is good enough to corroborate the filter.
bool isCellLike(int32_t type) {
    return type == kQJLocationTypeUnknown || type == kQJLocationTypeCell || type == kQJLocationTypeLAC ||
           type == kQJLocationTypeMCC;
}

bool isUnknownLacOrMcc(int32_t type) {
    return type == kQJLocationTypeUnknown || type == kQJLocationTypeLAC || type == kQJLocationTypeMCC;
}

bool debugLinesEnabled() {
    return PVLogTypeEnabled(positionLog(), kPVLogTypeDebug) ||
           QJCommonLogIsEnabled(kQJCommonLogCategoryGeneric, 2);
}

// Shared by the filters of the process, so the column header is logged once and not once per
// filter.
std::atomic<bool> gHeaderWritten{false};

} // namespace

// Velocity is modelled as decaying noise with standard deviation s in m/s and correlation time t
// in seconds. The choice q = 2 * beta * s * s makes the velocity variance settle at s * s: 28 and
// 64 give q = 24.5, and q / (2 * beta) = 784 = 28 squared. The rate is altitude variance in square
// metres per second, 6.25 when not positive.
bool QJKalmanFilter::KalmanTuningInfo::set(double s, double t, float rate) {
    tau = std::max(t, 0.001);
    beta = 1.0 / tau;
    altitudeVarianceRate = rate > 0 ? rate : 6.25f;
    if (s != 0) {
        sigma = s;
        valid = true;
        q = 2 * beta * s * s;
        return true;
    }
    // A zero sigma describes no process, so the tuning is marked invalid and setQ refuses it; beta
    // stays usable because tau is at least 0.001.
    sigma = 0;
    valid = false;
    q = 2 * beta;
    return false;
}

QJKalmanFilter::KalmanParameters::KalmanParameters() {
    tuning.set(28, 64, 6.25f);
}

QJKalmanFilter::QJKalmanFilter() {
    // Almost no velocity noise and a long correlation time: a resting device's position barely
    // spreads. The walking, running and default sets allow 6, 8 and 28 m/s.
    fStaticTuning.set(0.01, 2048, 1e-4f);
    fWalkingTuning.set(6, 64, 0.64f);
    fRunningTuning.set(8, 64, 0.64f);
    fDefaultTuning.set(28, 64, 6.25f);
    fKalman.tuning = fDefaultTuning;
}

// ---- state helpers ----

void QJKalmanFilter::reset() {
    // Clears what ties the filter to its past inputs but leaves x, P, the altitude, the tuning and
    // the motion type. With initialized false those leftovers are not used as an estimate;
    // seedTheFilter overwrites x and P. An altitude variance of -1 means that no altitude is held.
    fKalman.lastPredictionTime = 0;
    fKalman.dT = 0;
    fKalman.numRejections = 0;
    fKalman.lastInput = QJDaemonLocation();
    fKalman.initialized = false;
    fKalman.activeCell = false;
    fKalman.corroborated = false;
    fKalman.altitudeVariance = -1;
    fKalman.rejectedLocations.clear();
}

// Also wipes the input and the state values that reset leaves behind; the tuning and the motion
// type still survive.
void QJKalmanFilter::resetAll() {
    reset();
    fKalman.input = QJDaemonLocation();
    for (size_t i = 0; i < fKalman.x.size(); ++i)
        fKalman.x[i] = 0;
    fKalman.altitude = 0;
}

// For failures and stale estimates, where the motion knowledge is given up too. Callers that have
// just chosen a tuning and want to keep it call reset instead.
void QJKalmanFilter::resetToDefaultTuning() {
    reset();
    fKalman.tuning = fDefaultTuning;
    fKalman.staticMotion = false;
    fPrevMotionType = 0;
    fMotionType = 0;
}

// Takes the total horizontal variance and gives half to each axis, so sqrt(P[0] + P[5]) is the
// accuracy meant: 65 m is 4225, or 2112.5 per axis. The zeroed entries are the north-east term and
// the position-velocity terms, which would no longer fit the new diagonal; the velocity block 10,
// 11, 14 and 15 is kept.
void QJKalmanFilter::setPositionBlock(double variance) {
    QJKalmanVector<16>& P = fKalman.P;
    P[0] = P[5] = variance / 2;
    for (int i : {1, 2, 3, 4, 6, 7, 8, 9, 12, 13})
        P[i] = 0;
}

// True for the precise types, which reseed the filter and pass through getResult unchanged. A new
// location type has to be added to one of the two lists, because a type in neither, the unknown
// type included, ends in the assertion.
bool QJKalmanFilter::isLocationTypeNotFiltered(int32_t type) {
    switch (type) {
    case kQJLocationTypeGPS:
    case kQJLocationTypeNMEA:
    case kQJLocationTypeAccessory:
    case kQJLocationTypePipelined:
    case kQJLocationTypeWifi2:
        return true;
    case kQJLocationTypeWifi:
    case kQJLocationTypeCell:
    case kQJLocationTypeLAC:
    case kQJLocationTypeMCC:
    case kQJLocationTypeGPSCoarse:
        return false;
    default:
        KF_FAULT("unsupported location type,%{public}d", type);
        PVLOG_FAULT(positionLog(), "{\"msg%{public}.0s\":\"Assertion failed - unsupported location type\"}",
                    "");
        PVAssertFail("Daemon/Positioning/Utilities/QJKalmanFilter", __LINE__, "isLocationTypeNotFiltered",
                     "false", "Assertion failed - unsupported location type");
    }
}

// ---- motion ----

bool QJKalmanFilter::updateMotion(double t, int32_t type, int32_t confidence) {
    // The long-term-static filter, more than 60 s after its last input: the new motion counts up
    // to 60 s after that input, and from there the device is taken as static. The first such call
    // makes both steps; later ones find assumedStatic and leave the state alone until an input is
    // accepted. So after an hour of silence the uncertainty is still about that of the first
    // minute.
    if (fIsLongTermStatic && fKalman.initialized && !fInMotionUpdate &&
        t - fKalman.lastInput.timestamp > kStaticGap) {
        if (fKalman.assumedStatic)
            return true;
        // Sends the two nested calls down the ordinary path below instead of back into this
        // branch.
        fInMotionUpdate = true;
        double ts = fKalman.lastInput.timestamp;
        bool ok = updateMotion(ts + kStaticGap, type, confidence) &&
                  updateMotion(ts + kStaticGap, QJMotionActivity::kTypeStatic, 2);
        fInMotionUpdate = false;
        if (ok) {
            fKalman.assumedStatic = true;
            return true;
        }
        KF_FAULT("KF:updateMotion failed unexpectedly");
        return false;
    }

    // Must come before the new motion is stored and predicted: the time up to t belongs to the old
    // motion, and a serving cell still in force has to be counted in first.
    activeCellUpdate(t);
    fPrevMotionType = fMotionType;
    fMotionType = type;
    fKalman.staticMotion = false;

    bool frozen = type == QJMotionActivity::kTypeFrozen || type == QJMotionActivity::kTypeInVehicleFrozen;
    bool stationary = type == QJMotionActivity::kTypeStatic || type == QJMotionActivity::kTypeInVehicleStatic;
    // Without an estimate there is nothing to predict, so the motion just selects the tuning that
    // the next seed will start with.
    if (!fKalman.initialized) {
        if (frozen || (stationary && confidence >= 1)) {
            fKalman.tuning = fStaticTuning;
            fKalman.staticMotion = true;
        } else if (stationary) {
            // a static guess of low confidence changes nothing
        } else if (type == QJMotionActivity::kTypeWalking || type == QJMotionActivity::kTypeWalkingSlow) {
            fKalman.tuning = fWalkingTuning;
        } else if (type == QJMotionActivity::kTypeRunning) {
            fKalman.tuning = fRunningTuning;
        } else {
            fKalman.tuning = fDefaultTuning;
        }
        return true;
    }

    // Metres per radian of latitude and longitude at the present position. predictAhead and the
    // zero-velocity update divide by them, so they are refreshed before either runs.
    if (!fDistanceCalc.calc_dNdE(fKalman.x[0] * kRadiansToDegrees, fKalman.altitude, fKalman.dN,
                                 fKalman.dE)) {
        KF_FAULT("KF:calc_dNdE failed");
        return false;
    }
    // The time up to t is predicted with the old tuning; the new one is assigned further down and
    // applies from t on.
    if (!predictAhead(t)) {
        KF_FAULT("KF:Prediction failed");
        return false;
    }
    debugPrint("propagation for motion", -1);
    if (frozen || (stationary && confidence >= 1)) {
        // Set after the prediction, which reads staticMotion when it decides on the extra growth
        // of a long gap. zupt then removes the velocity, so that the static tuning does not carry
        // an old speed onwards for its long correlation time.
        fKalman.staticMotion = true;
        if (!zupt())
            resetToDefaultTuning();
        fKalman.tuning = fStaticTuning;
    } else if (stationary) {
        // unchanged
    } else if (type == QJMotionActivity::kTypeWalking) {
        fKalman.tuning = fWalkingTuning;
    } else if (type == QJMotionActivity::kTypeRunning) {
        fKalman.tuning = fRunningTuning;
    } else {
        fKalman.tuning = fDefaultTuning;
    }
    // A failed zupt has already cleared initialized, hence the test. reset rather than
    // resetToDefaultTuning keeps the tuning just chosen for the motion.
    if (fKalman.initialized && std::sqrt(fKalman.P[0] + fKalman.P[5]) > kMaximumUncertainty) {
        KF_DEBUG("KF:re-init,uncertainty growth>%{public}.0lf", kMaximumUncertainty);
        reset();
    }
    debugPrint("motion update", -1);
    return true;
}

// ---- prediction ----

bool QJKalmanFilter::predictAhead(double t) {
    if (!fKalman.initialized)
        return false;
    if (!std::isfinite(t)) {
        KF_FAULT("KF:prediction time is not a number");
        return false;
    }
    // A time before the last prediction gives a step of zero: the state is not run backwards.
    fKalman.dT = std::max(0.0, t - fKalman.lastPredictionTime);
    if (fKalman.dN == 0.0 || fKalman.dE == 0.0) {
        KF_FAULT("KF:fKalman.dN == 0.0 || fKalman.dE == 0.0");
        return false;
    }
    // More than 600 s without an input while not static: the model's own noise no longer covers
    // where the device may have gone, so setQ adds extra growth. The long-term-static filter is
    // exempt because its premise is that nothing moved.
    bool longGap = !fKalman.staticMotion && fKalman.lastInput.horizontalAccuracy >= 0 &&
                   t - fKalman.lastInput.timestamp > 600 && !fIsLongTermStatic;
    // Changes P in place and hands back T and phi for the state, so both advance by the same step.
    if (!calcTPTQ(fKalman.dT, longGap, fKalman.Q, fKalman.P, fKalman.tuning, fKalman.T, fKalman.phi)) {
        KF_FAULT("KF:calcTPTQ failed");
        return false;
    }
    // T is the distance covered per unit of starting speed while that speed decays. With a
    // correlation time of 64 s and a step of 64 s, phi is 0.368 and T is 40.5 s, so 10 m/s carries
    // the position 405 m and not 640 m. Position goes first because it needs the velocity from
    // before the decay below.
    fKalman.x[0] += fKalman.T * fKalman.x[2] / fKalman.dN;
    if (!boundLatitude(fKalman.x[0])) {
        KF_FAULT("KF:boundLatitude failed");
        return false;
    }
    fKalman.x[1] += fKalman.T * fKalman.x[3] / fKalman.dE;
    if (!boundLongitude(fKalman.x[1])) {
        KF_FAULT("KF:boundLongitude failed");
        return false;
    }
    fKalman.x[2] *= fKalman.phi;
    fKalman.x[3] *= fKalman.phi;
    fKalman.lastPredictionTime = t;
    if (fKalman.input.verticalAccuracy > 0 && fKalman.altitudeVariance > 0)
        fKalman.altitudeVariance += float(fKalman.dT) * fKalman.tuning.altitudeVarianceRate;
    return true;
}

// Advances P to Phi * P * Phi transposed + Q. On false P must not be relied on: it may be unsized,
// not yet advanced, or already advanced and found asymmetric.
bool QJKalmanFilter::calcTPTQ(double dT, bool longGap, QJKalmanVector<16>& Q, QJKalmanVector<16>& P,
                              const KalmanTuningInfo& tuning, double& T, double& phi) {
    if (dT < 0) {
        KF_FAULT("KF:dT < 0");
        return false;
    }
    // An unsized P holds no covariance, so the step fails; an unsized Q is merely resized, since
    // setQ rewrites it completely.
    if (P.size() != 16) {
        P.resize(16);
        KF_FAULT("KF:P is not dimensioned");
        return false;
    }
    if (Q.size() != 16) {
        Q.resize(16);
        KF_WARNING("#Warning,Q is not dimensioned");
    }
    if (tuning.beta == 0) {
        KF_FAULT("KF:beta is zero");
        return false;
    }
    // expm1 keeps the digits of T for a short step, where 1 - phi would subtract two nearly equal
    // numbers.
    phi = std::exp(-tuning.beta * dT);
    T = -std::expm1(-tuning.beta * dT) / tuning.beta; // (1 - phi) / beta

    if (!setQ(longGap, Q, tuning, dT)) {
        KF_FAULT("KF:setQ failed");
        return false;
    }
    // Phi = [[1,0,T,0],[0,1,0,T],[0,0,phi,0],[0,0,0,phi]]: rows, then columns.
    double M[16];
    // M is Phi * P, and the next loop multiplies by Phi transposed and adds Q. The intermediate
    // copy is needed because P would otherwise be overwritten while later entries still read it.
    for (int j = 0; j < 4; ++j) {
        M[0 * 4 + j] = P[0 * 4 + j] + T * P[2 * 4 + j];
        M[1 * 4 + j] = P[1 * 4 + j] + T * P[3 * 4 + j];
        M[2 * 4 + j] = phi * P[2 * 4 + j];
        M[3 * 4 + j] = phi * P[3 * 4 + j];
    }
    for (int i = 0; i < 4; ++i) {
        P[i * 4 + 0] = M[i * 4 + 0] + T * M[i * 4 + 2] + Q[i * 4 + 0];
        P[i * 4 + 1] = M[i * 4 + 1] + T * M[i * 4 + 3] + Q[i * 4 + 1];
        P[i * 4 + 2] = phi * M[i * 4 + 2] + Q[i * 4 + 2];
        P[i * 4 + 3] = phi * M[i * 4 + 3] + Q[i * 4 + 3];
    }
    // The measurement steps read a column of P as the gain and subtract a row of it, which agrees
    // only while P is symmetric. A difference above 1e-8 therefore discards the estimate.
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            if (std::fabs(P[i * 4 + j] - P[j * 4 + i]) > 1e-8) {
                KF_WARNING("#Warning,KF:P is not symmetric");
                resetToDefaultTuning();
                return false;
            }
    return true;
}

// Process noise gathered over dT, exact for the decaying-velocity model and not an approximation
// for short steps. dT = 0 gives a zero matrix, because each term vanishes with x.
bool QJKalmanFilter::setQ(bool longGap, QJKalmanVector<16>& Q, const KalmanTuningInfo& tuning, double dT) {
    if (dT < 0) {
        KF_FAULT("KF:dT < 0");
        return false;
    }
    if (!tuning.valid) {
        KF_FAULT("KF:tuning invalid");
        return false;
    }
    if (Q.size() != 16) {
        Q.resize(16);
        KF_WARNING("#Warning,KF:Q was not dimensioned");
    }
    if (tuning.beta == 0) {
        KF_FAULT("KF:tuning invalid, beta == 0");
        return false;
    }
    const double b = tuning.beta;
    const double q = tuning.q;
    const double x = b * dT;
    const double oneMinusE1 = -std::expm1(-x);     // 1 - exp(-b dT)
    const double oneMinusE2 = -std::expm1(-2 * x); // 1 - exp(-2 b dT)
    for (size_t i = 0; i < 16; ++i)
        Q[i] = 0;
    // Approaches sigma squared as dT grows: for sigma 28, tau 64 and dT 64 it is 784 * (1 -
    // exp(-2)), about 678.
    Q[2 * 4 + 2] = Q[3 * 4 + 3] = q * oneMinusE2 / (2 * b);
    // (q/b) ((1 - e1)/b - (1 - e2)/(2b)) = q (1 - e1)² / (2b²), without the cancellation.
    Q[0 * 4 + 2] = Q[2 * 4 + 0] = Q[1 * 4 + 3] = Q[3 * 4 + 1] = q * oneMinusE1 * oneMinusE1 / (2 * b * b);
    // (q/b²) (dT - 2(1 - e1)/b + (1 - e2)/(2b)) = (q/b³) g(b dT); for a short step against the correlation
    // time the three terms cancel to x³/3, so g comes from its series there.
    double g;
    if (x < 1) {
        // g(x) = sum over n >= 3 of (-1)^n (2 - 2^(n-1)) x^n / n!
        g = 0;
        // The loop multiplies before it uses these values, so n = 3 gives term x³/6, power 4 and
        // the leading x³/3. At x = 0.1 the sum is 3.333e-4 - 0.25e-4 + 0.012e-4, about 3.095e-4.
        double term = x * x / 2; // x^n / n! at n = 2
        double power = 2;        // 2^(n-1) at n = 2
        for (int n = 3; n < 40; ++n) {
            term *= x / n;
            power *= 2;
            double add = (n % 2 ? -1 : 1) * (2 - power) * term;
            g += add;
            // With x = 0 both sides are zero, so the comparison must include equality to stop on
            // the first round.
            if (std::fabs(add) <= 1e-17 * std::fabs(g))
                break;
        }
    } else {
        g = x - 2 * oneMinusE1 + oneMinusE2 / 2;
    }
    Q[0 * 4 + 0] = Q[1 * 4 + 1] = q / (b * b * b) * g;
    if (longGap) {
        bool pedestrian =
            fMotionType == QJMotionActivity::kTypeWalking || fMotionType == QJMotionActivity::kTypeRunning;
        // Square metres per axis, linear in time. Ten minutes on foot add 1.5e8 per axis, about 17
        // km in total accuracy; any other motion adds 1.2e9, about 49 km. The next plausible fix
        // then outweighs the old estimate.
        double growth = dT * (pedestrian ? 250000.0 : 2000000.0);
        Q[0] += growth;
        Q[5] += growth;
    }
    return true;
}

// ---- measurement steps ----

bool QJKalmanFilter::initP(QJKalmanVector<16>& P, double hunc, double speedUnc) {
    if (hunc == 0) {
        KF_FAULT("KF:hunc == 0");
        return false;
    }
    if (speedUnc == 0) {
        KF_FAULT("KF:speedUnc == 0");
        return false;
    }
    if (P.size() != 16) {
        P.resize(16);
        KF_WARNING("#Warning,P was not dimensioned");
    }
    for (size_t i = 0; i < 16; ++i)
        P[i] = 0;
    P[0] = P[5] = hunc * hunc / 2;
    P[10] = P[15] = speedUnc * speedUnc / 2;
    return true;
}

// A measurement here observes a single state h, so P * H transposed is column h of P and its own
// variance is the diagonal entry. That is why no matrix has to be inverted anywhere in the filter.
bool QJKalmanFilter::computePht_and_hPht(const QJKalmanVector<16>& P, size_t h, QJKalmanVector<4>& Pht,
                                         double& hPht) {
    if (P.size() != 16) {
        KF_FAULT("KF:P is not dimensioned");
        return false;
    }
    if (Pht.size() != 4) {
        Pht.resize(4);
        KF_WARNING("#Warning,KF:Pht is not dimensioned");
    }
    if (h >= 4) {
        KF_FAULT("KF:h_index exceeds bounds");
        return false;
    }
    for (size_t i = 0; i < 4; ++i)
        Pht[i] = P[i * 4 + h];
    hPht = P[h * 4 + h];
    return true;
}

// The innovation is in metres for h 0 and 1 and in m/s for h 2 and 3, and the gains are in the
// same units. The two angles need the division by metres per radian; the velocities do not. On
// false x may be partly changed, so the callers drop the estimate.
bool QJKalmanFilter::applyInnovation(double innovation, const QJKalmanVector<4>& k, double dN, double dE,
                                     QJKalmanVector<4>& x) {
    if (dN == 0 || dE == 0) {
        KF_FAULT("KF:dN == 0");
        return false;
    }
    if (x.size() != 4) {
        KF_FAULT("KF:x is not dimensioned, innovation not applied");
        return false;
    }
    if (k.size() != 4) {
        KF_FAULT("KF:k is not dimensioned, innovation not applied");
        return false;
    }
    x[0] += k[0] * innovation / dN;
    if (!boundLatitude(x[0])) {
        KF_FAULT("KF:boundLatitude failed");
        return false;
    }
    x[1] += k[1] * innovation / dE;
    if (!boundLongitude(x[1])) {
        KF_FAULT("KF:boundLongitude failed");
        return false;
    }
    x[2] += k[2] * innovation;
    x[3] += k[3] * innovation;
    return true;
}

// Subtracts gain times row h. With a variance of 2112.5 and an equal measurement variance the gain
// is 0.5 and the variance falls to 1056.25. The gain must come from this same P, before anything
// else changes it.
bool QJKalmanFilter::updateP(QJKalmanVector<16>& P, QJKalmanVector<4>& k, size_t h) {
    if (P.size() != 16) {
        P.resize(16);
        KF_WARNING("#Warning,KF:P is not dimensioned");
        return false;
    }
    if (k.size() != 4) {
        k.resize(4);
        KF_FAULT("KF:k is not dimensioned");
        return false;
    }
    if (h >= 4) {
        KF_FAULT("KF:h_index exceeds bounds");
        return false;
    }
    // Row h as it was before the update: changing it in place would corrupt the rows after it.
    double row[4], gain[4], m[16];
    for (size_t j = 0; j < 4; ++j) {
        row[j] = P[h * 4 + j];
        gain[j] = k[j];
    }
    for (size_t i = 0; i < 16; ++i)
        m[i] = P[i];
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
            m[i * 4 + j] -= gain[i] * row[j];
    for (size_t i = 0; i < 16; ++i)
        P[i] = m[i];
    return true;
}

// Run after each covariance update, because rounding can drive a small variance to zero or below.
// On false the filter has already been reset, so a caller must not go on using the state.
bool QJKalmanFilter::sanityTestP() {
    const QJKalmanVector<16>& P = fKalman.P;
    if (P[0] <= 0 || P[5] <= 0 || P[10] <= 0 || P[15] <= 0) {
        KF_FAULT("KF:diagonal element of P < 0");
        resetToDefaultTuning();
        return false;
    }
    return true;
}

bool QJKalmanFilter::boundLatitude(double& lat) {
    // Reflects a latitude that ran over the pole: 91 degrees becomes 89. The negated range test at
    // the end also catches a value that is not a number.
    if (lat > kPi / 2) {
        lat = kPi - lat;
        if (lat < -kPi / 2)
            lat = -kPi - lat;
    } else if (lat < -kPi / 2) {
        lat = -kPi - lat;
    }
    if (!(lat >= -kPi / 2 && lat <= kPi / 2)) {
        KF_FAULT("KF:latRads,%{private}.7f,out of bounds", lat);
        return false;
    }
    return true;
}

// Brings the longitude into -pi to pi by whole turns: 181 degrees becomes -179. The turns are
// capped at 20, so a runaway value ends in the error below instead of a long loop.
bool QJKalmanFilter::boundLongitude(double& lon) {
    for (int i = 0; i < 20 && lon < -kPi; ++i)
        lon += 2 * kPi;
    for (int i = 0; i < 20 && lon > kPi; ++i)
        lon -= 2 * kPi;
    if (!(lon >= -kPi && lon <= kPi)) {
        KF_FAULT("KF:lonRads,%{private}.7f,out of bounds", lon);
        return false;
    }
    return true;
}

// Feeds two pretended measurements of zero velocity, north then east, with variance 1e-4, that is
// 0.01 m/s. Because P links velocity and position, the position is corrected too: part of a drift
// made with a wrong speed is taken back. Needs current dN and dE.
bool QJKalmanFilter::zupt() {
    static const char* const kTags[2] = {"zupt, vn update", "ZUPT, ve update"};
    for (size_t h = 2; h <= 3; ++h) {
        double hPht = 0;
        if (!computePht_and_hPht(fKalman.P, h, fKalman.Pht, hPht) || hPht + 1e-4 <= 0) {
            KF_FAULT("KF:ZUPT failed");
            return false;
        }
        double s = hPht + 1e-4;
        for (size_t i = 0; i < 4; ++i)
            fKalman.k[i] = fKalman.Pht[i] / s;
        if (!applyInnovation(0 - fKalman.x[h], fKalman.k, fKalman.dN, fKalman.dE, fKalman.x)) {
            KF_FAULT("KF:ZUPT innovation update failed");
            return false;
        }
        if (!updateP(fKalman.P, fKalman.k, h)) {
            KF_FAULT("KF:updateP failed");
            return false;
        }
        debugPrint(kTags[h - 2], -1);
        if (!sanityTestP()) {
            KF_FAULT("KF:ZUPT failed");
            return false;
        }
    }
    return true;
}

// One measurement of state h with variance R. Applied means x and P have changed; Gated and
// NotPositive leave both as they were. Failed may leave them half changed, and failure is then the
// text to log, or null when the innovation could not be applied. vSquared is written once the
// total variance proves positive.
QJKalmanFilter::ScalarStep QJKalmanFilter::scalarUpdate(size_t h, double R, double innovation, double gate,
                                                        double& vSquared, const char* tag,
                                                        const char*& failure) {
    double hPht = 0;
    if (!computePht_and_hPht(fKalman.P, h, fKalman.Pht, hPht)) {
        failure = "KF:computePht_and_hPht failed";
        return ScalarStep::Failed;
    }
    double s = hPht + R;
    if (s <= 0) {
        KF_FAULT("KF:sigma2_v <= 0");
        return ScalarStep::NotPositive;
    }
    for (size_t i = 0; i < 4; ++i)
        fKalman.k[i] = fKalman.Pht[i] / s;
    // The squared innovation in units of its expected variance, so a gate is a squared number of
    // standard deviations. With 2112.5 for both the estimate and R the sum is 4225, or 65 m, and
    // the gate of 42.25 passes errors up to 6.5 * 65 = 422.5 m.
    vSquared = innovation * innovation / s;
    if (fSafeguards.gates && vSquared > gate)
        return ScalarStep::Gated;
    if (!applyInnovation(innovation, fKalman.k, fKalman.dN, fKalman.dE, fKalman.x)) {
        failure = nullptr; // the caller names the element
        return ScalarStep::Failed;
    }
    if (!updateP(fKalman.P, fKalman.k, h)) {
        failure = "KF:updateP failed";
        return ScalarStep::Failed;
    }
    debugPrint(tag, vSquared);
    if (!sanityTestP()) {
        failure = "KF:sanityTestP failed";
        return ScalarStep::Failed;
    }
    return ScalarStep::Applied;
}

// ---- seeding and output ----

bool QJKalmanFilter::seedTheFilter(QJDaemonLocation& result) {
    // Builds the whole state from fKalman.input, so callers must have the fix to seed from in
    // there. The tuning is kept unless the measured speed contradicts it.
    const QJDaemonLocation in = fKalman.input;
    double speedUnc;
    if (in.speedAccuracy > 0) {
        speedUnc = in.speedAccuracy;
        if (in.speed >= 0) {
            // A measured speed above 1.5 m/s disproves the static state, and a precise fix faster
            // than 10 m/s disproves walking or running, so both go back to the default tuning.
            if (in.speed > 1.5 && fKalman.staticMotion) {
                fKalman.tuning = fDefaultTuning;
                fKalman.staticMotion = false;
            } else if (isLocationTypeNotFiltered(in.type) && in.speedAccuracy < 5 && in.speed > 10) {
                fKalman.tuning = fDefaultTuning;
            }
            if (in.course >= 0)
                fKalman.lastCourse = in.course;
        }
    } else {
        // Without a speed measurement a static device is given almost no velocity uncertainty.
        // Otherwise 30 m/s is used, the largest value for which speedAndCourse still reports a
        // speed.
        speedUnc = fKalman.staticMotion ? 0.001 : 30;
    }
    if (!initP(fKalman.P, in.horizontalAccuracy, speedUnc)) {
        KF_FAULT("KF:init P failed");
        resetToDefaultTuning();
        return false;
    }
    fKalman.lastInput = in;
    fKalman.lastPredictionTime = in.timestamp;
    fKalman.x[0] = in.coordinate.latitude * kDegreesToRadians;
    fKalman.x[1] = in.coordinate.longitude * kDegreesToRadians;
    if (in.course >= 0 && in.speed >= 0) {
        // The course is in degrees.
        double course = in.course * kDegreesToRadians;
        // Course counts clockwise from north, so the cosine gives the north part: 10 m/s on course
        // 90 is vN 0 and vE 10.
        fKalman.x[2] = in.speed * std::cos(course);
        fKalman.x[3] = in.speed * std::sin(course);
    } else {
        fKalman.x[2] = 0;
        fKalman.x[3] = 0;
    }
    if (in.verticalAccuracy > 0) {
        fKalman.altitude = float(in.altitude);
        float v = float(in.verticalAccuracy);
        // Twice the stated accuracy, squared, and at least 1: an accuracy of 10 m starts at 400,
        // reported as 20 m.
        fKalman.altitudeVariance = std::max(1.0f, 4 * v * v);
    }
    fKalman.numRejections = 0;
    fKalman.initialized = true;
    fKalman.activeCell = in.type == kQJLocationTypeCell;
    // A precise fix or a confident Wi-Fi fix is believed at once. After any other seed an outlier
    // replaces the estimate, because the seed itself may have been the wrong one.
    fKalman.corroborated =
        isLocationTypeNotFiltered(in.type) || (in.type == kQJLocationTypeWifi && in.confidence > 72);
    fKalman.rejectedLocations.clear();
    if (!getResult(result, !fSafeguards.floors)) {
        KF_FAULT("KF:getResult failed");
        resetToDefaultTuning();
        return false;
    }
    debugPrint("init", -1);
    return true;
}

// Also stores the course in fKalman.lastCourse, so calling it changes state.
void QJKalmanFilter::speedAndCourse(double& speed, double& course) {
    const double vN = fKalman.x[2];
    const double vE = fKalman.x[3];
    double u = std::sqrt(fKalman.P[10] + fKalman.P[15]);
    if (u >= 0 && u < 0.001)
        u = 0.001;
    // The velocity is too uncertain to report. The default tuning alone leads here in time: it
    // settles at 784 per axis, and sqrt(1568) is 39.6 m/s.
    if (u > 30) {
        speed = -1;
        course = -1;
        fKalman.lastCourse = -1;
        return;
    }
    speed = std::sqrt(vN * vN + vE * vE);
    // Below about 0.1 m/s the direction is mostly noise, so the last known course is held, which
    // may be -1.
    if (std::fabs(vN) + std::fabs(vE) < 0.1) {
        course = fKalman.lastCourse;
    } else {
        course = std::atan2(vE, vN) * kRadiansToDegrees;
        if (course < 0)
            course += 360;
        fKalman.lastCourse = course;
    }
}

// Builds the output from the state and from the quality fields of fKalman.input. raw leaves out
// the reporting limits for speed, course and horizontal accuracy; the 10 m minimum of the vertical
// accuracy stays.
bool QJKalmanFilter::getResult(QJDaemonLocation& out, bool raw) {
    out = QJDaemonLocation();
    const QJKalmanVector<16>& P = fKalman.P;
    if (P.size() != 16) {
        KF_FAULT("KF:P is not dimensioned");
        return false;
    }
    if (fKalman.x.size() != 4) {
        KF_FAULT("KF:x is not dimensioned");
        return false;
    }
    double speed = -1;
    double course = -1;
    speedAndCourse(speed, course);
    const QJDaemonLocation& in = fKalman.input;
    if (isLocationTypeNotFiltered(in.type)) {
        // A fix that is not filtered passes through as it is: no output floors.
        out = in;
        out.integrity = in.integrity;
        return true;
    }
    const double vN = fKalman.x[2];
    const double vE = fKalman.x[3];
    double u = std::sqrt(P[10] + P[15]);
    if (u >= 0 && u < 0.001)
        u = 0.001;
    out.type = in.type;
    out.suitability = in.suitability;
    out.confidence = in.confidence;
    out.lifespan = in.lifespan;
    out.timestamp = fKalman.lastPredictionTime;
    out.referenceFrame = kQJLocationReferenceFrameWGS84;
    out.coordinate.latitude = fKalman.x[0] * kRadiansToDegrees;
    out.coordinate.longitude = fKalman.x[1] * kRadiansToDegrees;
    out.horizontalAccuracy = std::sqrt(P[0] + P[5]);
    out.speed = speed;
    out.speedAccuracy = speed < 0 ? -1 : u;
    // The velocity covariance carried through the arc tangent, in radians squared. At 10 m/s due
    // north an east variance of 1 gives 0.1 rad, or 5.7 degrees. The two special cases avoid
    // dividing by a component near zero, and beyond 60 degrees the course is withheld together
    // with its accuracy.
    double courseAccuracy = -1;
    bool still = std::fabs(vN) < 1e-6 && std::fabs(vE) < 1e-6;
    if (course >= 0 && !still) {
        double d = vN * vN + vE * vE;
        double variance;
        if (std::fabs(vN) < 1e-6)
            variance = (1 / vE) * (1 / vE) * P[10];
        else if (std::fabs(vE) < 1e-6)
            variance = (1 / vN) * (1 / vN) * P[15];
        else
            variance =
                (vE / d) * (vE / d) * P[10] + (vN / d) * (vN / d) * P[15] - 2 * (vE * vN / (d * d)) * P[11];
        if (variance > 0) {
            courseAccuracy = std::sqrt(variance) * kRadiansToDegrees;
            if (courseAccuracy > 60)
                courseAccuracy = -1;
        }
    }
    if (courseAccuracy < 0) {
        out.course = -1;
        out.courseAccuracy = -1;
    } else {
        out.course = course;
        out.courseAccuracy = courseAccuracy;
    }
    if (!raw) {
        // Speed and course are reported for Wi-Fi and coarse GPS alone; the network types are too
        // coarse for the velocity deduced from them. The accuracy never goes below 65 m, or 200 m
        // for coarse GPS.
        if (in.type != kQJLocationTypeWifi && in.type != kQJLocationTypeGPSCoarse) {
            out.speed = -1;
            out.speedAccuracy = -1;
            out.course = -1;
            out.courseAccuracy = -1;
        }
        out.horizontalAccuracy =
            std::max(+out.horizontalAccuracy, in.type == kQJLocationTypeGPSCoarse ? 200.0 : 65.0);
    }
    if (fKalman.altitudeVariance > 0) {
        out.altitude = fKalman.altitude;
        out.verticalAccuracy = std::max(10.0, double(std::sqrt(fKalman.altitudeVariance)));
    }
    out.integrity = in.integrity;
    return true;
}

bool QJKalmanFilter::seedAfterReset(QJDaemonLocation& result) {
    if (!seedTheFilter(result)) {
        KF_FAULT("KF:seedTheFilter failed");
        return false;
    }
    return true;
}

// ---- active cell and rejected inputs ----

void QJKalmanFilter::activeCellUpdate(double t) {
    // While the serving cell stays the same no new fix may arrive, so the last cell fix is
    // replayed at time t to keep the estimate tied to it. Nothing happens unless that fix is the
    // last input, is still active and is more than 30 s old.
    const QJDaemonLocation& last = fKalman.lastInput;
    if (last.horizontalAccuracy < 0 || last.type != kQJLocationTypeCell || !fKalman.activeCell ||
        fIsLongTermStatic || t - last.timestamp <= 30)
        return;
    // A copy, since the nested update replaces fKalman.lastInput, to which last refers. The final
    // true tells update not to replay the active cell again, which would recurse.
    QJDaemonLocation cell = last;
    cell.timestamp = t;
    QJDaemonLocation ignored;
    bool rejected = false;
    update(cell, ignored, rejected, true);
    double h = cell.horizontalAccuracy;
    // Repeating one cell is no new evidence, so the position variance is raised back to at least
    // the cell's own accuracy squared.
    if (fKalman.P[0] + fKalman.P[5] < h * h)
        setPositionBlock(h * h);
    debugPrint("activeCellUpdate complete", -1);
}

bool QJKalmanFilter::areRejectedLocationsConsistentAndIndependent() {
    const auto& rejected = fKalman.rejectedLocations;
    if (rejected.size() < 2)
        return false;
    const QJDaemonLocation* wifi = nullptr;
    const QJDaemonLocation* cell = nullptr;
    const QJDaemonLocation* coarse = nullptr;
    // Keeps the latest rejected fix of each of the three types. Agreement is then sought between
    // different types, because repeated fixes of one type may share one error.
    for (const QJDaemonLocation& l : rejected) {
        if (l.type == kQJLocationTypeWifi)
            wifi = &l;
        else if (l.type == kQJLocationTypeCell)
            cell = &l;
        else if (l.type == kQJLocationTypeGPSCoarse)
            coarse = &l;
    }
    auto consistent = [this](const QJDaemonLocation* a, const QJDaemonLocation* b) {
        if (!a || !b || a->horizontalAccuracy <= 0 || b->horizontalAccuracy <= 0)
            return false;
        double d = fDistanceCalc.calculateDistance(*a, *b);
        // A cell fix of 1000 m and a Wi-Fi fix of 50 m agree when less than 3000 m apart: the
        // coarser one sets the limit.
        return d < 3 * std::max(+a->horizontalAccuracy, +b->horizontalAccuracy);
    };
    if (consistent(cell, wifi)) {
        KF_DEBUG("KF:rejected cell and wifi locations are consistent,filter should reset");
        return true;
    }
    if (consistent(cell, coarse)) {
        KF_DEBUG("KF:rejected cell and coarse-gps locations are consistent,filter should reset");
        return true;
    }
    if (consistent(wifi, coarse)) {
        KF_DEBUG("KF:rejected wifi and coarse-gps locations are consistent,filter should reset");
        return true;
    }
    return false;
}

// ---- the location update ----

bool QJKalmanFilter::update(const QJDaemonLocation& in, QJDaemonLocation& out, bool& rejected,
                            bool fromActiveCell) {
    // Three outcomes: false when the fix was not used or something failed, true with rejected set
    // when it was an outlier and out was not written, true otherwise with a result in out. Callers
    // must look at rejected before reading out.
    rejected = false;
    if (in.coordinate.latitude == 0 && in.coordinate.longitude == 0) {
        KF_WARNING("#Warning,KF:update with null island,not allowed");
        return false;
    }
    // Fixes come from providers and peers: a position, accuracy or time that is not a number, or off the
    // globe, is refused; measurements of speed, course and altitude that are not numbers count as absent.
    const double latitude = in.coordinate.latitude, longitude = in.coordinate.longitude;
    // The comparisons are written negated so that a value that is not a number fails them. A
    // negative accuracy passes here and is refused further down.
    if (!(std::fabs(latitude) <= 90) || !(std::fabs(longitude) <= 180) || !std::isfinite(in.timestamp) ||
        !(in.horizontalAccuracy <= kMaximumInputAccuracy)) {
        KF_WARNING(
            "#Warning,KF:update with invalid position, accuracy or time,not allowed,inputType,%{public}d",
            in.type);
        return false;
    }
    // Taken before the input is stored and before any prediction, so an outlier can be undone as
    // if it had never arrived.
    const KalmanParameters rollback = fKalman;
    fKalman.input = in;
    QJDaemonLocation& input = fKalman.input;
    if (!std::isfinite(input.speed) || !(input.speed <= kMaximumInputSpeed) ||
        !std::isfinite(input.speedAccuracy) || !(input.speedAccuracy <= kMaximumInputSpeed)) {
        input.speed = -1;
        input.speedAccuracy = -1;
    }
    if (!std::isfinite(input.course))
        input.course = -1;
    // An altitude too deep is held at -450 m just after; one too high means nothing.
    if (!std::isfinite(input.altitude) || !(input.altitude <= kMaximumInputAltitude) ||
        !(input.verticalAccuracy <= kMaximumInputAccuracy))
        input.verticalAccuracy = -1;
    if (input.verticalAccuracy > 0 && input.altitude < -450) {
        input.altitude = -450;
        if (input.verticalAccuracy < 300)
            input.verticalAccuracy = 300;
    }
    // initP refuses a zero accuracy, and taken literally it would claim a perfect fix. The huge
    // replacement gives the fix almost no weight instead.
    if (input.horizontalAccuracy == 0) {
        input.horizontalAccuracy = 9999000.0;
        KF_WARNING("#Warning,KF:input horizontal accuracy == 0. Using horizontalAccuracy = 9999000.0 m");
    }
    if (fKalman.P.size() != 16) {
        KF_FAULT("KF:P is not dimensioned");
        return false;
    }
    if (fKalman.x.size() != 4) {
        KF_FAULT("KF:x is not dimensioned");
        return false;
    }
    if (input.horizontalAccuracy < 0) {
        KF_FAULT("KF:input horizontalAccuracy < 0");
        return false;
    }
    // Nested updates (the active cell) overwrite the input being processed; this copy is the input.
    const QJDaemonLocation current = input;
    const int32_t type = current.type;

    // 4. The long-term-static filter: after a minute without inputs the device is assumed not to have
    // moved, unless the input says otherwise.
    if (fIsLongTermStatic && fKalman.lastInput.horizontalAccuracy >= 0 &&
        current.timestamp - fKalman.lastInput.timestamp > kStaticGap) {
        double h = current.horizontalAccuracy;
        // Far enough from the last input the device must have moved, so the static hypothesis
        // fails. A Wi-Fi fix of 50 m is rejected from 300 m on; a cell fix of 800 m counts as 1500
        // m and is rejected from 9000 m; a LAC fix of 3000 m from 7500 m.
        if (isCellLike(type) && h < 1500)
            h = 1500;
        double factor = type == kQJLocationTypeLAC ? 2.5 : 6;
        if (fSafeguards.gates && fDistanceCalc.calculateDistance(current, fKalman.lastInput) >= factor * h) {
            rejected = true;
            debugPrint("lts rejected by distance check", -1);
            return true;
        }
        // Static from one minute after the last input, but never earlier than what has been
        // predicted already.
        double t = fKalman.lastInput.timestamp + kStaticGap;
        if (fKalman.lastPredictionTime >= t)
            t = fKalman.lastPredictionTime;
        if (!updateMotion(t, QJMotionActivity::kTypeStatic, 2)) {
            KF_FAULT("KF:updateMotion failed unexpectedly");
            resetToDefaultTuning();
            return false;
        }
        fKalman.input = current;
        // Trims the estimate's uncertainty to three quarters of the input's, so the old position
        // keeps the greater weight. For a Wi-Fi fix of 100 m the variance becomes 5625, and the
        // gain 2812.5 / (2812.5 + 5000) = 0.36 before the small growth of the prediction.
        double limit = 0.75 * current.horizontalAccuracy;
        if (fKalman.P[0] + fKalman.P[5] > limit * limit) {
            double variance = limit * limit;
            const QJDaemonLocation& last = fKalman.lastInput;
            // A coarse last fix that is still better than the limit sets the variance by its own
            // accuracy.
            if (isCellLike(last.type) && last.horizontalAccuracy >= 500 && last.horizontalAccuracy < limit)
                variance = last.horizontalAccuracy * last.horizontalAccuracy;
            setPositionBlock(variance);
        }
    }

    // 5.
    if (fKalman.numRejections >= 3.9) {
        // Rejections count 1 or 0.5, so this is reached after four full or eight half ones. The
        // cleared filter is then seeded from the present fix in step 12.
        KF_DEBUG("KF:too many consecutive update rejections,KF reset");
        reset();
    }

    // 6. A cell fix that keeps naming the serving cell.
    if (fKalman.initialized && type == kQJLocationTypeCell) {
        if (fKalman.activeCell && !fromActiveCell) {
            // A repeat within 50 m and 30 s needs no replay of the old cell. A plausible move to
            // another cell first replays the old one up to now, so that the time spent in it
            // counts; a jump farther than three times both accuracies does not.
            double d = fDistanceCalc.calculateDistance(current, fKalman.lastInput);
            if (d < 50 && current.timestamp - fKalman.lastInput.timestamp < 30) {
                KF_DEBUG("KF:update with same cell location ignored");
            } else if (d < 3 * (current.horizontalAccuracy + fKalman.lastInput.horizontalAccuracy)) {
                activeCellUpdate(current.timestamp);
                fKalman.input = current;
            }
        }
    } else if (fKalman.initialized) {
        // A fix of another type ends the hold of the serving cell, and with it the replays.
        fKalman.activeCell = false;
    }

    // 7. The gate on the normalized innovation squared, and the measurement accuracy.
    double gate = 42.25;
    bool halfRejection = false;
    double measurementAccuracy = current.horizontalAccuracy;
    if (type == kQJLocationTypeWifi) {
        // Low-confidence Wi-Fi gets a tighter gate, about 5.1 standard deviations, and its
        // rejection counts half, so a run of doubtful fixes takes longer to force a reset. From 77
        // up the normal filter's gate is 100 standard deviations, which in practice lets the fix
        // through; 67 to 76 keep 6.5.
        if (current.confidence <= 66) {
            gate = 26.2;
            halfRejection = true;
        } else if (current.confidence >= 77) {
            gate = fIsLongTermStatic ? 42.25 : 10000;
        }
    } else if (isCellLike(type)) {
        // 15 standard deviations: the distance test of step 4 has already judged coarse fixes
        // after a long gap.
        if (fIsLongTermStatic)
            gate = 225;
        // Raises the measurement variance alone; current keeps its stated accuracy for the
        // comparisons and floors below.
        if (fSafeguards.clamps && type != kQJLocationTypeCell && measurementAccuracy < 1500)
            measurementAccuracy = 1500;
    }

    // 8.
    if (fKalman.initialized) {
        fKalman.dT = std::max(0.0, current.timestamp - fKalman.lastPredictionTime);
        if (current.timestamp - fKalman.lastInput.timestamp > kReinitGap) {
            KF_DEBUG("KF:re-init,dT>%{public}.0lf", kReinitGap);
            resetToDefaultTuning();
        }
    } else {
        fKalman.dT = 0;
    }

    // 9. 10. Precise fixes reseed; coarse ones right after a precise one add nothing.
    if (isLocationTypeNotFiltered(type))
        reset();
    // A precise fix never gets in here, because the reset just above has cleared initialized; it
    // goes on to seed. The absolute difference also drops fixes stamped shortly before the precise
    // one.
    if (fKalman.initialized && isLocationTypeNotFiltered(fKalman.lastInput.type) &&
        std::fabs(current.timestamp - fKalman.lastInput.timestamp) < kGnssQuietTime &&
        type != kQJLocationTypeGPSCoarse) {
        KF_DEBUG("KF:non-GPS within %{public}.1f of GPS,ignoring.", kGnssQuietTime);
        return false;
    }

    // 11.
    if (fKalman.initialized && type == kQJLocationTypeWifi && current.confidence >= 73) {
        // A trustworthy Wi-Fi fix far from the estimate moves the filter at once, without waiting
        // for repeated rejections: with an accuracy of 40 m from 200 m on. It has to run before
        // the gate, which would otherwise treat the fix as the outlier.
        double d = fDistanceCalc.calculateDistanceBetweenCoordinates(
            fKalman.x[0] * kRadiansToDegrees, fKalman.x[1] * kRadiansToDegrees, current.coordinate.latitude,
            current.coordinate.longitude, fKalman.altitude);
        if (d > 5 * current.horizontalAccuracy) {
            KF_DEBUG("KF:diverged compared to med/high conf WiFi,resetting");
            reset();
        }
    }

    // 12.
    if (!fKalman.initialized)
        return seedAfterReset(out);

    // 13. Prediction to the input's time.
    if (!fDistanceCalc.calc_dNdE(fKalman.x[0] * kRadiansToDegrees, fKalman.altitude, fKalman.dN,
                                 fKalman.dE)) {
        KF_FAULT("KF:calc_dNdE failed");
        resetToDefaultTuning();
        return false;
    }
    if (!predictAhead(current.timestamp)) {
        KF_FAULT("KF:Prediction failed");
        return false;
    }
    debugPrint("prediction", -1);
    // The position variance after the prediction and before the measurement. The floors in step 20
    // compare against this value, so it is not refreshed when step 15 widens P.
    const double prior = fKalman.P[0] + fKalman.P[5];
    if (prior > kMaximumUncertainty * kMaximumUncertainty) {
        KF_DEBUG("KF:re-init,uncertainty growth>%{public}.0lf", kMaximumUncertainty);
        resetToDefaultTuning();
        return seedAfterReset(out);
    }

    // 14. A coarse cell that contains a much better estimate does not pull it.
    double zLat = current.coordinate.latitude * kDegreesToRadians;
    double zLon = current.coordinate.longitude * kDegreesToRadians;
    if (isCellLike(type)) {
        double h = current.horizontalAccuracy;
        double d = fDistanceCalc.calculateDistanceBetweenCoordinates(
            fKalman.x[0] * kRadiansToDegrees, fKalman.x[1] * kRadiansToDegrees, current.coordinate.latitude,
            current.coordinate.longitude, fKalman.altitude);
        // Applies when the estimate is more than three times as accurate as the cell and lies
        // within twice its radius. With an estimate of 100 m and a cell of 1000 m, 90000 is below
        // 1000000. The measurement is replaced by the estimate, so the innovation is zero: the fix
        // confirms the position without moving it.
        if (9 * prior < h * h && d < 2 * h && d != 0) {
            zLat = fKalman.x[0];
            zLon = fKalman.x[1];
        }
    }

    // 15.
    const QJDaemonLocation& last = fKalman.lastInput;
    // A long run of coarse GPS can leave the estimate surer than it deserves, and a good Wi-Fi fix
    // would hardly move it. coarseGpsCount still counts the fixes before this one, as step 23
    // updates it later.
    if (type == kQJLocationTypeWifi && last.type == kQJLocationTypeGPSCoarse &&
        fKalman.coarseGpsCount >= 11 && current.confidence >= 66 && current.horizontalAccuracy < 100 &&
        prior < last.horizontalAccuracy * last.horizontalAccuracy) {
        // With a last coarse accuracy of 200 m each axis gets 20000; a Wi-Fi fix of 50 m has R =
        // 1250, so the gain becomes 20000 / 21250, about 0.94.
        setPositionBlock(last.horizontalAccuracy * last.horizontalAccuracy);
        KF_DEBUG("KF:Transition,coarse GPS to WiFi,hunc bumped,%{public}.1f", last.horizontalAccuracy);
    }

    // 16. 17. Position, one axis at a time.
    const double R = measurementAccuracy * measurementAccuracy / 2;
    for (size_t h = 0; h < 2; ++h) {
        double innovation;
        if (h == 0) {
            innovation = (zLat - fKalman.x[0]) * fKalman.dN;
        } else {
            // Takes the short way across the 180 degree meridian: from 179.9 to -179.9 the
            // difference is -359.8 degrees and becomes +0.2. Without it the fix would look like a
            // trip around the globe and be gated.
            double d = zLon - fKalman.x[1];
            if (d > kPi)
                d -= 2 * kPi;
            else if (d < -kPi)
                d += 2 * kPi;
            innovation = d * fKalman.dE;
        }
        double v2 = 0;
        const char* failure = nullptr;
        ScalarStep step =
            scalarUpdate(h, R, innovation, gate, v2, h == 0 ? "lat update" : "lon update", failure);
        if (step == ScalarStep::NotPositive)
            return false;
        if (step == ScalarStep::Failed) {
            if (failure)
                KF_FAULT("%{public}s", failure);
            else if (h == 0)
                KF_FAULT("KF:lat innovation update failed");
            else
                KF_FAULT("KF:lon innovation update failed");
            resetToDefaultTuning();
            return false;
        }
        if (step == ScalarStep::Applied)
            continue;

        // 19. An outlier.
        const char* axis = h == 0 ? "lat" : "lon";
        // The estimate has no independent support yet, so the new fix is as credible as the old
        // ones and replaces them.
        if (!fKalman.corroborated) {
            if (h == 0)
                KF_DEBUG("KF:Input is not consistent with prior input. Filter reseeding.");
            else
                KF_DEBUG("KF:Input is not consistent with prior input,filter reseeding");
            reset();
            return seedAfterReset(out);
        }
        // Undoes the prediction and, when the longitude failed, the latitude update already
        // applied. It also brings back the previous input, which is why current has to be stored
        // again before a reseed.
        fKalman = rollback;
        bool half = halfRejection;
        // A source repeating the very position that was just rejected brings little new evidence,
        // so it counts half.
        if (!fKalman.rejectedLocations.empty() &&
            fKalman.rejectedLocations.back().coordinate.latitude == current.coordinate.latitude &&
            fKalman.rejectedLocations.back().coordinate.longitude == current.coordinate.longitude)
            half = true;
        if (half)
            KF_DEBUG("KF:increment num rejections by half");
        // Must follow the rollback, which would otherwise remove it from the list again.
        fKalman.rejectedLocations.push_back(current);
        // Two kinds of source that agree with each other against the filter outweigh it, so the
        // filter restarts from the present fix without waiting for the rejection count.
        if (areRejectedLocationsConsistentAndIndependent()) {
            fKalman.input = current;
            KF_DEBUG("KF:diverged,%{public}.3lf,reseeding,inputType,%{public}d,%{public}s,v2,%{public}.1lf",
                     current.timestamp, type, axis, v2);
            reset();
            KF_DEBUG(
                "KF:reseed,type,%{public}d,%{private}.7lf,%{private}.7lf,%{private}.3lf,hunc,%{public}.1lf,"
                "vunc,%{public}.1lf,conf,%{public}d",
                type, current.coordinate.latitude, current.coordinate.longitude, current.altitude,
                current.horizontalAccuracy, current.verticalAccuracy, current.confidence);
            return seedAfterReset(out);
        }
        // The count survives in the restored state and is cleared by an accepted fix or a reset.
        fKalman.numRejections = rollback.numRejections + (half ? 0.5 : 1);
        rejected = true;
        KF_DEBUG("KF:lt%{public}c,%{public}.3lf,inputType,%{public}d,%{public}s,v2,%{public}.1lf",
                 filterLetter(), current.timestamp, type, axis, v2);
        return true;
    }

    // 18. Velocity, when the input measured it (a speed without a course gives no direction).
    if (current.speed >= 0 && current.speedAccuracy > 0 && (current.course >= 0 || current.speed == 0)) {
        // A velocity that fails its gate must not cost the position just applied, so the state is
        // saved here and restored to this point instead of to rollback.
        const KalmanParameters beforeVelocity = fKalman;
        // Claims better than 0.5 m/s are not believed while the clamps are on; otherwise one fix
        // would pin the velocity.
        double accuracy = fSafeguards.clamps ? std::max(+current.speedAccuracy, 0.5) : current.speedAccuracy;
        double Rv = accuracy * accuracy;
        // A missing course is negative and becomes 0, which does no harm because it is let in only
        // with zero speed, where both components are zero.
        double course = std::max(+current.course, 0.0) * kDegreesToRadians;
        double measured[2] = {current.speed * std::cos(course), current.speed * std::sin(course)};
        for (size_t h = 2; h < 4; ++h) {
            double v2 = 0;
            const char* failure = nullptr;
            ScalarStep step = scalarUpdate(h, Rv, measured[h - 2] - fKalman.x[h], gate, v2,
                                           h == 2 ? "vn update" : "ve update", failure);
            if (step == ScalarStep::NotPositive)
                return false;
            if (step == ScalarStep::Failed) {
                if (failure)
                    KF_FAULT("%{public}s", failure);
                else if (h == 2)
                    KF_FAULT("KF:vn innovation update failed");
                else
                    KF_FAULT("KF:ve innovation update failed");
                resetToDefaultTuning();
                return false;
            }
            if (step == ScalarStep::Gated) {
                fKalman = beforeVelocity;
                KF_DEBUG("KF:lt%{public}c,%{public}.3lf,inputType,%{public}d,%{public}s,v2,%{public}.1lf",
                         filterLetter(), current.timestamp, type, h == 2 ? "vn" : "ve", v2);
                break;
            }
        }
    }

    // 20. 21. Uncertainty floors: repeated inputs must not average the estimate below what they measure.
    if (fSafeguards.floors) {
        // An estimate better than the input may not improve through it: 50 m before and a fix of
        // 100 m stays 50 m. An estimate worse than the input may not end up better than it: 200 m
        // before gives 89 m by the filter and is set to 100 m.
        const double h = current.horizontalAccuracy;
        const double now = fKalman.P[0] + fKalman.P[5];
        if (prior < h * h) {
            if (now < prior) {
                setPositionBlock(prior);
                debugPrint("Applying uncertainty floor to stop averaging", -1);
            }
        } else if (now < h * h) {
            setPositionBlock(h * h);
            debugPrint("Applying uncertainty floor to stop averaging", -1);
        }
        const QJDaemonLocation& previous = fKalman.lastInput;
        if (isLocationTypeNotFiltered(previous.type) && previous.horizontalAccuracy < 50 &&
            type != kQJLocationTypeGPSCoarse && current.timestamp - previous.timestamp < kGnssQuietTime) {
            KF_DEBUG("KF:Not applying the uncertainty floor");
        } else {
            bool coarse = type == kQJLocationTypeGPSCoarse;
            // A last minimum of 35 m, or 100 m for coarse GPS, given as the sum over both axes.
            if (fKalman.P[0] + fKalman.P[5] < (coarse ? 10000 : 1225)) {
                double half = coarse ? 5000 : 612.5;
                setPositionBlock(2 * half);
            }
        }
    }

    // 22. Altitude, in single precision.
    if (current.verticalAccuracy > 0) {
        float v = float(current.verticalAccuracy);
        float altitudeIn = float(current.altitude);
        // No altitude held yet, so this one starts the scalar filter with the same rule as the
        // seed.
        if (fKalman.altitudeVariance < 0) {
            fKalman.altitude = altitudeIn;
            fKalman.altitudeVariance = std::max(1.0f, 4 * v * v);
        } else {
            float deviation = v;
            // Shortly after a precise fix a coarser altitude is let in with a deviation of 3000 m,
            // so it hardly moves the precise one.
            if (isLocationTypeNotFiltered(fKalman.lastInput.type) && fKalman.dT < 4)
                deviation = 3000;
            const float savedAltitude = fKalman.altitude;
            const float savedVariance = fKalman.altitudeVariance;
            // Caps the estimate's deviation at 3000 m as well, so a long gap cannot make the
            // altitude gate meaningless.
            if (fKalman.altitudeVariance > 9000000.0f)
                fKalman.altitudeVariance = 9000000.0f;
            float S = deviation * deviation + fKalman.altitudeVariance;
            if (S > 0) {
                float innovation = altitudeIn - fKalman.altitude;
                float v2 = innovation * innovation / S;
                // More than nine standard deviations off: the altitude is skipped, and the saved
                // variance undoes the cap. The horizontal part of the fix still counts.
                if (fSafeguards.gates && v2 > 81) {
                    fKalman.altitude = savedAltitude;
                    fKalman.altitudeVariance = savedVariance;
                    KF_DEBUG("KF:lt%{public}c,%{public}.3lf,inputType,%{public}d,alt,v2,%.1lf",
                             filterLetter(), current.timestamp, type, double(v2));
                } else {
                    // Equal variances of 100 give K = 0.5: the altitude moves halfway and the
                    // variance falls to 50. It is held at 1 or more, because a value of 0 or less
                    // would read as no altitude in getResult.
                    float K = fKalman.altitudeVariance / S;
                    fKalman.altitude += K * innovation;
                    fKalman.altitudeVariance -= K * fKalman.altitudeVariance;
                    fKalman.altitudeVariance = std::max(fKalman.altitudeVariance, 1.0f);
                }
            }
        }
    }

    // 23.
    fKalman.coarseGpsCount = type == kQJLocationTypeGPSCoarse ? fKalman.coarseGpsCount + 1 : 0;
    if (!getResult(out, !fSafeguards.floors)) {
        KF_FAULT("KF:getResult failed");
        resetToDefaultTuning();
        return false;
    }

    // 24. Accepted.
    fKalman.numRejections = 0;
    // New evidence ends the static assumption, so the next silent minute is predicted afresh.
    fKalman.assumedStatic = false;
    fKalman.activeCell = type == kQJLocationTypeCell;
    const QJDaemonLocation& previous = fKalman.lastInput;
    // Until this is set an outlier reseeds the filter instead of being rejected. Support comes
    // from a second type, or from the same type at a place farther off than the smaller accuracy,
    // which a source repeating itself would not give. Cells of 1000 m and 800 m that lie 900 m
    // apart qualify.
    if (!fKalman.corroborated && !isUnknownLacOrMcc(previous.type) && !isUnknownLacOrMcc(type)) {
        if (type != previous.type) {
            fKalman.corroborated = true;
            KF_DEBUG("KF:Filter corrobarated by type,rejects now allowed");
        } else if (fDistanceCalc.calculateDistance(current, previous) >
                   std::min(+current.horizontalAccuracy, +previous.horizontalAccuracy)) {
            fKalman.corroborated = true;
            KF_DEBUG("KF:Filter corrobarated by position,rejects now allowed");
        }
    }

    // 25.
    fKalman.rejectedLocations.clear();
    // Last, because previous refers to this field and the tests above need the old fix.
    fKalman.lastInput = current;
    return true;
}

// ---- diagnostics ----

bool QJKalmanFilter::debugPrint(const char* tag, double vSquared) {
    // Disabled lines count as success and skip the work of building a result.
    if (!debugLinesEnabled())
        return true;
    // A diagnostic line must not change what the filter reports: the course of an intermediate state
    // (half-way through a zero-velocity update, say) would otherwise become the course of a stop.
    const double lastCourse = fKalman.lastCourse;
    QJDaemonLocation out;
    bool ok = getResult(out, true);
    fKalman.lastCourse = lastCourse;
    if (!ok)
        return false;
    // exchange returns the old value, so exactly one caller writes the header even when several
    // filters log at once.
    if (!gHeaderWritten.exchange(true))
        KF_DEBUG("%%1:KF:,2:lts-or-ltn,3:timestamp(s),4:inType,5:outType,6:motionState,7:latitude(deg),"
                 "8:longitude(deg),9:altitude(m),10:speed(km/hr),11:course(deg),12:hunc(m),13:vunc(m),"
                 "14:sunc(m/s),15:cunc(deg),16:v_standardized^2");
    KF_DEBUG("KF:,lt%{public}c,%{public}.3f,%{public}d,%{public}d,%{public}d,%{private}.7f,%{private}.7f,"
             "%{private}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,"
             "%{public}.1f,%{public}s",
             filterLetter(), out.timestamp, fKalman.input.type, out.type, fMotionType,
             out.coordinate.latitude, out.coordinate.longitude, out.altitude,
             out.speed >= 0 ? out.speed * 3.6 : out.speed, out.course, out.horizontalAccuracy,
             out.verticalAccuracy, out.speedAccuracy, out.courseAccuracy, vSquared, tag);
    return true;
}

// ---- the dual-mode filter ----

QJDualModeKalmanFilter::QJDualModeKalmanFilter() {
    // The two filters run the same code and start with the same tunings; this flag alone gives one
    // of them the static assumption.
    fLongTermStatic.fIsLongTermStatic = true;
}

void QJDualModeKalmanFilter::setSafeguards(const QJKalmanFilter::Safeguards& safeguards) {
    fLongTermStatic.setSafeguards(safeguards);
    fLongTermNormal.setSafeguards(safeguards);
}

// Both results are taken before they are combined, so a failure in the first filter does not keep
// the second from learning the motion.
bool QJDualModeKalmanFilter::updateMotion(double t, int32_t type, int32_t confidence) {
    bool staticResult = fLongTermStatic.updateMotion(t, type, confidence);
    bool normalResult = fLongTermNormal.updateMotion(t, type, confidence);
    return staticResult && normalResult;
}

// The static filter returns from its call at once. Clearing the flags afterwards stops further
// replays until another cell fix is accepted.
void QJDualModeKalmanFilter::activeCellUpdate(double t) {
    fLongTermStatic.activeCellUpdate(t);
    fLongTermStatic.fKalman.activeCell = false;
    fLongTermNormal.activeCellUpdate(t);
    fLongTermNormal.fKalman.activeCell = false;
}

void QJDualModeKalmanFilter::reset() {
    fLongTermStatic.resetAll();
    fLongTermNormal.resetAll();
}

// The flag and the safeguards are not part of what is copied, so the static filter goes on making
// its own assumption from the normal filter's estimate, tuning and motion.
void QJDualModeKalmanFilter::copyNormalToStatic() {
    fLongTermStatic.fKalman = fLongTermNormal.fKalman;
    fLongTermStatic.fPrevMotionType = fLongTermNormal.fPrevMotionType;
    fLongTermStatic.fMotionType = fLongTermNormal.fMotionType;
}

bool QJDualModeKalmanFilter::update(const QJDaemonLocation& in, QJDaemonLocation& out) {
    KF_DEBUG(
        "KF:Attempting update,type,%{public}d,lat,%{private}.7f,lon,%{private}.7f,hunc,%{public}.1f,conf,"
        "%{public}d",
        in.type, in.coordinate.latitude, in.coordinate.longitude, in.horizontalAccuracy, in.confidence);
    // Copied before the normal filter runs, since accepting the fix overwrites its last input and
    // the gap would come out as zero.
    const QJDaemonLocation normalLast = fLongTermNormal.fKalman.lastInput;
    // -1 means the gap is unknown. It then counts as short: no reset after a rejection, and no
    // attempt with the static filter.
    double gap = -1;
    if (in.horizontalAccuracy >= 0 && normalLast.horizontalAccuracy >= 0)
        gap = in.timestamp - normalLast.timestamp;

    QJDaemonLocation normalOut;
    bool rejected = false;
    if (!fLongTermNormal.update(in, normalOut, rejected, false))
        return false;

    if (rejected) {
        // A Wi-Fi fix with confidence 65 may not force the reset below until ten hours have
        // passed, whereas other fixes may after two.
        if (in.type == kQJLocationTypeWifi && in.confidence == 65 && gap < 36000) {
            KF_DEBUG("KF:Single AP,Dual input rejection,lat,%{private}.7f,lon,%{private}.7f",
                     in.coordinate.latitude, in.coordinate.longitude);
            return false;
        }
        // After two hours the device may really be far away, so the outlier is believed: both
        // filters are cleared and the same fix seeds the normal one. The static filter is then
        // brought level by the copy.
        if (gap > 7200) {
            fLongTermStatic.reset();
            fLongTermNormal.reset();
            if (!fLongTermNormal.update(in, normalOut, rejected, false))
                return false;
            if (rejected) {
                KF_FAULT("KF:input should not be rejected after a hard reset");
                return false;
            }
            out = normalOut;
            debugPrint(in, out, "airTravelMode,ltn");
            copyNormalToStatic();
            return true;
        }
        KF_DEBUG("KF:Dual rejection,type,%{public}d,lat,%{private}.7f,lon,%{private}.7f,blunder detected",
                 in.type, in.coordinate.latitude, in.coordinate.longitude);
        // Both estimates stay as they are and out is not written; the normal filter has counted
        // the rejection.
        return false;
    }

    if ((in.type == kQJLocationTypeWifi && in.confidence > 72) || gap < 600 ||
        QJKalmanFilter::isLocationTypeNotFiltered(in.type)) {
        // The static assumption is not tried for a confident Wi-Fi fix, a precise one or a gap
        // under ten minutes. The static filter just follows, so that it starts the next long gap
        // from the newest estimate.
        copyNormalToStatic();
        out = normalOut;
        debugPrint(in, out, "intervalOfInterest,ltn");
        return true;
    }

    // After a long gap the normal filter has spread widely and nearly adopts any fix. The static
    // filter tests whether the fix also fits a device that stayed where it was.
    QJDaemonLocation staticOut;
    bool rejectedStatic = false;
    if (!fLongTermStatic.update(in, staticOut, rejectedStatic, false)) {
        KF_WARNING("#Warning,KF:longTermStatic should not fail if longTermNormal succeeded");
        copyNormalToStatic();
        out = normalOut;
        debugPrint(in, out, "unexpected,ltn");
        return true;
    }
    if (rejectedStatic) {
        // The device moved, so the normal result stands and the static filter restarts from it.
        copyNormalToStatic();
        out = normalOut;
        debugPrint(in, out, "notStatic,ltn");
        return true;
    }

    // The static hypothesis explains the input: the normal filter takes over its estimate but keeps its
    // own process model.
    QJKalmanFilter::KalmanTuningInfo tuning = fLongTermNormal.fKalman.tuning;
    bool staticMotion = fLongTermNormal.fKalman.staticMotion;
    // Takes the tuning and the static flag along, which describe the static assumption and not the
    // current motion; both are put back in the next lines, and given to the static filter too.
    fLongTermNormal.fKalman = fLongTermStatic.fKalman;
    fLongTermNormal.fKalman.tuning = tuning;
    fLongTermNormal.fKalman.staticMotion = staticMotion;
    fLongTermStatic.fKalman.tuning = tuning;
    fLongTermStatic.fKalman.staticMotion = staticMotion;
    fLongTermStatic.fPrevMotionType = fLongTermNormal.fPrevMotionType;
    fLongTermStatic.fMotionType = fLongTermNormal.fMotionType;
    out = staticOut;
    if (normalLast.horizontalAccuracy > 0 && in.horizontalAccuracy > 0) {
        double d = fDistanceCalc.calculateDistance(out, in);
        // The static result may lie outside its own accuracy from the fix. The normal filter is
        // then widened to that distance, say 150 m or 22500 instead of 65 m, so that further fixes
        // over there can pull it across. The reported location and the static filter are not
        // changed.
        if (d > out.horizontalAccuracy)
            fLongTermNormal.setPositionBlock(d * d);
    }
    debugPrint(in, out, "staticAssumed,lts");
    return true;
}

// Logs the chosen output with a tag naming the branch that produced it, ending in ltn for the
// normal filter's result and lts for the static one.
bool QJDualModeKalmanFilter::debugPrint(const QJDaemonLocation& in, const QJDaemonLocation& out,
                                        const char* tag) {
    KF_DEBUG(
        "KF:Dual,%{public}.3f,%{public}d,%{public}d,%{public}d,%{private}.7f,%{private}.8f,%{private}.1f,"
        "%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}.1f,%{public}s",
        out.timestamp, in.type, out.type, 0, out.coordinate.latitude, out.coordinate.longitude, out.altitude,
        out.speed >= 0 ? out.speed * 3.6 : out.speed, out.course, out.horizontalAccuracy,
        out.verticalAccuracy, out.speedAccuracy, out.courseAccuracy, tag);
    return true;
}
