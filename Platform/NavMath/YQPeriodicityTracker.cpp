/*
 * Decides whether evenly spaced samples repeat within a frequency band, and at what frequency, by
 * autocorrelation over a zero-padded FFT. Configure turns the band into a range of lags and sizes
 * the buffers; until it succeeds, samples are refused. AddSignalSample fills a ring and drops the
 * cached answer. Both queries go through analyse, which recomputes only after a new sample. A
 * separate function evaluates the Gaussian density.
 */
#include "Platform/NavMath/YQPeriodicityTracker.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace yqstatistics {
double NormalPDF(double x, double mean, double standardDeviation) {
    if (!(standardDeviation > 0))
        return std::nan("");
    const double z = (x - mean) / standardDeviation;
    return std::exp(-0.5 * z * z) / (standardDeviation * std::sqrt(2 * M_PI));
}
} // namespace yqstatistics

namespace yqestimation {

struct PeriodicityTracker::Fft {
    explicit Fft(size_t n)
        : forward(kiss_fftr_alloc(int(n), 0, nullptr, nullptr)),
          inverse(kiss_fftr_alloc(int(n), 1, nullptr, nullptr)), time(n), spectrum(n / 2 + 1) {}
    ~Fft() {
        kiss_fftr_free(forward);
        kiss_fftr_free(inverse);
    }
    // The destructor frees both plans, so a copied object would free them twice.
    Fft(const Fft&) = delete;
    Fft& operator=(const Fft&) = delete;
    kiss_fftr_cfg forward;
    kiss_fftr_cfg inverse;
    std::vector<kiss_fft_scalar> time;
    std::vector<kiss_fft_cpx> spectrum;
};

PeriodicityTracker::PeriodicityTracker() = default;
PeriodicityTracker::~PeriodicityTracker() = default;

int PeriodicityTracker::Configure(const PeriodicityTrackerConfigArgs& config) {
    fConfigured = false;
    fFft.reset();
    const double values[] = {config.samplePeriod, config.windowLength, config.minFrequency,
                             config.maxFrequency, config.peakSharpness};
    for (double v : values)
        if (!(v > 0) || !std::isfinite(v))
            return -1;
    if (!(config.minVariance >= 0) || !std::isfinite(config.minVariance) || config.options != 0 ||
        config.minFrequency >= config.maxFrequency || config.peakSharpness <= 1)
        return -1;
    const double window = std::round(config.windowLength / config.samplePeriod);
    if (window < 8 || window > 1 << 20)
        return -1;
    fWindow = size_t(window);
    // Lags are periods in samples: at 0.01 s per sample, 3.5 Hz gives floor(28.57) = 28 and 0.5 Hz
    // gives 200. The minimum of 2 keeps lag 0, the autocorrelation's maximum, out of the neighbour
    // comparisons.
    fMinLag = std::max<size_t>(2, size_t(std::floor(1.0 / (config.maxFrequency * config.samplePeriod))));
    fMaxLag = size_t(std::ceil(1.0 / (config.minFrequency * config.samplePeriod)));
    // The longest lag needs a neighbour and at least half the window behind it.
    if (fMaxLag + 1 >= fWindow / 2 || fMinLag >= fMaxLag)
        return -1;
    fFftSize = 1;
    while (fFftSize < 2 * fWindow)
        fFftSize <<= 1;
    fConfig = config;
    fFft = std::make_unique<Fft>(fFftSize);
    fConfigured = true;
    Reset();
    return 0;
}

bool PeriodicityTracker::IsValid() const {
    return fConfigured && fCount >= fWindow;
}

void PeriodicityTracker::Reset() {
    fSamples.assign(fWindow, 0.0);
    fNext = fCount = 0;
    fAnalysed = false;
    fPeriodic = false;
    fFrequency = 0;
}

int PeriodicityTracker::AddSignalSample(double value) {
    if (!fConfigured || !std::isfinite(value))
        return -1;
    fSamples[fNext] = value;
    fNext = (fNext + 1) % fWindow;
    if (fCount < fWindow)
        ++fCount;
    fAnalysed = false;
    return 0;
}

bool PeriodicityTracker::IsSignalPeriodic() {
    analyse();
    return fPeriodic;
}

double PeriodicityTracker::SignalFundamentalFrequency() {
    analyse();
    return fPeriodic ? fFrequency : 0.0;
}

void PeriodicityTracker::analyse() {
    if (fAnalysed)
        return;
    // Set before the early returns, so that a negative answer is cached too.
    fAnalysed = true;
    fPeriodic = false;
    fFrequency = 0;
    if (!IsValid())
        return;
    // The window in time order, about its mean, zero-padded.
    double mean = 0;
    for (double v : fSamples)
        mean += v;
    mean /= double(fWindow);
    double variance = 0;
    for (size_t i = 0; i < fWindow; ++i) {
        // In a full ring fNext points at the oldest sample, the next to be overwritten.
        const double v = fSamples[(fNext + i) % fWindow] - mean;
        fFft->time[i] = kiss_fft_scalar(v);
        variance += v * v;
    }
    variance /= double(fWindow);
    if (variance < fConfig.minVariance || !(variance > 0))
        return;
    std::fill(fFft->time.begin() + long(fWindow), fFft->time.end(), kiss_fft_scalar(0));
    kiss_fftr(fFft->forward, fFft->time.data(), fFft->spectrum.data());
    // The inverse transform of the power spectrum is the autocorrelation. kiss_fftri leaves it
    // multiplied by the FFT size, a factor that cancels when r divides by the value at lag 0.
    for (kiss_fft_cpx& c : fFft->spectrum) {
        c.r = c.r * c.r + c.i * c.i;
        c.i = 0;
    }
    kiss_fftri(fFft->inverse, fFft->spectrum.data(), fFft->time.data());
    // Unbiased and normalised: 1 at lag 0, about 1 at the period of a clean periodic signal.
    const double zero = double(fFft->time[0]) / double(fWindow);
    if (!(zero > 0))
        return;
    auto r = [&](size_t lag) { return double(fFft->time[lag]) / double(fWindow - lag) / zero; };
    double best = -1;
    for (size_t k = fMinLag; k <= fMaxLag; ++k)
        if (r(k) >= r(k - 1) && r(k) >= r(k + 1))
            best = std::max(best, r(k));
    // Without a local peak best is still -1, below the threshold, which lies between 0 and 1
    // because peakSharpness exceeds 1.
    if (best < 1.0 - 1.0 / fConfig.peakSharpness)
        return;
    // A period of 50 samples also peaks at 100 and 150, perhaps slightly higher. Taking the first
    // peak near the best avoids reporting a half or a third of the frequency.
    for (size_t k = fMinLag; k <= fMaxLag; ++k) {
        const double here = r(k), before = r(k - 1), after = r(k + 1);
        if (here < before || here < after || here < kFundamentalShare * best)
            continue;
        const double curvature = before - 2 * here + after;
        // Vertex of the parabola through the three points: 0.80, 0.90, 0.86 give curvature -0.14
        // and shift 0.5 * -0.06 / -0.14 = 0.21 of a lag. Without downward curvature the lag stays
        // at k.
        const double shift = curvature < 0 ? 0.5 * (before - after) / curvature : 0.0;
        const double period = (double(k) + std::clamp(shift, -0.5, 0.5)) * fConfig.samplePeriod;
        fFrequency = 1.0 / period;
        fPeriodic = std::isfinite(fFrequency);
        return;
    }
}

} // namespace yqestimation
