/*
 * Turns the 25, 50 and 100 Hz accelerometer histories into per-axis magnitude spectra for a linked
 * list of consumers, and derives the 50 Hz history and tilt angles for the watch variant. For a
 * rate some consumer uses, computeFrequencyFeatures fills one shared set of arrays and delivers
 * them before they are overwritten. Decimation has to run first if the 50 Hz spectra are to
 * include the newest samples.
 */
#include "Juniper/Spectra/JXAccelerometerProcessor.h"

#include "Juniper/Math/JXAssert.h"
#include "Juniper/Spectra/JXFFTProcessor.h"
#include "Platform/Log/PVLog.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <numbers>
#include <utility>

namespace {

// 0 undecided, 1 windows honoured, 2 windows ignored.
std::atomic<int> gHammingChoice{0};

// The first caller settles the choice for the process. If two race, compare_exchange lets one
// store its value, and the reload makes both return the winner's, whatever the loser's own variant
// answers.
bool ignoreHammingFor(const JXAccelerometerProcessor& first) {
    int choice = gHammingChoice.load(std::memory_order_acquire);
    if (choice == 0) {
        int wanted = first.ignoresHammingWindow() ? 2 : 1;
        gHammingChoice.compare_exchange_strong(choice, wanted, std::memory_order_acq_rel);
        choice = gHammingChoice.load(std::memory_order_acquire);
    }
    return choice == 2;
}

// With cutoff 12.5 and rate 100, k = tan(pi / 8) = 0.4142, b = 0.0976, 0.1953, 0.0976 and a = 1,
// -0.9428, 0.3333. The b and a sums are equal, so a constant input settles to gain 1. The cutoff
// must stay below half the rate, where the tangent diverges.
JXIirFilterParams butterworthLowPass(double cutoff, double rate) {
    // Bilinear transform of the analogue second-order Butterworth prototype.
    const double k = std::tan(std::numbers::pi * cutoff / rate);
    const double norm = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
    const double b0 = k * k * norm;
    JXIirFilterParams p{};
    p.b[0] = float(b0);
    p.b[1] = float(2 * b0);
    p.b[2] = float(b0);
    p.a[0] = 1.0f;
    p.a[1] = float(2 * (k * k - 1) * norm);
    p.a[2] = float((1 - std::numbers::sqrt2 * k + k * k) * norm);
    p.filterOrder = 2;
    return p;
}

} // namespace

JXAccelerometerProcessor::JXAccelerometerProcessor(JXRunningBuffer3d& highRate) : fHighRate(highRate) {}

void JXAccelerometerProcessor::resetHammingChoiceForTesting() {
    gHammingChoice.store(0, std::memory_order_release);
}

JXRunningBuffer3d& JXAccelerometerProcessor::accelBuffer(int32_t rate) {
    return const_cast<JXRunningBuffer3d&>(std::as_const(*this).accelBuffer(rate));
}

const JXRunningBuffer3d& JXAccelerometerProcessor::accelBuffer(int32_t rate) const {
    switch (rate) {
    case 100:
        return fHighRate;
    case 50:
        return fMidRate;
    case 25:
        return fLowRate;
    default:
        PVLOG_FAULT(JXMathLog(), "Developer error. Specified rate does not exist.");
        return fMidRate;
    }
}

void JXAccelerometerProcessor::computeSpectra(const JXRunningBuffer3d& history, bool windowed) {
    if (windowed) {
        // The base computes no window; without this its consumers would get the plain spectra of
        // whichever rate was computed last.
        std::fill(std::begin(fX), std::end(fX), 0.0f);
        std::fill(std::begin(fY), std::end(fY), 0.0f);
        std::fill(std::begin(fZ), std::end(fZ), 0.0f);
        windowedSpectrum(history.x, fX);
        windowedSpectrum(history.y, fY);
        windowedSpectrum(history.z, fZ);
    } else {
        fFft.magnitudeSpectrum(fX, history.x.values);
        fFft.magnitudeSpectrum(fY, history.y.values);
        fFft.magnitudeSpectrum(fZ, history.z.values);
    }
    for (std::size_t i = 0; i < QJFft::kBins; ++i)
        fS[i] = fX[i] + fY[i] + fZ[i];
    ++fSpectraComputed;
}

// Matches consumers by window need alone and does not ask usesSampleFrequency, so once one
// consumer wants a rate, others that do not use it can be called for it too.
void JXAccelerometerProcessor::deliver(const JXRunningBuffer3d& history, bool ignoreHamming, bool windowed) {
    for (JXFFTProcessor* node = JXFFTProcessor::head(); node; node = node->next())
        if (ignoreHamming || node->requiresHammingWindow(history.sampleFreq) == windowed)
            node->processFrequencyFeatures(history, fX, fY, fZ, fS);
}

bool JXAccelerometerProcessor::computeFrequencyFeatures() {
    const bool ignoreHamming = ignoreHammingFor(*this);
    const JXRunningBuffer3d* const samples[3] = {&fLowRate, &fMidRate, &fHighRate};
    for (const JXRunningBuffer3d* history : samples) {
        const int32_t rate = history->sampleFreq;
        bool wanted = false, hamming = false;
        for (JXFFTProcessor* node = JXFFTProcessor::head(); node; node = node->next()) {
            wanted = node->usesSampleFrequency(rate) || wanted;
            if (!node->requiresHammingWindow(rate))
                continue;
            if (ignoreHamming)
                JXAssertFailed("Juniper/JXAccelerometerProcessor", 188,
                               "!(ignoreHamming && node->requiresHammingWindow(samples[r]->sampleFreq))",
                               "Hamming required but ignored..");
            else
                hamming = true;
        }
        if (!wanted)
            continue;
        // Windowed spectra must be delivered before the plain ones are computed, because both use
        // the same arrays. A consumer gets one of the two per rate, according to its answer to
        // requiresHammingWindow.
        if (hamming) {
            computeSpectra(*history, true);
            deliver(*history, false, true);
        }
        computeSpectra(*history, false);
        deliver(*history, ignoreHamming, false);
    }
    return true;
}

const JXIirFilterParams& JXAccelerometerProcessorWatch::lowPassParams() {
    // Static, so the address handed to the filters stays valid for as long as they live.
    static const JXIirFilterParams params = butterworthLowPass(12.5, 100.0);
    return params;
}

JXAccelerometerProcessorWatch::JXAccelerometerProcessorWatch(JXRunningBuffer3d& highRate)
    : JXAccelerometerProcessor(highRate), fFilters{JXIirFilter(&lowPassParams()),
                                                   JXIirFilter(&lowPassParams()),
                                                   JXIirFilter(&lowPassParams())} {}

float JXAccelerometerProcessorWatch::computeTiltAngle(int32_t rate, int32_t sign, int32_t axis, int32_t first,
                                                      int32_t last) const {
    const JXRunningBuffer3d& h = accelBuffer(rate);
    // The order matters: once last >= first and first >= 0 hold, the cast of last cannot wrap, and
    // the divisor below is at least 1.
    if (last < first || first < 0 || std::size_t(last) >= h.size() || axis < 0 || axis > 2)
        return 0.0f;
    const JXRunningBuffer3d::Axis* axes[3] = {&h.x, &h.y, &h.z};
    float m[3];
    const float scale = 1.0f / float(last - first + 1);
    for (int a = 0; a < 3; ++a) {
        float sum = 0.0f;
        for (int32_t i = first; i <= last; ++i)
            sum += axes[a]->values[std::size_t(i)];
        m[a] = sum * scale;
    }
    // The other two axes, taken cyclically: axis 2 uses 0 and 1. The root is not negative, so the
    // arctangent stays within -pi/2 to pi/2 radians; a mean of (0, 0, -1) with axis 2 and sign 1
    // gives -pi/2.
    const float u = m[(axis + 1) % 3], v = m[(axis + 2) % 3];
    return float(sign) * std::atan2(m[axis], std::sqrt(u * u + v * v));
}

float JXAccelerometerProcessorWatch::computeOrientedTiltAngle(int32_t rate, int32_t axis, int32_t first,
                                                              int32_t last) const {
    // The stored pair starts as 0 and 1, so the sign is -1 until setOrientation stores equal
    // values.
    return computeTiltAngle(rate, fOrientation[0] == fOrientation[1] ? 1 : -1, axis, first, last);
}

void JXAccelerometerProcessorWatch::setOrientation(int32_t first, int32_t second) {
    fOrientation[0] = first;
    fOrientation[1] = second;
}

void JXAccelerometerProcessorWatch::decimateHighRateSamples(int32_t n, int32_t k) {
    const JXRunningBuffer3d& high = accelBuffer(100);
    JXRunningBuffer3d& mid = accelBuffer(50);
    // With n = 256 and k = 25 the start is 206, so from a full history 50 samples are filtered and
    // 25 pushed. The 64-bit arithmetic keeps 2k from overflowing, and a negative start becomes 0.
    const int64_t start = std::max<int64_t>(0, int64_t(n) - 2 * int64_t(k));
    for (std::size_t i = std::size_t(start); i < high.size(); ++i) {
        // Odd samples are filtered too, although they are not pushed: the low-pass must see the
        // full 100 Hz stream before half of it is dropped, or content above 25 Hz would fold into
        // the 50 Hz history.
        const float fx = fFilters[0].filter(high.x.values[i]);
        const float fy = fFilters[1].filter(high.y.values[i]);
        const float fz = fFilters[2].filter(high.z.values[i]);
        if (i % 2 == 0)
            mid.push(fx, fy, fz);
    }
    mid.time = high.time;
}
