/*
 * Finds a period in values indexed by lag in samples. init converts seconds into the lag limits
 * and sample interval that the other two methods use; bandWeight scores how much the values vary
 * inside the band, and findPeriod searches the whole sequence.
 */
#include "Daemon/Motion/Swimming/QJPeriodSearch.h"

#include <algorithm>
#include <limits>

void QJPeriodSearchParams::init(float sampleIntervalSeconds, float cutoffHz, float shortestPeriod,
                                float longestPeriod) {
    const float reciprocal = 1.0f / cutoffHz;
    // Time constant of a first-order low pass, 1 / (2 pi f): a 1 Hz cutoff gives about 0.159 s.
    timeConstant = float(double(reciprocal) / (2.0 * 3.14159265358979323846));
    sampleInterval = sampleIntervalSeconds;
    const float shortest = shortestPeriod / sampleIntervalSeconds;
    const float longest = longestPeriod / sampleIntervalSeconds;
    // Truncation toward zero; a negative or NaN quotient means no band at all.
    minimumLag = shortest > 0.0f ? uint32_t(shortest) : 0;
    maximumLag = longest > 0.0f ? uint32_t(longest) : 0;
}

float QJPeriodSearchParams::bandWeight(const float* values, uint32_t count) const {
    const uint32_t begin = std::min(minimumLag, count);
    const uint32_t end = std::min(maximumLag, count);
    if (!values || begin >= end)
        return 0.0f;
    // Running mean and squared deviations in one pass: 1, 2, 3 leave mean 2 and sum 2, so the
    // variance is 1.
    float mean = 0.0f, sum = 0.0f;
    uint32_t k = 0;
    for (uint32_t i = begin; i < end; ++i) {
        ++k;
        const float x = values[i];
        const float delta = x - mean;
        mean += delta / float(k);
        sum += delta * (x - mean);
    }
    const float variance = k >= 2 ? sum / float(k - 1) : 0.0f;
    // Fourth power of the variance: 0.5 gives 0.0625.
    const double v = variance;
    return float((v * v) * (v * v));
}

float QJPeriodSearchParams::findPeriod(const float* values, uint32_t count, float& confidence) const {
    confidence = 0.0f;
    if (!values || count == 0)
        return 0.0f;
    float minimum = std::numeric_limits<float>::max();
    uint32_t minimumIndex = 0;
    for (uint32_t i = 0; i < count; ++i)
        if (values[i] < minimum) {
            minimum = values[i];
            minimumIndex = i;
        }
    float maximum = minimum;
    uint32_t peak = 0;
    // Starting at the minimum skips the high values before it: 1, 0.2, 0.6, 0.9, 0.4 at 0.5 s
    // peaks at index 3, so 1.5 s.
    for (uint32_t i = minimumIndex; i < count; ++i)
        if (values[i] > maximum) {
            maximum = values[i];
            peak = i;
        }
    confidence = maximum > 0.0f ? maximum : 0.0f;
    return sampleInterval * float(peak);
}
