#pragma once
// QJTimeOffsetFilter: the offset between the device's clock (internal time) and an external clock (a
// vehicle's), from pairs of time stamps. A one-state Kalman filter over internal − external with a
// measurement variance estimated from the first samples, a median of three against outliers, a
// random-walk process noise that grows with elapsed time, and a restart after gaps and jumps.
//
// Three phases: collecting (until an acceptable variance is estimated; the raw offset comes back with
// 7200 s), initialising (the first sample after that, and each after a gap beyond the maximum, sets the
// state) and tracking (Kalman steps; only these return true). A plain value, one owner; the GPS assistant
// keeps two on its silo.
#include "Juniper/Math/QJMedianFilter.h"
#include "Juniper/Math/QJRunningBufferStats.h"

#include <cstdint>

class QJTimeOffsetFilter {
public:
    static constexpr double kInitialVariance = 51840000.0; // (7200 s)²
    static constexpr double kInitialUncertainty = 7200.0;

    QJTimeOffsetFilter(const double& maximumGap, const uint32_t& varianceWindow, bool useMedian,
                       const double& varianceScale);

    // True only when the Kalman step ran; filteredOffset and offsetUncertainty are seconds.
    bool update(const double& internalTime, const double& externalTime, double& filteredOffset,
                double& offsetUncertainty);

    bool measurementNoiseReady() const { return fMeasurementNoiseReady; }
    bool initialised() const { return fInitialised; }
    double measurementVariance() const { return fR; }
    double stateVariance() const { return fP; }
    double offset() const { return fX; }
    // The process noise of the last Kalman step.
    double lastProcessNoise() const { return fLastQ; }

private:
    void reinitialise(double internalTime, double z, double& filteredOffset, double& offsetUncertainty);
    double windowVariance() const;

    bool fMeasurementNoiseReady = false;
    bool fInitialised = false;
    double fP = kInitialVariance;
    double fX = 0;
    double fLastTime = -1.0;
    double fMaximumGap;
    double fR = 0;
    uint32_t fVarianceWindow;
    QJRunningBufferStats<double> fOffsets;
    bool fUseMedian;
    QJMedianFilter<double> fMedian{3};
    double fVarianceScale;
    double fLastQ = 0;
};
