#pragma once
// QJSwimLeverArmEstimator: how far the watch sits from the centre of the arm's rotation. A rigid body
// turning at rate w with angular acceleration w' gives a point at r from the axis the acceleration
// a = ([w']x + [w]x^2) r; over a window of smoothed samples the estimator solves this for r by least
// squares, once a second, and reports |r| with the share of the acceleration the fit explains. The
// smoothing is an 81-tap linear-phase low-pass of our own (docs/Swimming.md). Owned by the swim
// algorithm controller, fed with every fused sample on the swim notifier's silo; fixed buffers only.
#include "Juniper/Math/JXQueue.h"

#include <array>
#include <cstdint>

struct QJSwimFusionInput;

class QJSwimLeverArmEstimator {
public:
    static constexpr int kTaps = 81;
    static constexpr int kWindowCapacity = 610;
    static constexpr double kSampleRate = 100.0;  // Hz, the fused stream's nominal rate
    static constexpr double kCutoff = 4.0;        // Hz, the low-pass corner
    static constexpr double kMinimumStep = 0.001; // s, the smallest step the derivative divides by
    using Vector = std::array<float, 3>;

    // The fit spans windowSeconds of samples; solutions come at most every updateInterval seconds.
    QJSwimLeverArmEstimator(double windowSeconds, double updateInterval);

    // The two numbers are carried along for the caller's logs and not used.
    void feed(const QJSwimFusionInput& sample, double auxiliaryA, double auxiliaryB);

    float estimate() const { return fEstimate; } // m; 0 before the first solution
    float quality() const { return fQuality; }   // 0..1, the explained share of the acceleration
    double lastInputTime() const { return fLastInputTime; }
    double lastSolutionTime() const { return fLastSolutionTime; }
    int fitSamples() const { return fFitSamples; }

    // The filter taps, symmetric, summing to 1.
    static const std::array<float, kTaps>& taps();

private:
    void solve();

    JXQueue<Vector, kTaps> fRawRotation;
    JXQueue<Vector, kTaps> fRawAcceleration;
    JXQueue<Vector, kWindowCapacity> fRotation;
    JXQueue<Vector, kWindowCapacity> fAcceleration;
    JXQueue<Vector, kWindowCapacity> fAngularAcceleration;
    Vector fPreviousRotation{};
    bool fHasPrevious = false;
    int fFitSamples = 0;
    double fUpdateInterval = 1.0;
    double fLastInputTime = 0.0;
    double fLastSolutionTime = 0.0;
    bool fSolved = false;
    float fEstimate = 0.0f;
    float fQuality = 0.0f;
    double fAuxiliaryA = 0.0;
    double fAuxiliaryB = 0.0;
};
