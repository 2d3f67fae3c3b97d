#pragma once
// QJSensorFusion9AxisMekf: the 6-axis MEKF with the compass. A compass measurement corrects only the
// rotation about gravity (yaw); without the north reference the filter keeps its own field reference and
// checks the field's stability after large turns, with it the first usable sample aligns the attitude to
// magnetic north (x north, y west, z up). It also classifies the device orientation for the heading.
// One owner, its motion thread.
#include "Juniper/Math/QJRunningBufferStats.h"
#include "Shared/Motion/DeviceMotion/QJSensorFusionMekf.h"

class QJSensorFusion9AxisMekf final : public QJSensorFusionMekf {
public:
    QJSensorFusion9AxisMekf(double gyroDt, double accelDt, double compassDt, bool verbose);

    void reset() override;
    bool feedCompassData(const QJMotionTypeCompass& compass, bool alignedToStableField, bool useMagneticRefX,
                         double timestamp) override;
    bool hasCompassUpdate() const override { return fCompassUpdate; }
    bool getMagneticReference(float* out) const override;
    // Degrees in [0, 360), or -1.
    double computeHeading() const;

    uint8_t orientationClass() const { return fOrientation; }
    bool fieldTrusted() const { return fFieldTrusted; }
    bool northAligned() const { return fNorthAligned; }
    double lastCompassTime() const { return fLastCompassTime; }
    // The yaw correction of the last compass update, degrees (before the north-reference limit).
    float lastYawCorrection() const { return fLastYawCorrection; }
    void classifyOrientation(const JXAttitudeVector& gravity);

protected:
    void beforeAccelerometerMeasurement() override;

private:
    void resetCompass();
    bool apply(const QJMotionTypeCompass& c, bool useX, double t);
    float doCompassMeasurementUpdate(const JXAttitudeVector& z, float noise, int level, bool useX);

    uint8_t fOrientation = 0;
    bool fCompassUpdate = false;
    bool fNorthAligned = false;
    bool fFieldTrusted = false;
    bool fReReference = false;
    double fCompassDt;
    QJRunningBufferStats<float> fMagnitudes;
    QJRunningBufferStats<float> fInclinations;
    float fCompassField[3] = {};
    JXAttitudeVector fFieldInReference{};
    JXAttitudeVector fReference{};
    float fReferenceMagnitude = 0;
    float fReferenceInclination = 0;
    int fFailures = 0;
    float fAccumulatedRotation = 0;
    double fLastCompassTime = -1;
    float fLastYawCorrection = 0;
};
