/*
 * Estimates the slope of pressure over temperature from samples sorted into whole-degree bins.
 * Live samples go through addPoint, which needs a full window of temperatures to know their rate
 * of change before it admits, spaces out or evicts anything; insertPoint files a sample without
 * these rules. computeStats reads the bins without changing them and needs samples in at least two
 * of them for a valid result. fCounts follows fBins on the addPoint path only.
 */
#include "Shared/Motion/SensorCalibration/QJRobustSlopeEstimator.h"

#include "Juniper/Math/JXStatistics.h"
#include "Shared/Motion/SensorCalibration/QJPressureLog.h"

#include <cmath>
#include <vector>

QJRobustSlopeEstimator::QJRobustSlopeEstimator(int32_t minimumTemperature, int32_t maximumTemperature,
                                               uint32_t seed)
    : fMinimumTemperature(minimumTemperature), fMaximumTemperature(maximumTemperature), fRandom(seed) {}

QJRobustSlopeEstimator::~QJRobustSlopeEstimator() = default;

void QJRobustSlopeEstimator::addPoint(const QJPressure::Sample* sample) {
    fWindow.push_back(sample->temperature);
    if (fWindow.size() < kWindowSize)
        return;
    // A truncation outside int32 would be undefined; such a temperature lies outside every range anyway.
    const float t = sample->temperature;
    // The margin of one degree allows for truncation towards zero: with a minimum of -5, -5.9
    // gives bin -5 and belongs, while with a minimum of 20, 19.5 gives bin 19 and is refused by
    // the bin test below.
    const bool inRange =
        std::isfinite(t) && t > float(fMinimumTemperature) - 1.0f && t < float(fMaximumTemperature) + 1.0f;
    const int32_t bin = inRange ? int32_t(t) : 0;
    // The change across the 20 temperatures of the window, not per second. Both ways out below
    // drop the oldest one, so that the next sample fills the window again; refused samples count
    // in it too.
    const float rate = fWindow.back() - fWindow.front();
    // A pressure that is not a number would poison every median of the run; it is refused before its
    // bin is made, since an empty bin still counts towards the bins a fit needs.
    if (!inRange || bin < fMinimumTemperature || bin > fMaximumTemperature || rate == 0.0f ||
        std::isnan(rate) || !std::isfinite(sample->pressure)) {
        fWindow.pop_front();
        return;
    }
    auto& samples = fBins[bin];
    int32_t& count = fCounts[bin];
    if (count == kBinCapacity) {
        // The oldest sample goes with probability 1 - 0.2^(|rate| / 20): about 8 % for a rate of
        // 1, 80 % for 20. The draw is uniform over 2^31 values, hence the factor. After an
        // eviction the new sample must still pass the spacing rule.
        const double keep = std::pow(0.2, 0.05 * std::fabs(double(rate)));
        const uint32_t draw = std::uniform_int_distribution<uint32_t>(0, 0x7FFFFFFF)(fRandom);
        if ((1.0 - keep) * 2147483648.0 > double(draw) && !samples.empty()) {
            const double evicted = samples.front().timestamp;
            samples.pop_front();
            --count;
            QJ_PRESSURE_DEBUG("%s,%f,%s,%d", "PopSampleTime", evicted, "CalibrationBinCount", int(count));
        }
    }
    const int32_t freeSlots = kBinCapacity - count;
    bool accept = freeSlots == kBinCapacity;
    if (!accept && freeSlots > 0) {
        // What is left until the temperature leaves the bin, shared among the free slots: at 30.5,
        // rising by 0.1 with 10 slots free, (31 - 30.5) / 0.1 / 10 = 0.5 must have passed since
        // the last accepted sample of any bin.
        const float edge = rate > 0.0f ? float(bin + 1) : float(bin);
        const float spacing = (edge - t) / rate / float(freeSlots);
        accept = sample->timestamp - double(fLastAddedTime) > double(spacing);
    }
    if (accept) {
        fLastAddedTime = float(sample->timestamp);
        samples.push_back(*sample);
        ++count;
        QJ_PRESSURE_DEBUG("%s,%f,%s,%f,%s,%f,%s,%f,%s,%d", "CalibrationSampleTime", sample->timestamp,
                          "CalibrationSamplePressure", double(sample->pressure),
                          "CalibrationSampleTemperature", double(t), "CalibrationTemperatureRate",
                          double(rate), "CalibrationBinCount", int(count));
    }
    fWindow.pop_front();
}

void QJRobustSlopeEstimator::insertPoint(const QJPressure::Sample* sample) {
    const float t = sample->temperature;
    // Round indices are small; anything beyond int32 (or not a number) has no bin.
    if (!(std::fabs(t) < 2147483520.0f) || !std::isfinite(sample->pressure))
        return;
    // fCounts is not touched, so an estimator filled only here reports INT32_MAX as its lowest and
    // highest bin.
    fBins[int32_t(t)].push_back(*sample);
}

void QJRobustSlopeEstimator::reset() {
    fLastAddedTime = 0;
    fWindow.clear();
    fBins.clear();
    fCounts.clear();
}

size_t QJRobustSlopeEstimator::samplesInBin(int32_t bin) const {
    auto it = fBins.find(bin);
    return it == fBins.end() ? 0 : it->second.size();
}

QJPressureStats QJRobustSlopeEstimator::computeStats(int32_t minimumBins) const {
    QJPressureStats stats;
    if (!fCounts.empty()) {
        stats.minimumBin = fCounts.begin()->first;
        stats.maximumBin = fCounts.rbegin()->first;
    }
    if (fBins.size() < size_t(uint32_t(minimumBins))) {
        QJ_PRESSURE_DEFAULT("QJRobustSlopeEstimator given only %zd bins", fBins.size());
        return stats;
    }
    // Flattened once so that the quadratic step runs over contiguous arrays.
    std::vector<float> pressures;
    std::vector<float> temperatures;
    std::vector<size_t> binEnds;
    binEnds.reserve(fBins.size());
    for (const auto& [bin, samples] : fBins) {
        for (const QJPressure::Sample& s : samples) {
            pressures.push_back(s.pressure);
            temperatures.push_back(s.temperature);
        }
        binEnds.push_back(pressures.size());
    }
    const size_t n = pressures.size();
    if (n == 0)
        return stats;
    // Every sample pairs with those of the higher bins: reserved at once, the quadratic step would
    // otherwise spend much of its time growing the array.
    size_t pairs = 0;
    for (size_t i = 0, begin = 0; i < binEnds.size(); begin = binEnds[i++])
        pairs += (binEnds[i] - begin) * (n - binEnds[i]);
    std::vector<float> slopes;
    slopes.reserve(pairs);
    size_t binEnd = 0;
    size_t binIndex = 0;
    for (size_t a = 0; a < n; ++a) {
        // Moves to the end of the bin that holds a, past empty bins too: ends 2, 2, 5 give 2 for a
        // = 0 and 5 for a = 2. Pairs within one bin are thus left out, and samples of different
        // bins differ in temperature, so the divisor is not zero.
        while (a >= binEnd)
            binEnd = binEnds[binIndex++];
        const float pa = pressures[a];
        const float ta = temperatures[a];
        for (size_t b = binEnd; b < n; ++b)
            slopes.push_back((pressures[b] - pa) / (temperatures[b] - ta));
    }
    if (slopes.empty())
        return stats;
    const float slope = getMedianInPlace(slopes.data(), slopes.data() + slopes.size());
    std::vector<float> residuals(n);
    for (size_t i = 0; i < n; ++i)
        residuals[i] = pressures[i] - slope * temperatures[i];
    std::vector<float> scratch(residuals);
    // The centre acts as the intercept from which the spread is measured: residuals 1, 2 and 9
    // give centre 2, deviations 1, 0 and 7 and a median of 1, so the outlier hardly counts.
    const float centre = getMedianInPlace(scratch.data(), scratch.data() + n);
    for (size_t i = 0; i < n; ++i)
        residuals[i] = std::fabs(residuals[i] - centre);
    stats.slope = slope;
    stats.medianAbsoluteDeviation = getMedianInPlace(residuals.data(), residuals.data() + n);
    stats.valid = true;
    stats.prttSamples = computePRTT();
    return stats;
}

std::deque<QJMotionTypePressure> QJRobustSlopeEstimator::computePRTT() const {
    std::deque<QJMotionTypePressure> out;
    std::vector<float> pressures;
    // A 64-bit counter lets the loop end even with a maximum of INT32_MAX. Inserted samples
    // outside the range are left out, and the result is ordered by rising temperature.
    for (int64_t bin = fMinimumTemperature; bin <= fMaximumTemperature; ++bin) {
        auto it = fBins.find(int32_t(bin));
        if (it == fBins.end() || it->second.empty())
            continue;
        pressures.clear();
        for (const QJPressure::Sample& s : it->second)
            pressures.push_back(s.pressure);
        const QJMotionTypePressure p{getMedianInPlace(pressures.data(), pressures.data() + pressures.size()),
                                     float(bin) + 0.5f};
        QJ_PRESSURE_DEBUG("%s,%f,%s,%f", "PRTTSampleTemperature", double(p.temperature), "PRTTSamplePressure",
                          double(p.pressure));
        out.push_back(p);
    }
    return out;
}
