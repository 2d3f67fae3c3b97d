#pragma once
// The hub's pressure-temperature statistics: one sample per step-count report. Five temperature
// histograms (windows of 7, 24, 469, 7 and 24 reports; 23 bins over -20..65 degrees Celsius), a running
// maximum and minimum, a sample counter and the step count that opened the period. After 33750 samples
// one metric is submitted and a new period starts. The histograms stand in for the workout detection's
// temperature swing histogram until it exists: they keep what they are fed. Used under the hub lock.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

class QJTemperatureSwingHistogram {
public:
    static constexpr int kBins = 23;
    static constexpr double kLow = -20.0, kHigh = 65.0;
    explicit QJTemperatureSwingHistogram(size_t window) : fWindow(window) {}
    // A temperature outside -20..65 is ignored.
    void feed(double temperature, double time);
    const std::array<uint32_t, kBins>& bins() const { return fBins; }
    size_t window() const { return fWindow; }

private:
    size_t fWindow;
    std::deque<double> fRecent;
    std::array<uint32_t, kBins> fBins{};
};

class QJPressureTemperatureStatistics {
public:
    static constexpr uint32_t kSamplesPerMetric = 33750;
    static constexpr int16_t kNoTemperature = 0x7FFF;

    struct Metric {
        std::array<std::array<uint32_t, QJTemperatureSwingHistogram::kBins>, 5> histograms;
        int32_t maximumTenths = 0, minimumTenths = 0;
        double wallTime = 0;
    };

    QJPressureTemperatureStatistics() { startPeriod(0); }
    // One step-count report's pressure temperature (tenths of a degree); the metric when this sample
    // completed a period.
    std::optional<Metric> feed(int16_t temperatureTenths, uint32_t stepCount, double wallTime);
    uint32_t samples() const { return fSamples; }
    double maximum() const { return fMaximum; }
    double minimum() const { return fMinimum; }

private:
    void startPeriod(uint32_t stepCount);
    std::array<QJTemperatureSwingHistogram, 5> fHistograms{
        QJTemperatureSwingHistogram(7), QJTemperatureSwingHistogram(24), QJTemperatureSwingHistogram(469),
        QJTemperatureSwingHistogram(7), QJTemperatureSwingHistogram(24)};
    double fMaximum = -20.0, fMinimum = 65.0;
    uint32_t fSamples = 0;
    uint32_t fFirstStepCount = 0;
};
