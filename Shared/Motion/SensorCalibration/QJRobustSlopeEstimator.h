#pragma once
// QJRobustSlopeEstimator: how barometric pressure moves with the sensor's temperature, from the samples
// of a warming or cooling device. Samples are binned by whole degrees (truncated) between a minimum and a
// maximum bin, at most 30 per bin and spread over the time the temperature is expected to stay in the
// bin; a full bin makes room for a newer sample with a probability that grows with the temperature rate.
// The slope is the median of the slopes between samples of different bins (Theil-Sen), beside the median
// absolute deviation of the residuals and one median pressure per bin (the PRTT samples).
//
// Not thread-safe: its owner calls it on one silo.
#include "Shared/Motion/Notifiers/QJPressure.h"

#include <cstdint>
#include <deque>
#include <map>
#include <random>

struct QJPressureStats {
    float slope = 3.40282347e38f;                   // kPa per degree; the largest float when not computed
    float medianAbsoluteDeviation = 3.40282347e38f; // kPa
    int32_t minimumBin = INT32_MAX;                 // lowest and highest bin holding samples
    int32_t maximumBin = INT32_MAX;
    bool valid = false;
    std::deque<QJMotionTypePressure> prttSamples{QJMotionTypePressure{-1.0f, -1.0f}};
};

class QJRobustSlopeEstimator {
public:
    static constexpr int32_t kBinCapacity = 30;
    static constexpr size_t kWindowSize = 20;

    // seed: the generator of the eviction draws (tests fix it).
    QJRobustSlopeEstimator(int32_t minimumTemperature, int32_t maximumTemperature,
                           uint32_t seed = std::random_device{}());
    ~QJRobustSlopeEstimator();

    // The calibration path: window, range, rate, capacity and spacing rules.
    void addPoint(const QJPressure::Sample* sample);
    // Straight into the bin of the truncated temperature, no rule (the drift of stored coefficients, where
    // the temperature holds a round index).
    void insertPoint(const QJPressure::Sample* sample);
    void reset();
    QJPressureStats computeStats(int32_t minimumBins) const;
    std::deque<QJMotionTypePressure> computePRTT() const;

    // Tests.
    size_t binCount() const { return fBins.size(); }
    size_t samplesInBin(int32_t bin) const;
    const std::deque<QJPressure::Sample>* bin(int32_t bin) const {
        auto it = fBins.find(bin);
        return it == fBins.end() ? nullptr : &it->second;
    }
    size_t windowSize() const { return fWindow.size(); }

private:
    float fLastAddedTime = 0;
    std::deque<float> fWindow;
    std::map<int32_t, std::deque<QJPressure::Sample>> fBins;
    std::map<int32_t, int32_t> fCounts;
    int32_t fMinimumTemperature;
    int32_t fMaximumTemperature;
    std::mt19937 fRandom;
};
