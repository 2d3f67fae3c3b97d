/*
 * Turns accelerometer and gyroscope samples into tremor scores, with the accelerometer as the
 * clock: each of its samples checks for a gap, enters the window and may close an epoch, while
 * gyroscope samples only fill theirs. A closed epoch reduces both windows to power spectra and
 * then to features, pushed in pairs so that one index means the same epoch in both rings. Scoring
 * reads the rings, not the samples, and waits for later epochs because agreement with neighbours
 * is part of the decision.
 */
#include "Juniper/Health/JXTremorDetection.h"

#include "Juniper/Health/JXHealthLog.h"
#include "Juniper/Math/QJFft.h"
#include "Juniper/Spectra/JXFFTProcessor.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace {

constexpr int32_t kRate = 100;
// The spectrum has 128 bins of rate / 256 Hz: the index routines take half the transform's length.
constexpr int32_t kIndexSize = 128;
// Samples later than this are not absolute times of this world (and would not fit the millisecond
// boundary).
constexpr double kLatestTime = 1e12;
constexpr double kGravityPowerScale = 0.013485525;

struct Bands {
    float width;
    int32_t peakFirst, peakEnd; // [3 Hz, 7.25 Hz)
    int32_t scanFirst, scanEnd; // [0.75 Hz, 10 Hz)
};

// Rounds up, so a band starts at the first bin not below its frequency: with bins 0.390625 Hz
// apart, 3 Hz falls at 7.68 and gives 8, 7.25 Hz gives 19, 0.75 Hz gives 2 and 10 Hz gives 26.
int32_t bin(float frequency) {
    return JXFFTProcessor::idxCeil(JXFFTProcessor::freqToIdx(kRate, kIndexSize, frequency));
}

const Bands& bands() {
    static const Bands b{JXFFTProcessor::binResolution(kRate, kIndexSize), bin(3.0f), bin(7.25f), bin(0.75f),
                         bin(10.0f)};
    return b;
}

const std::array<float, JXTremorDetection::kWindow>& hamming() {
    static const auto table = [] {
        std::array<float, JXTremorDetection::kWindow> w{};
        for (std::size_t n = 0; n < w.size(); ++n)
            w[n] = float(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * double(n) / 255.0));
        return w;
    }();
    return table;
}

const QJFft& fft() {
    static const QJFft state;
    return state;
}

// NaN fails both comparisons and infinity the second, so neither reaches the integer conversion in
// stepEpochs.
bool usableTime(double time) {
    return time > 0 && time < kLatestTime;
}

// Of bins first to last (both included), the one of largest power, ties to the higher bin.
int32_t largestBin(const float* p, int32_t first, int32_t last) {
    int32_t best = first;
    for (int32_t k = first + 1; k <= last; ++k)
        if (p[k] >= p[best])
            best = k;
    return best;
}

} // namespace

JXTremorDetection::JXTremorDetection(uint32_t accelCapacity, uint32_t gyroCapacity, uint32_t accelRing,
                                     uint32_t gyroRing)
    : fAccel(accelCapacity), fGyro(gyroCapacity), fAccelFeatures(accelRing), fGyroFeatures(gyroRing) {
    reset();
}

void JXTremorDetection::feedAccelSample(const Axes& sample, double time) {
    if (!usableTime(time))
        return;
    // Must precede the push: the check compares with the newest stored sample, and a later reset
    // would discard the sample that begins the new window.
    checkForGap(time);
    fAccel.push({time, sample.x, sample.y, sample.z});
    stepEpochs(time);
}

void JXTremorDetection::feedGyroSample(const Axes& sample, double time) {
    if (!usableTime(time))
        return;
    fGyro.push({time, sample.x, sample.y, sample.z});
}

void JXTremorDetection::checkForGap(double time) {
    if (!fAccel.empty() && time > fAccel[fAccel.size() - 1].time + 1.0) {
        JX_HEALTH_DEFAULT("Resetting detector, %.1f seconds without an accel sample",
                          time - fAccel[fAccel.size() - 1].time);
        reset();
    } else if (!fGyro.empty() && time > fGyro[fGyro.size() - 1].time + 1.0) {
        JX_HEALTH_DEFAULT("Resetting detector, %.1f seconds without a gyro sample",
                          time - fGyro[fGyro.size() - 1].time);
        reset();
    }
}

void JXTremorDetection::reset() {
    // Comes first because it scores from the rings cleared below.
    flush();
    fAccel.clear();
    fGyro.clear();
    fAccelFeatures.clear();
    fGyroFeatures.clear();
    fNextBoundaryMs = 0;
    fFirstEvaluation = true;
}

void JXTremorDetection::flush() {
    const std::size_t count = std::max(fAccelFeatures.size(), fGyroFeatures.size());
    // Once a full ring has been scored, positions 0 to 4 are already reported and 5 to 8 remain.
    // Before that nothing has been, so a ring of three epochs reports 0 to 2.
    for (std::size_t i = fFirstEvaluation ? 0 : 5; i < count; ++i)
        evaluateAndReport(i);
    fAccelFeatures.clear();
    fGyroFeatures.clear();
    fFirstEvaluation = true;
}

void JXTremorDetection::stepEpochs(double time) {
    // 0 means no boundary yet. The time is cut to whole seconds first: 100.7 s becomes 100000 ms,
    // rounds down to 99840 and gives 101120.
    if (fNextBoundaryMs == 0) {
        const int64_t m = int64_t(time) * 1000;
        fNextBoundaryMs = m - m % kEpochMs + kEpochMs;
    }
    if (fAccel.size() < fAccel.capacity())
        return;
    const double c = fAccel[fAccel.capacity() / 2].time;
    if (c < double(fNextBoundaryMs) / 1000.0)
        return;
    // An epoch counts only while the middle sample is less than half an epoch past its boundary.
    // With a first sample at 100.7 s the full window's middle is at 101.98 s, beyond 101.76 s, so
    // the epoch at 101.12 s is skipped.
    if (c < double(fNextBoundaryMs + kEpochMs / 2) / 1000.0)
        computeEpoch(double(fNextBoundaryMs) / 1000.0);
    // Advances even when nothing was computed, by one boundary per sample at most.
    fNextBoundaryMs += kEpochMs;
}

void JXTremorDetection::computeEpoch(double boundary) {
    // Requiring both windows keeps the two rings in step; an epoch without enough gyroscope
    // samples enters neither.
    if (fAccel.size() < fAccel.capacity() || fGyro.size() < fGyro.capacity())
        return;
    float power[kBins];
    powerSpectrum(fAccel, true, power);
    fAccelFeatures.push(featuresFromPower(power, boundary));
    powerSpectrum(fGyro, false, power);
    fGyroFeatures.push(featuresFromPower(power, boundary));
    if (fAccelFeatures.size() < fAccelFeatures.capacity() && fGyroFeatures.size() < fGyroFeatures.capacity())
        return;
    // The first four epochs can never reach the middle position, so they are scored together when
    // the ring first fills.
    if (fFirstEvaluation) {
        for (std::size_t i = 0; i < 4; ++i)
            evaluateAndReport(i);
        fFirstEvaluation = false;
    }
    evaluateAndReport(4);
}

void JXTremorDetection::evaluateAndReport(std::size_t i) {
    const TremorScore score = evaluate(fAccelFeatures, fGyroFeatures, i);
    if (fCallback)
        fCallback(score, fContext);
}

void JXTremorDetection::powerSpectrum(const Window& window, bool allAxes, float* power) {
    std::fill(power, power + kBins, 0.0f);
    const auto& w = hamming();
    std::array<float, kWindow> weighted{};
    float amplitude[QJFft::kBins];
    const QJFftSource source{&weighted, [](const void* data, std::size_t i) {
                                 return (*static_cast<const std::array<float, kWindow>*>(data))[i];
                             }};
    for (int axis = 0; axis < (allAxes ? 3 : 1); ++axis) {
        for (std::size_t n = 0; n < kWindow; ++n) {
            // A window of smaller capacity repeats its last sample up to the transform's length.
            const SensorSample& s = window[std::min(n, window.capacity() - 1)];
            const float value = axis == 0 ? s.x : axis == 1 ? s.y : s.z;
            weighted[n] = value * w[n];
        }
        QJFft::magnitudeSpectrum(fft(), amplitude, source);
        for (std::size_t k = 0; k < kBins; ++k)
            power[k] += amplitude[k] * amplitude[k];
    }
}

JXTremorDetection::EpochFeatures JXTremorDetection::featuresFromPower(const float* p, double time) {
    const Bands& b = bands();
    EpochFeatures f;
    f.time = time;
    const int32_t k0 = largestBin(p, b.peakFirst, b.peakEnd - 1);
    // Looks for the sub-harmonic around half the peak's bin: a peak at bin 10 searches bins 4 to
    // 6.
    const int32_t ks = largestBin(p, std::max(1, k0 / 2 - 1), k0 / 2 + 1);
    int32_t k2 = 2 * k0;
    // The harmonic moves to a neighbour only where the power rises steadily through the expected
    // bin, since the true frequency may lie between bins. The third harmonic may move by two, as
    // the error grows with the multiple.
    if (p[k2 + 1] > p[k2] && p[k2] > p[k2 - 1])
        k2 = k2 + 1;
    else if (p[k2 - 1] > p[k2] && p[k2] > p[k2 + 1])
        k2 = k2 - 1;
    int32_t k3 = 3 * k0;
    if (p[k3 + 1] > p[k3] && p[k3] > p[k3 - 1])
        k3 = p[k3 + 2] > p[k3 + 1] ? k3 + 2 : k3 + 1;
    else if (p[k3 - 1] > p[k3] && p[k3] > p[k3 + 1])
        k3 = p[k3 - 2] > p[k3 - 1] ? k3 - 2 : k3 - 1;

    int32_t counted = 0, low = 0;
    float bandSum = 0, lowSum = 0;
    for (int32_t u = b.scanFirst; u < b.scanEnd; ++u) {
        if (p[u] > f.largestPower) {
            f.largestPower = p[u];
            f.dominantFrequency = float(u) * b.width;
        }
        // Leaves the peak, its harmonics and their direct neighbours out of the comparison power,
        // so a tremor's own energy does not count against it.
        if (std::abs(u - k0) < 2 || std::abs(u - k2) < 2 || std::abs(u - k3) < 2)
            continue;
        ++counted;
        bandSum += p[u];
        if (p[u] >= f.largestOtherPower)
            f.largestOtherPower = p[u];
        if (u < b.peakFirst) {
            ++low;
            lowSum += p[u];
            if (p[u] >= f.largestLowPower)
                f.largestLowPower = p[u];
        }
    }
    f.peakPower = p[k0];
    f.peakFrequency = float(k0) * b.width;
    // A spectrum of zeros makes these ratios NaN, which fails the threshold comparisons in
    // evaluate.
    f.peakToMeanRatio = p[k0] / (bandSum / float(counted));
    f.peakToLowRatio = p[k0] / (lowSum / float(low));
    f.peakToSubHarmonicRatio = p[k0] / p[ks];
    return f;
}

int32_t JXTremorDetection::consistencyCount(const FeatureRing& ring, std::size_t i) {
    const int64_t n = int64_t(ring.size());
    const int64_t lo = std::max<int64_t>(0, std::min<int64_t>(n - int64_t(kRing), int64_t(i) - 4));
    const int64_t hi = std::min<int64_t>(n - 1, lo + 8);
    int32_t count = 1;
    if (lo > hi)
        return count;
    const float own = ring[i].dominantFrequency;
    // Position i is already in the initial count. Dominant frequencies one bin apart (0.39 Hz)
    // agree, two bins apart (0.78 Hz) do not.
    for (int64_t j = lo; j <= hi; ++j)
        if (j != int64_t(i) && std::fabs(ring[std::size_t(j)].dominantFrequency - own) < 0.5f)
            ++count;
    return count;
}

JXTremorDetection::TremorScore JXTremorDetection::evaluate(const FeatureRing& accel, const FeatureRing& gyro,
                                                           std::size_t i) {
    const EpochFeatures& a = accel[i];
    const EpochFeatures& g = gyro[i];
    TremorScore result;
    result.time = a.time;
    const bool candidate = a.peakPower > a.largestOtherPower && a.peakToMeanRatio > 8.0f &&
                           a.peakToLowRatio > 12.0f && a.peakToSubHarmonicRatio > 12.0f &&
                           double(a.largestLowPower) * kGravityPowerScale < 0.001;
    if (candidate) {
        const float squared = a.peakFrequency * a.peakFrequency;
        // Acceleration grows with the square of frequency for the same displacement, hence the
        // division: a peak power of 1 at bin 13 (5.08 Hz) gives about 0.447 cm, and half the
        // frequency would give four times that.
        const double displacement = std::sqrt(double(a.peakPower) * kGravityPowerScale) * 980.0 /
                                    (double(squared) * std::numbers::pi * std::numbers::pi);
        if (displacement > double(0.008f) && consistencyCount(accel, i) >= 2) {
            result.score = 1;
            bool confirmed = g.peakPower > g.largestOtherPower && g.peakToLowRatio > 4.0f &&
                             consistencyCount(gyro, i) >= 2;
            if (confirmed) {
                const double m = std::log10(double(a.peakToLowRatio)) - 0.565;
                const double q = std::log10(double(g.peakToLowRatio)) - 0.325;
                // Accepts only points on or outside an ellipse in the logarithms of both ratios.
                // Ratios of 20 and 10 give about 3.49 and confirm; 13 and 5 give about 1.98 and
                // end as -2.
                confirmed = 4.528954 * q * q + 9.805216 * m * m - 7.82367 * q * m >= 3.36;
            }
            if (confirmed) {
                result.displacement = float(displacement);
                result.frequency = a.peakFrequency;
            } else {
                result.score = -2;
            }
            return result;
        }
    }
    // Also reached by candidates with too little displacement or no agreeing neighbour.
    result.score = double(a.largestPower) * kGravityPowerScale > 0.0001 ? -1 : 0;
    return result;
}
