/*
 * Turns magnetometer samples, together with gravity and attitude, into a smoothed heading with an
 * accuracy. feedMagnetometerData filters the field, lets the calibrator remove the bias, watches
 * for interference and exchanges biases with the database; getCompassData then works on the fields
 * it left behind. The mode is fixed at construction: fUseAttitude selects the calibrator, the
 * stability test, the field limits and the smoothing filter. setGravity and setDeviceMotion keep
 * the latest values, which the next field sample uses, so they belong before it. A changed bias
 * restarts the thresholds, whose base values were measured under the old one.
 */
#include "Daemon/Motion/Compass/QJCompassCalculator.h"

#include "Daemon/Core/Utilities/QJCommon.h"
#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJAttitudeDependentKFCalibrator.h"
#include "Daemon/Motion/Compass/QJCompassCalibratorAKM.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"
#include "Juniper/Math/QJAttitudeHeading.h"
#include "Shared/Motion/Notifiers/QJMotionCore.h"

#include <algorithm>
#include <cmath>

// The compass's lines: unified log and, when it is on, the legacy log.
#define CALCULATOR_LOG(type, format, ...)                                                                    \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr double kDegrees = 57.29577951308232;

float norm3(const float v[3]) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}
bool finite3(const float v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}
float angleBetween(const float a[3], const float b[3]) {
    const float na = norm3(a), nb = norm3(b);
    // Written as a negated comparison so that a NaN length is caught as well as a zero one; both
    // give the angle 0.
    if (!(na > 0) || !(nb > 0))
        return 0.0f;
    // Rounding can push the cosine of parallel vectors just past 1, where acos would return NaN.
    const float c = std::clamp((a[0] * b[0] + a[1] * b[1] + a[2] * b[2]) / (na * nb), -1.0f, 1.0f);
    return std::acos(c);
}
float windowMean(const QJRunningBufferStats<float>& w) {
    return QJWindowMean(w);
}
double sampleVariance(const QJRunningBufferStats<float>& w) {
    const double n = double(w.count());
    if (n < 2)
        return 0.0;
    // For 1, 2, 3 this is (3 * 14 - 6 * 6) / (3 * 2) = 1. With nearly equal values the difference
    // can round to slightly below zero, which smoothKalman allows for.
    return (n * double(w.sumOfSquares()) - double(w.sum()) * double(w.sum())) / (n * (n - 1));
}
// The nearest whole number of samples: at 50 Hz, 0.125 s is 6.25 and gives 6, and 0.5 s gives 25.
uint32_t samplesOf(float rate, double seconds) {
    return uint32_t(std::lround(seconds * rate));
}
// The stored attitude has w first and the client type has it last, so the identity (1, 0, 0, 0)
// becomes (0, 0, 0, 1).
QJClientQuaternion clientQuaternion(const double wxyz[4]) {
    return {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
}
// On a missing key or without settings this returns false and leaves value as it was, so callers
// put the default into the variable first.
template <class T> bool read(const QJMotionSettings* s, const char* key, T& value) {
    if (!s)
        return false;
    // bool has to be tested first: it is an integral type too and would otherwise be read through
    // getInteger.
    if constexpr (std::is_same_v<T, bool>) {
        return s->getBool(key, value);
    } else if constexpr (std::is_integral_v<T>) {
        int64_t v = 0;
        if (!s->getInteger(key, v))
            return false;
        value = T(v);
        return true;
    } else {
        double v = 0;
        if (!s->getDouble(key, v))
            return false;
        value = T(v);
        return true;
    }
}

} // namespace

QJCompassCalculator::QJCompassCalculator(double sampleInterval, bool useAttitude, bool coverAttached,
                                         const QJMotionSettings* settings)
    : fSampleInterval(sampleInterval), fSampleRate(float(1.0 / sampleInterval)), fUseAttitude(useAttitude),
      fAccuracy(61.056f, 2.0f, 10, 30, coverAttached), fInputFilter(samplesOf(fSampleRate, 0.125)),
      fSearchField(samplesOf(fSampleRate, 0.05)), fSearchGravity(samplesOf(fSampleRate, 0.05)),
      fGravityMagnitude(samplesOf(fSampleRate, 0.5)), fGravityDeviation(samplesOf(fSampleRate, 0.5)),
      fRotationMagnitude(samplesOf(fSampleRate, 1.0)), fRotationShort(samplesOf(fSampleRate, 0.2)) {
    // Keeps the shared settings alive until the constructor ends, since settings is then only a
    // bare pointer into them.
    std::shared_ptr<const QJMotionSettings> owned;
    if (!settings) {
        owned = QJMotionCore::getSettings();
        settings = owned.get();
    }
    if (useAttitude) {
        auto kalman = std::make_unique<QJAttitudeDependentKFCalibrator>(sampleInterval);
        kalman->setRotationStabilityBuffer(&fRotationMagnitude);
        // fCalibrator owns the object; fKalman is a second, typed pointer to it for the coasting
        // query in getCompassData, so the two have to be replaced together.
        fKalman = kalman.get();
        fCalibrator = std::move(kalman);
        CALCULATOR_LOG(kPVLogTypeDefault, "using attitude dependent KF calibrator");
    } else {
        fCalibrator = std::make_unique<QJCompassCalibratorAKM>(sampleInterval);
        fCalibrator->reset();
        // These replace the shorter 0.05 s windows from the initialiser list, so in this mode a
        // database query needs 0.25 s of stable samples.
        fSearchField = QJRunningVector3d<float>(samplesOf(fSampleRate, 0.25));
        fSearchGravity = QJRunningVector3d<float>(samplesOf(fSampleRate, 0.25));
        fOutputFilter.size = int(samplesOf(fSampleRate, 0.5));
        fOutputFilter.scale = 0.5f;
        fAccuracy.setMaxLevel(fCalibrator->maxCalibrationLevel());
        CALCULATOR_LOG(kPVLogTypeDefault, "using AKM calibrator");
    }
    read(settings, "LogCompass", fLogCompass);
    read(settings, "CompassIgnoreDatabase", fIgnoreDatabase);
    CALCULATOR_LOG(kPVLogTypeDefault, "compass ignoring database (%d)", int(fIgnoreDatabase));
    read(settings, "CompassIgnoreCalibration", fIgnoreCalibration);
    CALCULATOR_LOG(kPVLogTypeDefault, "compass ignoring calibration (%d)", int(fIgnoreCalibration));
    bool manual = false;
    read(settings, "CompassManualCalibration", manual);
    float offsets[3] = {0, 0, 0};
    const bool haveOffsets = read(settings, "CompassOffsetManualX", offsets[0]) &&
                             read(settings, "CompassOffsetManualY", offsets[1]) &&
                             read(settings, "CompassOffsetManualZ", offsets[2]) && finite3(offsets);
    // The switch alone is not enough: with an offset missing or not finite, normal calibration
    // stays in force. Level 1 is the lowest that does not count as uncalibrated in getAccuracy.
    if (manual && haveOffsets) {
        fManualCalibration = true;
        std::copy(offsets, offsets + 3, fBias);
        fSamplesToSkip = 0;
        fLevel = 1;
        CALCULATOR_LOG(kPVLogTypeDefault, "compass using manual bias (%.3f/%.3f/%.3f)", double(fBias[0]),
                       double(fBias[1]), double(fBias[2]));
    }
    int64_t inputFilter = 0;
    if (read(settings, "CompassInputFilter", inputFilter) && inputFilter > 0 && inputFilter <= 100000)
        fInputFilter = QJRunningVector3d<float>(uint32_t(inputFilter));
    CALCULATOR_LOG(kPVLogTypeDefault, "compass input filter is using (%zuu) samples",
                   std::size_t(fInputFilter.x().capacity()));
    int64_t outputSize = 0;
    float outputScale = 0;
    // Size and scale are replaced as a pair; if either key is missing or the size is out of range,
    // both keep their earlier values.
    if (read(settings, "CompassOutputFilterSize", outputSize) &&
        read(settings, "CompassOutputFilterScale", outputScale) && outputSize > 0 && outputSize <= 100000) {
        fOutputFilter.size = int(outputSize);
        fOutputFilter.scale = outputScale;
    }
    // The median filters are built only now because the size may have changed twice above, by the
    // mode and by the settings.
    fOutputFilter.cosine = QJMedianFilter<float>(fOutputFilter.size);
    fOutputFilter.sine = QJMedianFilter<float>(fOutputFilter.size);
    CALCULATOR_LOG(kPVLogTypeDefault, "compass heading output filter samples (%d) scale (%f)",
                   fOutputFilter.size, double(fOutputFilter.scale));
    // The deviation count scales with the rate, 200 at 50 Hz. Both thresholds track their base
    // value, which feedMagnetometerData later stores in the database as the magnitude and
    // inclination of the bias.
    fMagnitudeThreshold.init(fSampleRate, fSampleRate, 15, 10, 10, unsigned(4 * fSampleRate), 0.75f, true);
    fInclinationThreshold.init(fSampleRate, fSampleRate, 16, 10, 10, unsigned(4 * fSampleRate), 1.25f, true);
    CALCULATOR_LOG(kPVLogTypeDefault,
                   "veltrix compass calculator, sample rate (%.3f) ignoreDatabase (%d) manual (%d)",
                   double(fSampleRate), int(fIgnoreDatabase), int(fManualCalibration));
}

QJCompassCalculator::~QJCompassCalculator() = default;

bool QJCompassCalculator::isCoastingVectorUpdated() const {
    return fCalibrator->isCoastingVectorUpdated();
}

// Besides storing gravity, this keeps fOrientation, from which computeHeading picks the device
// axis and the sign of the angle. State 2 is y upright, 1 and 5 are flat with z negative or
// positive, and 3 covers the rest. A non-finite sample changes neither gravity nor state.
void QJCompassCalculator::setGravity(float x, float y, float z) {
    const float g[3] = {x, y, z};
    if (!finite3(g)) {
        // One flag serves all three inputs, so a stream of bad samples does not flood the log.
        if (!fNonFiniteLogged)
            CALCULATOR_LOG(kPVLogTypeError, "Dropped a non-finite compass input sample");
        fNonFiniteLogged = true;
        return;
    }
    std::copy(g, g + 3, fGravity);
    const float ax = std::fabs(x), ay = std::fabs(y), az = std::fabs(z);
    const bool zLargest = az >= ax && az >= ay;
    const uint8_t c = (ay >= ax && ay >= az) ? 2 : 3;
    const uint8_t flat = z > 0 ? 5 : 1;
    // The limits differ by current state, which stops the axis flickering near a boundary. From
    // state 0, gravity (0.6, -0.8, 0) gives 2, but from 3 it stays 3, as 0.8 is below 0.88. From
    // 2, (0.8, -0.6, 0) stays 2, as 0.6 is above 0.5.
    switch (fOrientation) {
    case 0:
        fOrientation = zLargest ? flat : c;
        break;
    case 2:
        fOrientation = (az > 0.49999997f && zLargest) ? flat : ay < 0.49999997f ? c : 2;
        break;
    case 3:
    case 4:
        fOrientation = (az > 0.49999997f && zLargest) ? flat : ay > 0.88294756f ? c : 3;
        break;
    case 1:
    case 5:
        if (!(az >= 0.88294756f || zLargest))
            fOrientation = c;
        break;
    default:
        break;
    }
}

void QJCompassCalculator::setDeviceMotion(const QJDeviceMotion::Sample& sample) {
    bool finite = true;
    for (double v : sample.quaternion)
        finite = finite && std::isfinite(v);
    if (!finite || !finite3(sample.rotationRate)) {
        if (!fNonFiniteLogged)
            CALCULATOR_LOG(kPVLogTypeError, "Dropped a non-finite compass input sample");
        fNonFiniteLogged = true;
        return;
    }
    std::copy(std::begin(sample.quaternion), std::end(sample.quaternion), fAttitude);
    std::copy(std::begin(sample.rotationRate), std::end(sample.rotationRate), fRotationRate);
    // The two flags answer different questions: fAttitudeSet says that a quaternion has arrived
    // and may go to the calibrator, fAttitudeValid that its source was initialised, which the
    // database search requires.
    fAttitudeValid = sample.initialized;
    fAttitudeSet = true;
}

void QJCompassCalculator::setGeomagneticModel(const QJGeomagneticModelProvider_Type::NotificationData& data) {
    // A timestamp of -1 marks an absent model. Without a usable inclination there is nothing to
    // compare the measured one with, so the check is switched off and the accuracy windows
    // restart.
    if (data.timestamp == -1 || !std::isfinite(data.inclination)) {
        fGeomagneticModel = QJGeomagneticModelProvider_Type::NotificationData();
        fAccuracy.setInclinationCheckEnabled(false);
        fAccuracy.reset();
        return;
    }
    fGeomagneticModel = data;
    fAccuracy.setInclinationCheckEnabled(true);
    // The model's inclination takes the place of the constructor's 61.056 as the expected value;
    // the scale and window sizes are the same as there.
    fAccuracy.init(float(data.inclination), 2.0f, 10, 30);
}

void QJCompassCalculator::referenceAttitudeChanged(bool changed, const float field[3]) {
    fCalibrator->referenceAttitudeChanged(changed, field);
}

// With attitude, the current rotation rate is limited to 1.5 pi, and its one-second window to a
// mean of pi and a variance of 0.64. Without it, gravity must measure between 0.8 and 1.2 and vary
// little. An empty window does not count against stability, so the first samples can pass.
bool QJCompassCalculator::isDeviceStable() const {
    if (fUseAttitude) {
        if (!(norm3(fRotationRate) <= 4.712389f))
            return false;
        if (fRotationMagnitude.count() == 0)
            return true;
        return windowMean(fRotationMagnitude) <= float(M_PI) && sampleVariance(fRotationMagnitude) <= 0.64;
    }
    const float g = norm3(fGravity);
    // fGravityDeviation holds squared deviations, so 0.09 corresponds to a root mean square of
    // 0.3.
    return g > 0.8f && g < 1.2f && (fGravityDeviation.count() == 0 || windowMean(fGravityDeviation) < 0.09f);
}

// Measured from the horizontal, positive downwards: a field along gravity gives 90, one at right
// angles 0 and one opposed -90.
float QJCompassCalculator::inclinationOf(const float field[3]) const {
    return float(90.0 - double(angleBetween(field, fGravity)) * kDegrees);
}

// Returns true when the fields are ready for getCompassData, and false while samples are dropped,
// skipped or still being collected for a database query.
bool QJCompassCalculator::feedMagnetometerData(const QJMotionTypeMagneticField& field) {
    const float raw[3] = {field.x, field.y, field.z};
    // A NaN would stay in the calibrator's state and the windows until the calculator is rebuilt.
    if (!finite3(raw)) {
        if (!fNonFiniteLogged)
            CALCULATOR_LOG(kPVLogTypeError, "Dropped a non-finite compass input sample");
        fNonFiniteLogged = true;
        return false;
    }
    if (fSamplesToSkip > 0) {
        // The sample that brings the counter to 0 is dropped as well, so a count of 3 discards
        // exactly three samples.
        if (--fSamplesToSkip == 0)
            fSampleCount = 0;
        return false;
    }
    fInputFilter.update(raw[0], raw[1], raw[2]);
    const float filtered[3] = {windowMean(fInputFilter.x()), windowMean(fInputFilter.y()),
                               windowMean(fInputFilter.z())};
    std::copy(filtered, filtered + 3, fMagneticField);
    std::copy(filtered, filtered + 3, fCalibratedField);
    std::copy(filtered, filtered + 3, fHeadingField);
    if (fUseAttitude) {
        const float r = norm3(fRotationRate);
        fRotationMagnitude.update(r);
        fRotationShort.update(r);
    } else {
        const float g = norm3(fGravity);
        fGravityMagnitude.update(g);
        const float d = g - windowMean(fGravityMagnitude);
        // The magnitude window is updated first, so the deviation is taken from a mean that
        // already includes this sample.
        fGravityDeviation.update(d * d);
    }
    // A manual bias ends the work here: the calibrator, the interference checks and the database
    // see nothing of the sample.
    if (fManualCalibration) {
        for (int i = 0; i < 3; ++i) {
            fMagneticField[i] -= fBias[i];
            fCalibratedField[i] -= fBias[i];
        }
        return true;
    }
    const QJClientQuaternion q = clientQuaternion(fAttitude);
    const QJClientQuaternion* attitude = fAttitudeSet ? &q : nullptr;
    // The calibrator is given the raw sample, not the filtered one, and has to see it before it is
    // asked about its state or bias below.
    fCalibrator->addSample(QJVector3d<float>(raw[0], raw[1], raw[2]), attitude, -1);
    const bool calibrated = fCalibrator->isCalibrated();
    ++fSampleCount;
    const bool stable = isDeviceStable();
    // While uncalibrated, the averages for the database query are collected from an unbroken run
    // of stable samples; one unstable sample starts the run again. Until both windows are full the
    // method returns false, so no heading is due from these samples.
    if (!fIgnoreCalibration && !fIgnoreDatabase && !calibrated) {
        if (stable && (!fUseAttitude || fAttitudeValid)) {
            fSearchField.update(fMagneticField[0], fMagneticField[1], fMagneticField[2]);
            fSearchGravity.update(fGravity[0], fGravity[1], fGravity[2]);
        } else {
            if (fLogCompass)
                CALCULATOR_LOG(kPVLogTypeDefault,
                               "XYDevice not stable. %d, %d, %.3f, Clearing search buffers.",
                               int(fAttitudeValid), int(stable), sampleVariance(fRotationMagnitude));
            fSearchField.clear();
            fSearchGravity.clear();
        }
        if (fSearchField.count() < fSearchField.x().capacity() ||
            fSearchGravity.count() < fSearchGravity.x().capacity())
            return false;
        if (!fDatabaseQueryPending) {
            // Set before the call, as is fHoldOutput: the answer handler ignores answers without a
            // pending query and clears the hold, so an answer delivered during getBias still finds
            // the right state.
            fDatabaseQueryPending = true;
            // After a loss of calibration the output is held until the answer arrives, because the
            // bias may jump. A calculator that was never calibrated has no earlier output to
            // protect and keeps reporting.
            if (fWasCalibrated)
                fHoldOutput = true;
            if (fDatabase.getBias) {
                const QJMotionTypeMagneticField f{windowMean(fSearchField.x()), windowMean(fSearchField.y()),
                                                  windowMean(fSearchField.z())};
                const QJMotionTypeAcceleration a{windowMean(fSearchGravity.x()),
                                                 windowMean(fSearchGravity.y()),
                                                 windowMean(fSearchGravity.z())};
                fDatabase.getBias(f, a);
            }
            fSearchField.clear();
            fSearchGravity.clear();
        }
    }
    QJVector3d<float> bias;
    int level = 0;
    fCalibrator->getBias(bias, level);
    fBias[0] = bias.x;
    fBias[1] = bias.y;
    fBias[2] = bias.z;
    fLevel = level;
    QJVector3d<float> first(fMagneticField[0], fMagneticField[1], fMagneticField[2]);
    QJVector3d<float> second(fCalibratedField[0], fCalibratedField[1], fCalibratedField[2]);
    fCalibrator->calibrateFields(first, second, attitude);
    QJVector3d<float> heading(fHeadingField[0], fHeadingField[1], fHeadingField[2]);
    fCalibrator->getCalibratedField(heading, attitude);
    const float firstA[3] = {first.x, first.y, first.z}, secondA[3] = {second.x, second.y, second.z},
                headingA[3] = {heading.x, heading.y, heading.z};
    std::copy(firstA, firstA + 3, fMagneticField);
    std::copy(secondA, secondA + 3, fCalibratedField);
    std::copy(headingA, headingA + 3, fHeadingField);
    // Needs the corrected fields from above. It may reset the calibrator, which is why the storing
    // condition below asks isCalibrated again and does not use the earlier result.
    checkInterference();

    // The base values and the stored and restored marks belong to the old bias. Once both
    // thresholds have a full base under the new one and the device is stable, it is stored, once
    // per bias and not if it came from the database itself.
    if (fCalibrator->biasChanged()) {
        fBiasRestored = false;
        fBiasStored = false;
        fMagnitudeThreshold.reset(false);
        fInclinationThreshold.reset(false);
    } else if (!fIgnoreDatabase && !fBiasRestored && !fBiasStored && fCalibrator->isCalibrated() &&
               isDeviceStable() && fMagnitudeThreshold.isBaseReady() && fInclinationThreshold.isBaseReady()) {
        const float magnitude = fMagnitudeThreshold.getBaseValue(),
                    inclination = fInclinationThreshold.getBaseValue();
        CALCULATOR_LOG(
            kPVLogTypeDefault,
            "storing new compass calibration, magneticField (%+.3f,%+.3f,%+.3f), bias (%+.3f/%+.3f/%+.3f), "
            "level (%d) magnitude (%+.3f) inclination (%+.3f)",
            double(fMagneticField[0]), double(fMagneticField[1]), double(fMagneticField[2]), double(fBias[0]),
            double(fBias[1]), double(fBias[2]), fLevel, double(magnitude), double(inclination));
        if (fDatabase.setBias)
            fDatabase.setBias({fBias[0], fBias[1], fBias[2]},
                              {fMagneticField[0], fMagneticField[1], fMagneticField[2]}, fLevel, magnitude,
                              inclination);
        fBiasStored = true;
    }
    // Holds the state from before any interference reset in this sample. The early returns above
    // leave it alone, so after a reset it is still true when the next query is sent, and the
    // output is held.
    fWasCalibrated = calibrated;
    return true;
}

void QJCompassCalculator::resetForInterference(float code, bool skip) {
    fCalibrator->reset();
    if (skip)
        fSamplesToSkip = fResetSkipCount;
    // The code appears as the accuracy while the level is below 1: -4 for a field above the
    // absolute limit, -2 for a changed magnitude, -3 for a changed inclination.
    fAccuracy.setDefaultAccuracy(code);
}

void QJCompassCalculator::checkInterference() {
    if (!fCalibrator->isCalibrated())
        return;
    const float m = norm3(fMagneticField);
    const bool lenient = fUseAttitude && fLevel <= 3;
    // With attitude and a level of 3 or lower the limit is 500; in the other cases it is 250,
    // inclusive.
    if (lenient ? m > 500.0f : m >= 250.0f) {
        CALCULATOR_LOG(kPVLogTypeDefault, "magnitude max threshold exceeded (%+.3f), resetting calibration",
                       double(m));
        resetForInterference(-4.0f, !fBiasRestored);
        return;
    }
    const bool stable = isDeviceStable();
    const float inclination = inclinationOf(fMagneticField);
    // In this mode the thresholds are fed only for their base values, and their verdicts are not
    // used; the absolute limit above is the only cause of a reset here.
    if (fUseAttitude) {
        fMagnitudeThreshold.update(m);
        if (stable)
            fInclinationThreshold.update(inclination);
        return;
    }
    if (fMagnitudeThreshold.update(m)) {
        CALCULATOR_LOG(
            kPVLogTypeDefault,
            "magnitude threshold exceeded (%f) with (%f) from base value (%f), resetting calibration",
            double(fMagnitudeThreshold.getThreshold()), double(fMagnitudeThreshold.getObservedValue()),
            double(fMagnitudeThreshold.getBaseValue()));
        resetForInterference(-2.0f, true);
    } else if (stable && fInclinationThreshold.update(inclination) && fCalibrator->isFullyCalibrated()) {
        CALCULATOR_LOG(
            kPVLogTypeDefault,
            "inclination threshold exceeded (%f) with (%f) from base value (%f), resetting calibration",
            double(fInclinationThreshold.getThreshold()), double(fInclinationThreshold.getObservedValue()),
            double(fInclinationThreshold.getBaseValue()));
        resetForInterference(-3.0f, true);
    }
}

bool QJCompassCalculator::computeHeading(const float field[3], const float gravity[3], float& heading) const {
    // The attitude whose north is the field and whose down is gravity (the triad of
    // JXOQuaternion::northAndGravity with the reference north (1, 0, 0)), applied to the device axis that
    // points ahead: north b1, b3 = unit(n x g) the reference y axis, so the axis's reference components
    // are (v.b1, v.b3). Formed directly: two headings a sample do not need the attitude's covariance.
    const float nn = norm3(field), gn = norm3(gravity);
    if (!(nn > 0.0f) || !(gn > 0.0f))
        return false;
    const float n[3] = {field[0] / nn, field[1] / nn, field[2] / nn};
    const float g[3] = {gravity[0] / gn, gravity[1] / gn, gravity[2] / gn};
    float c[3] = {n[1] * g[2] - n[2] * g[1], n[2] * g[0] - n[0] * g[2], n[0] * g[1] - n[1] * g[0]};
    const float cn = norm3(c);
    // The cross product of unit vectors has the sine of their angle as its length, and 0.1736 is
    // sin 10 degrees. Closer than that to vertical, the field has too little horizontal part to
    // define north.
    if (!(cn >= 0.17364818f))
        return false;
    for (float& x : c)
        x /= cn;
    // g x (n x g) is the part of the field at right angles to gravity, in other words horizontal
    // north.
    float b1[3] = {g[1] * c[2] - g[2] * c[1], g[2] * c[0] - g[0] * c[2], g[0] * c[1] - g[1] * c[0]};
    const float bn = norm3(b1);
    for (float& x : b1)
        x /= bn;
    // Upright (state 2) the heading is that of -z, the direction the back faces; otherwise it is
    // that of +y, the top edge.
    const float v[3] = {0.0f, fOrientation == 2 ? 0.0f : 1.0f, fOrientation == 2 ? -1.0f : 0.0f};
    const float x = v[0] * b1[0] + v[1] * b1[1] + v[2] * b1[2];
    const float y = v[0] * c[0] + v[1] * c[1] + v[2] * c[2];
    // Lying flat with gravity (0, 0, -1) and the field along +x, x is 0 and y is 1; the factor -1
    // gives -90, reported as 270. In state 5 the sign is turned.
    const float s = fOrientation == 5 ? 1.0f : -1.0f;
    float h = std::atan2(y * s, x) * 57.29578f;
    if (h < 0)
        h += 360.0f;
    heading = h;
    return std::isfinite(h);
}

// Blends two headings, raw from fHeadingField and gyro from fMagneticField, and then moves the
// previous output towards the blend. alpha weighs gyro against raw, gamma weighs the blend against
// the previous output, and both grow with rotation so that a turning device is followed faster.
void QJCompassCalculator::smoothKalman(float raw) {
    float gyro = raw;
    if (!computeHeading(fMagneticField, fGravity, gyro))
        gyro = raw;
    if (!fFilterInitialised) {
        fFilteredHeading = gyro;
        fFilterInitialised = true;
    }
    const float p = fFilteredHeading;
    const float rawIn = raw, gyroIn = gyro;
    // Shifts the heading by a full turn so that blending does not cross the whole circle: from
    // 350, a raw 5 becomes 365; from 10, a raw 355 becomes -5. The result is wrapped again at the
    // end.
    if (std::fabs(p - raw) > 270.0f)
        raw += (p - raw > 0) ? 360.0f : -360.0f;
    if (std::fabs(p - gyro) > 270.0f)
        gyro += (p - gyro > 0) ? 360.0f : -360.0f;
    const double rv = sampleVariance(fRotationShort);
    const float rotVar = rv > 0 ? float(rv) : 0.0f;
    const float rotMag = windowMean(fRotationMagnitude);
    // Linear in the mean rotation, from 0.1 at 0.06 to 0.65 at 3.0, and held at these ends outside
    // that range.
    float alpha = ((rotMag - 0.06f) * 0.55f) / 2.94f + 0.1f;
    if (alpha >= 0.65f)
        alpha = 0.65f;
    if (alpha <= 0.1f)
        alpha = 0.1f;
    float gamma;
    // For steady rotation gamma depends on the mean alone: 0.18 at 1, and with the square above
    // that, 0.55 at 2. The constant below 0.06 is the value of the first formula at 0.06, so there
    // is no jump and a resting device still converges slowly.
    if (rotVar < 0.0015f && rotMag < float(2 * M_PI)) {
        gamma = 1.0f - std::exp(-0.2f * rotMag);
        if (rotMag > 1.0f)
            gamma = 1.0f - std::exp(-0.2f * rotMag * rotMag);
        if (rotMag < 0.06f)
            gamma = 0.011928260f;
    } else {
        // Uneven or very fast rotation moves gamma towards 0.735 / 0.85, about 0.865, in a few
        // samples; from 0.1 the first step already gives 0.75.
        gamma = float(0.15 * double(fGamma) + 0.7349649727344513);
    }
    fGamma = gamma;
    fAlpha = alpha;
    float h = gamma * ((1.0f - alpha) * raw + alpha * gyro) + (1.0f - gamma) * p;
    h = QJWrapAngle(h, 0.0f, 0).first;
    fFilteredHeading = h;
    if (fLogCompass)
        CALCULATOR_LOG(
            kPVLogTypeDefault,
            "rawHeading, %.3f, gyroHeading, %.3f, deltaRaw, %.3f, deltaGyro, %.3f, rawHeadingU, %.3f, "
            "gyroHeadingU, %.3f, filteredHeading, %.3f, alpha, %.3f, gamma, %.3f, rotVar, %.5f, rotMag, "
            "%.3f, deltaFiltered, %.3f",
            double(rawIn), double(gyroIn), double(raw - p), double(gyro - p), double(raw), double(gyro),
            double(h), double(alpha), double(gamma), double(rotVar), double(rotMag), double(h - p));
}

void QJCompassCalculator::smoothVendor(float raw) {
    const double radians = double(raw) / kDegrees;
    // Cosine and sine are filtered separately because angles cannot be ordered across north: 359
    // and 1 are neighbours, yet far apart as numbers.
    fOutputFilter.cosine.addSample(float(std::cos(radians)));
    fOutputFilter.sine.addSample(float(std::sin(radians)));
    float c = 0, s = 0;
    float y = raw;
    if (fOutputFilter.cosine.getStatistic(2, c) && fOutputFilter.sine.getStatistic(2, s))
        y = float(QJCommonNormalizeDegrees360(std::atan2(double(s), double(c)) * kDegrees));
    // A negative previous means that there is none, as after a restored bias; the heading is then
    // taken over without a step.
    if (fOutputFilter.previous >= 0) {
        const double previous = fOutputFilter.previous;
        const double d = QJCommonHeadingDifference(y, previous);
        // The share of the difference that is taken grows with its size: with scale 0.5 it is 0.15
        // close to 0, (1.2 - 0.5) * 0.75 = 0.525 at 90 degrees and 0.9 at 180. Small jitter is
        // damped while real turns are followed.
        double step = (1.2 - (1.0 + std::cos(d / kDegrees)) * fOutputFilter.scale) * 0.75 * d;
        // Finds the shorter way round: from 350 to 10 the plain difference is -340, which becomes
        // +20, so the step goes forward through north.
        double signedDiff = y - previous;
        while (signedDiff >= 180)
            signedDiff -= 360;
        while (signedDiff < -180)
            signedDiff += 360;
        if (signedDiff < 0)
            step = -step;
        y = float(QJCommonAddDegrees(previous, step));
    }
    fOutputFilter.previous = y;
    fOutputFilter.output = y;
    fFilteredHeading = y;
}

bool QJCompassCalculator::getCompassData(QJMotionTypeCompass& out) {
    const float* source = fUseAttitude ? fHeadingField : fCalibratedField;
    float raw = 0;
    // Leaves before out or the smoothing filters are touched. The upper bound also catches 360.0,
    // which a tiny negative angle plus 360 rounds to in float.
    if (!computeHeading(source, fGravity, raw) || !(raw >= 0.0f && raw < 360.0f))
        return false;
    std::copy(fMagneticField, fMagneticField + 3, out.magneticField);
    std::copy(fCalibratedField, fCalibratedField + 3, out.calibratedField);
    out.calibrationLevel = fLevel;
    out.magnitude = norm3(fCalibratedField);
    out.biasInDatabase = fBiasRestored || fBiasStored;
    out.inclination = inclinationOf(fCalibratedField);
    out.horizontal = std::cos(out.inclination / 57.29578f) * out.magnitude;
    std::copy(fAttitude, fAttitude + 4, out.attitude);
    if (fUseAttitude)
        smoothKalman(raw);
    else
        smoothVendor(raw);
    if (!(fFilteredHeading >= 0.0f && fFilteredHeading < 360.0f) && fLogCompass)
        CALCULATOR_LOG(kPVLogTypeDefault, "#Warning Heading  %.2f, is not in bound [0 360]",
                       double(fFilteredHeading));
    // The accuracy windows take only samples from a stable device with a bias in effect, since
    // others would widen the inclination spread for reasons unrelated to the calibration.
    if (isDeviceStable() && (fCalibrator->isCalibrated() || fIgnoreCalibration)) {
        const float inclination = inclinationOf(fMagneticField);
        fAccuracy.update(inclination, std::cos(inclination / 57.29578f) * norm3(fMagneticField));
    }
    out.magneticHeading = fFilteredHeading;
    out.trueHeading = fGeomagneticModel.timestamp == -1
                          ? -1.0f
                          : float(QJCommonAddDegrees(fFilteredHeading, fGeomagneticModel.declination));
    if (fManualCalibration) {
        out.accuracy = 20.0f;
    } else {
        // When calibration is ignored, level 0 is passed as 1 so that the measured accuracy is
        // reported and not the code of the last reset.
        out.accuracy = fAccuracy.getAccuracy(fLevel == 0 && fIgnoreCalibration ? 1 : fLevel);
        if (fKalman && fKalman->isCoasting())
            out.accuracy += 1.0f;
    }
    // out is filled and the filter has advanced even while the output is held; the caller is only
    // told not to use the result.
    return !fHoldOutput;
}

void QJCompassCalculator::feedCompassDatabaseNotificationWithData(
    int, const QJCompassDatabase_Type::Notification& n,
    const QJCompassDatabase_Type::NotificationData& data) {
    // An answer without a pending query is dropped. Any answer to a pending one ends the hold,
    // even when it carries no usable bias, so a failed lookup cannot block the output and the next
    // query can go out.
    if (!fDatabaseQueryPending)
        return;
    fDatabaseQueryPending = false;
    fHoldOutput = false;
    if (n != QJCompassDatabase_Type::Bias)
        return;
    if (!std::isfinite(data.x) || !std::isfinite(data.y) || !std::isfinite(data.z)) {
        CALCULATOR_LOG(kPVLogTypeError, "CompassDB answered a non-finite bias; ignored");
        return;
    }
    fBias[0] = data.x;
    fBias[1] = data.y;
    fBias[2] = data.z;
    fLevel = data.level;
    const QJClientQuaternion q = clientQuaternion(fAttitude);
    fCalibrator->setBias(QJVector3d<float>(data.x, data.y, data.z), data.level,
                         QJVector3d<float>(fMagneticField[0], fMagneticField[1], fMagneticField[2]),
                         fAttitudeSet ? &q : nullptr);
    // Everything built up under the former bias starts again: threshold bases, median filters,
    // accuracy windows and the previous headings of both smoothing filters. Otherwise the old
    // heading would drag the new one, and the change of bias itself could look like interference.
    fMagnitudeThreshold.reset(false);
    fInclinationThreshold.reset(false);
    fOutputFilter.cosine.reset();
    fOutputFilter.sine.reset();
    fOutputFilter.previous = -1;
    fAccuracy.reset();
    fFilterInitialised = false;
    fBiasRestored = true;
    CALCULATOR_LOG(kPVLogTypeDefault, "CompassDB restored bias (%+.3f/%+.3f/%+.3f)", double(data.x),
                   double(data.y), double(data.z));
}
