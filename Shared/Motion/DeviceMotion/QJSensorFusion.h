#pragma once
// QJSensorFusion: the interface of the double-precision attitude filters that the sensor-fusion
// services own. Samples arrive one at a time on the owning service's motion thread, gyro and
// accelerometer interleaved in time order; the attitude is read back as x, y, z, w (the conventions
// of Juniper/Math/JXAttitude.h).
#include "Shared/Motion/Notifiers/QJMotionTypes.h"

struct QJMotionTypeCompass;

class QJSensorFusion {
public:
    virtual ~QJSensorFusion() = default;
    virtual bool isInitialized() const = 0;
    virtual void reset() = 0;
    // g and s.
    virtual void feedAccelerometerData(double x, double y, double z, double timestamp) = 0;
    // Degrees per second and s.
    virtual void feedGyroData(double x, double y, double z, double timestamp) = 0;
    // rad/s and (rad/s)^2.
    virtual void feedGyroBias(const QJMotionTypeRotationRate& bias, const QJMotionTypeVector3& variance) = 0;
    // Filters without a compass ignore it.
    virtual bool feedCompassData(const QJMotionTypeCompass&, bool /*alignedToStableField*/,
                                 bool /*useMagneticRefX*/, double /*timestamp*/) {
        return false;
    }
    virtual double quaternionX() const = 0;
    virtual double quaternionY() const = 0;
    virtual double quaternionZ() const = 0;
    virtual double quaternionW() const = 0;
    // The last bias-corrected rotation rate, rad/s.
    virtual bool getRotationRate(float* out) const = 0;
    // The last accelerometer sample less the gravity of the attitude (g, device axes).
    virtual bool getUserAcceleration(float* out) const = 0;
    virtual bool hasCompassUpdate() const { return false; }
    virtual bool getMagneticReference(float*) const { return false; }
    virtual bool getStatusFlag() const = 0;
    virtual float getReservedState() const = 0;
};
