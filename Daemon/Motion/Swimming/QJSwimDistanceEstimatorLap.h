#pragma once
// QJSwimDistanceEstimatorLap: the distance of a pool swim. The newest swim record's distance, extended by
// the strokes swum since, each at its style's stroke length (learned from the recent laps, or the style's
// distribution before there are any). Strokes since the record add at most two pool lengths (a missed turn
// is no reason to run away), and the distance never decreases. The per-style lengths are recomputed only
// when a lap was added; with neither a new lap nor a new stroke the cached estimates are returned. Owned
// by the swim data store, on its silo.
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimator.h"

class QJSwimDistanceEstimatorLap : public QJSwimDistanceEstimator {
public:
    static constexpr double kStyleWindow = 20.0; // s of strokes whose dominant style stands in for Unknown
    static constexpr uint32_t kStyleStrokes = 4;
    static constexpr double kMaxLengthsPastRecord = 2.0;

    explicit QJSwimDistanceEstimatorLap(QJSwimDataStoreInterface* store);

    Estimates estimate() override;

private:
    int32_t fCachedLaps = -1;
    uint32_t fCachedStrokes = 0;
    float fDistance = 0;
    std::array<float, kQJSwimStyleCount> fStrokeLengths{};
};
