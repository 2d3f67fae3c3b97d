#pragma once
// JXLinearTemperatureFit: a linear gyro bias-versus-temperature model (slope and intercept per axis, in
// °/s per °C and °/s) that turns each new gyro temperature into a predicted bias, in rad/s, for its
// receiver. A new fit first reports the step it causes at the current temperature. Plain value, owned by
// one estimator on the motion thread.
#include "Juniper/Math/JXVector.h"
#include "Juniper/Math/QJVector3d.h"

#include <cstdint>

class JXTemperatureFitReceiver {
public:
    // The predicted bias (rad/s); uncertain below 20 °C or more than 96 hours after the fit's mini
    // calibration.
    virtual void updateFitBias(const JXVector<float, 3>& bias, bool uncertain) = 0;
    // The fit is gone: the receiver starts over.
    virtual void biasFitReset() = 0;
    // The change of the predicted bias a new fit makes (rad/s).
    virtual void applyFitStep(const JXVector<float, 3>& step) = 0;
    virtual ~JXTemperatureFitReceiver() = default;
};

class JXLinearTemperatureFit {
public:
    struct Parameters {
        QJVector3d<float> slope;
        QJVector3d<float> intercept;
        uint8_t hoursSinceMiniCalibration = 0;
    };

    // A null receiver is a fault of the caller: logged, and nothing is ever published.
    explicit JXLinearTemperatureFit(JXTemperatureFitReceiver* receiver);

    void feedGyroTemperature(float temperature);
    // A new fit: the step it makes at the current temperature first (once there was a fit and a
    // temperature), then the bias.
    void feedFitCoefficients(const Parameters& parameters);
    // The bias at the current temperature, once both a fit and a temperature are known.
    void publishBias();

    bool hasFit() const { return fFlags & kFitSet; }
    bool hasTemperature() const { return fFlags & kTemperatureSet; }

private:
    static constexpr uint8_t kFitSet = 1;
    static constexpr uint8_t kTemperatureSet = 2;

    JXTemperatureFitReceiver* fReceiver;
    uint8_t fFlags = 0;
    float fTemperature = 0;
    Parameters fFit;
};
