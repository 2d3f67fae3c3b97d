/*
 * Converts field readings to vendor counts, feeds them to the platform's decomposition and
 * offset-estimation routines, and subtracts the offset they produce from fields. Each accepted
 * sample may move the offsets and the level in place. getBias compares them with the pair it last
 * reported and sets the change flags, so isCalibrationReset depends on an earlier getBias. setBias
 * seeds the same state from a stored bias, while reset and setSampleInterval take it back to zero.
 */
#include "Daemon/Motion/Compass/QJCompassCalibratorAKM.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Compass/QJCompassLog.h"

#include <algorithm>
#include <cmath>

// The compass's lines: unified log and, when it is on, the legacy log.
#define AKM_LOG(type, format, ...)                                                                           \
    QJ_COMMON_LOG(QJCompassLogHandle(), type, 2, format __VA_OPT__(, ) __VA_ARGS__)

QJCompassCalibratorAKM::QJCompassCalibratorAKM(double samplePeriod) : QJCompassCalibrator(samplePeriod) {
    clearShared(samplePeriod);
    clearVendorState();
}

// One count is 0.3 / 5 = 0.06 uT. 30 uT becomes 500 counts; -0.1 uT is -1.67 counts, truncated to
// -1, which reads back as -0.06 uT.
int16_t QJCompassCalibratorAKM::toCounts(float value) {
    const double counts = double(value) / 0.3 * 5.0;
    // Casting a NaN or an out-of-range double to int16_t is undefined in C++, so non-finite values
    // have to leave before the cast below.
    if (!std::isfinite(counts))
        return std::isnan(counts) ? 0 : counts > 0 ? INT16_MAX : INT16_MIN;
    // Beyond about +-1966 uT the counts no longer fit: saturate instead of wrapping around.
    return int16_t(std::clamp(std::trunc(counts), double(INT16_MIN), double(INT16_MAX)));
}

float QJCompassCalibratorAKM::toMicrotesla(int16_t counts) {
    return float(double(float(counts) / 5.0f) * 0.3);
}

QJCompassCalibratorAKM::V3 QJCompassCalibratorAKM::offset() const {
    return {toMicrotesla(fOffsets[0]), toMicrotesla(fOffsets[1]), toMicrotesla(fOffsets[2])};
}

void QJCompassCalibratorAKM::clearVendorState() {
    std::fill(std::begin(fOffsets), std::end(fOffsets), int16_t(0));
    fDecomposer = AKSCDecomp8975State();
    fDecomposedCount = 0;
    fEstimator = AKSCHDOEState();
    fVendorLevel = 0;
    std::fill(std::begin(fDiagnostics), std::end(fDiagnostics), int16_t(0));
    fDiagnosticExtra = 0;
    // Zeroed together with the current offsets, so that the next getBias reports no change unless
    // a sample has moved something in between.
    std::fill(std::begin(fLastPublishedOffsets), std::end(fLastPublishedOffsets), int16_t(0));
}

void QJCompassCalibratorAKM::setSampleInterval(double period) {
    clearShared(period);
    clearVendorState();
}

// The last reported offsets and level are kept. If they were (500, 0, 0) at level 2, the next
// getBias finds a difference from the zeroed state and isCalibrationReset turns true.
void QJCompassCalibratorAKM::reset() {
    std::fill(std::begin(fOffsets), std::end(fOffsets), int16_t(0));
    fBiasFromDatabase = false;
    fLevel = 0;
    fVendorLevel = 0;
    fNonFiniteLogged = false;
    AKSC_InitDecomp8975(&fDecomposer);
    // The estimator is handed fOffsets and fVendorLevel as its start, so both must be zeroed
    // before this call.
    zzAKSC_InitHDOEProcPrmsS3(&fEstimator, 0, 0, 0, fOffsets, fVendorLevel);
    AKM_LOG(kPVLogTypeDefault, "compass calibrator has been reset");
}

void QJCompassCalibratorAKM::addSample(const V3& field, const QJClientQuaternion*, double) {
    if (!std::isfinite(field.x) || !std::isfinite(field.y) || !std::isfinite(field.z)) {
        // The flag stays set until reset, so a run of bad samples costs one log line and later
        // ones are dropped silently.
        if (!fNonFiniteLogged)
            AKM_LOG(kPVLogTypeError, "Dropped a non-finite magnetometer sample");
        fNonFiniteLogged = true;
        return;
    }
    AKSC_Decomp8975(toCounts(field.x), toCounts(field.y), toCounts(field.z), &fDecomposer, &fDecomposedCount);
    // Cleared for each sample, so an entry the routine does not write is logged as 0 and not as an
    // earlier sample's value.
    std::fill(std::begin(fDiagnostics), std::end(fDiagnostics), int16_t(0));
    fDiagnosticExtra = 0;
    const int result = zzAKSC_HDOEProcessS3(0, 0, 0, &fEstimator, &fDecomposer, fDecomposedCount, 0, 1,
                                            fOffsets, &fVendorLevel, fDiagnostics);
    if (result >= 1) {
        const int16_t* d = fDiagnostics;
        AKM_LOG(kPVLogTypeDefault,
                      // clang-format off
                      "Type,%s,radius,%d,hrmin,%d,hrmax,%d,hrvar,%d,rvar,%d,m,%d,ovar,%d,%d,%d,hovar,%d,n,%d,vvar,%d,%d,%d,hvarA,%d,hvar,%d,hdistpl,%d,dvar,%d,",
                      // clang-format on
                      "Compass-DOE", d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9],
                      int(fDecomposedCount), d[10], d[11], d[12], d[13], d[14], d[15], int(fDiagnosticExtra));
    }
    // The base class answers level() and isCalibrated() from fLevel, so it has to follow the
    // vendor level after each sample.
    fLevel = fVendorLevel;
}

void QJCompassCalibratorAKM::setBias(const V3& bias, int level, const V3& field, const QJClientQuaternion*) {
    (void)field;
    // The check comes before any assignment: a rejected bias leaves the running calibration as it
    // was.
    if (!std::isfinite(bias.x) || !std::isfinite(bias.y) || !std::isfinite(bias.z)) {
        AKM_LOG(kPVLogTypeError, "Could not set bias retrieved from database");
        return;
    }
    // The vendor routines know levels 0 to 3; a database entry of a Kalman compass may say 5.
    level = std::clamp(level, 0, 3);
    fLevel = level;
    fVendorLevel = level;
    fOffsets[0] = toCounts(bias.x);
    fOffsets[1] = toCounts(bias.y);
    fOffsets[2] = toCounts(bias.z);
    AKSC_InitDecomp8975(&fDecomposer);
    zzAKSC_InitHDOEProcPrmsS3(&fEstimator, 0, 0, 0, fOffsets, level);
    fBiasFromDatabase = true;
    // Marking the stored values as already reported keeps the next getBias from announcing them as
    // new. fBiasFromDatabase then holds until getBias sees an offset or the level differ, or until
    // a reset.
    std::copy(std::begin(fOffsets), std::end(fOffsets), fLastPublishedOffsets);
    fLastPublishedLevel = level;
    // Read back from the counts, so the log shows the offset in use: a bias of 10 uT is 166 counts
    // and prints as 9.960.
    const V3 o = offset();
    AKM_LOG(
        kPVLogTypeDefault,
        "compass calibrator has been set with offsets (%+.3f/%+.3f/%+.3f) and calibration level (%d)",
        double(o.x), double(o.y), double(o.z), level);
}

int QJCompassCalibratorAKM::getBias(V3& bias, int& level) {
    level = fVendorLevel;
    bias = offset();
    if (fVendorLevel == fLastPublishedLevel && std::equal(fOffsets, fOffsets + 3, fLastPublishedOffsets)) {
        fBiasChanged = false;
        fLevelNotLower = false;
    } else {
        // True for a level going from 1 to 2, or for moved offsets at an equal level; false for 3
        // to 1. It must be computed before fLastPublishedLevel is overwritten.
        fLevelNotLower = fVendorLevel >= fLastPublishedLevel;
        fBiasFromDatabase = false;
        fBiasChanged = true;
        fLastPublishedLevel = fVendorLevel;
        std::copy(std::begin(fOffsets), std::end(fOffsets), fLastPublishedOffsets);
    }
    return level;
}

void QJCompassCalibratorAKM::calibrateFields(V3& first, V3& second, const QJClientQuaternion*) {
    const V3 o = offset();
    first = V3(first.x - o.x, first.y - o.y, first.z - o.z);
    second = V3(second.x - o.x, second.y - o.y, second.z - o.z);
}

bool QJCompassCalibratorAKM::isCalibrationReset() const {
    // fBiasChanged comes from the latest getBias, so this is true from the call that first reports
    // the zeroed state until the next one, which finds nothing new.
    return fVendorLevel == 0 && fBiasChanged && fOffsets[0] == 0 && fOffsets[1] == 0 && fOffsets[2] == 0;
}
