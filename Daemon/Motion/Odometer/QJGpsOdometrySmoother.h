#pragma once
// QJGpsOdometrySmoother: distance from GNSS fixes through the batch GNSS smoother run over a sliding
// window of the last 60 samples. Once the window is full the distance up to its middle sample is final
// (committed one sample at a time) and the newer half is re-smoothed and re-measured at every sample.
// The odometer (totalDistance) is the greatest distance reached plus what resets banked, so it never
// decreases; a failed step resets and answers false. Owned by the GPS odometry front end on its
// owner's silo.
#include "Daemon/Core/Utilities/QJDistanceCalc.h"
#include "Platform/NavMath/EGBatchedGNSSDataSmoother.h"

#include <deque>
#include <vector>

class QJGpsOdometrySmoother {
public:
    static constexpr std::size_t kWindowSize = 60;
    static constexpr std::size_t kMiddle = kWindowSize / 2;

    QJGpsOdometrySmoother();
    // The smoother with the construction defaults of its configuration (no file is read), then reset.
    void configure();
    bool update(const egret::stGPSsa& sample);
    void reset();

    double totalDistance() const { return fBankedDistance + fGreatestDistance; }
    // The last increase; -1 when the last update computed none.
    double deltaDistance() const { return fDeltaGreatestDistance; }
    std::size_t windowCount() const { return fWindow.size(); }

    // Test seam: the smoothed samples of the last run replace the run's output (docs/Smoothing.md).
    using Shaper = void (*)(std::vector<egret::stGPSsa>& smoothed, void* context);
    void setSmoothedShaperForTesting(Shaper shaper, void* context) {
        fShaper = shaper;
        fShaperContext = context;
    }

private:
    bool fail(const char* message, long rejected = -1);
    double distance(const egret::stGPSsa& a, const egret::stGPSsa& b, double referenceAltitude);

    egret::BatchedGNSSDataSmoother fSmoother;
    std::deque<egret::stGPSsa> fWindow;
    double fBankedDistance = 0;
    double fGreatestDistance = 0;
    double fPreviousGreatestDistance = 0;
    double fCommittedDistance = 0;
    double fDeltaGreatestDistance = -1;
    egret::stGPSsa fPrior;
    bool fPriorValid = false;
    QJDistanceCalc fDistanceCalc;

    // Working storage of one run, reserved for the window.
    std::vector<egret::stGPSsa> fPoints;
    std::vector<egret::stGPSsa> fSmoothed;
    std::vector<double> fUnused, fTimeOfWeek;
    std::vector<int> fWeeks, fFlags;
    std::vector<egret::BatchedGNSSDataSmoother::State> fStates;
    std::vector<egret::BatchedGNSSDataSmoother::Covariance> fCovariances;
    Shaper fShaper = nullptr;
    void* fShaperContext = nullptr;
};
