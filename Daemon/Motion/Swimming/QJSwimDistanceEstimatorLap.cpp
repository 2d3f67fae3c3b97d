/*
 * Adds the stroke lengths of the strokes taken after the newest record to that record's distance.
 * The lap and stroke counts of the previous call act as the key of a cache, so an unchanged store
 * costs two queries and no walk over the strokes.
 */
#include "Daemon/Motion/Swimming/QJSwimDistanceEstimatorLap.h"

#include <algorithm>
#include <cmath>

QJSwimDistanceEstimatorLap::QJSwimDistanceEstimatorLap(QJSwimDataStoreInterface* store)
    : QJSwimDistanceEstimator(store) {}

QJSwimDistanceEstimator::Estimates QJSwimDistanceEstimatorLap::estimate() {
    QJSwimDataStoreInterface* s = store();
    if (!s)
        return {fDistance, fStrokeLengths};
    QJSwimEntry last;
    const bool hasLast = s->getLastEntry(last);
    const int32_t laps = hasLast ? last.totalLaps : 0;
    const uint32_t strokes = s->getStrokeCount();
    if (laps == fCachedLaps && strokes == fCachedStrokes)
        return {fDistance, fStrokeLengths};
    if (laps != fCachedLaps)
        for (int32_t style = 0; style < kQJSwimStyleCount; ++style)
            fStrokeLengths[std::size_t(style)] = strokeLength(style);
    fCachedLaps = laps;
    fCachedStrokes = strokes;

    const double base = hasLast && std::isfinite(last.distance) ? last.distance : 0.0;
    const double since = hasLast ? last.timestamp : 0.0;
    double added = 0;
    for (const QJSwimStrokeEntry& stroke : s->getStrokesSince(since)) {
        const int32_t window =
            s->getDominantStyle(kStyleStrokes, std::max(stroke.time - kStyleWindow, 0.0), stroke.time);
        // A window without a dominant style drops the stroke, even one that carries a style of its
        // own.
        if (window == kQJSwimStyleUnknown)
            continue;
        const int32_t style = stroke.style == kQJSwimStyleUnknown ? window : stroke.style;
        if (style >= 0 && style < kQJSwimStyleCount)
            added += fStrokeLengths[std::size_t(style)];
    }
    const double poolLength = s->getPoolLength();
    // Without a usable pool length the cap is 0 and the estimate stays at the record's distance;
    // in a 25 m pool the strokes add at most 50 m.
    const double cap = std::isfinite(poolLength) && poolLength > 0 ? kMaxLengthsPastRecord * poolLength : 0.0;
    const float estimate = float(base + std::min(added, cap));
    fDistance = std::max(fDistance, estimate);
    return {fDistance, fStrokeLengths};
}
