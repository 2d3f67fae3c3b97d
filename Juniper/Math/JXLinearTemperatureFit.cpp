#include "Juniper/Math/JXLinearTemperatureFit.h"

#include "Juniper/Math/JXAssert.h"

#include <cfloat>

namespace {
constexpr float kDegreesToRadians = 0.017453292f;

// The bias of one axis in °/s.
float degreesAt(float temperature, float slope, float intercept) {
    return temperature * slope + intercept;
}
// The bias of one axis in rad/s.
float at(float temperature, float slope, float intercept) {
    return degreesAt(temperature, slope, intercept) * kDegreesToRadians;
}
// The change from the old line to the new one at the temperature, in rad/s: the difference is taken in
// °/s and scaled once (scaling each bias first rounds the step differently).
float stepAt(float temperature, float slope, float intercept, float oldSlope, float oldIntercept) {
    return (degreesAt(temperature, slope, intercept) - degreesAt(temperature, oldSlope, oldIntercept)) *
           kDegreesToRadians;
}
} // namespace

JXLinearTemperatureFit::JXLinearTemperatureFit(JXTemperatureFitReceiver* receiver) : fReceiver(receiver) {
    JX_CHECK(receiver != nullptr, "receiver must not be null..");
}

void JXLinearTemperatureFit::feedGyroTemperature(float temperature) {
    JX_CHECK(temperature != 3.40282347e+38F, "%f", double(temperature));
    fTemperature = temperature;
    fFlags |= kTemperatureSet;
    publishBias();
}

void JXLinearTemperatureFit::feedFitCoefficients(const Parameters& p) {
    if (hasFit() && hasTemperature() && fReceiver) {
        const float t = fTemperature;
        JXVector<float, 3> step(stepAt(t, p.slope.x, p.intercept.x, fFit.slope.x, fFit.intercept.x),
                                stepAt(t, p.slope.y, p.intercept.y, fFit.slope.y, fFit.intercept.y),
                                stepAt(t, p.slope.z, p.intercept.z, fFit.slope.z, fFit.intercept.z));
        fReceiver->applyFitStep(step);
    }
    fFit = p;
    fFlags |= kFitSet;
    publishBias();
}

void JXLinearTemperatureFit::publishBias() {
    if (!hasFit() || !hasTemperature() || !fReceiver)
        return;
    const float t = fTemperature;
    JXVector<float, 3> bias(at(t, fFit.slope.x, fFit.intercept.x), at(t, fFit.slope.y, fFit.intercept.y),
                            at(t, fFit.slope.z, fFit.intercept.z));
    fReceiver->updateFitBias(bias, fFit.hoursSinceMiniCalibration > 96 || t < 20.0f);
}
