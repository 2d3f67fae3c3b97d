/*
 * Derives the minimum and maximum heart rate from the body metrics until the first pair arrives,
 * then from those metrics together with the observed extremes, which accumulate from pair to pair.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxRecords.h"

float QJVO2MaxHeartRateRange::predictedMaximum(float age) {
    // Multiply, then add: no fused operation, so every owner gets the same single-precision value.
    volatile float product = 0.7f * age;
    return 208.0f - product;
}

// Once a rate has been seen, new metrics are only stored here; the range picks them up at the next
// updateWithPair.
void QJVO2MaxHeartRateRange::updateWithBodyMetrics(const QJBodyMetrics& m) {
    fBodyMetrics = m;
    if (fObservedMinimum >= 0)
        return;
    const float r = m.hronset < kDefaultMinimum ? m.hronset : kDefaultMinimum;
    fMinimum = r < m.hrmin ? r : m.hrmin;
    fMaximum = predictedMaximum(m.age);
}

void QJVO2MaxHeartRateRange::updateWithPair(float h, float c) {
    if (fObservedMinimum < 0) {
        fObservedMinimum = h;
        fObservedMaximum = h;
    }
    const float p = predictedMaximum(fBodyMetrics.age);
    if (h > p) {
        ++fAboveMaximumCount;
        fAboveMaximumConfidenceSum += c;
        if (c > 0.9f) {
            ++fConfidentAboveMaximumCount;
            fConfidentAboveMaximumSum += h;
            // Needs a 21st confident rate, and the mean confidence covers the doubtful rates above
            // the prediction too, so these can hold the update back.
            if (fConfidentAboveMaximumCount > 20 &&
                fAboveMaximumConfidenceSum / static_cast<float>(fAboveMaximumCount) > 0.9f)
                fObservedMaximum =
                    fConfidentAboveMaximumSum / static_cast<float>(fConfidentAboveMaximumCount);
        }
    }
    if (h < fObservedMinimum)
        fObservedMinimum = h;
    float r = fBodyMetrics.hronset < fObservedMinimum ? fBodyMetrics.hronset : fObservedMinimum;
    if (fBodyMetrics.hrmin < r)
        r = fBodyMetrics.hrmin;
    fMinimum = r > kDefaultMinimum ? kDefaultMinimum : r;
    const float q = fObservedMaximum >= p ? fObservedMaximum : p;
    // At age 30 the prediction is 187, so the maximum stays between 187 and about 215.
    const float ceiling = 1.15f * p;
    fMaximum = ceiling < q ? ceiling : q;
}
