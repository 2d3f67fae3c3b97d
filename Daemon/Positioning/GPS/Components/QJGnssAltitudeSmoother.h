#pragma once
// QJGnssAltitudeSmoother: smooths the altitude of successive GNSS fixes with a one-state Kalman filter (a
// random walk of 0.09 m^2/s) whose measurement variance is the mean of the last 40 samples of
// uncertainty^2 + innovation^2. Each fix gets the smoothed altitude and the root of that variance, or
// -9999 and -1 when there is none. Times are continuous-clock seconds. On the GNSS controller's silo.
#include "Platform/Time/PVTime.h"

#include <cstddef>
#include <deque>

namespace GNSS {
struct DaemonLocation;
}

class QJGnssAltitudeSmoother {
public:
    static constexpr size_t kMaximumSamples = 40;

    void feedPerEpoch(GNSS::DaemonLocation& fix);
    void initKF(const double alt, const double altUnc, const double now);
    bool systemPrediction(const double now, const PVTimeInterval deltaTime, double& predictedAlt,
                          double& predictedAltUnc);
    bool measurementUpdate(const double alt, const double altUnc, const double now, double& smoothedAlt,
                           double& smoothedAltUnc);

    double estimate() const { return fKfX; }
    double variance() const { return fKfP; }
    size_t sampleCount() const { return fSamples.size(); }
    bool isInitialized() const { return fTimeOfState >= 0; }

private:
    double fKfX = 0;
    double fKfP = 0;
    double fSampleSum = 0;
    std::deque<double> fSamples;
    double fLastValidMeasurementTime = -1;
    double fTimeOfState = -1;
};
