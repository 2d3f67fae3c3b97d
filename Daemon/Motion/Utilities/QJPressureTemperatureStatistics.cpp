/*
 * Gathers temperatures in histograms and a running range until a period is full, then hands back
 * the totals and starts over. The constructor opens the first period and feed each later one,
 * whose base is the step count of the report that closed the period before.
 */
#include "Daemon/Motion/Utilities/QJPressureTemperatureStatistics.h"
#include "Platform/Core/PVFloatToInteger.h"

#include <cmath>

void QJPressureTemperatureStatistics::startPeriod(uint32_t stepCount) {
    constexpr uint32_t kWindows[5] = {7, 24, 469, 7, 24};
    for (size_t i = 0; i < 5; ++i)
        fHistograms[i].reset(kWindows[i]);
    // The limits start crossed so that the first reading sets both: 25.0 makes maximum and minimum
    // 25.0. A period without a valid reading reports -200 and 650 tenths.
    fMaximum = -20.0;
    fMinimum = 65.0;
    fSamples = 0;
    fFirstStepCount = stepCount;
}

std::optional<QJPressureTemperatureStatistics::Metric>
QJPressureTemperatureStatistics::feed(int16_t temperatureTenths, uint32_t stepCount, double wallTime) {
    const double t = temperatureTenths / 10.0;
    if (temperatureTenths != kNoTemperature) {
        fMaximum = std::fmax(fMaximum, t);
        fMinimum = std::fmin(fMinimum, t);
    }
    for (size_t i = 0; i < 3; ++i)
        fHistograms[i].addSample(QJTemperatureSwingHistogram::kUnnumbered, wallTime, float(t));
    // Signed: a step count below the period's first (a reset) is not a huge unsigned distance.
    if (int64_t(stepCount) - int64_t(fFirstStepCount) <= 3886)
        for (size_t i = 3; i < 5; ++i)
            fHistograms[i].addSample(stepCount, wallTime, float(t));
    if (++fSamples < kSamplesPerMetric)
        return std::nullopt;
    Metric metric;
    for (size_t i = 0; i < 5; ++i)
        metric.histograms[i] = fHistograms[i].bins();
    // The coprocessor's temperatures: tenths past 32 bits are clamped, NaN is 0.
    metric.maximumTenths = PVSaturateRoundToInteger<int32_t>(fMaximum * 10);
    metric.minimumTenths = PVSaturateRoundToInteger<int32_t>(fMinimum * 10);
    metric.wallTime = wallTime;
    // Must follow the copies above, since it resets the histograms and limits.
    startPeriod(stepCount);
    return metric;
}
