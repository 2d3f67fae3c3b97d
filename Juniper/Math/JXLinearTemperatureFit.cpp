#include "Juniper/Math/JXLinearTemperatureFit.h"

#include "Juniper/Math/JXAssert.h"

#include <cfloat>

namespace {
constexpr float kDegreesToRadians = 0.017453292f;

float at(float temperature, float slope, float intercept) {
    return temperature * slope + intercept;
}
} // namespace

JXLinearTemperatureFit::JXLinearTemperatureFit(JXTemperatureFitReceiver* receiver) : fReceiver(receiver) {
    JX_CHECK(receiver != nullptr, "receiver must not be null..");
}

void JXLinearTemperatureFit::feedGyroTemperature(float temperature) {
    JX_CHECK(temperature != 3.40282347e+38F, "%f", double(temperature));
    fTemperature = temperature;
    fFlags |= kTemperatureSet;
    publish();
}

void JXLinearTemperatureFit::setFit(const Parameters& p) {
    if (hasFit() && hasTemperature() && fReceiver) {
        const float t = fTemperature;
        QJVector3d<float> step(
            (at(t, p.slope.x, p.intercept.x) - at(t, fFit.slope.x, fFit.intercept.x)) * kDegreesToRadians,
            (at(t, p.slope.y, p.intercept.y) - at(t, fFit.slope.y, fFit.intercept.y)) * kDegreesToRadians,
            (at(t, p.slope.z, p.intercept.z) - at(t, fFit.slope.z, fFit.intercept.z)) * kDegreesToRadians);
        fReceiver->applyFitStep(step);
    }
    fFit = p;
    fFlags |= kFitSet;
    publish();
}

void JXLinearTemperatureFit::publish() {
    if (!hasFit() || !hasTemperature() || !fReceiver)
        return;
    const float t = fTemperature;
    QJVector3d<float> bias(at(t, fFit.slope.x, fFit.intercept.x) * kDegreesToRadians,
                           at(t, fFit.slope.y, fFit.intercept.y) * kDegreesToRadians,
                           at(t, fFit.slope.z, fFit.intercept.z) * kDegreesToRadians);
    fReceiver->updateFitBias(bias, fFit.quality > 96 || t < 20.0f);
}
