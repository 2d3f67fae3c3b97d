/*
 * Open-water distance is the sum of odometer increments on top of the first entry's distance;
 * strokes only refresh the per-style stroke lengths returned beside it.
 */
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorOpenWater.h"

#include <cmath>

float QJSwimDistanceEstimator::strokeLength(int32_t style) const {
    if (!fStore)
        return 0.0f;
    double distance = 0;
    uint32_t strokes = 0;
    // Recent laps win: 100 m over 40 strokes gives 2.5 m. Once they answer, zero strokes yields 0
    // rather than falling through to the distribution.
    if (fStore->recentLapTotals(style, kStrokeLengthLaps, distance, strokes))
        return strokes > 0 && std::isfinite(distance) ? float(distance / strokes) : 0.0f;
    const QJSwimStrokesPerTurnDistribution d = fStore->getDistribution(style);
    return d.mean > 0 && std::isfinite(d.poolLength) ? float(d.poolLength / d.mean) : 0.0f;
}

QJSwimDistanceEstimatorOpenWater::QJSwimDistanceEstimatorOpenWater(QJSwimDataStoreInterface* store)
    : QJSwimDistanceEstimator(store) {}

void QJSwimDistanceEstimatorOpenWater::setFirstEntry(const QJSwimEntry& entry) {
    // Clamped as the store's getStrokeCount() does, since a negative count would wrap to a huge
    // unsigned value.
    fLastStrokeCount = uint32_t(entry.numberOfStrokes > 0 ? entry.numberOfStrokes : 0);
    fLastStrokeTime = entry.timestamp;
    fOdometerDistance = entry.distance;
}

void QJSwimDistanceEstimatorOpenWater::addOdometerDistance(double distance) {
    fOdometerDistance += distance;
}

QJSwimDistanceEstimator::Estimates QJSwimDistanceEstimatorOpenWater::estimate() {
    if (QJSwimDataStoreInterface* s = store(); s && s->getStrokeCount() != fLastStrokeCount) {
        for (int32_t style = 0; style < kQJSwimStyleCount; ++style)
            fStrokeLengths[std::size_t(style)] = strokeLength(style);
        double newest = 0;
        // The count advances only together with a newer stroke time; otherwise the next call
        // recomputes the lengths.
        if (s->newestStrokeTimeAfter(fLastStrokeTime, newest)) {
            fLastStrokeCount = s->getStrokeCount();
            fLastStrokeTime = newest;
        }
    }
    fDistance = float(fOdometerDistance);
    return {fDistance, fStrokeLengths};
}
