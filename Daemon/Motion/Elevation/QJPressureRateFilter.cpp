/*
 * Each sample goes to the window, the smoother or both, and whichever has an output writes it to
 * the same value, stamp and last-output time. Sharing these lets the smoother continue from the
 * window's last output after a gap. The window must refill before it takes over again, and the
 * input rate is measured anew at each refill. Both paths compare a sample's time with stored ones,
 * so samples must come in time order.
 */
#include "Daemon/Motion/Elevation/QJPressureRateFilter.h"

#include "Juniper/Math/JXMedianOfThree.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cmath>

namespace {
constexpr float kGapSeconds = 0.08f;
constexpr float kNominalIntervalSeconds = 0.04f;
constexpr float kSmootherTimeConstant = 1.5915495f; // 1 / (2 pi 0.1 Hz)
// The window weights: a fifth-order polynomial in the distance from the centre, over decimations.
constexpr float kWeights[6] = {-0.0305972639f, 0.157100990f,  0.0183854830f,
                               -0.867855847f,  0.0405281633f, 1.99051690f};

float weight(float x) {
    float p = kWeights[0];
    for (int i = 1; i < 6; ++i)
        p = p * x + kWeights[i];
    return p;
}

float seconds(uint64_t later, uint64_t earlier) {
    // Unsigned on purpose: a time that runs backwards becomes a huge interval, which is a gap.
    return float(double(later - earlier) / 1000000.0);
}

// Output stamps lie in the past of the sample; near the clock's origin they stop at 0 instead of
// wrapping into the far future (which would hide every later output from an owner comparing stamps).
uint64_t stampBefore(uint64_t t, uint64_t lag) {
    return t > lag ? t - lag : 0;
}
} // namespace

QJPressureRateFilter::QJPressureRateFilter(float outputRate) : fOutputPeriod(1.0f / outputRate) {}

void QJPressureRateFilter::reset() {
    fSmootherState = kStateIdle;
    fOutputValue = -1.0f;
    fOutputTimestamp = 0;
    fLastInputInterval = kNominalIntervalSeconds;
    fSmoother.count = 0;
    fSmoother.value = 0;
    resetWindow();
    fLastInputTime = 0;
    fLastOutputTime = 0;
}

// Leaves the output value, its stamp and the last output time alone, since the smoother starts
// from them after a gap. Decimation and length may stay stale: they are set again before the next
// average.
void QJPressureRateFilter::resetWindow() {
    fWindowState = kStateIdle;
    fWindow.clear();
    fMedian.clear();
    fWindowOffset = 0;
    fOutputStep = 0;
    fHalfWindow = 0;
    fSampleCounter = 0;
    fMeasuredRate = 0;
    fRateStartTime = 0;
}

// In each row offset + length is 164, so the window ends at the queue's last value, and length is
// a little over five decimations.
QJPressureRateFilter::Configuration QJPressureRateFilter::configurationForRate(float rate) {
    if (rate > 28.5f)
        return {32, 0, 164};
    if (rate > 22.5f)
        return {25, 36, 128};
    return {20, 60, 104};
}

void QJPressureRateFilter::update(const Sample& sample) {
    bool gap = false;
    // A last input time of 0 means no sample yet, so the first sample can't count as a gap.
    if (fLastInputTime != 0) {
        fLastInputInterval = seconds(sample.timestamp, fLastInputTime);
        gap = fLastInputInterval >= kGapSeconds;
    } else {
        fLastInputInterval = kNominalIntervalSeconds;
    }
    if (gap) {
        // The sample that ends a gap feeds only the smoother; the window starts again with the
        // next one.
        if (fWindowState != kStateIdle)
            resetWindow();
        updateSmoother(sample.value, sample.timestamp);
    } else {
        // The window goes first because its state decides whether the smoother still runs: the
        // sample that completes the window already silences the smoother.
        updateWindow(sample.value, sample.timestamp);
        if (fWindowState != kStateOutput) {
            updateSmoother(sample.value, sample.timestamp);
        } else if (fSmootherState != kStateIdle) {
            fSmootherState = kStateIdle;
            fSmoother.count = 0;
            fSmoother.value = 0;
        }
    }
    fLastInputTime = sample.timestamp;
}

void QJPressureRateFilter::updateWindow(float value, uint64_t t) {
    if (fWindow.empty()) {
        fWindowState = kStateRunning;
        fRateStartTime = t;
    }
    fMedian.push(value);
    float input = value;
    // The first 164 values enter as they came, because the rate is not known yet. Later, at low
    // rates, a lone spike is removed: 5, 90, 6 enters as 6.
    if (fWindowState == kStateOutput && fMeasuredRate <= 22.5f && fMedian.full())
        input = medianOfThree(fMedian[0], fMedian[1], fMedian[2]);
    fWindow.push(input);
    const int32_t counted = fSampleCounter++;
    if (counted < kQueueLength - 1 || !fWindow.full())
        return;
    if (fWindowState != kStateOutput) {
        // 164 samples span 163 intervals, and times are in microseconds: 163 intervals in 6.52 s
        // give 25 Hz.
        fMeasuredRate = float(163000000.0 / double(t - fRateStartTime));
        const Configuration c = configurationForRate(fMeasuredRate);
        fDecimation = c.decimation;
        fWindowOffset = c.offset;
        fWindowLength = c.length;
        fOutputStep = int32_t(fOutputPeriod * float(fDecimation));
        // The rate comes from the samples' own times: a window past 32 bits is clamped (NaN: 0).
        fHalfWindow =
            PVSaturateToInteger<int32_t>((1000000.0f / fMeasuredRate) * float(fWindowLength) * 0.5f);
        fWindowState = kStateOutput;
    }
    fOutputValue = windowAverage(fWindowOffset, fWindowLength, fDecimation);
    fOutputTimestamp = stampBefore(t, uint64_t(fHalfWindow));
    fLastOutputTime = t;
    // Sets the distance to the next output. With a step of 25 the counter drops from 164 to 139,
    // and the 25th sample from here finds it at 163 again.
    fSampleCounter -= fOutputStep;
}

float QJPressureRateFilter::windowAverage(int32_t a, int32_t n, int32_t decimation) const {
    float sum = 0, weights = 0;
    const int32_t half = n / 2;
    for (int32_t i = 0; i < half; ++i) {
        // Pairs run from the outside in: i = 0 is the outermost, and the two middle values have
        // distance 0.
        const float w = weight(float(half - 1 - i) / float(decimation));
        sum += w * (fWindow[size_t(a + i)] + fWindow[size_t(a + n - 1 - i)]);
        weights += w;
    }
    return sum / (2.0f * weights);
}

void QJPressureRateFilter::updateSmoother(float value, uint64_t t) {
    float elapsed = seconds(t, fLastOutputTime);
    if (fSmootherState != kStateIdle) {
        fSmoother.count = 3;
        fSmoother.factor = 1.0f - std::exp(-fLastInputInterval / kSmootherTimeConstant);
    } else if (fOutputValue > -1.0f) {
        // First run after an earlier output: start from that output and weigh the new sample by
        // the whole time since it, not just by the last input interval.
        fSmoother.count = 3;
        fSmoother.factor = 1.0f - std::exp(-elapsed / kSmootherTimeConstant);
        fSmoother.value = fOutputValue;
        fSmootherState = kStateRunning;
    } else {
        fSmoother.count = 0;
        fSmoother.value = 0;
        fSmoother.factor = 1.0f - std::exp(-fLastInputInterval / kSmootherTimeConstant);
        // With no earlier output the period starts at this sample, so the first smoothed output
        // comes more than one period later.
        fLastOutputTime = t;
        elapsed = 0;
        fSmootherState = kStateRunning;
    }
    fSmoother.update(value);
    if (elapsed > fOutputPeriod) {
        fSmootherState = kStateOutput;
        fOutputValue = fSmoother.value;
        fOutputTimestamp = stampBefore(t, kSmootherLagMicroseconds);
        fLastOutputTime = t;
    }
}
