#pragma once
// The hub's pressure-temperature statistics: one sample per step-count report. Five temperature
// histograms (windows of 7, 24, 469, 7 and 24 reports; 23 bins over -20..65 degrees Celsius), a running
// maximum and minimum, a sample counter and the step count that opened the period. After 33750 samples
// one metric is submitted and a new period starts. The first three histograms take their samples
// unnumbered; the last two are numbered by the step count, so a report without new steps opens their
// window anew. Used under the hub lock.
#include "Daemon/Motion/Workout/QJTemperatureSwingHistogram.h"

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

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
    std::array<QJTemperatureSwingHistogram, 5> fHistograms;
    double fMaximum = -20.0, fMinimum = 65.0;
    uint32_t fSamples = 0;
    uint32_t fFirstStepCount = 0;
};
