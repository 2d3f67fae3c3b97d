#pragma once
// QJCompassCalibrator: the magnetometer calibrator that the compass calculator keeps (the attitude-
// dependent Kalman calibrator or the vendor-routine calibrator). Fields in microtesla. One owner, one
// thread; no locks.
#include "Juniper/Math/QJClientQuaternion.h"
#include "Juniper/Math/QJVector3d.h"

// The compass calibration level: 0 (uncalibrated) to 5 (3 for the vendor calibrator).
using QJMotionTypeCompassCalibrationLevel = int;

class QJCompassCalibrator {
public:
    explicit QJCompassCalibrator(double samplePeriod)
        : fSamplePeriod(samplePeriod), fSampleRate(float(1.0 / samplePeriod)) {}
    virtual ~QJCompassCalibrator() = default;
    QJCompassCalibrator(const QJCompassCalibrator&) = delete;
    QJCompassCalibrator& operator=(const QJCompassCalibrator&) = delete;

    virtual void setSampleInterval(double period) = 0;
    virtual void reset() = 0;
    // attitude may be null (none known yet); time is not used.
    virtual void addSample(const QJVector3d<float>& field, const QJClientQuaternion* attitude,
                           double time) = 0;
    virtual void setBias(const QJVector3d<float>& bias, int level, const QJVector3d<float>& field,
                         const QJClientQuaternion* attitude) = 0;
    virtual int getBias(QJVector3d<float>& bias, int& level) = 0;
    // first becomes the field expected from the attitude (or the offset-free first), second calibrated.
    virtual void calibrateFields(QJVector3d<float>& first, QJVector3d<float>& second,
                                 const QJClientQuaternion* attitude) = 0;
    virtual void getCalibratedField(QJVector3d<float>& field, const QJClientQuaternion* attitude) = 0;
    virtual bool isCalibrationReset() const = 0;
    virtual int maxCalibrationLevel() const = 0;
    virtual bool isCoastingVectorUpdated() const = 0;
    virtual void referenceAttitudeChanged(bool changed, const float* field) = 0;

    bool isCalibrated() const { return fLevel > 0; }
    bool isFullyCalibrated() const { return fLevel > 3; }
    bool biasChanged() const { return fBiasChanged; }
    bool isBiasFromDatabase() const { return fBiasFromDatabase; }
    int level() const { return fLevel; }
    float sampleRate() const { return fSampleRate; }

protected:
    void clearShared(double period) {
        fSamplePeriod = period;
        fSampleRate = float(1.0 / period);
        fLevel = 0;
        fBiasFromDatabase = false;
        fBiasChanged = false;
        fLevelNotLower = false;
        fLastPublishedLevel = 0;
    }

    double fSamplePeriod;
    float fSampleRate;
    QJMotionTypeCompassCalibrationLevel fLevel = 0;
    bool fBiasFromDatabase = false;
    bool fBiasChanged = false;
    bool fLevelNotLower = false;
    int fLastPublishedLevel = 0;
};
