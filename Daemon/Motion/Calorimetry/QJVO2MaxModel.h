#pragma once
// The VO2max models that turn a workout's pairs of heart rate and oxygen cost into one estimate: the
// running model (with its fatigue detection) and the walking model, their statistics, and the final
// output filter that smooths a new estimate against the stored ones. Stateless; they run inside the
// VO2max estimator on the calorimetry notifier's silo.
//
// Units: a pair's second value is what the models scale; the estimator fills it with the work rate in
// ml/kg/min (METs x 3.5), so the estimates come out in ml/kg/min too.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct VO2MaxOutput;

struct HRMetPair {
    float hr = 0;    // beats per minute
    float mets = 0;  // oxygen cost of the work rate (the estimator: METs x 3.5, ml/kg/min)
    double time = 0; // absolute time of the input (s)
};

namespace QJVO2MaxModel {

// (hrmin, hrmax): the user's heart-rate range the pairs are scaled to.
using HeartRateRange = std::pair<float, float>;

constexpr int kStatusSuccess = 0;
constexpr int kStatusTooFewPairs = -1;
constexpr size_t kMinimumPairs = 50;

struct RunResult {
    float estimate = -1; // -1: none
    float meanAbsoluteDeviation = 0;
    float variance = 0;
    float inverseCalibrationEstimate = -1; // -1: none
};

struct WalkResult {
    float estimate = -1; // -1: none
    float meanAbsoluteDeviation = 0;
};

// The element an ascending sort would put at n / 2 (the upper median for even n); 0 for none.
float median(const std::vector<float>& values);
// Mean of |x - mean|; 0 for none.
float meanAbsoluteDeviation(const std::vector<float>& values);
// Welford's running variance with divisor n - 1; 0 below two values.
float sampleVariance(const std::vector<float>& values);

// The VO2max a pair implies at its share of the heart-rate reserve (0 where that share gives no
// fraction of VO2max above 0).
float runPairVO2Max(const HeartRateRange& range, const HRMetPair& pair);

class RunModel {
public:
    // The pairs before the VO2max trend, fitted robustly over time, has fallen 15 % below its start;
    // all of them when the trend is flat, rising or falls faster than 0.025 per second (no fatigue then).
    std::vector<HRMetPair> detectFatigue(const HeartRateRange& range,
                                         const std::vector<HRMetPair>& pairs) const;
    // kStatusTooFewPairs (result left at its defaults) below kMinimumPairs, else kStatusSuccess.
    int computeVO2Max(const HeartRateRange& range, const std::vector<HRMetPair>& pairs,
                      RunResult& result) const;
};

class WalkModel {
public:
    int computeVO2Max(const HeartRateRange& range, const std::vector<HRMetPair>& pairs,
                      WalkResult& result) const;
};

} // namespace QJVO2MaxModel

// Smooths the newest estimate against the stored ones: a weighted mean (running 6, walking 1, each over
// its variance) of the newest ten estimates of the last 210 days that lie in a band around the mean of
// all of them; the newest usable estimate when none of those carries weight.
class QJVO2MaxFinalOutFilter {
public:
    static constexpr double kWindow = 18144000; // 210 days
    static constexpr size_t kMaxOutputs = 10;
    // outputs oldest first (storage order), the new one last. -1 when none is usable (logged as an error
    // when the list is empty).
    static double update(const std::vector<VO2MaxOutput>& outputs);
};
