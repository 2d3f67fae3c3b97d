#pragma once
// The VO2max records that start from fixed values: the heart-rate range that the VO2max preprocessor
// keeps, and the preprocessor's state (the body metrics they read are Daemon/Motion/Calorimetry's). Held
// by value by one owner (the VO2max estimator) and touched only where it runs; nothing here is locked.
#include "Daemon/Motion/Calorimetry/QJBodyMetrics.h"

#include <array>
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

// The VO2max preprocessor's state; a fresh copy is built the same way whenever its owner asks for one.
struct QJVO2MaxPreprocessor {
    // Eighteen counters of the pairs seen, the first being the pair count.
    struct PairStats {
        std::array<uint32_t, 18> counters{};
        uint32_t pairCount() const { return counters[0]; }
    };

    QJVO2MaxHeartRateRange heartRateRange;
    float latestPairMets = 0;
    float firstPairStartTimeSingle; // -infinity
    double firstPairStartTime;      // the most negative finite double
    double userHeightM = 1.7f;      // 1.7 in single precision, widened; replaced by the body metrics' height
    PairStats pairStats;
    float filteredMets = 0;
    double lastMetsFilterUpdate = -1; // none yet
    float metsFilterTimeConstant = 30;
    int32_t metsChangeState = 0;

    QJVO2MaxPreprocessor();
    // The user height from m, then the range's update.
    void updateWithBodyMetrics(const QJBodyMetrics& m);
};
