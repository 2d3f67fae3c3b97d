#pragma once
// QJCompassCalibratorAKM: the calibrator of a compass without attitude. It hands each reading in vendor
// counts (0.06 uT) to the platform's offset-estimation routines and reports the hard-iron offset and
// level (0 to 3) they produce; no scale correction, no coasting.
#include "Daemon/Motion/Compass/QJCompassCalibrator.h"
#include "Platform/MotionFramework/PVAkscRoutines.h"

#include <cstdint>

class QJCompassCalibratorAKM final : public QJCompassCalibrator {
public:
    using V3 = QJVector3d<float>;
    explicit QJCompassCalibratorAKM(double samplePeriod);

    // Microtesla to counts, truncated toward zero and saturated at the int16 range (NaN gives 0).
    static int16_t toCounts(float value);
    static float toMicrotesla(int16_t counts);

    void setSampleInterval(double period) override;
    void reset() override;
    void addSample(const V3& field, const QJClientQuaternion* attitude, double time) override;
    void setBias(const V3& bias, int level, const V3& field, const QJClientQuaternion* attitude) override;
    int getBias(V3& bias, int& level) override;
    void calibrateFields(V3& first, V3& second, const QJClientQuaternion* attitude) override;
    void getCalibratedField(V3&, const QJClientQuaternion*) override {}
    bool isCalibrationReset() const override;
    int maxCalibrationLevel() const override { return 3; }
    bool isCoastingVectorUpdated() const override { return false; }
    void referenceAttitudeChanged(bool, const float*) override {}

    bool levelNotLower() const { return fLevelNotLower; }

private:
    void clearVendorState();
    V3 offset() const;

    int16_t fOffsets[3] = {0, 0, 0};
    AKSCDecomp8975State fDecomposer;
    int16_t fDecomposedCount = 0;
    AKSCHDOEState fEstimator;
    int fVendorLevel = 0;
    int16_t fDiagnostics[16] = {};
    int16_t fDiagnosticExtra = 0;
    int16_t fLastPublishedOffsets[3] = {0, 0, 0};
    bool fNonFiniteLogged = false;
};
