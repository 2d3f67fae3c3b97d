/*
 * Turns pairs of heart rate and oxygen cost into one VO2max figure per workout, then blends the
 * newest figure with earlier ones. Both models read the share of heart-rate reserve in use as a
 * fraction of VO2max, and rely on medians or robust fits so that a few odd pairs matter little.
 * The running path cuts fatigued pairs first and computes the rest from what remains; the walking
 * path takes its pairs as given. The filter shares no state with the models and works only on the
 * list it is handed.
 */
#include "Daemon/Motion/Calorimetry/QJVO2MaxModel.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"
#include "Daemon/Motion/Calorimetry/QJVO2MaxHistory.h"
#include "Daemon/Motion/Utilities/QJCommonNumerics.h"
#include "Daemon/Shared/StepCount/QJVerbenaInput.h"

#include <algorithm>
#include <cmath>

namespace {

// Single-precision constants of the models, kept as they are (not 0.2 and 0.1).
constexpr float kInverseCalibrationShare = 0.20000005f;
constexpr float kWalkReserveShare = 0.10000002f;

} // namespace

namespace QJVO2MaxModel {

float median(const std::vector<float>& values) {
    return QJCommonUpperMedian(values);
}

float meanAbsoluteDeviation(const std::vector<float>& values) {
    return QJCommonMeanAbsoluteDeviation(values, true);
}

float sampleVariance(const std::vector<float>& values) {
    if (values.size() < 2)
        return 0;
    float mean = 0, m2 = 0;
    size_t n = 0;
    for (float v : values) {
        ++n;
        const float delta = v - mean;
        mean += delta / float(n);
        // The second factor needs the mean already updated above. For 2 and 4: delta 2, mean 3, m2
        // = 2 x 1 = 2, variance 2 / 1 = 2.
        m2 += delta * (v - mean);
    }
    return m2 / float(n - 1);
}

float runPairVO2Max(const HeartRateRange& range, const HRMetPair& pair) {
    const auto [hrmin, hrmax] = range;
    // Runs linearly from 0.20 at hrmin to 0.98 at hrmax. With a range of 60 to 180, a heart rate
    // of 120 gives 0.98 - 0.39 = 0.59, so a cost of 35 implies about 59.3.
    const float f = 0.98f - 0.78f * (hrmax - pair.hr) / (hrmax - hrmin);
    return f > 0 ? pair.mets / f : 0;
}

std::vector<HRMetPair> RunModel::detectFatigue(const HeartRateRange& range,
                                               const std::vector<HRMetPair>& pairs) const {
    if (pairs.empty())
        return {};
    const double t0 = pairs.front().time;
    std::vector<QJCommonPoint> points;
    points.reserve(pairs.size());
    // Times count from the first pair, so the intercept b is the fitted VO2max at the start,
    // against which the fall is measured.
    for (const HRMetPair& p : pairs)
        points.push_back({p.time - t0, double(runPairVO2Max(range, p))});
    QJCommonFit fit;
    QJCommonRobustLineFit(points, fit, false);
    const double m = fit.slope, b = fit.intercept;
    std::vector<HRMetPair> kept;
    bool detected = false;
    if (m < -0.025 || m > 0) {
        kept = pairs;
    } else {
        kept.reserve(pairs.size());
        for (const HRMetPair& p : pairs) {
            // With b = 50 and m = -0.01 the 15 % is passed after 750 s. A cut leaves at least 51
            // pairs, so computeVO2Max still has its minimum afterwards.
            if ((-m * (p.time - t0)) / b > 0.15 && kept.size() > 50) {
                detected = true;
                break;
            }
            kept.push_back(p);
        }
    }
    QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeDefault, 2,
                  "Fatigue,t0,%f,m,%f,b,%f,detected,%d,lastGoodPairTime,%f,pairsIn,%lu,pairsOut,%lu", t0, m,
                  b, int(detected), kept.empty() ? 0.0 : kept.back().time, (unsigned long)pairs.size(),
                  (unsigned long)kept.size());
    return kept;
}

int RunModel::computeVO2Max(const HeartRateRange& range, const std::vector<HRMetPair>& pairs,
                            RunResult& result) const {
    result = RunResult{};
    if (pairs.size() < kMinimumPairs)
        return kStatusTooFewPairs;
    const std::vector<HRMetPair> kept = detectFatigue(range, pairs);
    const auto [hrmin, hrmax] = range;
    std::vector<float> y, mets;
    y.reserve(kept.size());
    mets.reserve(kept.size());
    size_t high = 0;
    for (const HRMetPair& p : kept) {
        y.push_back(runPairVO2Max(range, p));
        mets.push_back(p.mets);
        if (1.0f - (hrmax - p.hr) / (hrmax - hrmin) > 0.9f)
            ++high;
    }
    result.inverseCalibrationEstimate = median(y);
    result.meanAbsoluteDeviation = meanAbsoluteDeviation(y);
    result.variance = sampleVariance(y);
    // With 50 pairs this takes 46 above 0.9 of the reserve, since 45 make exactly 90 %.
    if (float(high) * 100.0f / float(kept.size()) > 90.0f) {
        // Nearly every pair at the top of the reserve: the work rate there is the maximum itself.
        result.estimate = median(mets);
        return kStatusSuccess;
    }
    // 0.2 is the fraction runPairVO2Max assigns at hrmin, so x is the cost expected there. The
    // points become offsets from (hrmin, x) and the slope carries them up to hrmax: x = 10 and a
    // slope of 0.35 over 120 beats give 42 + 10 = 52.
    const float x = kInverseCalibrationShare * result.inverseCalibrationEstimate;
    std::vector<QJCommonPoint> points;
    points.reserve(kept.size());
    for (const HRMetPair& p : kept)
        points.push_back({double(p.hr - hrmin), double(p.mets - x)});
    QJCommonFit fit;
    QJCommonRobustLineFit(points, fit, true);
    result.estimate = float(fit.slope) * (hrmax - hrmin) + x;
    return kStatusSuccess;
}

int WalkModel::computeVO2Max(const HeartRateRange& range, const std::vector<HRMetPair>& pairs,
                             WalkResult& result) const {
    result = WalkResult{};
    if (pairs.size() < kMinimumPairs)
        return kStatusTooFewPairs;
    const auto [hrmin, hrmax] = range;
    std::vector<float> y;
    y.reserve(pairs.size());
    for (const HRMetPair& p : pairs) {
        // An unusable pair enters as 0 instead of being skipped, so it still counts in the median
        // and can pull it down.
        if (p.hr <= 0 || p.mets <= 0) {
            y.push_back(0);
            continue;
        }
        const float span = hrmax - hrmin;
        const float h90 = hrmax - kWalkReserveShare * span;
        const float e = 0.98f - 0.78f * (hrmax - h90) / span;
        const float c = 1.0f - (hrmax - p.hr) / span;
        // Projects the cost to 90 % of the reserve. The polynomial equals 0.2133 at c = 0.9, so a
        // pair already there keeps its own cost. For 60 to 180, h90 is 168 and e is 0.902; a heart
        // rate of 114 at cost 20 gives v of about 36.3 and an entry of about 40.3.
        const float v = h90 * (p.mets / p.hr - (0.063f + 0.32f * c - 0.17f * c * c) + 0.2133f);
        y.push_back(e > 0 ? std::max(p.mets, v) / e : 0);
    }
    result.estimate = median(y);
    result.meanAbsoluteDeviation = meanAbsoluteDeviation(y);
    return kStatusSuccess;
}

} // namespace QJVO2MaxModel

namespace {

// The weight of an estimate by the workout it came from: walking sessions (the walking model) 1,
// running 6; other types do not enter the filter.
double workoutWeight(int32_t workoutType) {
    switch (workoutType) {
    case 15:
    case 24:
        return 1;
    case 17:
        return 6;
    default:
        return 0;
    }
}

} // namespace

double QJVO2MaxFinalOutFilter::update(const std::vector<VO2MaxOutput>& outputs) {
    if (outputs.empty()) {
        QJ_COMMON_LOG(QJVerbena::log(), kPVLogTypeError, 0,
                      "Empty collection passed to VO2MaxOutput filter!");
        return -1;
    }
    const double newest = outputs.back().startTime;
    struct Kept {
        const VO2MaxOutput* output;
        double weight;
    };
    std::vector<Kept> kept;
    double W = 0, mean = 0, S = 0, sumWx = 0, sumW = 0;
    for (const VO2MaxOutput& o : outputs) {
        const double w = workoutWeight(o.workoutType);
        // The negated comparison also rejects a NaN estimate.
        if (w == 0 || !(o.estimatedVo2Max > 0))
            continue;
        kept.push_back({&o, w});
        // West's weighted running mean and variance.
        W += w;
        const double delta = o.estimatedVo2Max - mean;
        const double r = w * delta / W;
        mean += r;
        S += (W - w) * delta * r;
        sumWx += w * o.estimatedVo2Max;
        sumW += w;
    }
    if (kept.empty())
        return -1;
    const double n = double(kept.size());
    // A walking 40 and a running 47 give mean 46, S = 42, W = 7 and variance 2 x 6 = 12.
    const double variance = kept.size() >= 2 && W != 0 ? (n / (n - 1)) * (S / W) : 0;
    const double sigma = std::sqrt(variance);
    const double m = sumW == 0 ? 0 : sumWx / sumW;
    // Must precede the erase, which can empty the list when the newest output is unusable and the
    // usable ones are older than the window.
    const double fallback = kept.back().output->estimatedVo2Max;
    std::erase_if(kept, [&](const Kept& k) { return k.output->startTime < newest - kWindow; });
    // The band reaches at least 6 either way, but a wide spread stretches it by one sigma below
    // and two above.
    const double lower = std::min(m - 6, m - sigma);
    const double upper = std::max(m + 6, m + 2 * sigma);
    double sumWeight = 0, sumWeightX = 0;
    size_t used = 0;
    for (auto it = kept.rbegin(); it != kept.rend() && used < kMaxOutputs; ++it) {
        const double x = it->output->estimatedVo2Max;
        if (x < lower || x > upper)
            continue;
        // An output with variance 0 carries no weight yet still uses up one of the ten places; one
        // outside the band does not.
        const double weight = it->output->variance == 0 ? 0 : it->weight / it->output->variance;
        sumWeight += weight;
        sumWeightX += weight * x;
        ++used;
    }
    return sumWeight == 0 ? fallback : sumWeightX / sumWeight;
}
