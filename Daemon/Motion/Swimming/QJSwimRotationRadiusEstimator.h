#pragma once
// QJSwimRotationRadiusEstimator: part of the swim stroke analysis. From the 100 Hz rotation-rate and
// acceleration samples of the wrist it estimates, once per second of sample time, the distance of the
// device from the centre of the rotation that produced the measured acceleration (the rigid-body model
// a = ([w']x + [w]x^2) r, fitted by least squares over a 6-second window), and keeps a Hamming-windowed RMS
// of the raw acceleration. Owned by the swim algorithm controller and run wherever it runs; a plain record
// that allocates nothing.
#include "Juniper/Math/JXMatrix.h"
#include "Juniper/Math/JXQueue.h"
#include "Juniper/Math/JXVector.h"

#include <cstdint>

class QJSwimRotationRadiusEstimator {
public:
    static constexpr uint32_t kWindowCapacity = 610;
    static constexpr uint32_t kFilterTaps = 81;

    // Resets every field; window and interval in seconds (the controller uses 6 and 1).
    void initialize(double windowSeconds, double updateInterval);

    // One sample of the controller's fused stream: its rotation rate (rad/s), acceleration (g) and time
    // stamp (s). The first number is not used; the second is kept as the auxiliary values. Returns true.
    bool update(const JXVector3f& rotationRate, const JXVector3f& acceleration, double timestamp,
                double unused, double auxiliary);

    // The same, from any sample record with `rotationRate`, `userAcceleration` (indexable by 0..2) and
    // `timestamp` fields, as the controller's fused sample has.
    template <typename Sample> bool update(const Sample& sample, double unused, double auxiliary) {
        return update(
            JXVector3f(sample.rotationRate[0], sample.rotationRate[1], sample.rotationRate[2]),
            JXVector3f(sample.userAcceleration[0], sample.userAcceleration[1], sample.userAcceleration[2]),
            double(sample.timestamp), unused, auxiliary);
    }

    // Metres; 0 before the first estimate, -1 when the last fit was ill-conditioned.
    float radiusEstimate() const { return fRadiusEstimate; }
    float rms() const { return fRms; }
    double auxiliaryA() const { return fAuxiliaryA; }
    double auxiliaryB() const { return fAuxiliaryB; }
    double lastSampleTime() const { return fLastSampleTime; }
    double lastEstimateTime() const { return fLastEstimateTime; }
    uint32_t fitWindowSamples() const { return fFitWindowSamples; }

private:
    float fitRadius() const;
    float windowedRms() const;

    using VectorQueue = JXQueue<JXVector3f, kWindowCapacity>;
    using FilterQueue = JXQueue<JXVector3f, kFilterTaps>;

    float fRadiusEstimate = 0.0f;
    double fAuxiliaryA = 0.0;
    float fRms = 0.0f;
    double fAuxiliaryB = 0.0;
    double fWindowSeconds = 0.0;
    double fUpdateInterval = 0.0;
    double fLastSampleTime = 0.0;
    double fLastEstimateTime = 0.0;
    JXVector3f fPreviousFilteredRotationRate;
    uint32_t fFitWindowSamples = 0;
    VectorQueue fFilteredRotationRates;
    VectorQueue fFilteredAccelerations;
    VectorQueue fRotationRateDerivatives;
    FilterQueue fRawRotationRates;
    FilterQueue fRawAccelerations;
    VectorQueue fRawAccelerationWindow;
};
