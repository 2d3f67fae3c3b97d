#pragma once
// yqestimation::PeriodicityTracker: whether a uniformly sampled signal is periodic within a frequency
// band, and its fundamental frequency. It keeps the last window of samples; once the window is full it is
// valid, and the signal is periodic when its variance is large enough and its normalised autocorrelation
// (computed over the FFT) has a peak at a lag inside the band that reaches the configured sharpness. The
// fundamental is the shortest such lag whose peak comes close to the highest one, refined between
// neighbouring lags. Answers are computed on demand and kept until the next sample. Not thread-safe.
//
// yqstatistics::NormalPDF: the Gaussian density.
#include <cstdint>
#include <memory>
#include <vector>

namespace yqstatistics {
double NormalPDF(double x, double mean, double standardDeviation);
} // namespace yqstatistics

namespace yqestimation {

struct PeriodicityTrackerConfigArgs {
    double samplePeriod = 0.01;             // s between samples
    double windowLength = 20.0;             // s of signal examined
    double minFrequency = 0.5;              // Hz, lowest fundamental
    double maxFrequency = 3.5;              // Hz, highest fundamental
    double minVariance = 0.01;              // (signal unit)^2: a quieter signal is never periodic
    double peakSharpness = 3.2704383875781; // s: a peak must reach 1 - 1/s of the zero-lag correlation
    int32_t options = 0;                    // reserved, must be 0
};

class PeriodicityTracker {
public:
    // The share of the highest peak a shorter lag's peak needs to be taken as the fundamental.
    static constexpr double kFundamentalShare = 0.9;

    PeriodicityTracker();
    ~PeriodicityTracker();
    PeriodicityTracker(const PeriodicityTracker&) = delete;
    PeriodicityTracker& operator=(const PeriodicityTracker&) = delete;

    // 0 on success; a configuration it cannot use (non-positive or non-finite values, a band the window
    // cannot hold, options other than 0) returns -1 and leaves the tracker unconfigured.
    int Configure(const PeriodicityTrackerConfigArgs& config);
    bool IsConfigured() const { return fConfigured; }
    // The window is full since the last Reset.
    bool IsValid() const;
    void Reset();
    // 0 on success; -1 unconfigured or a non-finite value (not taken).
    int AddSignalSample(double value);
    bool IsSignalPeriodic();
    // Hz; 0 when the signal is not periodic.
    double SignalFundamentalFrequency();

private:
    void analyse();

    PeriodicityTrackerConfigArgs fConfig;
    bool fConfigured = false;
    size_t fWindow = 0;           // samples
    size_t fMinLag = 0;           // samples
    size_t fMaxLag = 0;           // samples
    size_t fFftSize = 0;          // at least twice the window: linear, not circular, correlation
    std::vector<double> fSamples; // circular
    size_t fNext = 0;
    size_t fCount = 0;
    bool fAnalysed = false;
    bool fPeriodic = false;
    double fFrequency = 0;
    struct Fft;
    std::unique_ptr<Fft> fFft;
};

} // namespace yqestimation
