/*
 * Turns the spectrum of each accelerometer window into a worn, not worn or unknown decision. The
 * spectrum processor delivers a window to processFrequencyFeatures, which only stores the band
 * powers and tilt metric; classify then reads them, so it must run once after each window. Each
 * classify call adds a vote, and the status comes from the collected votes while the confidence
 * comes from the newest window's probability.
 */
#include "Daemon/Motion/OnBody/JXOnBodyDetector.h"

#include "Daemon/Core/Utilities/QJCommonLog.h"

#include "Juniper/Spectra/JXAccelerometerProcessor.h"
#include "Shared/Motion/Notifiers/QJMotionLog.h"

#include <algorithm>
#include <cmath>

namespace {

QJOnBodyNotifier_Type::Params zeroParams() {
    QJOnBodyNotifier_Type::Params p;
    p.setDefaultsForClass(0);
    return p;
}

} // namespace

JXOnBodyDetector::JXOnBodyDetector() : fParams(zeroParams()) {}

void JXOnBodyDetector::configure(const QJOnBodyNotifier_Type::Params& params) {
    if (params.hardwareClass == 0) {
        // The previous parameters and votes stay in place; only classify is switched off.
        fConfigured = false;
        return;
    }
    fParams = params;
    fVotes.clear();
    // Any other size leaves the capacity as it was, even one set by an earlier call. The warm-up
    // count is not touched here, so the notifier calls reset after configuring.
    if (params.medianFilterSize >= 1 && params.medianFilterSize < kMaxVotes)
        fVotes.setCapacity(params.medianFilterSize);
    fConfigured = true;
}

// Count and votes go together: with the votes emptied but the old count kept, classify would
// decide from a single vote.
void JXOnBodyDetector::reset() {
    fWarmUp = 0;
    fVotes.clear();
    fProbability = 1.0f;
}

void JXOnBodyDetector::printParameters() const {
    const auto& p = fParams;
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "configuration: low band = [%d %d] high band [%d %d]", p.lowBandStart, p.lowBandStop,
                  p.highBandStart, p.highBandStop);
    QJ_COMMON_LOG(
        QJMotionLogHandle(), kPVLogTypeDebug, 2,
        "configuration: classifierMinLowPower = %f, classifierMaxLowPower = %f, classifierMaxHighPower = %f",
        double(p.minLowPower), double(p.maxLowPower), double(p.maxHighPower));
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "configuration: theta = [%.2f %.2f %.2f %.2f %.2f %.2f]", double(p.theta[0]),
                  double(p.theta[1]), double(p.theta[2]), double(p.theta[3]), double(p.theta[4]),
                  double(p.theta[5]));
    QJ_COMMON_LOG(QJMotionLogHandle(), kPVLogTypeDebug, 2,
                  "configuration: oddsThreshold = %f, medianFilterSize = %zu, confidenceThreshold = %f, "
                  "useHysteresis = "
                  "%d, useAngleOverride = %d, angleMetricThreshold = %f",
                  double(p.oddsThreshold), std::size_t(p.medianFilterSize), double(p.confidenceThreshold),
                  int(p.useHysteresis), int(p.useAngleOverride), double(p.angleMetricThreshold));
}

float JXOnBodyDetector::bandPower(const float* S, const float* Y, int32_t start, int32_t stop) const {
    // Bounds outside the spectrum are cut to it (the parameter set refuses them; this keeps a reader of
    // outside bins impossible whatever was configured).
    const int32_t first = std::max(start, 0);
    const int32_t last = std::min(stop, int32_t(kBins) - 1);
    float sum = 0.0f;
    // Both ends are included: a band of [3 5] adds bins 3, 4 and 5. A start above the stop gives
    // 0.
    for (int32_t i = first; i <= last; ++i)
        sum += fParams.hardwareClass == 19 ? S[i] - Y[i] : S[i];
    return 0.125f * sum;
}

void JXOnBodyDetector::processFrequencyFeatures(const JXRunningBuffer3d& window, const float*, const float* Y,
                                                const float*, const float* S) {
    if (window.sampleFreq != 100)
        return;
    fLowPower = bandPower(S, Y, fParams.lowBandStart, fParams.lowBandStop);
    fHighPower = bandPower(S, Y, fParams.highBandStart, fParams.highBandStop);
    fAngleMetric = computeAngleMetric(window);
}

// Measures how much the tilt varies relative to its mean: tilts of 0.1 and 0.3 have mean 0.2 and
// deviation 0.1, giving 0.5.
float JXOnBodyDetector::computeAngleMetric(const JXRunningBuffer3d& window) {
    const std::size_t n = window.size();
    if (n == 0)
        return 0.0f;
    float tilts[JXRunningBuffer3d::kNumHighRateAccelSamples];
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float x = window.x.values[i], y = window.y.values[i], z = window.z.values[i];
        tilts[i] = std::atan2(x, std::sqrt(y * y + z * z));
        sum += tilts[i];
    }
    const float mean = sum / float(n);
    float squares = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        squares += (tilts[i] - mean) * (tilts[i] - mean);
    return std::sqrt(squares / float(n)) / std::fabs(mean);
}

float JXOnBodyDetector::computeProbability(float lowPower, float highPower) const {
    const auto& p = fParams;
    const float L = 100.0f * lowPower, H = 100.0f * highPower;
    // The low-band limits come first and settle clear cases without the model, so the high-band
    // override below applies only between them. A power equal to a limit goes on to the model.
    if (L > 100.0f * p.maxLowPower)
        return 1.0f;
    if (L < 100.0f * p.minLowPower)
        return 0.0f;
    if (QJOnBodyNotifier_Type::Params::usesHighBandOverride(p.hardwareClass) && H > 100.0f * p.maxHighPower)
        return 1.0f;
    const float z = p.theta[0] + p.theta[1] * L + p.theta[2] * H + p.theta[3] * L * H + p.theta[4] * L * L +
                    p.theta[5] * H * H;
    // e^z / (e^z + 1), in the form that stays finite for large |z|.
    return 1.0f / (1.0f + std::exp(-z));
}

JXOnBodyDetector::Decision JXOnBodyDetector::classify() {
    if (!fConfigured)
        return {kUnknown, false};
    const float p = computeProbability(fLowPower, fHighPower);
    fProbability = p;
    // The metric goes straight into the window, so the flag marks the mean as stale; it is
    // recomputed only when an on-body status needs it.
    if (fParams.useAngleOverride) {
        fAngles.fWindow.push(fAngleMetric);
        fAngles.fDirty = true;
    }
    const bool vote = p > fParams.oddsThreshold;
    fVotes.push(vote);

    const std::size_t n = fVotes.size();
    int32_t status;
    float likelihood;
    bool confident;
    // During warm-up the vote count grows by one per call, just ahead of fWarmUp. With a capacity
    // of 5, five calls answer unknown; on the sixth the count stays at 5 and the votes decide.
    if (n > fWarmUp) {
        ++fWarmUp;
        status = kUnknown;
        likelihood = p;
        confident = likelihood > fParams.confidenceThreshold;
    } else {
        std::size_t k = 0;
        for (std::size_t i = 0; i < n; ++i)
            k += fVotes[i] ? 1 : 0;
        // With hysteresis a single on vote keeps the status on until it leaves the queue.
        // Otherwise half is enough: 3 of 5, or 2 of 4, so a tie counts as on.
        const bool on = fParams.useHysteresis ? k > 0 : k >= (n + 1) / 2;
        status = on ? kOnBody : kOffBody;
        likelihood = on ? p : 1.0f - p;
        // Older votes alone are holding the status on here, so it is reported without confidence
        // whatever the threshold.
        if (fParams.useHysteresis && on && !vote)
            confident = false;
        else
            confident = likelihood > fParams.confidenceThreshold;
    }
    if (status == kOnBody && fParams.useAngleOverride) {
        if (fAngles.fDirty)
            fAngles.update();
        // A high mean tilt variability turns on-body into a confident off-body; off-body and
        // unknown results never reach this test.
        if (fAngles.fMean > fParams.angleMetricThreshold)
            return {kOffBody, true};
    }
    return {status, confident};
}
