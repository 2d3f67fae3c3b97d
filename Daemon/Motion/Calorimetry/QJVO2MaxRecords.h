#pragma once
// The heart-rate range that the VO2max preprocessor keeps (QJVO2MaxPreprocessor.h). Held by value by its
// one owner and touched only where it runs; nothing here is locked.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

#include <cstdint>

// The heart-rate range of the VO2max preprocessor: from the body metrics until heart rates are seen,
// then from what was seen, bounded by the age-predicted maximum.
class QJVO2MaxHeartRateRange {
public:
    static constexpr float kDefaultMinimum = 65;
    QJVO2MaxHeartRateRange() = default;

    // Stores m; while no heart rate has been seen also recomputes the minimum and maximum from it.
    void updateWithBodyMetrics(const QJBodyMetrics& m);
    // A pair that passed the preprocessor's checks: heart rate h with confidence c.
    void updateWithPair(float h, float c);
    // 208 - 0.7 * age, in single precision.
    static float predictedMaximum(float age);

    float minimum() const { return fMinimum; }
    float maximum() const { return fMaximum; }
    const QJBodyMetrics& bodyMetrics() const { return fBodyMetrics; }
    float observedMinimum() const { return fObservedMinimum; }
    float observedMaximum() const { return fObservedMaximum; }
    float aboveMaximumConfidenceSum() const { return fAboveMaximumConfidenceSum; }
    uint32_t aboveMaximumCount() const { return fAboveMaximumCount; }
    float confidentAboveMaximumSum() const { return fConfidentAboveMaximumSum; }
    uint32_t confidentAboveMaximumCount() const { return fConfidentAboveMaximumCount; }

private:
    float fMinimum = kDefaultMinimum;
    float fMaximum = predictedMaximum(30);
    QJBodyMetrics fBodyMetrics;
    float fObservedMinimum = -1; // -1: none seen yet
    float fObservedMaximum = -1;
    float fAboveMaximumConfidenceSum = 0;
    uint32_t fAboveMaximumCount = 0;
    float fConfidentAboveMaximumSum = 0;
    uint32_t fConfidentAboveMaximumCount = 0;
};
