#include "Daemon/Motion/Workout/QJTemperatureSwingHistogram.h"

#include <cmath>

namespace {

bool plausible(float temperature) {
    return temperature >= -20.0f && temperature <= 65.0f;
}

} // namespace

void QJTemperatureSwingHistogram::reset(uint32_t windowLength) {
    fSampleCount = 0;
    fMaxTime = fMinTime = 0;
    fMaxTemperature = fMinTemperature = std::numeric_limits<float>::max();
    fBins.fill(0);
    fLastIndex = kUnnumbered;
    fWindowLength = windowLength;
}

void QJTemperatureSwingHistogram::restart(double time, float temperature) {
    fSampleCount = 0;
    fMaxTime = fMinTime = time;
    fMaxTemperature = fMinTemperature = temperature;
}

void QJTemperatureSwingHistogram::addSample(uint32_t index, double time, float temperature) {
    // After a reset the last index is the largest value, so the first numbered sample only opens the
    // window.
    if (index != kUnnumbered && index <= fLastIndex) {
        restart(time, temperature);
        fLastIndex = index;
        return;
    }
    fLastIndex = index;
    ++fSampleCount;
    if (plausible(temperature)) {
        // The extremes start at the largest float: the first window after a reset finds no maximum and
        // counts as no swing.
        if (temperature >= fMaxTemperature) {
            fMaxTemperature = temperature;
            fMaxTime = time;
        }
        if (temperature <= fMinTemperature) {
            fMinTemperature = temperature;
            fMinTime = time;
        }
    }
    if (fSampleCount < fWindowLength)
        return;
    int swing = 0;
    if (fMaxTime != 0 && plausible(fMaxTemperature) && plausible(fMinTemperature)) {
        // In float, as the temperatures are held: the sensor's tenths made floats differ by exactly half
        // a degree there where their double widenings fall a hair short and round the other way.
        const float difference = fMaxTemperature - fMinTemperature;
        swing = int(std::lround(std::fabs(difference)));
        if (fMaxTime < fMinTime)
            swing = -swing;
    }
    size_t bin = kBins - 1;
    for (int i = 0; i < kBins; ++i)
        if (i - 11 >= swing) {
            bin = size_t(i);
            break;
        }
    ++fBins[bin];
    restart(time, temperature);
}
