#pragma once
// QJPeriodSearchParams: the stroke-period search of the swim classifier. The classifier low-pass filters
// each axis, takes its autocorrelation by lag, weights each axis by how much its autocorrelation varies
// over the plausible lag band and picks the period from the weighted average. These are the set-up, the
// weight and the pick; plain numeric routines, no state beyond the parameters.
#include <cstdint>

struct QJPeriodSearchParams {
    float timeConstant = 0;   // s, of the low-pass filter
    float sampleInterval = 0; // s
    uint32_t minimumLag = 0;  // samples
    uint32_t maximumLag = 0;  // samples

    void init(float sampleIntervalSeconds, float cutoffHz, float shortestPeriod, float longestPeriod);
    // The variance of values[minimumLag, maximumLag) (clipped to count), to the fourth power.
    float bandWeight(const float* values, uint32_t count) const;
    // The period (s) of the largest value after the first smallest one; 0 when nothing after the minimum
    // exceeds it. confidence: that largest value, 0 when it is not positive.
    float findPeriod(const float* values, uint32_t count, float& confidence) const;
};
