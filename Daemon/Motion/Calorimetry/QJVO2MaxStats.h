#pragma once
// The figures of one VO2max session that the VO2max estimator hands the fitness-session metrics.
#include <cstdint>

struct QJVO2MaxStats {
    int32_t pctHRSamplesValidMin = 0;
    int32_t pctHRSamplesValidMax = 0;
    int32_t pctHRSamplesWithRecentHR = 0;
    int32_t pctMETSamplesWithValidDelta = 0;
    int32_t longitudinalConsistency = 0;
    int32_t numPairs = 0;
};
